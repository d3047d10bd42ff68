#include "platform/headless/headless.h"

#include <algorithm>
#include <iostream>

namespace zelk {

// ---- event loop -------------------------------------------------------------------------------

bool HeadlessEventLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;  // `task` is destroyed on return, which tells its waiter
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
    return true;
}

bool HeadlessEventLoop::is_main_thread() const {
    std::lock_guard lock(mutex_);
    return main_thread_ == std::this_thread::get_id();
}

void HeadlessEventLoop::adopt_current_thread() {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
}

std::size_t HeadlessEventLoop::run_pending() {
    std::size_t count = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return count;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            std::cerr << "[headless] task failed: " << e.what() << '\n';
        }
        ++count;
    }
}

bool HeadlessEventLoop::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void HeadlessEventLoop::deliver(const RunEvent& event) {
    if (!handler_) return;
    try {
        handler_(event);
    } catch (const std::exception& e) {
        std::cerr << "[headless] run event handler failed: " << e.what() << '\n';
    }
}

int HeadlessEventLoop::run(std::function<Status()> setup, std::function<void(const RunEvent&)> on_event) {
    adopt_current_thread();
    handler_ = std::move(on_event);
    int code = 0;
    bool setup_failed = false;
    if (auto status = setup(); !status) {
        std::cerr << status.error() << '\n';
        setup_failed = true;
        code = 1;
    }
    if (!setup_failed) {
        deliver(RunEvent{RunEventKind::Ready, false, 0});
        for (;;) {
            Task task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !tasks_.empty() || exit_requested_; });
                if (tasks_.empty() && exit_requested_) {
                    code = exit_code_;
                    break;
                }
                if (tasks_.empty()) continue;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            try {
                task();
            } catch (const std::exception& e) {
                std::cerr << "[headless] task failed: " << e.what() << '\n';
            }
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
    dropped.clear();  // destroyed outside the lock: waiters are told the main thread is gone
    return code;
}

void HeadlessEventLoop::request_exit(int code) {
    // The exit request is itself a task, so it is handled on the main thread after the work queued
    // before it.
    post([this, code] {
        {
            std::lock_guard lock(mutex_);
            if (exit_requested_) return;
        }
        // Listeners stop their work here; nothing they do can keep the process alive.
        deliver(RunEvent{RunEventKind::ExitRequested, false, code});
        std::lock_guard lock(mutex_);
        exit_requested_ = true;
        exit_code_ = code;
    });
}

void HeadlessEventLoop::request_reopen(bool has_visible_windows) {
    post([this, has_visible_windows] { deliver(RunEvent{RunEventKind::Reopen, has_visible_windows, 0}); });
}

// ---- windows ----------------------------------------------------------------------------------

Status HeadlessWindowSystem::open_window(const WindowOptions& options) {
    std::lock_guard lock(mutex_);
    if (windows_.count(options.label) != 0) return fail("a window with the label `" + options.label + "` already exists");
    HeadlessWindow window{options, options.url, options.visible, {}};
    windows_.emplace(options.label, std::move(window));
    order_.push_back(options.label);
    return {};
}

std::vector<std::string> HeadlessWindowSystem::labels() const {
    std::lock_guard lock(mutex_);
    return order_;
}

bool HeadlessWindowSystem::exists(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return windows_.count(label) != 0;
}

bool HeadlessWindowSystem::is_visible(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

Status HeadlessWindowSystem::show(const std::string& label) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    it->second.visible = true;
    return {};
}

Status HeadlessWindowSystem::set_focus(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (windows_.count(label) == 0) return fail("window not found");
    focused_ = label;
    return {};
}

std::optional<std::string> HeadlessWindowSystem::focused_label() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

std::optional<std::string> HeadlessWindowSystem::current_url(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.url;
}

Status HeadlessWindowSystem::eval_script(const std::string& label, const std::string& script) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    it->second.scripts.push_back(script);
    return {};
}

Status HeadlessWindowSystem::destroy(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (windows_.erase(label) == 0) return fail("window not found");
    order_.erase(std::remove(order_.begin(), order_.end(), label), order_.end());
    if (focused_ == label) focused_.reset();
    return {};
}

void HeadlessWindowSystem::set_url(const std::string& label, const std::string& url) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.url = url;
}

void HeadlessWindowSystem::set_visible(const std::string& label, bool visible) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = visible;
}

void HeadlessWindowSystem::clear_focus() {
    std::lock_guard lock(mutex_);
    focused_.reset();
}

std::optional<HeadlessWindow> HeadlessWindowSystem::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> HeadlessWindowSystem::scripts(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it == windows_.end() ? std::vector<std::string>{} : it->second.scripts;
}

HeadlessPlatform::HeadlessPlatform(Result<std::filesystem::path> data_dir) {
    platform_.loop = &loop;
    platform_.windows = &windows;
    platform_.data_dir = std::move(data_dir);
}

}  // namespace zelk
