/*
 * Probes one agent program for its version, MCP connection, sign-in and models, and gives the
 * combined status to the page as JSON. The command checks the workspace key, loads the stored
 * threads and keeps one only when its actor matches; the blocking function then finds the program
 * and fills in the status. When no program is found, fixed values stand in for the probes.
 */
#include "provider/provider_details.h"

#include "agent/context.h"
#include "agent/discovery.h"
#include "agent/start_checks.h"
#include "agent/run_registry.h"

namespace zelk {

Result<ProviderStatus> local_agent_provider_status_blocking(Provider provider,
                                                            const std::optional<StoredThread>& thread,
                                                            const ProviderProbeLimits& limits) {
    ProviderStatus status;
    status.provider = provider;
    const auto program = ZELK_TRY_VALUE(find_agent_cli(provider));
    if (program) status.version = probe_cli_version(*program);
    status.has_thread = thread.has_value();
    if (thread) {
        status.thread_model = thread->model;
        status.thread_effort = thread->effort;
    }
    if (!program) {
        status.account = AccountState::Unknown;
        status.zelk_connection = ZelkConnection::Missing;
        if (provider == Provider::Codex) status.astra_cli_compatible = false;
    } else {
        // The probes run one after another, so a program that hangs costs the sum of their time
        // limits, not just the longest.
        status.zelk_connection = check_vaskor_mcp_connection(*program, provider, limits.mcp);
        status.account = probe_sign_in_with(*program, provider, limits.setup);
        status.models = list_agent_models(*program, provider, limits.models_wait);
        if (provider == Provider::Codex) {
            const auto version = probe_cli_version(*program);
            status.astra_cli_compatible = version && codex_supports_astra(*version);
        }
    }
    status.installed = program.has_value();
    status.details_pending = false;
    return status;
}

Result<OrderedJson> local_agent_provider_status(AgentContext& agent, const std::string& workspace_key,
                                                Provider provider, const std::optional<std::string>& actor_id,
                                                const ProviderProbeLimits& limits) {
    if (!is_agent_identifier(workspace_key)) return fail(std::string(INVALID_WORKSPACE_TEXT));
    ZELK_TRY(agent.registry->threads().load(agent.data_dir));
    std::optional<StoredThread> thread;
    if (actor_id) {
        thread = agent.registry->threads().find(provider, workspace_key, actor_id);
        // A stored thread without an actor is dropped too. When the caller names no actor, nothing
        // is looked up and the status reports no thread.
        if (thread && (!thread->actor_id || *thread->actor_id != *actor_id)) thread.reset();
    }
    ProviderStatus status;
    // A failed result returns straight from the macro with its own text; only an exception gets
    // the prefix below.
    try {
        status = ZELK_TRY_VALUE(local_agent_provider_status_blocking(provider, thread, limits));
    } catch (const std::exception& e) {
        return fail(std::string("Kunde inte läsa agentdetaljer: ") + e.what());
    }
    return provider_status_json(status);
}

}  // namespace zelk
