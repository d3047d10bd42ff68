// The main-thread event loop of the desktop, and the run events it delivers.
#pragma once

#include <functional>

#include "base/result.h"

namespace zelk {

enum class RunEventKind {
    Ready,          // the loop has started (the setup hook has run)
    ExitRequested,  // the process is about to end; listeners stop their work
    Exit,           // the loop is ending
    Reopen,         // the user asked the application to come forward (launcher click)
};

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    // For Reopen: whether any window of the application is visible.
    bool has_visible_windows = false;
    // For ExitRequested and Exit: the code the process will end with.
    int exit_code = 0;
};

using Task = std::function<void()>;

class EventLoop {
public:
    virtual ~EventLoop() = default;

    // Queues `task` to run on the main thread. Thread-safe. A task that can no longer run (the loop
    // has ended) is destroyed without being called, which is how a waiter learns of it (see
    // run_on_main_thread). Answers false when the task was dropped at once.
    virtual bool post(Task task) = 0;

    // True on the thread that runs (or will run) the loop. Thread-safe.
    virtual bool is_main_thread() const = 0;

    // Runs the loop on the calling thread, which becomes the main thread: calls `setup` first (a
    // failure ends the loop at once with exit code 1 after reporting the text on standard error),
    // then delivers every run event to `on_event` until the loop ends. Answers the exit code.
    virtual int run(std::function<Status()> setup, std::function<void(const RunEvent&)> on_event) = 0;

    // Asks the loop to end with `code`: delivers ExitRequested, then Exit, then returns from run.
    // Thread-safe.
    virtual void request_exit(int code) = 0;
};

}  // namespace zelk
