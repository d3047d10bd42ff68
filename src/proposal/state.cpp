#include "proposal/state.h"

namespace zelk {

void stop_all_proposal_runs(ProposalState& state) {
    state.shutting_down.store(true);
    std::lock_guard lock(state.job_processes_mutex);
    for (auto& [path, entry] : state.job_processes) {
        if (!entry) continue;
        std::lock_guard entry_lock(entry->mutex);
        kill_process_group(entry->child);
    }
}

}  // namespace zelk
