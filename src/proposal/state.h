// The running course-proposal jobs and their child processes.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/process.h"

namespace zelk {

// A proposal job's child, shared with the worker that waits for it.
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
};

// Sends SIGKILL to the child's process group and to the child, as often as it is called, and
// waits for nothing. Once the child's exit has been collected nothing is sent at all: its pid,
// and with it the group id, may by then belong to an unrelated process. Whoever collects the
// exit therefore calls this first. Call with the child's mutex held.
void kill_proposal_process(ChildProcess& child);

// Marks the state as shutting down, so no further program starts, and kills the process group of
// every registered proposal program. Never fails and waits for nothing. Thread-safe.
void stop_all_proposal_runs(ProposalState& state);

}  // namespace zelk
