// Stopping every agent run at once (exit, update restart).
#pragma once

#include "agent/state.h"

namespace zelk {

// Sets every running run's cancel flag, kills the process group of each command-line run's child,
// then takes every Codex connection out of the table and closes it. Never fails. Thread-safe.
void stop_all_agent_runs(LocalAgentState& state);

}  // namespace zelk
