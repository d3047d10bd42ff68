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

#include "base/owned_threads.h"
#include "base/process.h"

namespace zelk {

// A proposal job's child, shared with the worker that waits for it. It runs under a supervisor
// (base/process.h), so what it starts, in its group or in a session of its own, ends with it.
struct ProposalChild {
    std::mutex mutex;
    ChildProcess child;
    explicit ProposalChild(ChildProcess process) : child(std::move(process)) {}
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

// Kills the program with its process group and everything else it started (through its
// supervisor), as often as it is called, and waits for nothing. Once the child's exit has been
// collected nothing is sent at all: its pid may by then belong to an unrelated process. Whoever
// collects the exit therefore calls this first. Call with the child's mutex held.
void kill_proposal_process(ChildProcess& child);

// Marks the state as shutting down, so no further program starts, and kills every registered
// proposal program with everything it started (kill_proposal_process, reaping nothing). Never fails
// and waits for nothing. Thread-safe.
void stop_all_proposal_runs(ProposalState& state);

// Waits until every worker has ended, those started meanwhile included. After
// stop_all_proposal_runs a worker ends within the output window of its limits. Never call it from a
// worker. Thread-safe.
void join_proposal_workers(ProposalState& state);

}  // namespace zelk
