#include "proposal/state.h"

#include <signal.h>

namespace zelk {

void kill_proposal_process(ChildProcess& child) {
    if (child.pid() <= 0 || child.exit_status()) return;
    // Until the exit is collected the pid stays reserved even after the child has ended, so the
    // group id still names the child's own group.
    if (child.leads_process_group()) ::kill(-child.pid(), SIGKILL);
    ::kill(child.pid(), SIGKILL);
}

void end_proposal_program(ProposalChild& handle, std::chrono::milliseconds limit) {
    end_process_tree(handle.child, handle.descendants, limit);
}

void stop_all_proposal_runs(ProposalState& state) {
    state.shutting_down.store(true);
    std::lock_guard lock(state.job_processes_mutex);
    for (auto& [path, entry] : state.job_processes) {
        if (!entry) continue;
        std::lock_guard entry_lock(entry->mutex);
        // The application may end before the worker looks again, so the leftovers end here too.
        end_proposal_program(*entry, std::chrono::milliseconds(0));
    }
}

void join_proposal_workers(ProposalState& state) { state.workers.join_all(); }

}  // namespace zelk
