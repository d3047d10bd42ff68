/*
 * Builds the page's status answer for a workspace and actor, and cancels a run by its id. Both
 * work on the LocalAgentState behind the context, where active runs, stored threads and run
 * history each have their own mutex. Status loads the stores first, then copies what it needs
 * under one lock at a time and builds JSON from the copies. Cancel looks the run up in the same
 * map of active runs, sets its flag and kills the child process if there is one.
 */
#include "agent/local_agent.h"

#include "agent/context.h"
#include "agent/pending_approvals.h"
#include "agent/provider_status.h"
#include "agent/run_records.h"
#include "agent/start_checks.h"
#include "base/process.h"

namespace zelk {

std::optional<ActiveRunEntry> next_workspace_run(LocalAgentState& state, std::string_view workspace_key,
                                                 const std::optional<std::string>& actor_id,
                                                 const std::optional<std::string>& after) {
    // Shared ownership keeps the run alive once the map lock is released, so its approval lock is
    // never taken while the map is locked.
    std::shared_ptr<RunControl> found;
    {
        std::lock_guard lock(state.active_runs_mutex);
        // Strictly greater than the cursor: with runs a, b and c and a cursor of b, the search
        // starts at c. This still holds if b has left the map since the previous call.
        auto it = after ? state.active_runs.upper_bound(*after) : state.active_runs.begin();
        for (; it != state.active_runs.end(); ++it) {
            const auto& run = it->second;
            // Null map entries are skipped. Comparing the optionals makes two absent actors equal,
            // so a query without an actor finds runs that have none.
            if (run && run->workspace_key == workspace_key && run->actor_id == actor_id) {
                found = run;
                break;
            }
        }
    }
    if (!found) return std::nullopt;
    ActiveRunEntry entry{found->actor_id, found->run_id, found->provider, found->workspace_key, std::nullopt};
    std::lock_guard lock(found->current_approval_mutex);
    entry.approval = found->current_approval;
    return entry;
}

std::vector<ActiveRunEntry> workspace_active_runs(LocalAgentState& state, std::string_view workspace_key,
                                                  const std::optional<std::string>& actor_id) {
    std::vector<ActiveRunEntry> entries;
    std::optional<std::string> after;
    while (auto entry = next_workspace_run(state, workspace_key, actor_id, after)) {
        // The id is copied before the entry is moved away. The walk relies on run_id being the
        // run's key in the map. The lock is released between steps, so the list is no single
        // snapshot: a run added behind the cursor is missed.
        after = entry->run_id;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

bool run_matches_workspace_actor(const AgentRun& run, std::string_view workspace_key,
                                 const std::optional<std::string>& actor_id) {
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

Result<OrderedJson> local_agent_status(AgentContext& agent, const std::string& workspace_key,
                                       const std::optional<std::string>& actor_id, bool recovery_only) {
    if (!is_agent_identifier(workspace_key)) return fail("Ogiltig workspace-identitet");
    LocalAgentState& state = *agent.state;
    ZELK_TRY(load_thread_stores(state, agent.data_dir));

    // Stays an empty array for a recovery-only query, so the answer has the same three members
    // either way.
    OrderedJson providers = OrderedJson::array();
    if (!recovery_only) {
        std::vector<std::pair<Provider, std::optional<StoredThread>>> entries;
        {
            // Threads are copied under the lock and the statuses worked out after it is released.
            // Each provider gets an entry even when no thread is found, and without an actor no
            // lookup is made.
            std::lock_guard lock(state.stored_threads_mutex);
            for (Provider provider : {Provider::Codex, Provider::Claude}) {
                std::optional<StoredThread> thread;
                if (actor_id) {
                    const auto it = state.stored_threads.find(thread_key(provider, workspace_key, actor_id));
                    if (it != state.stored_threads.end()) thread = it->second;
                }
                entries.emplace_back(provider, std::move(thread));
            }
        }
        for (const ProviderStatus& status : quick_provider_statuses(entries)) {
            providers.push_back(provider_status_json(status));
        }
    }

    OrderedJson active = OrderedJson::array();
    for (const ActiveRunEntry& entry : workspace_active_runs(state, workspace_key, actor_id)) {
        OrderedJson item = OrderedJson::object();
        // A missing actor is written as an explicit null, while a missing approval leaves its
        // member out.
        item["actorId"] = entry.actor_id ? OrderedJson(*entry.actor_id) : OrderedJson(nullptr);
        item["runId"] = entry.run_id;
        item["provider"] = std::string(provider_name(entry.provider));
        item["workspaceKey"] = entry.workspace_key;
        if (entry.approval) {
            // Written member by member, so the page gets requestId, serverName, toolTitle, message,
            // arguments and questions in that order.
            std::string approval;
            write_pending_approval_json(*entry.approval, approval);
            item["approval"] = OrderedJson::parse(approval);
        }
        active.push_back(std::move(item));
    }

    std::vector<AgentRun> records;
    {
        std::lock_guard lock(state.run_history_mutex);
        // Without an actor this gives nothing, although the active list above can then still hold
        // runs that have no actor.
        records = select_workspace_runs(state.run_history, workspace_key, actor_id);
    }
    OrderedJson recovery = OrderedJson::array();
    for (const AgentRun& run : records) recovery.push_back(agent_run_to_json(run));

    OrderedJson out = OrderedJson::object();
    out["providers"] = std::move(providers);
    out["activeRuns"] = std::move(active);
    out["recoveryRuns"] = std::move(recovery);
    return out;
}

Result<OrderedJson> local_agent_cancel(AgentContext& agent, const std::string& run_id) {
    LocalAgentState& state = *agent.state;
    std::shared_ptr<RunControl> run;
    {
        std::lock_guard lock(state.active_runs_mutex);
        const auto it = state.active_runs.find(run_id);
        if (it == state.active_runs.end()) return fail("Körningen är redan avslutad");
        run = it->second;
    }
    // Set before the kind of run is checked, so an app-server run is marked as cancelled too, even
    // though the call then answers with an error.
    run->cancelled.store(true);
    if (!run->codex_thread_id) {
        std::lock_guard lock(run->child_mutex);
        // The lock is held across the kill, so code that changes the child under this mutex cannot
        // do so midway. With no child, only the flag is set and the answer is still null.
        if (run->child) kill_process_group(*run->child);
        return OrderedJson(nullptr);
    }
    // An app-server run is interrupted through its Codex connection, which this layer cannot reach:
    // the page's cancel goes through `local_agent_cancel_run`, which only comes here for the others.
    return fail("Codex app-server är redan avslutad");
}

}  // namespace zelk
