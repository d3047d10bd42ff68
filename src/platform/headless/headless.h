// The in-memory desktop: every unit test runs on it. Calls are recorded; tests drive what a
// user or a page would do (set URLs, focus, visibility).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace zelk {

// A task queue run by whichever thread calls run(); that thread plays the main thread.
class HeadlessEventLoop final : public EventLoop {
public:
    bool post(Task task) override;
    bool is_main_thread() const override;
    int run(std::function<Status()> setup, std::function<void(const RunEvent&)> on_event) override;
    void request_exit(int code) override;

    // Delivers a Reopen event on the main thread (as a launcher click would). Thread-safe.
    void request_reopen(bool has_visible_windows);
    // Marks the calling thread as the main thread without running the loop (for tests that call
    // main-thread code directly). Tasks posted meanwhile wait until run_pending() or run().
    void adopt_current_thread();
    // Runs every queued task on the calling thread (must be the main thread). Answers the number run.
    std::size_t run_pending();
    // True once run() has returned; posted tasks are dropped from then on.
    bool ended() const;

private:
    void deliver(const RunEvent& event);

    std::function<void(const RunEvent&)> handler_;  // touched on the main thread only
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::thread::id main_thread_{};
    bool exit_requested_ = false;
    bool ended_ = false;
    int exit_code_ = 0;
};

struct HeadlessWindow {
    WindowOptions options;
    std::string url;
    bool visible = true;
    std::vector<std::string> scripts;  // every script evaluated in the window, in order
};

class HeadlessWindowSystem final : public WindowSystem {
public:
    Status open_window(const WindowOptions& options) override;
    std::vector<std::string> labels() const override;
    bool exists(const std::string& label) const override;
    bool is_visible(const std::string& label) const override;
    Status show(const std::string& label) override;
    Status set_focus(const std::string& label) override;
    std::optional<std::string> focused_label() const override;
    std::optional<std::string> current_url(const std::string& label) const override;
    Status eval_script(const std::string& label, const std::string& script) override;
    Status destroy(const std::string& label) override;

    // Test controls. Thread-safe.
    void set_url(const std::string& label, const std::string& url);
    void set_visible(const std::string& label, bool visible);
    void clear_focus();
    std::optional<HeadlessWindow> window(const std::string& label) const;
    std::vector<std::string> scripts(const std::string& label) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, HeadlessWindow> windows_;
    std::optional<std::string> focused_;
};

// Everything together, with the data folder given by the test.
struct HeadlessPlatform {
    HeadlessEventLoop loop;
    HeadlessWindowSystem windows;

    explicit HeadlessPlatform(Result<std::filesystem::path> data_dir = fail("no data folder"));
    Platform& platform() { return platform_; }

private:
    Platform platform_;
};

}  // namespace zelk
