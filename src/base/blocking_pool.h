// The shared pool that runs the blocking bodies of asynchronous bridge commands.
#pragma once

#include <functional>

namespace zelk {

// Runs `job` on the process-wide blocking pool. Thread-safe. Jobs still queued when the process
// exits are dropped.
void run_blocking(std::function<void()> job);

// Stops the pool for good at the end of the program: jobs not started yet never run, later jobs
// are dropped, and the call returns once every job under way has ended, so that none of them
// outlives what it works on. Main thread, once.
void stop_blocking_pool();

}  // namespace zelk
