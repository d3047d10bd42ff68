// Running work on the main thread and waiting for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/result.h"
#include "platform/event_loop.h"

namespace zelk {

// The answer a waiter gets when its task was dropped because the main loop has ended.
inline constexpr const char* MAIN_THREAD_GONE = "main thread unavailable";

namespace detail {
// Sets the promise to "dropped" if the task is destroyed without having run.
template <typename T>
struct PromiseGuard {
    std::promise<Result<T>> promise;
    bool done = false;
    ~PromiseGuard() {
        if (!done) promise.set_value(fail(MAIN_THREAD_GONE));
    }
};
}  // namespace detail

// Runs `fn` (returning T, or Result<T>) on the main thread and waits for it. On the main thread
// itself it runs `fn` directly. When the loop has ended the answer is MAIN_THREAD_GONE; it never
// hangs on a dropped task. Thread-safe.
template <typename Fn>
auto run_on_main_thread(EventLoop& loop, Fn fn) {
    using R = std::invoke_result_t<Fn>;
    using T = std::conditional_t<std::is_void_v<R>, void, R>;
    if (loop.is_main_thread()) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return Result<void>{};
        } else {
            return Result<T>(fn());
        }
    }
    auto guard = std::make_shared<detail::PromiseGuard<T>>();
    auto future = guard->promise.get_future();
    loop.post([guard, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            guard->promise.set_value(Result<void>{});
        } else {
            guard->promise.set_value(Result<T>(fn()));
        }
        guard->done = true;
    });
    guard.reset();
    return future.get();
}

}  // namespace zelk
