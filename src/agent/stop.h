// Stopping every agent run at once (exit, update restart).
#pragma once

#include "agent/state.h"

namespace zelk {

// Sets every running run's cancel flag and kills the process group of each command-line run's
// child. Never fails. Thread-safe.
void stop_all_agent_runs(LocalAgentState& state);

}  // namespace zelk
