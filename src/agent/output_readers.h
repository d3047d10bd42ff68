// The two reader threads of a command-line agent run. The stdout reader turns every line the
// program writes (Claude stream-json, or the JSON lines of `codex exec`: codex_exec_stream.h) into
// run events and acts on them: it stores the session, sends progress to the page, keeps the
// candidate for the final answer, queues Claude's permission questions (only the head of the queue
// is shown), refuses the questions it cannot show, pairs tool results with their calls and records
// receipts. When the stream ends it hands a `CliStreamOutcome` to the supervisor. The stderr reader
// keeps the last line of standard error for the supervisor's error texts.
//
// Neither reader waits for or stops the child; the supervisor does both (supervisor.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude_control.h"
#include "agent/claude_stream.h"
#include "agent/run.h"
#include "agent/types.h"
#include "base/interrupt.h"
#include "base/one_shot.h"
#include "base/descriptors.h"

namespace zelk {

struct AgentContext;

// The longest output line read whole, line feed included. A longer line is skipped up to its line
// feed and reading goes on, so one enormous line can neither exhaust memory nor end the run.
inline constexpr std::size_t CLI_LINE_MAX_BYTES = 64 * 1024 * 1024;
// The read buffer of the stderr reader; a longer stderr line is kept by its last bytes.
inline constexpr std::size_t STDERR_READ_BUFFER_BYTES = 8 * 1024;

// The server name shown for a Claude tool that is not an MCP tool.
inline constexpr std::string_view CLAUDE_SERVER_NAME = "Claude Code";
// The start and the end of the approval message when the question carries no text of its own.
inline constexpr std::string_view CLAUDE_APPROVAL_PROMPT_START = "Tillåt att Claude Code använder ";
inline constexpr std::string_view CLAUDE_APPROVAL_PROMPT_END = "?";

// What the stdout reader hands the supervisor.
struct CliStreamOutcome {
    // Claude: the text of the last successful result when it is not blank. Codex: the answer
    // candidate at the last "turn.completed".
    std::optional<std::string> final_text;
    // The redacted text of the last failure that no later completion of the turn overcame.
    std::optional<std::string> error_text;
    // A completion was handled (a Claude result that did not fail, a Codex "turn.completed").
    bool completion_seen = false;

    bool operator==(const CliStreamOutcome&) const = default;
};

// Everything the stdout reader works with besides the application.
struct CliStreamInput {
    std::shared_ptr<RunControl> run;
    Provider provider = Provider::Claude;
    // The run's model and effort, recorded with the stored session.
    std::optional<ModelChoice> model;
    std::optional<Effort> effort;
    // True while the supervisor still takes page events from the reader; the supervisor clears it
    // once it has waited for the readers at the end of the run.
    std::shared_ptr<std::atomic<bool>> output_live = std::make_shared<std::atomic<bool>>(true);
    // The child's standard output, with any bytes a check before the first turn read ahead.
    std::unique_ptr<BufferedLineReader> stdout_reader;
    std::size_t max_line_bytes = CLI_LINE_MAX_BYTES;
};

// The events of one stdout line of a Claude run. A "user" or "assistant" line whose message
// content is an array of more than one element is decoded one element at a time, in order (an
// element that gives nothing is skipped); any other line is decoded whole. Pure; thread-safe.
std::vector<AgentStreamEvent> decode_claude_stdout_line(std::string_view line);

// The events of one stdout line of the provider's program. Pure; thread-safe.
std::vector<AgentStreamEvent> decode_cli_line(Provider provider, std::string_view line);

// The approval the page is shown for a Claude permission question: server name, tool title and
// message cleaned for display, arguments sanitised, no questions. Pure; thread-safe.
PendingApproval claude_pending_approval(const ClaudePermissionRequest& request);

// Reads the child's standard output to its end (or to a read error, a line that is not UTF-8, or
// the moment `output_live` is false), handles every event as it comes, closes the pipe and
// answers the outcome. Blocks. Keeps the begun tool calls and Claude's questions in the run's
// driver (cli_run.h) and raises page events after the driver has let go of its locks.
CliStreamOutcome parse_cli_stream(AgentContext& agent, CliStreamInput& input);

// The body of the stdout reader thread: `parse_cli_stream`, then the outcome over the channel
// (dropped when the supervisor has gone).
void read_cli_stdout(AgentContext& agent, CliStreamInput input, OneShotSender<CliStreamOutcome> outcome);

// Reads standard error to its end or to a read error, keeping only the most recent line (an empty
// line also replaces the one before), closes the pipe and answers the redacted kept line, or none
// when no line was read. A raised `interrupt` (may be null) reads as the end. Blocks; thread-safe.
std::optional<std::string> read_stderr_last_line(UniqueFd stderr_fd, const Interrupt* interrupt = nullptr);

// The body of the stderr reader thread: `read_stderr_last_line`, then the value over the channel.
void read_stderr_tail(UniqueFd stderr_fd, OneShotSender<std::optional<std::string>> last_line,
                      const Interrupt* interrupt = nullptr);

}  // namespace zelk
