// The running course-proposal jobs and their child processes.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/descendants.h"
#include "base/owned_threads.h"
#include "base/process.h"

namespace zelk {

// A proposal job's child, shared with the worker that waits for it, and what the child started:
// a process that left the child's group (a session of its own) is still the job's to end.
struct ProposalChild {
    std::mutex mutex;
    ChildProcess child;
    // Guarded by `mutex`, like the child.
    DescendantTracker descendants;
    // `pipe_fds`: this process's ends of the child's pipes, by which a leftover that holds one is
    // known as the child's.
    explicit ProposalChild(ChildProcess process, const std::vector<int>& pipe_fds = {})
        : child(std::move(process)), descendants(child.pid(), pipe_fds) {}
};

// Shared by reference count between the commands and every worker. Locks are taken one at a
// time, except job_processes_mutex, which may be held while a child's mutex is taken.
struct ProposalState {
    std::mutex running_jobs_mutex;
    std::set<std::filesystem::path> running_jobs;  // job.json paths of running workers
    std::mutex job_processes_mutex;
    std::map<std::filesystem::path, std::shared_ptr<ProposalChild>> job_processes;
    std::atomic<bool> shutting_down{false};
    // The jobs' workers (local_course_proposal_start starts them). Last, so that a state that goes
    // joins them before anything they use goes; the application joins them at quit
    // (join_proposal_workers).
    OwnedThreads workers;
};

// Sends SIGKILL to the child's process group and to the child, as often as it is called, and
// waits for nothing. Once the child's exit has been collected nothing is sent at all: its pid,
// and with it the group id, may by then belong to an unrelated process. Whoever collects the
// exit therefore calls this first. Call with the child's mutex held.
void kill_proposal_process(ChildProcess& child);

// Ends everything that belongs to the job's program but the program itself: what it started, in
// its group or in a session of its own, is stopped and killed, and what of it became this process's
// child is reaped within `limit`. The program is killed too unless its exit has been collected; it
// is left unreaped. Call with the handle's mutex held.
void end_proposal_program(ProposalChild& handle, std::chrono::milliseconds limit);

// Marks the state as shutting down, so no further program starts, and ends every registered
// proposal program with everything it started (end_proposal_program, reaping nothing). Never fails
// and waits for nothing. Thread-safe.
void stop_all_proposal_runs(ProposalState& state);

// Waits until every worker has ended, those started meanwhile included. After
// stop_all_proposal_runs a worker ends within the output window of its limits. Never call it from a
// worker. Thread-safe.
void join_proposal_workers(ProposalState& state);

}  // namespace zelk
