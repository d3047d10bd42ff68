// The managed states of the window shell. Each is created once at start-up and lives for the
// whole process; each lock-protected member has its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/owned_threads.h"
#include "update/app_update.h"

namespace zelk {

struct SavedFrame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SavedFrame&) const = default;
};

struct WindowState {
    std::mutex saved_frames_mutex;
    std::map<std::string, SavedFrame> saved_frames;  // by window label
    std::mutex zoom_factors_mutex;
    std::map<std::string, double> zoom_factors;  // by window label
    std::atomic<std::uint64_t> next_window_number{0};
};

struct PendingClose {
    std::chrono::steady_clock::time_point token;
    bool from_menu = false;
};

struct PendingQuit {
    std::set<std::string> awaited;
    std::uint64_t dirty_windows = 0;
    std::chrono::steady_clock::time_point token;
};

// How long a page has to answer the close probe before its silence counts as an answer without
// unsaved work. The same for a close and a quit.
inline constexpr std::chrono::nanoseconds ANSWER_WAIT = std::chrono::milliseconds(1500);

struct CloseGuard {
    std::chrono::nanoseconds answer_wait = ANSWER_WAIT;
    // Starts a wait or a question off the main thread, so the main thread never sleeps or waits for
    // a button. Empty: a thread of `threads` for each. Tests put a runner of their own here to
    // decide when a wait ends.
    std::function<void(std::function<void()>)> start_thread;
    // The threads of the waits and questions. They use the application, which stops the guard and
    // joins them before anything else of it goes (stop_close_guard).
    OwnedThreads threads;
    // Set once, when the application goes: a wait then ends at once, and nothing more is started
    // or decided.
    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    bool stopped = false;
    std::mutex pending_closes_mutex;
    std::map<std::string, PendingClose> pending_closes;
    std::mutex pending_quit_mutex;
    std::optional<PendingQuit> pending_quit;  // none when no quit is in progress
};

}  // namespace zelk
