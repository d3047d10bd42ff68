#include "proposal/state.h"

#include <signal.h>

namespace zelk {

void kill_proposal_process(ChildProcess& child) {
    // Until the exit is collected the pid stays reserved even after the child has ended.
    if (child.pid() <= 0 || child.exit_status()) return;
    (void)child.kill(SIGKILL);
}

void stop_all_proposal_runs(ProposalState& state) {
    state.shutting_down.store(true);
    std::lock_guard lock(state.job_processes_mutex);
    for (auto& [path, entry] : state.job_processes) {
        if (!entry) continue;
        std::lock_guard entry_lock(entry->mutex);
        kill_proposal_process(entry->child);
    }
}

void join_proposal_workers(ProposalState& state) { state.workers.join_all(); }

}  // namespace zelk
