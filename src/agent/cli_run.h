// The drivers of the runs whose work is one child process, started as the leader of a process
// group of its own: a `claude` run, which answers tool-permission questions on the child's input,
// and a `codex exec` run, which asks none. The run's supervisor (supervisor.h) watches the child
// through the driver; the stdout reader (output_readers.h) keeps the begun tool calls and Claude's
// questions here.
//
// Lock order inside a driver: Claude's approval queue, then the child's input, then the run's
// current approval (run.h). The child and the begun tool calls are each held alone.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude_control.h"
#include "agent/run.h"
#include "agent/tool_event.h"
#include "child/child_process.h"
#include "base/result.h"
#include "services/locale_prompts.h"

namespace zelk {

inline constexpr std::string_view CLAUDE_ANSWERS_REFUSED_TEXT =
    "Claude-godkännandet tar Tillåt eller Neka, inte formulärsvar";
inline constexpr std::string_view CLAUDE_NOT_WAITING_TEXT = "Claude väntar inte längre på det här godkännandet";
inline constexpr std::string_view CLAUDE_APPROVAL_NOT_ACTIVE_TEXT = "Det här Claude-godkännandet är inte längre aktivt";
inline constexpr std::string_view CLAUDE_INPUT_CLOSED_TEXT = "Claude-körningen tar inte längre emot godkännanden";
inline constexpr std::string_view CLAUDE_WRITE_FAILED_PREFIX = "Kunde inte svara Claude: ";

// A tool call that has begun and waits for its result: what its result takes from it.
struct PendingToolCall {
    std::string tool_name;
    std::optional<std::string> server;
    ReceiptTier tier = ReceiptTier::operate;
};

class CliRunDriver : public RunDriver {
public:
    // `child` may be null only for a run that never got one; `input` is the child's input when the
    // run keeps it open (a Claude run answers its questions there).
    explicit CliRunDriver(std::shared_ptr<ChildProcess> child, UniqueFd input = {});

    // Kills the child's process group; the supervisor ends the run. Never fails.
    Status cancel(RunControl& run) override;
    // Kills the child with everything it started (`kill_process_group`). Reaping is left to the
    // supervisor.
    void stop(RunControl& run) override;

    // ---- the child, for the supervisor and the start; each thread-safe ----------------------
    // The child's process id, or 0 without a child.
    pid_t child_pid() const;
    // One non-blocking look at the child, through `check` when given (`ChildProcess::try_wait`
    // otherwise): its exit once it has ended. Fails without a child.
    ChildResult<std::optional<ExitStatus>> check_child(
        const std::function<ChildResult<std::optional<ExitStatus>>(ChildProcess&)>& check = nullptr);
    // Kills the child's whole group (`kill_process_group`: only the first call signals).
    void kill_child();
    // Kills the child's group and collects its exit, within the bound of
    // `ChildProcess::stop_and_reap` with `grace`. Blocks.
    void kill_and_reap_child(std::chrono::milliseconds grace = CHILD_END_GRACE);
    // Waits for the child's exit, within the bound of `ChildProcess::wait`. Blocks.
    ChildResult<ExitStatus> wait_child();
    // The child's exit once collected; whether it was stopped with `kill_process_group`.
    std::optional<ExitStatus> child_exit() const;
    bool child_stopped() const;

    // ---- the child's input ------------------------------------------------------------------
    // Writes `first` (the run's first turn) to `input` and keeps the input open for the run's
    // answers, whether the write succeeded or not; answers the write's outcome. Thread-safe.
    Status keep_input(UniqueFd input, std::string_view first);
    // Writes the bytes whole, or fails with CLAUDE_INPUT_CLOSED_TEXT once the input is closed, or
    // with the write's error. Thread-safe; lines of different threads never interleave.
    Status write_input(std::string_view bytes);
    // Closes the input: a Claude program in stream-json input mode ends after its result then.
    // Thread-safe.
    void close_input();

    // ---- tool calls that have begun ------------------------------------------------------------
    void begin_tool_call(const std::string& call_id, PendingToolCall call);
    // The begun call of the result, taken out; none for a result without a known call.
    std::optional<PendingToolCall> finish_tool_call(const std::string& call_id);
    std::size_t begun_tool_calls() const;

private:
    mutable std::mutex child_mutex_;
    std::shared_ptr<ChildProcess> child_;

protected:
    // Held while a line is written and while the input is handed on or closed.
    mutable std::mutex input_mutex_;
    UniqueFd input_;

private:
    mutable std::mutex tool_calls_mutex_;
    std::map<std::string, PendingToolCall, std::less<>> tool_calls_;
};

// A `claude` run: its tool-permission questions wait in a queue whose head is the one the page is
// asked about.
class ClaudeRunDriver final : public CliRunDriver {
public:
    using CliRunDriver::CliRunDriver;

    // Confirms an allow natively (claude_tool_action) and answers Claude on its input; the next
    // queued question becomes the current approval and the page is told. No lock is held while the
    // user decides, so Claude may withdraw or add questions meanwhile.
    Result<std::optional<PendingApproval>> answer_approval(AgentContext& agent, RunControl& run,
                                                           const std::string& request_id, bool approved,
                                                           const std::optional<InteractionAnswers>& answers) override;

    // Queues a question unless one of its request id waits already. Answers true when it is the
    // head now: it is then the run's current approval, and the page is to be shown it.
    bool queue_approval(RunControl& run, QueuedApproval entry);

    // Removes a withdrawn question. When it was the head, the next one (or none) becomes the run's
    // current approval, and `next` holds it.
    struct Withdrawn {
        bool was_head = false;
        std::optional<PendingApproval> next;
    };
    Withdrawn withdraw_approval(RunControl& run, std::string_view request_id);

    // Answers a question the page cannot show (an interactive form) at once with a deny; nothing
    // is queued. Thread-safe.
    void refuse_question(const ClaudePermissionRequest& request, std::string_view message);

    // The questions waiting, head first. Thread-safe.
    std::vector<QueuedApproval> queued_approvals() const;

private:
    mutable std::mutex queue_mutex_;
    std::deque<QueuedApproval> queue_;
};

// A `codex exec` run: the program asks no questions.
class CodexExecRunDriver final : public CliRunDriver {
public:
    using CliRunDriver::CliRunDriver;

    // Always NO_INTERACTIVE_APPROVALS_TEXT.
    Result<std::optional<PendingApproval>> answer_approval(AgentContext& agent, RunControl& run,
                                                           const std::string& request_id, bool approved,
                                                           const std::optional<InteractionAnswers>& answers) override;
};

// The native confirmation of a Claude tool the page allowed: the action by the tool's name (a
// command for "Bash", a file change for the editing tools, else the named tool) with its detail.
PromptAction claude_tool_action(std::string_view tool_name, const Json& input);

// The driver of a command-line run of the provider: Claude's or `codex exec`'s.
std::unique_ptr<CliRunDriver> make_cli_run_driver(Provider provider, std::shared_ptr<ChildProcess> child,
                                                  UniqueFd input = {});

}  // namespace zelk
