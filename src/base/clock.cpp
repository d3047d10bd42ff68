/*
 * Keeps the process-wide time source and derives UNIX time from it. A caller of clock() gets a
 * reference backed by a per-thread shared pointer, refreshed from the global one under a mutex;
 * set_clock swaps that global pointer under the same mutex. The UNIX-time functions read through
 * clock(), so a replacement governs them too.
 */
#include "base/clock.h"

#include <atomic>

namespace zelk {

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

std::mutex g_clock_mutex;
std::shared_ptr<const Clock> g_clock;

std::shared_ptr<const Clock> current() {
    std::lock_guard lock(g_clock_mutex);
    if (!g_clock) g_clock = std::make_shared<SystemClock>();
    return g_clock;
}

}  // namespace

const Clock& clock() {
    // The clock is replaced only by tests, between test cases; keeping one reference alive per
    // thread makes the returned reference safe to use after the call.
    thread_local std::shared_ptr<const Clock> held;
    // A thread keeps a replaced clock alive until its own next call here, which lets the old one
    // go.
    held = current();
    return *held;
}

void set_clock(std::shared_ptr<const Clock> replacement) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = replacement ? std::move(replacement) : std::make_shared<SystemClock>();
}

// Wall time starts at a fixed instant, the same in every run, while monotonic time starts from the
// real clock.
ManualClock::ManualClock()
    : system_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))),
      steady_(std::chrono::steady_clock::now()) {}

std::chrono::system_clock::time_point ManualClock::system_now() const {
    std::lock_guard lock(mutex_);
    return system_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

// Moves wall time alone, backwards if asked; monotonic time stays put.
void ManualClock::set_system(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    system_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_ += by;
}

std::uint64_t now_millis() {
    const auto since = clock().system_now().time_since_epoch();
    // A negative count cast to unsigned would become a huge time.
    if (since.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // For 1.2345678 s, secs is 1 and nanos 234,567,800, which gives 1000 + 234 = 1234.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t unix_time_seconds() {
    const auto since = clock().system_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace zelk
