// The GLib main loop as the application's event loop. Private to the GTK backend.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/event_loop.h"

typedef struct _GMainLoop GMainLoop;

namespace zelk {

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

    // Delivers a Reopen event on the main thread (a second launch asked the application to come
    // forward). `has_visible_windows` is asked on the main thread when the event is delivered.
    // Thread-safe.
    void request_reopen(std::function<bool()> has_visible_windows);

private:
    static int drain_queue(void* self);
    void deliver(const RunEvent& event);

    std::thread::id main_thread_;
    GMainLoop* loop_ = nullptr;
    std::function<void(const RunEvent&)> handler_;  // main thread only

    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    bool drain_scheduled_ = false;
    bool ended_ = false;
    bool exit_requested_ = false;
    int exit_code_ = 0;
};

}  // namespace zelk
