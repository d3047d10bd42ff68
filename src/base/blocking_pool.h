// The pool that runs the blocking bodies of asynchronous bridge commands, so that the main thread
// never waits for a child process, a dialog or the network.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/owned_threads.h"

namespace zelk {

// Blocking bodies mostly wait on children and networks, so the pool is wider than the machine.
std::size_t default_blocking_pool_size();

// Jobs run in the order they were posted, each on one of at most `max_threads` threads, started
// as jobs find none free and kept until the stop. Its owner stops it before what the jobs work on
// goes.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = default_blocking_pool_size());
    // Stops the pool (see `stop`).
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on one of the pool's threads. An exception out of it is reported on standard
    // error. After the stop the job is dropped: destroyed without running. Thread-safe.
    void post(std::function<void()> job);

    // Stops the pool for good: jobs not started yet never run (they are destroyed), later jobs are
    // dropped, and the call returns once every job under way has ended, so that none of them
    // outlives what it works on. Never call it from a job. Thread-safe.
    void stop();

private:
    // A thread's loop: takes the next job until the stop.
    void work();

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;  // started, ended at the stop only
    std::size_t idle_ = 0;     // waiting for a job
    bool stopped_ = false;
    // Last, so that a pool that goes without a stop still joins its threads before the rest goes.
    OwnedThreads threads_held_;
};

}  // namespace zelk
