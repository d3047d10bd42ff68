#include "agent/stop.h"

#include <signal.h>

#include <vector>

#include "base/descendants.h"
#include "base/process.h"

namespace zelk {

void stop_all_agent_runs(LocalAgentState& state, const std::function<void(LocalAgentState&)>& close_codex_sessions) {
    std::vector<std::shared_ptr<RunControl>> runs;
    {
        std::lock_guard lock(state.active_runs_mutex);
        for (const auto& [id, run] : state.active_runs) runs.push_back(run);
    }
    for (const auto& run : runs) {
        run->cancelled.store(true);
        std::lock_guard child_lock(run->child_mutex);
        if (!run->child) continue;
        // The process may end before the run's supervisor gets to the descendants that left the
        // group: they are ended here, while the child still holds them together, and the group
        // after. The child is held still meanwhile, so that it cannot see them end and exit on its
        // own before its kill, which would no longer read as a cancel. Reaping is left to the
        // supervisor.
        if (!run->child->stopped() && !run->child->exit_status()) {
            (void)run->child->kill(SIGSTOP);
            DescendantTracker(run->child->pid(), {}).end_all(std::chrono::milliseconds(0));
        }
        kill_process_group(*run->child);
    }
    if (close_codex_sessions) {
        close_codex_sessions(state);
        return;
    }
    std::map<std::string, std::shared_ptr<CodexConnection>> sessions;
    {
        std::lock_guard lock(state.codex_sessions_mutex);
        sessions.swap(state.codex_sessions);
    }
    sessions.clear();
}

}  // namespace zelk
