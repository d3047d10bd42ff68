#include "agent/stop.h"

#include <vector>

#include "base/process.h"

namespace zelk {

void stop_all_agent_runs(LocalAgentState& state) {
    std::vector<std::shared_ptr<RunControl>> runs;
    {
        std::lock_guard lock(state.active_runs_mutex);
        for (const auto& [id, run] : state.active_runs) runs.push_back(run);
    }
    for (const auto& run : runs) {
        run->cancelled.store(true);
        std::lock_guard child_lock(run->child_mutex);
        if (run->child) kill_process_group(*run->child);
    }
}

}  // namespace zelk
