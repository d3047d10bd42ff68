// The app-server connections kept in the agent state between runs: closing those that no run uses
// and no start is about to use, and closing all of them when the application stops.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "agent/state.h"
#include "codex/connection.h"

namespace zelk {

// The keys of `sessions` to close: neither the key of a Codex run (`active_keys`) nor, when the key
// reads as a thread key, one whose workspace has a Codex start under way (`starting_workspaces`).
// Keys that do not read as thread keys stay. Pure.
std::vector<std::string> idle_codex_session_keys(const std::vector<std::string>& session_keys,
                                                 const std::set<std::string>& active_keys,
                                                 const std::set<std::string>& starting_workspaces);

// Closes the connections no run uses and no start is about to use, so that the next run starts an
// app server that reads a changed MCP registration. Closes outside the locks. Thread-safe.
void close_idle_codex_sessions(LocalAgentState& state);

// Takes every connection out of the sessions map and closes it. Thread-safe.
void close_all_codex_sessions(LocalAgentState& state);

}  // namespace zelk
