// The run supervisor: the thread of the application that sees a command-line agent run (`claude`,
// or `codex exec`) from its start to its one final outcome. It is not the supervisor program
// (src/supervisor, child/child_process.h), the process under which the run's child runs and which holds
// the child's tree; this one holds the run.
//
// It starts the run's two output readers (output_readers.h), watches the child, stops it when an
// approval has waited too long, when the run has run too long or when the run is cancelled, and,
// once the child is gone, turns the child's exit, the readers' results and the reason of the stop
// into exactly one final outcome: cancelled, done with the final answer, or an error with a text.
// It writes the outcome to the diagnostics file, removes the run from `active_runs` and only then
// sends the final events to the run's window. A child told to stop that has not ended
// CHILD_END_GRACE later (its supervisor process stopped again and again by what it holds) is killed
// outright, so that no run outlives its stop by more than that and CHILD_KILL_GRACE.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/output_readers.h"
#include "agent/run_registry.h"
#include "base/language.h"
#include "child/child_process.h"
#include "base/result.h"

namespace zelk {

struct AgentContext;

// Pause between two looks at the child.
inline constexpr std::chrono::milliseconds SUPERVISOR_POLL_MS{120};
// A run whose approval has waited more than this many whole seconds is stopped.
inline constexpr std::chrono::seconds APPROVAL_WAIT_LIMIT_SECS{1'200};
// A run this old or older is stopped: 45 minutes and one second.
inline constexpr std::uint64_t RUN_TIME_LIMIT_MS = 2'701'000;
// Once the child is gone, the readers' results are awaited this long, both together.
inline constexpr std::chrono::seconds READER_RESULT_WAIT_SECS{2};
// The minutes the two limit texts name.
inline constexpr int APPROVAL_WAIT_LIMIT_MINUTES = 20;
inline constexpr int RUN_TIME_LIMIT_MINUTES = 45;

inline constexpr std::string_view RUN_PROCESS_STATUS_TEXT =
    "Kunde inte läsa agentens processstatus. Kontrollera sparade resultat.";
inline constexpr std::string_view RUN_NO_FINAL_RECEIPT_TEXT =
    "Kunde inte läsa agentens slutkvitto. Kontrollera sparade resultat.";
inline constexpr std::string_view RUN_UNEXPECTED_EXIT_TEXT =
    "Den lokala agenten avslutades oväntat. Kontrollera sparade kvitton innan du fortsätter.";
inline constexpr std::string_view RUN_NO_COMPLETION_TEXT =
    "Anslutningen avslutades utan ett slutkvitto. Delresultat kan vara sparade; kontrollera dem innan du "
    "fortsätter.";
inline constexpr std::string_view RUN_NO_ANSWER_TEXT =
    "Agenten avslutade turen utan ett slutsvar. Delresultat och kvitton finns kvar; uppdraget är inte "
    "bekräftat färdigt.";

// The text of a run stopped because its approval waited too long, in the language given.
std::string approval_wait_limit_text(Language language);
// The text of a run stopped at its time limit, in the language given.
std::string run_time_limit_text(Language language);

// The supervisor's limits and its pause between passes. The defaults are the production values;
// tests shorten them or step an injected clock (`clock()` is read for every time comparison).
struct RunSupervisorOptions {
    std::chrono::milliseconds poll = SUPERVISOR_POLL_MS;
    std::chrono::seconds approval_wait_limit = APPROVAL_WAIT_LIMIT_SECS;
    std::uint64_t run_time_limit_ms = RUN_TIME_LIMIT_MS;
    // Measured on the real monotonic clock: it bounds a wait for other threads.
    std::chrono::milliseconds reader_result_wait = READER_RESULT_WAIT_SECS;
    // The pause between passes; a real sleep of `poll` when empty.
    std::function<void(std::chrono::milliseconds)> pause;
    // The non-blocking look at the child; `ChildProcess::try_wait` when empty.
    std::function<ChildResult<std::optional<ExitStatus>>(ChildProcess&)> check_child;
};

// What the start command hands the supervisor of one run. The run's `RunControl` holds the window,
// the run id, the workspaceKey and the provider, and its driver (cli_run.h) the child, started as
// the leader of its own process group; `stdout_input` carries everything the stdout reader needs
// (its `run` is the same `RunControl`; its `output_live` flag is created by the supervisor).
struct SupervisedRun {
    std::shared_ptr<RunControl> run;
    // The language of the limit texts: Swedish when the run request's locale is exactly "sv".
    Language language = Language::English;
    CliStreamInput stdout_input;
    // The child's standard error; without it the run has no stderr reader.
    std::optional<UniqueFd> stderr_fd;
};

// How the supervisor decided a run ended.
struct SupervisedOutcome {
    enum class Kind { Cancelled, Done, Error };
    Kind kind = Kind::Error;
    std::optional<std::string> text;  // the final answer of Done, the text of Error
    bool operator==(const SupervisedOutcome&) const = default;
};

// "cancelled", "done" or "error": the name of the outcome in the diagnostics file.
std::string_view supervised_outcome_name(SupervisedOutcome::Kind kind);

// The body of the supervisor thread of one run: runs until the child is gone and the final events
// are on their way, then returns the outcome it sent. Never throws. Blocks the calling thread for
// the life of the run; the start command runs it on a thread the run registry owns. A reader that
// has not delivered by then is handed to the registry too, which wakes and joins it when the
// application stops.
SupervisedOutcome supervise_run(AgentContext& agent, SupervisedRun input, const RunSupervisorOptions& options = {});

}  // namespace zelk
