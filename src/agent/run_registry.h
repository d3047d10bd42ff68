// The run registry (`RunRegistry`): the one owner of the local agent runs. Every start, every
// run and its record for the page, the stored threads, and the threads that outlive a bridge
// command (a run's supervisor and what it leaves behind) go through its methods; its locks are its
// own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/run.h"
#include "agent/stored_threads.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "base/result.h"

namespace zelk {

class RunRegistry;

inline constexpr std::size_t MAX_KEPT_RUNS = 8;
inline constexpr std::size_t RUN_TEXT_LIMIT_CHARS = 24'000;

// The agent-run text for a lock that cannot be had.
inline constexpr const char* STATE_LOCKED_TEXT = "Lokal AI-status är låst";
inline constexpr std::string_view START_IN_PROGRESS_TEXT =
    "Den lokala agenten håller redan på att starta i denna workspace";
inline constexpr std::string_view RUN_IN_PROGRESS_TEXT = "Den lokala agenten arbetar redan i denna workspace";

// Where a run's record stands: running until the run's final event, then as that event ended it.
enum class RunStatus { Running, Done, Error, Cancelled };

// The status as the page reads it: "running", "done", "error" or "cancelled".
std::string_view run_status_text(RunStatus status);

// One run's record for the page. The JSON form keeps this member order.
struct AgentRun {
    std::string run_id;
    std::string provider;
    std::string workspace_key;
    std::string actor_id;
    std::uint64_t revision = 0;
    RunStatus status = RunStatus::Running;
    std::string request;
    std::string partial_text;
    std::uint64_t partial_text_chars = 0;  // characters in partial_text; not part of the JSON form
    std::optional<std::string> final_text;
    std::optional<std::string> activity;
    std::optional<std::string> error;
    std::optional<Json> approval;
    std::vector<Json> receipts;
    // The string call ids of `receipts`, place for place; not part of the JSON form.
    std::vector<std::optional<std::string>> receipt_call_ids;
    std::uint64_t omitted_text_chars = 0;
    std::uint64_t omitted_receipt_count = 0;
    std::uint64_t started_at = 0;
    std::uint64_t updated_at = 0;
};

OrderedJson agent_run_to_json(const AgentRun& run);

// The first RUN_TEXT_LIMIT_CHARS characters of `text` and the number of characters cut.
std::pair<std::string, std::uint64_t> clip_run_text(std::string_view text);

// Appends the record of a new run (only for runs with a non-empty actor) and keeps the newest
// MAX_KEPT_RUNS. `request` is already redacted. Pure.
void push_run_record(std::deque<AgentRun>& run_history, std::string_view run_id, std::string_view provider,
                     std::string_view workspace_key, const std::optional<std::string>& actor_id,
                     std::string_view request, std::uint64_t now_ms);

// A record of the run history belongs to the workspace and actor. Without an actor nothing does:
// the history keeps only runs that had one. Pure.
bool run_matches_workspace_actor(const AgentRun& run, std::string_view workspace_key,
                                 const std::optional<std::string>& actor_id);

// Copies of the run records of the workspace and actor, in history order; none without an actor.
// Pure.
std::vector<AgentRun> select_workspace_runs(const std::deque<AgentRun>& history, std::string_view workspace_key,
                                            const std::optional<std::string>& actor_id);

// An active run of one workspace and actor, as `local_agent_status` lists it.
struct ActiveRunEntry {
    std::optional<std::string> actor_id;
    std::string run_id;
    Provider provider = Provider::Claude;
    std::string workspace_key;
    std::optional<PendingApproval> approval;
};

// Marks a start as under way: the pair (provider name, workspaceKey) among the registry's starts
// in progress, until the guard is released or goes away. Move-only.
class StartGuard {
public:
    StartGuard(StartGuard&& other) noexcept;
    StartGuard& operator=(StartGuard&&) = delete;
    StartGuard(const StartGuard&) = delete;
    ~StartGuard() { release(); }
    // Takes the pair out of the starts in progress; a second call does nothing. Thread-safe.
    void release();

private:
    friend class RunRegistry;
    StartGuard(RunRegistry* state, std::string provider, std::string workspace_key)
        : state_(state), provider_(std::move(provider)), workspace_key_(std::move(workspace_key)) {}
    RunRegistry* state_;
    std::string provider_;
    std::string workspace_key_;
};

// Every collection sits behind a lock of its own, and no method holds two of them at once. A few
// methods call back into the caller: `visit_run_record` with the history locked (the page events
// of a run go out in the order of their revisions that way), `find_run_if` with the active runs
// locked. A callback takes no lock of the registry; it may take the page-event sink's lock or read
// a run's identity.
class RunRegistry {
public:
    RunRegistry() = default;
    // Joins the threads the registry owns (see `join_threads`).
    ~RunRegistry();
    RunRegistry(const RunRegistry&) = delete;
    RunRegistry& operator=(const RunRegistry&) = delete;

    // ---- starts ---------------------------------------------------------------------------------
    // Enters (provider name, workspaceKey) in the starts under way and answers the guard that takes
    // it out again, or START_IN_PROGRESS_TEXT when that pair is there already (the pair then stays as
    // the earlier start left it). The registry must outlive the guard. Thread-safe.
    Result<StartGuard> begin_start(Provider provider, std::string_view workspace_key);
    // The pairs (provider name, workspaceKey) of the starts under way. Thread-safe.
    std::set<std::pair<std::string, std::string>> starts_in_progress() const;

    // ---- active runs ----------------------------------------------------------------------------
    // "local-<unix seconds>-<n>", n being the counter after an atomic increment. Thread-safe.
    std::string next_run_id();
    // Registers a new run and answers it: a RunControl with `driver`, the next run id, the window,
    // the request's workspaceKey, actorId and provider and the start time now, entered among the
    // active runs, and its record, with the request's prompt redacted, in the history. Both kinds of
    // runs start this way. Thread-safe.
    std::shared_ptr<RunControl> register_run(std::unique_ptr<RunDriver> driver, const std::string& window_label,
                                             const LocalAgentRequest& request);
    // Registers the run among the active runs (in place of one of the same id). Thread-safe.
    void add_run(std::shared_ptr<RunControl> run);
    // The active run of the id, or null. Thread-safe.
    std::shared_ptr<RunControl> find_run(std::string_view run_id) const;
    // The first active run, in run-id order, for which `match` holds, or null. `match` runs with the
    // active runs locked: it may only read the run's identity and its driver's fixed members.
    // Thread-safe.
    std::shared_ptr<RunControl> find_run_if(const std::function<bool(const RunControl&)>& match) const;
    // Takes the run out of the active runs; false when it was not there. Thread-safe.
    bool remove_run(std::string_view run_id);
    // Copies of the active runs' handles, in run-id order. Thread-safe.
    std::vector<std::shared_ptr<RunControl>> active_runs() const;
    std::size_t active_run_count() const;

    // RUN_IN_PROGRESS_TEXT when an active run has the same provider and workspaceKey (the actor is
    // not compared). Thread-safe.
    Status check_no_active_run(Provider provider, std::string_view workspace_key) const;
    // Whether any run is active or any start under way: each looked at under its own lock, let go
    // at once. Thread-safe.
    bool busy() const;

    // The first active run after the run id `after` (from the start without one), in run-id order,
    // whose workspace is `workspace_key` and whose actor matches (both absent, or both present and
    // equal), with a copy of its current approval. A cancelled run that is still active is listed:
    // the page still has to show it until it ends. Thread-safe.
    std::optional<ActiveRunEntry> next_workspace_run(std::string_view workspace_key,
                                                     const std::optional<std::string>& actor_id,
                                                     const std::optional<std::string>& after) const;
    // Every entry `next_workspace_run` yields, in run-id order. Thread-safe.
    std::vector<ActiveRunEntry> workspace_active_runs(std::string_view workspace_key,
                                                      const std::optional<std::string>& actor_id) const;
    // The id of the first active run (in run-id order) of the provider, workspace and actor (present
    // and equal) that has not been cancelled; none without an actor. Thread-safe.
    std::optional<std::string> active_run_id(Provider provider, std::string_view workspace_key,
                                             const std::optional<std::string>& actor_id) const;

    // Sets every active run's cancel flag and stops its work through its driver (run.h), one run
    // at a time, with no lock of the registry held. Never fails. Thread-safe.
    void stop_all();

    // ---- run records ------------------------------------------------------------------------------
    // Appends a run's record (`push_run_record`). Thread-safe.
    void add_run_record(std::string_view run_id, std::string_view provider, std::string_view workspace_key,
                        const std::optional<std::string>& actor_id, std::string_view request, std::uint64_t now_ms);
    // Copies of the records, oldest first; those of a workspace and actor. Thread-safe.
    std::vector<AgentRun> run_records() const;
    std::vector<AgentRun> workspace_run_records(std::string_view workspace_key,
                                                const std::optional<std::string>& actor_id) const;
    // Calls `use` with the first record for which `match` holds (null when none does), the history
    // locked for both. Thread-safe.
    template <typename Match, typename Use>
    void visit_run_record(Match&& match, Use&& use) {
        std::lock_guard lock(run_history_mutex_);
        AgentRun* found = nullptr;
        for (AgentRun& record : run_history_) {
            if (match(record)) {
                found = &record;
                break;
            }
        }
        use(found);
    }

    // ---- stored threads ---------------------------------------------------------------------------
    ThreadStore& threads() { return threads_; }
    const ThreadStore& threads() const { return threads_; }

    // ---- threads ----------------------------------------------------------------------------------
    // Runs `body` on a thread the registry owns (a run's supervisor); the future is ready once the
    // body has returned. Thread-safe.
    Result<std::shared_future<void>> start_thread(std::function<void()> body);
    // Takes over a thread that still runs for a run that has ended (a reader that did not deliver);
    // `wake` makes it end. Thread-safe.
    void adopt_thread(std::thread thread, std::function<void()> wake);
    // Wakes and joins every thread the registry owns. Call once the runs were stopped (`stop_all`)
    // and before what the threads use goes away. Thread-safe.
    void join_threads();

private:
    friend class StartGuard;
    void end_start(const std::string& provider, const std::string& workspace_key);

    mutable std::mutex starts_mutex_;
    std::set<std::pair<std::string, std::string>> starts_in_progress_;  // (provider name, workspaceKey)

    mutable std::mutex active_runs_mutex_;
    std::map<std::string, std::shared_ptr<RunControl>, std::less<>> active_runs_;

    mutable std::mutex run_history_mutex_;
    std::deque<AgentRun> run_history_;  // oldest at the front, at most MAX_KEPT_RUNS

    std::atomic<std::uint64_t> run_counter_{0};
    ThreadStore threads_;
    OwnedThreads owned_threads_;
};

}  // namespace zelk
