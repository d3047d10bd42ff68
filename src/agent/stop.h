// Stopping every agent run at once (exit, update restart).
#pragma once

#include <functional>

#include "agent/state.h"

namespace zelk {

// Sets every running run's cancel flag, kills the descendants of each command-line run's child that
// left its process group (base/descendants.h) and then that group, then takes every Codex
// connection out of the table and closes it with `close_codex_sessions` (the Codex client's
// `close_all_codex_sessions`; the agent runs cannot reach that layer themselves). Without it the connections are only let go of. Never fails. Thread-safe.
void stop_all_agent_runs(LocalAgentState& state,
                         const std::function<void(LocalAgentState&)>& close_codex_sessions = nullptr);

}  // namespace zelk
