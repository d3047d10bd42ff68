#include "base/blocking_pool.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

namespace zelk {

std::size_t default_blocking_pool_size() { return std::max(8u, 4 * std::thread::hardware_concurrency()); }

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> job) {
    bool start_thread = false;
    {
        std::lock_guard lock(mutex_);
        // A job after the stop is dropped: it goes with the argument, outside the lock.
        if (stopped_) return;
        queue_.push_back(std::move(job));
        // Every job waiting beyond the idle threads asks for a thread of its own, up to the cap.
        start_thread = queue_.size() > idle_ && threads_ < max_threads_;
        if (start_thread) ++threads_;
    }
    if (!start_thread) {
        wake_.notify_one();
        return;
    }
    const auto started = threads_held_.start([this] { work(); });
    if (started) return;
    std::cerr << "[bridge] no thread for a blocking job: " << started.error() << '\n';
    std::deque<std::function<void()>> unrun;
    {
        std::lock_guard lock(mutex_);
        --threads_;
        // Without any thread nothing would ever run the waiting jobs: they are dropped, which
        // answers their calls.
        if (threads_ == 0) unrun.swap(queue_);
    }
    wake_.notify_one();
}

void BlockingPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    dropped.clear();
    threads_held_.join_all();
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        --idle_;
        if (stopped_) return;
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            std::cerr << "[bridge] a blocking job failed: " << e.what() << '\n';
        } catch (...) {
            std::cerr << "[bridge] a blocking job failed\n";
        }
        // What the job holds goes before the next one is taken, outside the lock.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace zelk
