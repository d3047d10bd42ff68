#include "base/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Stopping waits for the job under way, and nothing runs after it: what the jobs work on may be
// destroyed as soon as the stop returns.
TEST(BlockingPool, stopping_waits_for_running_jobs_and_runs_no_later_ones) {
    BlockingPool pool;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    pool.post([&] {
        started.set_value();
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    started.get_future().wait();
    pool.stop();
    EXPECT_TRUE(finished.load());
    std::atomic<bool> late{false};
    pool.post([&] { late = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(late.load());
}

// With every thread busy a job waits for one to come free; one still waiting at the stop never
// runs, and is let go at once (a bridge call's job answers its page then).
TEST(BlockingPool, a_job_waits_for_a_free_thread_and_one_still_waiting_at_the_stop_never_runs) {
    BlockingPool pool(2);
    std::promise<void> release_promise;
    std::shared_future<void> release = release_promise.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
        pool.post([&started, release] {
            ++started;
            release.wait();
        });
    }
    std::atomic<bool> ran{false};
    auto held = std::make_shared<int>(0);
    pool.post([&ran, held] { ran = true; });
    std::weak_ptr<int> waiting = held;
    held.reset();
    while (started.load() < 2) std::this_thread::yield();
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(waiting.expired());

    std::thread stopper([&pool] { pool.stop(); });
    while (!waiting.expired()) std::this_thread::yield();
    release_promise.set_value();
    stopper.join();
    EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace zelk
