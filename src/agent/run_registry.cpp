/*
 * Keeps the books on local agent runs: starts under way, active runs and a short history of
 * records. A start is first claimed through a guard; register_run then builds the run, enters it
 * among the active runs and adds its record. Lookups hand out shared handles or copies, so callers
 * can go on working after the lock is released. Removing an active run leaves its record in the
 * history, which is trimmed by age alone. Stopping the runs and joining the threads are separate
 * steps, and the destructor does just the joining.
 */
#include "agent/run_registry.h"

#include "agent/redaction.h"
#include "base/clock.h"
#include "base/utf8.h"

namespace zelk {

std::string_view run_status_text(RunStatus status) {
    switch (status) {
        case RunStatus::Running: return "running";
        case RunStatus::Done: return "done";
        case RunStatus::Error: return "error";
        case RunStatus::Cancelled: return "cancelled";
    }
    // Reached just for a value outside the enumerators; it keeps the function returning a valid
    // text.
    return "running";
}

// The page sees members in the order they are assigned here, because OrderedJson keeps insertion
// order. Absent optional values are written as null rather than left out, so the set of members is
// the same for every run.
OrderedJson agent_run_to_json(const AgentRun& run) {
    auto optional_text = [](const std::optional<std::string>& value) {
        return value ? OrderedJson(*value) : OrderedJson(nullptr);
    };
    OrderedJson out = OrderedJson::object();
    out["runId"] = run.run_id;
    out["provider"] = run.provider;
    out["workspaceKey"] = run.workspace_key;
    out["actorId"] = run.actor_id;
    out["revision"] = run.revision;
    out["status"] = std::string(run_status_text(run.status));
    out["request"] = run.request;
    out["partialText"] = run.partial_text;
    out["finalText"] = optional_text(run.final_text);
    out["activity"] = optional_text(run.activity);
    out["error"] = optional_text(run.error);
    out["approval"] = run.approval ? OrderedJson(*run.approval) : OrderedJson(nullptr);
    OrderedJson receipts = OrderedJson::array();
    for (const Json& receipt : run.receipts) receipts.push_back(OrderedJson(receipt));
    out["receipts"] = std::move(receipts);
    out["omittedTextChars"] = run.omitted_text_chars;
    out["omittedReceiptCount"] = run.omitted_receipt_count;
    out["startedAt"] = run.started_at;
    out["updatedAt"] = run.updated_at;
    return out;
}

std::pair<std::string, std::uint64_t> clip_run_text(std::string_view text) {
    const std::string_view kept = utf8_prefix(text, RUN_TEXT_LIMIT_CHARS);
    // The kept part is a prefix of the text, so equal sizes mean nothing was cut and the count can
    // be skipped. Otherwise just the tail is counted: 24,010 characters give 24,000 kept and 10
    // cut.
    const std::uint64_t cut = kept.size() == text.size() ? 0 : utf8_count(text.substr(kept.size()));
    return {std::string(kept), cut};
}

void push_run_record(std::deque<AgentRun>& run_history, std::string_view run_id, std::string_view provider,
                     std::string_view workspace_key, const std::optional<std::string>& actor_id,
                     std::string_view request, std::uint64_t now_ms) {
    // A run without an actor gets no record, though register_run still enters it among the active
    // runs. Code that looks for a record must therefore cope with finding none.
    if (!actor_id || actor_id->empty()) return;
    AgentRun run;
    run.run_id = run_id;
    run.provider = provider;
    run.workspace_key = workspace_key;
    run.actor_id = *actor_id;
    run.request = clip_run_text(request).first;
    run.started_at = now_ms;
    run.updated_at = now_ms;
    // A ninth record pushes out the oldest, whatever its status, so a run that is still working
    // can lose its record.
    run_history.push_back(std::move(run));
    while (run_history.size() > MAX_KEPT_RUNS) run_history.pop_front();
}

bool run_matches_workspace_actor(const AgentRun& run, std::string_view workspace_key,
                                 const std::optional<std::string>& actor_id) {
    // The actor is tested first because it is dereferenced last. An absent actor matches nothing
    // here, unlike in next_workspace_run, where two absent actors are equal.
    return actor_id && run.workspace_key == workspace_key && run.actor_id == *actor_id;
}

std::vector<AgentRun> select_workspace_runs(const std::deque<AgentRun>& history, std::string_view workspace_key,
                                            const std::optional<std::string>& actor_id) {
    std::vector<AgentRun> out;
    for (const AgentRun& run : history) {
        if (run_matches_workspace_actor(run, workspace_key, actor_id)) out.push_back(run);
    }
    return out;
}

// Emptying the other guard's pointer hands over the duty to release. Without that, both
// destructors would erase the pair, and the second could remove the entry of a later start.
StartGuard::StartGuard(StartGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      provider_(std::move(other.provider_)),
      workspace_key_(std::move(other.workspace_key_)) {}

void StartGuard::release() {
    if (state_ == nullptr) return;
    // The pointer is cleared as it is read, so the destructor finds nothing left to do after an
    // explicit release.
    std::exchange(state_, nullptr)->end_start(provider_, workspace_key_);
}

// Joining in the destructor body means the threads end while the mutexes and collections they may
// use still exist.
RunRegistry::~RunRegistry() { join_threads(); }

Result<StartGuard> RunRegistry::begin_start(Provider provider, std::string_view workspace_key) {
    std::string name(provider_name(provider));
    std::string workspace(workspace_key);
    std::lock_guard lock(starts_mutex_);
    // The set itself decides: inserting and testing are one step under the lock, so of two
    // simultaneous starts for the same pair one gets the guard. The refused caller receives no
    // guard and so cannot take out the pair of the other.
    if (!starts_in_progress_.emplace(name, workspace).second) return fail(std::string(START_IN_PROGRESS_TEXT));
    // The guard is moved into the result while the lock is still held. Its emptied source is
    // destroyed at that point and must not call end_start, which would lock the same mutex again.
    return StartGuard(this, std::move(name), std::move(workspace));
}

// Takes the starts lock itself, so a guard must not be released by code that already holds it.
// Erasing a pair that is not there changes nothing.
void RunRegistry::end_start(const std::string& provider, const std::string& workspace_key) {
    std::lock_guard lock(starts_mutex_);
    starts_in_progress_.erase({provider, workspace_key});
}

std::set<std::pair<std::string, std::string>> RunRegistry::starts_in_progress() const {
    std::lock_guard lock(starts_mutex_);
    return starts_in_progress_;
}

std::string RunRegistry::next_run_id() {
    // fetch_add returns the value before the increment, so the first run gets 1. The counter keeps
    // ids apart when several runs start within the same second.
    const std::uint64_t n = run_counter_.fetch_add(1) + 1;
    return "local-" + std::to_string(unix_time_seconds()) + "-" + std::to_string(n);
}

// Does not look for a run already active in the workspace; check_no_active_run and begin_start are
// separate steps for the caller.
std::shared_ptr<RunControl> RunRegistry::register_run(std::unique_ptr<RunDriver> driver,
                                                      const std::string& window_label,
                                                      const LocalAgentRequest& request) {
    auto run = std::make_shared<RunControl>(std::move(driver));
    run->window_label = window_label;
    run->run_id = next_run_id();
    run->workspace_key = request.workspace_key;
    run->actor_id = request.actor_id;
    run->provider = request.provider;
    run->started_at = now_millis();
    // The identity fields are filled in before this call, since from here on other threads can
    // find the run and read them. The record follows under another lock, so for a moment the run
    // can be found without one.
    add_run(run);
    // The prompt is redacted here because push_run_record stores what it is given. Doing it before
    // the clipping there lets redaction see the whole prompt.
    add_run_record(run->run_id, provider_name(request.provider), request.workspace_key, request.actor_id,
                   redact_secrets(request.prompt), now_millis());
    return run;
}

void RunRegistry::add_run(std::shared_ptr<RunControl> run) {
    // The id is copied out first because the handle is moved into the map afterwards. It must not
    // change later: the map is keyed by it, and next_workspace_run resumes from it.
    std::string id = run->run_id;
    std::lock_guard lock(active_runs_mutex_);
    active_runs_.insert_or_assign(std::move(id), std::move(run));
}

std::shared_ptr<RunControl> RunRegistry::find_run(std::string_view run_id) const {
    std::lock_guard lock(active_runs_mutex_);
    // The map's transparent comparison allows a lookup by string_view without building a string.
    // The handle returned keeps the run alive even if it is removed right after.
    const auto found = active_runs_.find(run_id);
    return found == active_runs_.end() ? nullptr : found->second;
}

std::shared_ptr<RunControl> RunRegistry::find_run_if(const std::function<bool(const RunControl&)>& match) const {
    std::lock_guard lock(active_runs_mutex_);
    for (const auto& [id, run] : active_runs_) {
        if (run && match(*run)) return run;
    }
    return nullptr;
}

// Locals are destroyed in reverse order, so the lock opens before the handle declared above it
// goes. If that was the last handle, the run is destroyed without blocking the table.
bool RunRegistry::remove_run(std::string_view run_id) {
    std::shared_ptr<RunControl> removed;  // let go of outside the lock
    std::lock_guard lock(active_runs_mutex_);
    const auto found = active_runs_.find(run_id);
    if (found == active_runs_.end()) return false;
    removed = std::move(found->second);
    active_runs_.erase(found);
    return true;
}

// The order is that of the ids as text, not of the starts: within the same second, an id ending in
// "-10" comes before one ending in "-2".
std::vector<std::shared_ptr<RunControl>> RunRegistry::active_runs() const {
    std::vector<std::shared_ptr<RunControl>> runs;
    std::lock_guard lock(active_runs_mutex_);
    runs.reserve(active_runs_.size());
    for (const auto& [id, run] : active_runs_) runs.push_back(run);
    return runs;
}

std::size_t RunRegistry::active_run_count() const {
    std::lock_guard lock(active_runs_mutex_);
    return active_runs_.size();
}

// Looks at registered runs alone; a start that has not registered its run yet shows up in
// begin_start instead.
Status RunRegistry::check_no_active_run(Provider provider, std::string_view workspace_key) const {
    std::lock_guard lock(active_runs_mutex_);
    for (const auto& [run_id, run] : active_runs_) {
        if (run && run->provider == provider && run->workspace_key == workspace_key) {
            return fail(std::string(RUN_IN_PROGRESS_TEXT));
        }
    }
    return {};
}

bool RunRegistry::busy() const {
    {
        std::lock_guard lock(active_runs_mutex_);
        if (!active_runs_.empty()) return true;
    }
    std::lock_guard lock(starts_mutex_);
    return !starts_in_progress_.empty();
}

std::optional<ActiveRunEntry> RunRegistry::next_workspace_run(std::string_view workspace_key,
                                                              const std::optional<std::string>& actor_id,
                                                              const std::optional<std::string>& after) const {
    std::shared_ptr<RunControl> found;
    {
        std::lock_guard lock(active_runs_mutex_);
        // upper_bound looks for the first id greater than the given one, so that id need not be in
        // the map any more. A walk goes on correctly when the run it last returned has ended
        // meanwhile.
        auto it = after ? active_runs_.upper_bound(*after) : active_runs_.begin();
        for (; it != active_runs_.end(); ++it) {
            const auto& run = it->second;
            if (run && run->workspace_key == workspace_key && run->actor_id == actor_id) {
                found = run;
                break;
            }
        }
    }
    if (!found) return std::nullopt;
    // The run's approval is read under its own lock, after the table's is let go.
    return ActiveRunEntry{found->actor_id, found->run_id, found->provider, found->workspace_key,
                          found->current_approval()};
}

std::vector<ActiveRunEntry> RunRegistry::workspace_active_runs(std::string_view workspace_key,
                                                               const std::optional<std::string>& actor_id) const {
    std::vector<ActiveRunEntry> entries;
    std::optional<std::string> after;
    // Each step takes the lock anew, so the list is not one snapshot: a run added during the walk
    // appears just when its id sorts after the current position. The ids strictly increase, so no
    // run is listed twice.
    while (auto entry = next_workspace_run(workspace_key, actor_id, after)) {
        // The id is saved before the entry is moved into the list.
        after = entry->run_id;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// A cancelled run that is still winding down is passed over here, though next_workspace_run still
// lists it.
std::optional<std::string> RunRegistry::active_run_id(Provider provider, std::string_view workspace_key,
                                                      const std::optional<std::string>& actor_id) const {
    if (!actor_id) return std::nullopt;
    std::lock_guard lock(active_runs_mutex_);
    for (const auto& [id, run] : active_runs_) {
        if (run && run->actor_id == actor_id && run->workspace_key == workspace_key && run->provider == provider &&
            !run->cancelled.load()) {
            return run->run_id;
        }
    }
    return std::nullopt;
}

void RunRegistry::stop_all() {
    // Works on a copy of the handles, so a driver's stop can take as long as it needs without
    // blocking the table. Runs registered after the copy are not touched, and stopped runs are not
    // removed here.
    for (const auto& run : active_runs()) {
        // The flag is set before the driver acts, so work that ends because of the stop can
        // already see that it was cancelled.
        run->cancelled.store(true);
        if (RunDriver* driver = run->driver()) driver->stop(*run);
    }
}

void RunRegistry::add_run_record(std::string_view run_id, std::string_view provider, std::string_view workspace_key,
                                 const std::optional<std::string>& actor_id, std::string_view request,
                                 std::uint64_t now_ms) {
    std::lock_guard lock(run_history_mutex_);
    push_run_record(run_history_, run_id, provider, workspace_key, actor_id, request, now_ms);
}

std::vector<AgentRun> RunRegistry::run_records() const {
    std::lock_guard lock(run_history_mutex_);
    return {run_history_.begin(), run_history_.end()};
}

std::vector<AgentRun> RunRegistry::workspace_run_records(std::string_view workspace_key,
                                                         const std::optional<std::string>& actor_id) const {
    std::lock_guard lock(run_history_mutex_);
    // The matching records are copied while the history is locked, so later changes to a record do
    // not reach the caller's list.
    return select_workspace_runs(run_history_, workspace_key, actor_id);
}

Result<std::shared_future<void>> RunRegistry::start_thread(std::function<void()> body) {
    return owned_threads_.start(std::move(body));
}

void RunRegistry::adopt_thread(std::thread thread, std::function<void()> wake) {
    owned_threads_.adopt(std::move(thread), std::move(wake));
}

// The destructor calls this too, so an explicit call earlier is followed by a second one.
void RunRegistry::join_threads() { owned_threads_.join_all(); }

}  // namespace zelk
