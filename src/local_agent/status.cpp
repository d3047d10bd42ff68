/*
 * Builds one JSON answer from the agent's run registry, in three passes: providers, active runs,
 * run records. The workspace key is checked and the stored threads are loaded first, and a failure
 * there or in the provider query ends the call with that error, so the page never gets a partly
 * filled answer.
 */
#include "local_agent/status.h"

#include "agent/pending_approvals.h"
#include "agent/run_records.h"
#include "agent/start_checks.h"
#include "provider/provider_status.h"

namespace zelk {

Result<OrderedJson> local_agent_status(AgentContext& agent, const std::string& workspace_key,
                                       const std::optional<std::string>& actor_id, bool recovery_only) {
    if (!is_agent_identifier(workspace_key)) return fail("Ogiltig workspace-identitet");
    RunRegistry& state = *agent.registry;
    // Comes before the thread lookups below, and runs for a recovery-only call too, so a failed
    // load also fails that call.
    ZELK_TRY(state.threads().load(agent.data_dir));

    OrderedJson providers = OrderedJson::array();
    // A recovery-only call skips the provider query; `providers` is then still present, as an
    // empty array.
    if (!recovery_only) {
        std::vector<std::pair<Provider, std::optional<StoredThread>>> entries;
        for (Provider provider : {Provider::Codex, Provider::Claude}) {
            // Without an actor no thread is looked up, but the provider still gets its entry and
            // so is still queried.
            entries.emplace_back(provider,
                                 actor_id ? state.threads().find(provider, workspace_key, actor_id) : std::nullopt);
        }
        for (const ProviderStatus& status : ZELK_TRY_VALUE(quick_provider_statuses(entries))) {
            providers.push_back(provider_status_json(status));
        }
    }

    OrderedJson active = OrderedJson::array();
    for (const ActiveRunEntry& entry : state.workspace_active_runs(workspace_key, actor_id)) {
        OrderedJson item = OrderedJson::object();
        // A run without an actor carries an explicit null here, while a run with no pending
        // approval has no `approval` key at all.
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

    OrderedJson recovery = OrderedJson::array();
    for (const AgentRun& run : state.workspace_run_records(workspace_key, actor_id)) {
        recovery.push_back(agent_run_to_json(run));
    }

    OrderedJson out = OrderedJson::object();
    out["providers"] = std::move(providers);
    out["activeRuns"] = std::move(active);
    out["recoveryRuns"] = std::move(recovery);
    return out;
}

}  // namespace zelk
