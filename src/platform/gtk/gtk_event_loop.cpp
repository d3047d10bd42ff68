#include "platform/gtk/gtk_event_loop.h"

#include <csignal>
#include <iostream>

#include <glib-unix.h>
#include <glib.h>

namespace zelk {

GtkEventLoop::GtkEventLoop() : main_thread_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

GtkEventLoop::~GtkEventLoop() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(tasks_);
    }
    dropped.clear();
    // No turn of the queue may run once the loop has gone.
    while (g_idle_remove_by_data(this)) {}
    loop_.reset();
}

bool GtkEventLoop::post(Task task) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;  // `task` is destroyed on return, which tells its waiter
        tasks_.push_back(std::move(task));
        ++posted_;
        schedule = !drain_scheduled_;
        drain_scheduled_ = true;
    }
    // One idle source drains the whole queue, so a burst of posts costs one wake-up of the loop.
    // g_idle_add_full attaches to the default context and wakes it from any thread.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkEventLoop::drain_queue, this, nullptr);
    return true;
}

int GtkEventLoop::drain_queue(void* self_pointer) {
    auto* self = static_cast<GtkEventLoop*>(self_pointer);
    // Only the tasks queued before this turn run now; tasks they post wait for the next turn, so
    // input and drawing are never starved by a task that keeps posting. They are taken one at a
    // time: a task that runs a modal loop (a native dialog) leaves the rest of its turn queued,
    // where the modal loop's own turns run them, instead of holding them until the dialog closes.
    std::uint64_t turn_end = 0;
    {
        std::lock_guard lock(self->mutex_);
        self->drain_scheduled_ = false;
        turn_end = self->posted_;
    }
    while (true) {
        Task task;
        bool schedule = false;
        {
            std::lock_guard lock(self->mutex_);
            if (self->tasks_.empty() || self->taken_ >= turn_end) break;
            task = std::move(self->tasks_.front());
            self->tasks_.pop_front();
            ++self->taken_;
            // What is left has a turn waiting for it, which a modal loop of this task takes.
            if (!self->tasks_.empty() && !self->drain_scheduled_) {
                self->drain_scheduled_ = true;
                schedule = true;
            }
        }
        if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkEventLoop::drain_queue, self, nullptr);
        try {
            task();
        } catch (const std::exception& e) {
            std::cerr << "[event-loop] task failed: " << e.what() << '\n';
        } catch (...) {
            std::cerr << "[event-loop] task failed\n";
        }
        task = nullptr;  // captured state is released in order, before the next task runs
    }
    return G_SOURCE_REMOVE;
}

bool GtkEventLoop::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkEventLoop::deliver(const RunEvent& event) {
    if (!handler_) return;
    try {
        handler_(event);
    } catch (const std::exception& e) {
        std::cerr << "[event-loop] run event handler failed: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "[event-loop] run event handler failed\n";
    }
}

namespace {

// The session manager ends a desktop session with SIGTERM and a terminal with SIGINT or SIGHUP.
// Each becomes an ordinary exit request, so the agent programs started for the page are stopped
// instead of being left behind.
int on_termination_signal(void* loop) {
    static_cast<GtkEventLoop*>(loop)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int GtkEventLoop::run(std::function<Status()> setup, std::function<void(const RunEvent&)> on_event) {
    main_thread_ = std::this_thread::get_id();
    handler_ = std::move(on_event);
    int code = 1;
    Status ready = fail("setup did not run");
    try {
        ready = setup();
    } catch (const std::exception& e) {
        ready = fail(e.what());
    }
    if (!ready) {
        std::cerr << ready.error() << '\n';
    } else {
        guint signal_sources[] = {
            g_unix_signal_add(SIGTERM, on_termination_signal, this),
            g_unix_signal_add(SIGINT, on_termination_signal, this),
            g_unix_signal_add(SIGHUP, on_termination_signal, this),
        };
        deliver(RunEvent{RunEventKind::Ready, false, 0});
        g_main_loop_run(loop_.get());
        for (guint source : signal_sources) g_source_remove(source);
        {
            std::lock_guard lock(mutex_);
            code = exit_code_;
        }
        deliver(RunEvent{RunEventKind::Exit, false, code});
    }
    handler_ = nullptr;
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(tasks_);
    }
    dropped.clear();  // destroyed without running: waiters learn that the main thread is gone
    return code;
}

void GtkEventLoop::request_exit(int code) {
    // The request is itself a task, so work queued before it is done first, and the listeners
    // hear ExitRequested on the main thread.
    post([this, code] {
        {
            std::lock_guard lock(mutex_);
            if (exit_requested_) return;
            exit_requested_ = true;
            exit_code_ = code;
        }
        deliver(RunEvent{RunEventKind::ExitRequested, false, code});
        g_main_loop_quit(loop_.get());
    });
}

}  // namespace zelk
