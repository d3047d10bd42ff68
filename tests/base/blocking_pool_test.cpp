#include "base/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Stopping waits for the job under way, and nothing runs after it: what the jobs work on may be
// destroyed as soon as the stop returns.
TEST(BlockingPool, stopping_waits_for_running_jobs_and_runs_no_later_ones) {
    std::promise<void> started;
    std::atomic<bool> finished{false};
    run_blocking([&] {
        started.set_value();
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    started.get_future().wait();
    stop_blocking_pool();
    EXPECT_TRUE(finished.load());
    std::atomic<bool> late{false};
    run_blocking([&] { late = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(late.load());
}

}  // namespace
}  // namespace zelk
