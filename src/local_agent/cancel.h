// Stopping a run from the page, whichever way it runs.
#pragma once

#include <string>
#include <string_view>

#include "agent/context.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

inline constexpr std::string_view RUN_ALREADY_ENDED_TEXT = "Körningen är redan avslutad";

// Sets the run's cancel flag and stops it through its driver: a command-line run's process group
// is killed; an app-server run's turn is interrupted through its Codex connection. Answers null,
// "Körningen är redan avslutad", or the driver's failure. Thread-safe.
Result<OrderedJson> local_agent_cancel_run(AgentContext& agent, const std::string& run_id);

}  // namespace zelk
