// The thorough status of one agent program for one workspace: it runs the program several times
// (version, MCP state, sign-in, models), so the page asks for it only when it needs the details.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "provider/mcp_connection.h"
#include "provider/provider_models.h"
#include "provider/provider_setup.h"
#include "provider/provider_status.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

struct AgentContext;

struct ProviderProbeLimits {
    McpLimits mcp;
    ProviderSetupLimits setup;
    std::chrono::milliseconds models_wait = MODELS_PROBE_WAIT_SECS;
};

// The probes of one provider; every failure of the program is folded into the status. Fails only
// when no program could be started for this application's own reason (`find_agent_cli`). Touches
// no shared state. Blocks.
Result<ProviderStatus> local_agent_provider_status_blocking(Provider provider,
                                                            const std::optional<StoredThread>& thread,
                                                            const ProviderProbeLimits& limits = {});

// The command: checks the workspace key, copies the stored thread that counts (only one of the
// requested actor), and answers the probed status's JSON form. Blocks.
Result<OrderedJson> local_agent_provider_status(AgentContext& agent, const std::string& workspace_key,
                                                Provider provider, const std::optional<std::string>& actor_id,
                                                const ProviderProbeLimits& limits = {});

}  // namespace zelk
