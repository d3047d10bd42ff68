// The GLib main loop as the application's event loop. Private to the GTK backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/event_loop.h"
#include "platform/glib/glib_handle.h"

namespace zelk {

// Tasks wait in a queue of their own and one idle source of the default main context drains it,
// so the tasks that are still queued when the loop ends can be dropped (which tells their
// waiters). The desktop brings no Reopen event here: a launcher click starts a second launch,
// which the single-instance listener hands to the running application.
class GtkEventLoop final : public EventLoop {
public:
    // The calling thread becomes the main thread (the one that initialised GTK).
    GtkEventLoop();
    ~GtkEventLoop() override;
    GtkEventLoop(const GtkEventLoop&) = delete;
    GtkEventLoop& operator=(const GtkEventLoop&) = delete;

    bool post(Task task) override;
    bool is_main_thread() const override;
    int run(std::function<Status()> setup, std::function<void(const RunEvent&)> on_event) override;
    void request_exit(int code) override;

private:
    static int drain_queue(void* self);
    void deliver(const RunEvent& event);

    std::thread::id main_thread_;
    GMainLoopHandle loop_;
    std::function<void(const RunEvent&)> handler_;  // main thread only

    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    // How many tasks were ever queued, and how many of them were taken to run: the front task of
    // `tasks_` is task number `taken_`.
    std::uint64_t posted_ = 0;
    std::uint64_t taken_ = 0;
    bool drain_scheduled_ = false;
    bool ended_ = false;
    bool exit_requested_ = false;
    int exit_code_ = 0;
};

}  // namespace zelk
