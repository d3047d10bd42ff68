// The owner of the course proposals that run: which jobs have a worker, the agent programs the
// workers run, and the workers' threads. Every start, every look at whether a job runs and every
// stop goes through its methods; its locks are its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/owned_threads.h"
#include "child/child_process.h"
#include "base/result.h"

namespace zelk {

// At most this many jobs run at once; further new jobs are refused with "proposal_busy".
inline constexpr std::size_t MAX_RUNNING_PROPOSALS = 2;

// A proposal job's agent program, shared by the worker that waits for it and the owner that stops
// it. It runs under a supervisor (child/child_process.h), so what it starts, in its group or in a session
// of its own, ends with it. Every method takes the program's own lock, and no method holds it
// while another lock is taken.
class ProposalChild {
public:
    explicit ProposalChild(ChildProcess process) : child_(std::move(process)) {}
    ProposalChild(const ProposalChild&) = delete;
    ProposalChild& operator=(const ProposalChild&) = delete;

    // The program's pid. Thread-safe.
    pid_t pid() const;
    // Kills the program with its process group and everything else it started (through its
    // supervisor), as often as it is called, and waits for nothing. Once the program's exit has
    // been collected nothing is sent at all: its pid may by then belong to an unrelated process.
    // Thread-safe.
    void kill();
    // Whether the program has ended, collecting its exit when it has (`ChildProcess::try_wait`):
    // its supervisor ended what it started with it. An error when it cannot be told, or when the
    // supervisor was killed from outside. Thread-safe.
    ChildResult<std::optional<ExitStatus>> try_wait();
    // Waits for the program's end, within the bound of `ChildProcess::wait`, and collects its exit
    // (at once when it was collected already). A kill meanwhile waits for it. Thread-safe.
    ChildResult<ExitStatus> wait();
    // Ends the program with everything it started and collects its exit, within the bound of
    // `ChildProcess::stop_and_reap`. Thread-safe.
    ChildResult<ExitStatus> stop_and_reap();

private:
    mutable std::mutex mutex_;
    ChildProcess child_;
};

// One job while the running jobs are locked (see `ProposalState::with_job`): whether a worker owns
// it, and its way into and out of the running jobs.
class LockedProposalJob {
public:
    LockedProposalJob(const LockedProposalJob&) = delete;
    LockedProposalJob& operator=(const LockedProposalJob&) = delete;

    // Whether a worker owns the job: it is among the running jobs.
    bool running() const;
    // Enters the job among the running jobs, unless MAX_RUNNING_PROPOSALS jobs run already (false
    // then). A worker started for it (`ProposalState::start_worker`) takes it out again.
    bool enter();
    // Takes the job out of the running jobs, for a job whose worker never started.
    void leave();

private:
    friend class ProposalState;
    LockedProposalJob(std::set<std::filesystem::path>& running, const std::filesystem::path& path)
        : running_(running), path_(path) {}
    std::set<std::filesystem::path>& running_;
    const std::filesystem::path& path_;
};

// Shared by reference count between the commands and every worker. The running jobs and the
// registered programs sit behind a lock each, and no method holds two locks at once: the programs
// are stopped one at a time after their table's lock is let go.
class ProposalState {
public:
    ProposalState() = default;
    // Joins the workers (see `join_workers`).
    ~ProposalState();
    ProposalState(const ProposalState&) = delete;
    ProposalState& operator=(const ProposalState&) = delete;

    // ---- jobs -----------------------------------------------------------------------------------
    // Calls `use` with the job at `path` (a `LockedProposalJob&`) while the running jobs are locked,
    // and answers what it answers. No worker starts or ends meanwhile, so a job file that `use`
    // reads and writes back is not raced by the job's worker. `use` must not call the state.
    // Thread-safe.
    template <typename Use>
    decltype(auto) with_job(const std::filesystem::path& path, Use&& use) {
        std::lock_guard lock(jobs_mutex_);
        LockedProposalJob job(running_jobs_, path);
        return use(job);
    }
    // Runs `work` for the job at `path`, entered among the running jobs before (`with_job`), on a
    // thread the state owns; once `work` has returned (it has stored the job's final status) the
    // job leaves the running jobs. The state must outlive its workers: `work` holds it. Fails with
    // the system's text when no thread can be started; the job is then still running, and the
    // caller ends it. Thread-safe.
    Status start_worker(const std::filesystem::path& path, std::function<void()> work);
    // Whether any job runs. Thread-safe.
    bool busy() const;
    // The paths of the running jobs. Thread-safe.
    std::set<std::filesystem::path> running_jobs() const;

    // ---- programs -------------------------------------------------------------------------------
    // Registers the program of the job at `path`, so that `stop_all` reaches it, until it is taken
    // out (`take_child`). Thread-safe.
    void add_child(const std::filesystem::path& path, std::shared_ptr<ProposalChild> child);
    // Takes the program of the job at `path` out of the registered ones; null when none was there.
    // Thread-safe.
    std::shared_ptr<ProposalChild> take_child(const std::filesystem::path& path);
    // The programs registered. Thread-safe.
    std::size_t child_count() const;

    // ---- stop -----------------------------------------------------------------------------------
    // Lets no further program start and kills every registered program with everything it started
    // (`ProposalChild::kill`, reaping nothing). Never fails and waits for nothing. Thread-safe.
    void stop_all();
    // Whether `stop_all` was called. Thread-safe.
    bool stopping() const { return stopping_.load(); }
    // Waits until every worker has ended, those started meanwhile included. After `stop_all` a
    // worker ends within the output window of its limits. Never call it from a worker.
    // Thread-safe.
    void join_workers();
    // The workers' threads held, ended or not. Thread-safe.
    std::size_t worker_count() const { return workers_.size(); }

private:
    void leave(const std::filesystem::path& path);

    mutable std::mutex jobs_mutex_;
    std::set<std::filesystem::path> running_jobs_;  // job.json paths of running workers

    mutable std::mutex children_mutex_;
    std::map<std::filesystem::path, std::shared_ptr<ProposalChild>> children_;

    std::atomic<bool> stopping_{false};
    // Last, so that a state that goes joins its workers before anything they use goes; the
    // application joins them at quit (`join_workers`).
    OwnedThreads workers_;
};

}  // namespace zelk
