#include "base/blocking_pool.h"

#include <algorithm>
#include <iostream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zelk {

namespace {

boost::asio::thread_pool& pool() {
    // Blocking bodies mostly wait on children and networks, so the pool is wider than the machine.
    static auto* instance = new boost::asio::thread_pool(std::max(8u, 4 * std::thread::hardware_concurrency()));
    return *instance;
}

}  // namespace

void stop_blocking_pool() {
    pool().stop();
    pool().join();
}

void run_blocking(std::function<void()> job) {
    boost::asio::post(pool(), [job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            std::cerr << "[bridge] a blocking job failed: " << e.what() << '\n';
        }
    });
}

}  // namespace zelk
