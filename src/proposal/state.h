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

struct ProposalState {
    std::mutex running_jobs_mutex;
    std::set<std::filesystem::path> running_jobs;  // job.json paths of running workers
    std::mutex job_processes_mutex;
    std::map<std::filesystem::path, std::shared_ptr<ProposalChild>> job_processes;
    std::atomic<bool> shutting_down{false};
};

// Marks the state as shutting down and kills the process group of every registered proposal
// program. Never fails. Thread-safe.
void stop_all_proposal_runs(ProposalState& state);

}  // namespace zelk
