// The page's view of the agent runs of a workspace: the providers with their stored threads, the
// active runs with the approval each waits for, and the records of recent runs.
#pragma once

#include <optional>
#include <string>

#include "agent/context.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

// {providers, activeRuns, recoveryRuns} for the page. Thread-safe.
Result<OrderedJson> local_agent_status(AgentContext& agent, const std::string& workspace_key,
                                       const std::optional<std::string>& actor_id, bool recovery_only);

}  // namespace zelk
