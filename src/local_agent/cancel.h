// Stopping a run from the page, whichever way it runs.
#pragma once

#include <string>

#include "agent/context.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

// Stops the run: a command-line run's process group is killed; an app-server run's turn is
// interrupted through its Codex connection. Answers null or "Körningen är redan avslutad".
// Thread-safe.
Result<OrderedJson> local_agent_cancel_run(AgentContext& agent, const std::string& run_id);

}  // namespace zelk
