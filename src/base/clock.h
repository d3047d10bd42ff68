// Wall-clock and monotonic time, injectable for tests of time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelk {

// A source of time. The system one reads the real clocks; tests install a manual one.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point system_now() const = 0;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The process-wide clock (the system clock unless a test replaced it). Thread-safe.
const Clock& clock();
// Replaces the process-wide clock; null restores the system clock. For tests only. Thread-safe.
void set_clock(std::shared_ptr<const Clock> replacement);

// A clock whose time only moves when a test moves it. Thread-safe.
class ManualClock final : public Clock {
public:
    ManualClock();
    std::chrono::system_clock::time_point system_now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void set_system(std::chrono::system_clock::time_point t);
    void advance(std::chrono::nanoseconds by);

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point system_;
    std::chrono::steady_clock::time_point steady_;
};

// UNIX time in milliseconds (whole seconds times 1,000 plus the sub-second nanoseconds divided by
// 1,000,000); 0 when the clock is before 1970. Thread-safe.
std::uint64_t now_millis();
// UNIX time in whole seconds; 0 when the clock is before 1970. Thread-safe.
std::uint64_t unix_time_seconds();

}  // namespace zelk
