/*
 * Tracks which jobs run, the programs they use and the threads they run on. A job's path enters
 * the running set under `with_job`, `start_worker` then runs its work, and the path leaves when
 * that work ends. Programs sit in a separate table under the same path, which lets `stop_all` kill
 * them from another thread.
 */
#include "proposal/state.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/os_error.h"

namespace zelk {

pid_t ProposalChild::pid() const {
    std::lock_guard lock(mutex_);
    return child_.pid();
}

void ProposalChild::kill() {
    std::lock_guard lock(mutex_);
    // Until the exit is collected the pid stays reserved even after the program has ended.
    if (child_.pid() <= 0 || child_.exit_status()) return;
    (void)child_.kill(SIGKILL);
}

ChildResult<std::optional<ExitStatus>> ProposalChild::try_wait() {
    std::lock_guard lock(mutex_);
    return child_.try_wait();
}

ChildResult<ExitStatus> ProposalChild::wait() {
    std::lock_guard lock(mutex_);
    return child_.wait();
}

ChildResult<ExitStatus> ProposalChild::stop_and_reap() {
    std::lock_guard lock(mutex_);
    return child_.stop_and_reap();
}

bool LockedProposalJob::running() const { return running_.count(path_) != 0; }

bool LockedProposalJob::enter() {
    // With a limit of 2, a set of 0 or 1 jobs admits this one and a set of 2 refuses. The caller's
    // lock makes the check and the insert one step.
    if (running_.size() >= MAX_RUNNING_PROPOSALS) return false;
    running_.insert(path_);
    return true;
}

void LockedProposalJob::leave() { running_.erase(path_); }

ProposalState::~ProposalState() { join_workers(); }

Status ProposalState::start_worker(const std::filesystem::path& path, std::function<void()> work) {
    // The path is captured by value because the thread can outlive the caller's reference.
    auto started = workers_.start([this, path, work = std::move(work)] {
        // The job leaves the running jobs however its work ends; `work` holds the state until then.
        struct Leave {
            ProposalState& state;
            const std::filesystem::path& path;
            ~Leave() { state.leave(path); }
        } leave{*this, path};
        work();
    });
    if (!started) return fail(started.error());
    return {};
}

// Runs after the work has stored the final status. In the opposite order, a read in between would
// find "running" without a worker and store "failed".
void ProposalState::leave(const std::filesystem::path& path) {
    std::lock_guard lock(jobs_mutex_);
    running_jobs_.erase(path);
}

bool ProposalState::busy() const {
    std::lock_guard lock(jobs_mutex_);
    return !running_jobs_.empty();
}

std::set<std::filesystem::path> ProposalState::running_jobs() const {
    std::lock_guard lock(jobs_mutex_);
    return running_jobs_;
}

void ProposalState::add_child(const std::filesystem::path& path, std::shared_ptr<ProposalChild> child) {
    std::lock_guard lock(children_mutex_);
    children_[path] = std::move(child);
}

std::shared_ptr<ProposalChild> ProposalState::take_child(const std::filesystem::path& path) {
    std::lock_guard lock(children_mutex_);
    const auto found = children_.find(path);
    if (found == children_.end()) return nullptr;
    // Moved out before the erase, which destroys the table's entry.
    auto child = std::move(found->second);
    children_.erase(found);
    return child;
}

std::size_t ProposalState::child_count() const {
    std::lock_guard lock(children_mutex_);
    return children_.size();
}

void ProposalState::stop_all() {
    // Set before the table is copied: a program registered too late for the copy is still ended by
    // its own worker, which checks `stopping` at each poll.
    stopping_.store(true);
    std::vector<std::shared_ptr<ProposalChild>> children;
    {
        std::lock_guard lock(children_mutex_);
        children.reserve(children_.size());
        for (const auto& [path, child] : children_) {
            // The copied share keeps the handle alive if its worker unregisters it before the kill
            // below.
            if (child) children.push_back(child);
        }
    }
    // A program whose worker has collected its exit meanwhile is sent nothing (`ProposalChild::kill`).
    for (const auto& child : children) child->kill();
}

void ProposalState::join_workers() { workers_.join_all(); }

}  // namespace zelk
