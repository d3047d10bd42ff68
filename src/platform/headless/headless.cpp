/*
 * Simulates the desktop in memory: a queue of tasks stands in for the native event loop and a
 * table of window records for real windows. Posted tasks run in order on the thread that called
 * run() or run_pending(), and exit and reopen requests travel through that same queue. Window
 * calls only change or read the records under one mutex. Handlers set from outside are copied
 * under that mutex and called after it is released, so they may call back into the window system.
 * The platform constructor at the end ties these parts to the dialogs, storage and navigation
 * objects.
 */
#include "platform/headless/headless.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace zelk {

// ---- event loop -------------------------------------------------------------------------------

bool HeadlessEventLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;  // `task` is destroyed on return, which tells its waiter
        tasks_.push_back(std::move(task));
    }
    // The lock is already released here, so the woken thread can take the mutex at once.
    wake_.notify_all();
    return true;
}

bool HeadlessEventLoop::is_main_thread() const {
    std::lock_guard lock(mutex_);
    return main_thread_ == std::this_thread::get_id();
}

// Main-thread identity is just the stored thread id. Adopting from another thread moves the role,
// and until some thread adopts or calls run(), is_main_thread() is false for every caller.
void HeadlessEventLoop::adopt_current_thread() {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
}

// Takes one task at a time and runs it unlocked, so a task may post more work, and that work runs
// in this same call. With two tasks queued, the first of which posts another, the answer is 3. It
// never waits for new tasks.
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
            // A task that throws is logged and still counted, and the tasks behind it still run.
            std::cerr << "[headless] task failed: " << e.what() << '\n';
        }
        ++count;
    }
}

bool HeadlessEventLoop::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

// Events are dropped while no handler is installed, which is the case before run() and after it
// returns. With only run_pending(), a reopen or exit request is therefore processed without
// anybody hearing of it.
void HeadlessEventLoop::deliver(const RunEvent& event) {
    if (!handler_) return;
    try {
        handler_(event);
    } catch (const std::exception& e) {
        std::cerr << "[headless] run event handler failed: " << e.what() << '\n';
    }
}

// Runs setup, announces Ready, works through the queue until an exit request has been handled,
// announces Exit and then closes the queue for good. When setup fails the answer is 1, neither
// Ready nor Exit is sent, and tasks still queued are destroyed without running.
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
                // The condition is checked under the lock before sleeping, so a task posted before
                // this point is not missed.
                wake_.wait(lock, [&] { return !tasks_.empty() || exit_requested_; });
                // An exit request ends the loop only once the queue is empty. With A, the exit
                // request and B queued in that order, B still runs before the loop stops.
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
        // The queue still accepts tasks while this event is delivered, but a task posted from the
        // handler will not run: the loop is over and the queue is emptied below.
        deliver(RunEvent{RunEventKind::Exit, false, code});
    }
    // Releases whatever the handler captured, and makes later deliver() calls do nothing.
    handler_ = nullptr;
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        // Setting the flag and taking the queue happen under one lock. A concurrent post() either
        // lands in `dropped` or sees the flag and answers false, so no task can be left behind in
        // the queue.
        ended_ = true;
        dropped.swap(tasks_);
    }
    dropped.clear();  // destroyed outside the lock: waiters are told the main thread is gone
    return code;
}

// Stays empty after request_exit() until the queued request has run and its listeners have
// returned.
std::optional<int> HeadlessEventLoop::requested_exit_code() const {
    std::lock_guard lock(mutex_);
    if (!exit_requested_) return std::nullopt;
    return exit_code_;
}

void HeadlessEventLoop::request_exit(int code) {
    // The exit request is itself a task, so it is handled on the main thread after the work queued
    // before it.
    post([this, code] {
        {
            std::lock_guard lock(mutex_);
            // The first handled request wins: after request_exit(3) and request_exit(5) the code
            // is 3 and ExitRequested is delivered once. The lock ends with this block because a
            // listener may post tasks, which takes the same mutex.
            if (exit_requested_) return;
        }
        // Listeners stop their work here; nothing they do can keep the process alive.
        deliver(RunEvent{RunEventKind::ExitRequested, false, code});
        // No wake-up is needed: this runs as a task on the loop's own thread, which checks the
        // flag again before it sleeps.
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
    // Labels are unique. A duplicate is refused before anything changes, so the existing window
    // and the tab group counter stay as they are.
    if (windows_.count(options.label) != 0)
        return fail("a window with the label `" + options.label + "` already exists");
    HeadlessWindow window;
    window.options = options;
    window.url = options.url;
    window.visible = options.visible;
    window.frame = default_frame_;
    // Every window starts in a tab group of its own; add_tab() or a MergeAll action joins it to
    // others.
    window.tab_group = next_tab_group_++;
    if (settings_ && !options.frame_autosave_name.empty()) {
        // The saved frame is "x y width height".
        if (auto saved = settings_->get(options.frame_autosave_name)) {
            Rect frame;
            // All four numbers must parse. "10 20 800 600" replaces the default frame, while "10
            // 20" yields two and leaves the default in place, since the parsing goes into a local.
            if (std::sscanf(saved->c_str(), "%d %d %u %u", &frame.x, &frame.y, &frame.width, &frame.height) == 4) {
                window.frame = frame;
            }
        }
    }
    // Must follow the saved-frame step so that it records the final frame. A window opened hidden
    // gets this value from its first show().
    if (window.visible) window.first_shown_frame = window.frame;
    windows_.emplace(options.label, std::move(window));
    // The map sorts by label, so the opening order that labels() reports is kept separately. Both
    // must change together, as destroy() does.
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
    // Only the first showing is recorded, so moves made while hidden count and later ones do not.
    // set_visible() bypasses this and leaves the field alone.
    if (!it->second.first_shown_frame) it->second.first_shown_frame = it->second.frame;
    it->second.visible = true;
    return {};
}

// Focus is only a stored label: a hidden window can receive it and stays hidden.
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
    // The script is recorded, not run, so success says only that the window exists.
    it->second.scripts.push_back(script);
    return {};
}

Status HeadlessWindowSystem::load_url(const std::string& label, const std::string& url) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    it->second.url = url;
    // Tells a requested load apart from set_url(), which changes the URL without counting.
    ++it->second.loads;
    return {};
}

Status HeadlessWindowSystem::destroy(const std::string& label) {
    std::function<void(const std::string&)> destroyed;
    {
        std::lock_guard lock(mutex_);
        if (windows_.erase(label) == 0) return fail("window not found");
        order_.erase(std::remove(order_.begin(), order_.end(), label), order_.end());
        // Focus does not pass to another window; it stays empty until the next set_focus().
        if (focused_ == label) focused_.reset();
        destroyed = destroyed_handler_;
    }
    // By now the window has left the table, so exists(label) is already false inside the handler.
    if (destroyed) destroyed(label);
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

// Answers a copy, so later calls on the window do not show up in it.
std::optional<HeadlessWindow> HeadlessWindowSystem::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

// An unknown label gives an empty list, just like a window that was sent no scripts.
std::vector<std::string> HeadlessWindowSystem::scripts(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it == windows_.end() ? std::vector<std::string>{} : it->second.scripts;
}

// The platform table holds pointers to this object's own members, so it is usable only while this
// object lives.
HeadlessPlatform::HeadlessPlatform(Result<std::filesystem::path> data_dir) {
    platform_.loop = &loop;
    platform_.windows = &windows;
    platform_.dialogs = &dialogs;
    platform_.desktop = &desktop;
    platform_.navigation = &navigation;
    // The headless webview reports everything a real one can; tests drive each hook.
    navigation.set_support(WebviewHookSupport{true, true, true});
    platform_.keychain = &keychain;
    platform_.settings = &settings;
    // Without a store the window system neither restores nor saves frames.
    windows.set_settings_store(&settings);
    platform_.data_dir = std::move(data_dir);
}

}  // namespace zelk

namespace zelk {

// `change` runs with the mutex held, and that mutex is not recursive. The callback must work on
// the record it is given and not call the locking methods of this class.
Status HeadlessWindowSystem::with_window(const std::string& label, const std::function<void(HeadlessWindow&)>& change) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    change(it->second);
    return {};
}

// Called from inside with_window(), so it takes no lock itself. The text must keep the order that
// open_window() parses: x 10, y 20, width 800 and height 600 become "10 20 800 600".
void HeadlessWindowSystem::autosave(const HeadlessWindow& window) {
    if (!settings_ || window.options.frame_autosave_name.empty()) return;
    const Rect& f = window.frame;
    settings_->set(window.options.frame_autosave_name, std::to_string(f.x) + " " + std::to_string(f.y) + " " +
                                                           std::to_string(f.width) + " " + std::to_string(f.height));
}

Result<Rect> HeadlessWindowSystem::outer_frame(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    return it->second.frame;
}

Status HeadlessWindowSystem::set_outer_position(const std::string& label, std::int32_t x, std::int32_t y) {
    return with_window(label, [&](HeadlessWindow& w) {
        w.frame.x = x;
        w.frame.y = y;
        autosave(w);
    });
}

Status HeadlessWindowSystem::set_outer_size(const std::string& label, std::uint32_t width, std::uint32_t height) {
    return with_window(label, [&](HeadlessWindow& w) {
        w.frame.width = width;
        w.frame.height = height;
        autosave(w);
    });
}

Status HeadlessWindowSystem::center(const std::string& label) {
    const auto area = work_area_;
    return with_window(label, [&](HeadlessWindow& w) {
        // Without a work area the call succeeds, and the frame is neither moved nor saved.
        if (!area) return;
        // A 1440 x 928 window in a 1920 x 1080 area at 0,0 lands at x 240, y 76. The sizes are
        // unsigned, so they are cast before subtracting: a window 2000 wide gives x -40 instead of
        // a wrapped huge number.
        w.frame.x = area->x + (static_cast<std::int32_t>(area->width) - static_cast<std::int32_t>(w.frame.width)) / 2;
        w.frame.y = area->y + (static_cast<std::int32_t>(area->height) - static_cast<std::int32_t>(w.frame.height)) / 2;
        autosave(w);
    });
}

Result<std::optional<Rect>> HeadlessWindowSystem::work_area(const std::string& label) const {
    std::lock_guard lock(mutex_);
    // The label is only checked for existence, as all windows share one area. An unknown window is
    // an error, whereas a missing monitor is a success holding no value.
    if (windows_.count(label) == 0) return fail("window not found");
    return work_area_;
}

Result<FrameSize> HeadlessWindowSystem::minimum_outer_size(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    const WindowOptions& options = it->second.options;
    // Negative minimums are raised to 0 first, because converting a negative double to an unsigned
    // type is undefined. Fractions are cut off, so 320.7 becomes 320.
    return FrameSize{static_cast<std::uint32_t>(std::max(0.0, options.min_width)),
                     static_cast<std::uint32_t>(std::max(0.0, options.min_height))};
}

Status HeadlessWindowSystem::set_zoom(const std::string& label, double factor) {
    return with_window(label, [&](HeadlessWindow& w) { w.zoom = factor; });
}

Status HeadlessWindowSystem::reload(const std::string& label) {
    return with_window(label, [&](HeadlessWindow& w) { ++w.plain_reloads; });
}

Status HeadlessWindowSystem::reload_from_origin(const std::string& label) {
    return with_window(label, [&](HeadlessWindow& w) { ++w.reloads; });
}

Status HeadlessWindowSystem::add_tab(const std::string& parent, const std::string& label) {
    std::lock_guard lock(mutex_);
    const auto p = windows_.find(parent);
    const auto c = windows_.find(label);
    if (p == windows_.end() || c == windows_.end()) return fail("window not found");
    // Only this window changes group; former tab partners keep their number. With the parent in
    // group 1 and the child in group 2, the child ends in 1.
    c->second.tab_group = p->second.tab_group;
    return {};
}

Status HeadlessWindowSystem::perform_tab_action(const std::string& label, TabAction action) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    // Recorded before the switch, so Next and Previous leave a trace although they change nothing
    // else.
    it->second.tab_actions.push_back(action);
    switch (action) {
        case TabAction::MergeAll:
            // Windows are matched by the group given in their options, not by the current number.
            // Three windows with equal options and numbers 1, 2 and 3 all get 2 when the action is
            // sent to the second.
            for (auto& [other_label, other] : windows_) {
                if (other.options.tab_group == it->second.options.tab_group) other.tab_group = it->second.tab_group;
            }
            break;
        // A number from the counter has not been used before, so the window is alone again while
        // its former partners stay joined.
        case TabAction::MoveToNewWindow: it->second.tab_group = next_tab_group_++; break;
        // The flag belongs to this window only; other tabs of its group are not touched.
        case TabAction::ToggleTabBar: it->second.tab_bar_shown = !it->second.tab_bar_shown; break;
        case TabAction::Next:
        case TabAction::Previous: break;
    }
    return {};
}

namespace {
constexpr unsigned char SNAPSHOT_PNG_BYTES[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0x0f, 0x04, 0x00, 0x09, 0xfb, 0x03,
    0xfd, 0xfb, 0x5e, 0x6b, 0x2b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};
}  // namespace

// The length is passed explicitly because the data contains zero bytes, at which a plain C string
// would end.
const std::string HEADLESS_SNAPSHOT_PNG(reinterpret_cast<const char*>(SNAPSHOT_PNG_BYTES), sizeof SNAPSHOT_PNG_BYTES);

// `done` is called before this method returns. exists() has released the mutex by then, so the
// callback may use the window system.
void HeadlessWindowSystem::snapshot_png(const std::string& label, std::function<void(Result<std::string>)> done) {
    const bool found = exists(label);
    if (!done) return;
    if (!found)
        done(fail("window not found"));
    else
        done(HEADLESS_SNAPSHOT_PNG);
}

// Replaces the previous handler, and an empty one removes it. A key press that has already copied
// the old handler still goes to that one.
void HeadlessWindowSystem::set_key_handler(std::function<bool(const std::string&, const KeyPress&)> handler) {
    std::lock_guard lock(mutex_);
    key_handler_ = std::move(handler);
}

void HeadlessWindowSystem::set_close_handler(std::function<bool(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    close_handler_ = std::move(handler);
}

void HeadlessWindowSystem::set_destroyed_handler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    destroyed_handler_ = std::move(handler);
}

Status HeadlessWindowSystem::set_menu_bar(const MenuBar& bar, std::function<void(const std::string&)> on_item) {
    std::lock_guard lock(mutex_);
    // Bar and handler change under one lock, so choose_menu_item() cannot pair a new bar with an
    // old handler.
    menu_bar_ = bar;
    menu_handler_ = std::move(on_item);
    return {};
}

std::optional<MenuBar> HeadlessWindowSystem::menu_bar() const {
    std::lock_guard lock(mutex_);
    return menu_bar_;
}

namespace {
// Searches depth first through nested submenus. Only entries of kind Item match, so a submenu's
// own id cannot be chosen.
bool menu_has_item(const std::vector<MenuEntry>& entries, const std::string& id) {
    for (const auto& entry : entries) {
        if (entry.kind == MenuEntryKind::Item && entry.id == id) return true;
        if (entry.kind == MenuEntryKind::Submenu && menu_has_item(entry.children, id)) return true;
    }
    return false;
}
}  // namespace

bool HeadlessWindowSystem::choose_menu_item(const std::string& id) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!menu_bar_ || !menu_has_item(menu_bar_->submenus, id)) return false;
        handler = menu_handler_;
    }
    if (handler) handler(id);
    // True means the item exists, even when no handler was installed to hear of it.
    return true;
}

// A handler that answers true keeps the window open; with no handler the window closes at once.
// The handler is asked even for an unknown label, where destroy() then fails and the answer is
// false.
bool HeadlessWindowSystem::click_close_button(const std::string& label) {
    std::function<bool(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = close_handler_;
    }
    if (handler && handler(label)) return false;
    return static_cast<bool>(destroy(label));
}

void HeadlessWindowSystem::set_message_handler(PageMessageHandler handler) {
    std::lock_guard lock(mutex_);
    message_handler_ = std::move(handler);
}

void HeadlessWindowSystem::set_app_content(AppContentLookup lookup) {
    std::lock_guard lock(mutex_);
    app_content_ = std::move(lookup);
}

// Empty both when no lookup is set and when the lookup finds nothing, so callers cannot tell the
// two apart.
std::optional<AppContentFile> HeadlessWindowSystem::app_content(std::string_view path) const {
    AppContentLookup lookup;
    {
        std::lock_guard lock(mutex_);
        lookup = app_content_;
    }
    if (!lookup) return std::nullopt;
    return lookup(path);
}

void HeadlessWindowSystem::post_page_message(const std::string& label, std::string body,
                                             std::function<void(std::string)> reply) {
    PageMessageHandler handler;
    PageMessage message;
    {
        std::lock_guard lock(mutex_);
        handler = message_handler_;
        message.window_label = label;
        // A message from an unknown label is still delivered, with the page URL and origin flag
        // left at their defaults.
        if (auto it = windows_.find(label); it != windows_.end()) {
            message.page_url = it->second.url;
            // The flag depends on the window's current URL alone, so set_url() or load_url()
            // decides which kind of page the message seems to come from.
            message.from_app_content = it->second.url.starts_with("zelk-vaskor:");
        }
        message.body = std::move(body);
    }
    // Without a handler the reply comes at once, before this method returns, so `reply` must then
    // be callable.
    if (handler)
        handler(std::move(message), std::move(reply));
    else
        reply(R"({"error":"no bridge"})");
}

// Affects later work_area() and center() calls; windows already open are not moved.
void HeadlessWindowSystem::set_work_area(std::optional<Rect> area) {
    std::lock_guard lock(mutex_);
    work_area_ = area;
}

bool HeadlessWindowSystem::press_key(const std::string& label, const KeyPress& key) {
    std::function<bool(const std::string&, const KeyPress&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = key_handler_;
    }
    // With no handler the key counts as not swallowed. The label is passed on without checking
    // that the window exists.
    return handler && handler(label, key);
}

void HeadlessWindowSystem::set_default_frame(Rect frame) {
    std::lock_guard lock(mutex_);
    // Applies to windows opened from now on, and a frame restored from the settings store still
    // takes precedence.
    default_frame_ = frame;
}

}  // namespace zelk
