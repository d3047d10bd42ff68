// What the page asks of the agent runs of a workspace: their status, and stopping one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/state.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

struct AgentContext;

// An active run of one workspace and actor, as `local_agent_status` lists it.
struct ActiveRunEntry {
    std::optional<std::string> actor_id;
    std::string run_id;
    Provider provider = Provider::Claude;
    std::string workspace_key;
    std::optional<PendingApproval> approval;
};

// The first active run after the run id `after` (from the start without one), in run-id order, whose
// workspace is `workspace_key` and whose actor matches (both absent, or both present and equal),
// with a copy of its current approval. A cancelled run that is still active is listed: the page
// still has to show it until it ends. Takes `active_runs_mutex`, then the run's approval lock, one
// at a time. Thread-safe.
std::optional<ActiveRunEntry> next_workspace_run(LocalAgentState& state, std::string_view workspace_key,
                                                 const std::optional<std::string>& actor_id,
                                                 const std::optional<std::string>& after);

// Every entry `next_workspace_run` yields, in run-id order. Thread-safe.
std::vector<ActiveRunEntry> workspace_active_runs(LocalAgentState& state, std::string_view workspace_key,
                                                  const std::optional<std::string>& actor_id);

// A record of the run history belongs to the workspace and actor. Without an actor nothing does:
// the history keeps only runs that had one.
bool run_matches_workspace_actor(const AgentRun& run, std::string_view workspace_key,
                                 const std::optional<std::string>& actor_id);

// Copies of the run records of the workspace and actor, in history order; none without an actor.
// The caller holds `run_history_mutex`.
std::vector<AgentRun> select_workspace_runs(const std::deque<AgentRun>& history, std::string_view workspace_key,
                                            const std::optional<std::string>& actor_id);

// {providers, activeRuns, recoveryRuns} for the page. Thread-safe.
Result<OrderedJson> local_agent_status(AgentContext& agent, const std::string& workspace_key,
                                       const std::optional<std::string>& actor_id, bool recovery_only);

// Stops a command-line run: kills its process group. Answers null or "Körningen är redan avslutad";
// an app-server run is left to `local_agent_cancel_run`, which interrupts its turn. Thread-safe.
Result<OrderedJson> local_agent_cancel(AgentContext& agent, const std::string& run_id);

}  // namespace zelk
