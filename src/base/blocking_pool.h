// The shared pool that runs the blocking bodies of asynchronous bridge commands.
#pragma once

#include <functional>

namespace zelk {

// Runs `job` on the process-wide blocking pool. Thread-safe. Jobs still queued when the process
// exits are dropped.
void run_blocking(std::function<void()> job);

}  // namespace zelk
