// The in-memory desktop: every unit test runs on it. Calls are recorded; tests drive what a
// user or a page would do (set URLs, focus, visibility).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/headless/headless_dialogs.h"
#include "platform/headless/headless_storage.h"
#include "platform/platform.h"

namespace zelk {

// The picture every headless snapshot answers: a valid 1 x 1 PNG.
extern const std::string HEADLESS_SNAPSHOT_PNG;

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
    // The code of the exit request handled so far, if any.
    std::optional<int> requested_exit_code() const;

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
    std::vector<std::string> scripts;       // every script evaluated in the window, in order
    Rect frame;                             // outer frame
    std::optional<Rect> first_shown_frame;  // the frame it had when it first came on screen
    double zoom = 1.0;
    int reloads = 0;  // reloads that bypass caches
    int plain_reloads = 0;
    int loads = 0;      // load_url calls
    int tab_group = 0;  // windows with the same number are tabs of one window
    bool tab_bar_shown = false;
    std::vector<TabAction> tab_actions;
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
    Status load_url(const std::string& label, const std::string& url) override;
    Status destroy(const std::string& label) override;
    Result<Rect> outer_frame(const std::string& label) const override;
    Status set_outer_position(const std::string& label, std::int32_t x, std::int32_t y) override;
    Status set_outer_size(const std::string& label, std::uint32_t width, std::uint32_t height) override;
    Status center(const std::string& label) override;
    Result<std::optional<Rect>> work_area(const std::string& label) const override;
    // The window's minimum content size: the headless desktop puts nothing around a page.
    Result<FrameSize> minimum_outer_size(const std::string& label) const override;
    Status set_zoom(const std::string& label, double factor) override;
    Status reload(const std::string& label) override;
    Status reload_from_origin(const std::string& label) override;
    Status add_tab(const std::string& parent, const std::string& label) override;
    Status perform_tab_action(const std::string& label, TabAction action) override;
    // Answers HEADLESS_SNAPSHOT_PNG for an existing window.
    void snapshot_png(const std::string& label, std::function<void(Result<std::string> png)> done) override;
    void set_key_handler(std::function<bool(const std::string& label, const KeyPress& key)> handler) override;
    void set_close_handler(std::function<bool(const std::string& label)> handler) override;
    void set_destroyed_handler(std::function<void(const std::string& label)> handler) override;
    Status set_menu_bar(const MenuBar& bar, std::function<void(const std::string& id)> on_item) override;
    void set_message_handler(PageMessageHandler handler) override;
    void set_app_content(AppContentLookup lookup) override;

    // Test controls. Thread-safe.
    // The work area every window is on (none: no monitor).
    void set_work_area(std::optional<Rect> area);
    // Delivers a page message from the window's current page as the desktop would; the reply
    // arrives at `reply`. Call on the main thread.
    void post_page_message(const std::string& label, std::string body, std::function<void(std::string)> reply);
    // Delivers a key press as the desktop would; answers whether it was swallowed.
    bool press_key(const std::string& label, const KeyPress& key);
    // Clicks the window's close button: the close handler may keep it open. Answers whether the
    // window was closed.
    bool click_close_button(const std::string& label);
    // The installed menu bar, and choosing one of its items as a user would (call on the main
    // thread). Choosing answers false when no item carries the id.
    std::optional<MenuBar> menu_bar() const;
    bool choose_menu_item(const std::string& id);
    // Where new windows open and how big they are when nothing else says.
    void set_default_frame(Rect frame);
    void set_settings_store(SettingsStore* store) { settings_ = store; }
    void set_url(const std::string& label, const std::string& url);
    void set_visible(const std::string& label, bool visible);
    void clear_focus();
    std::optional<HeadlessWindow> window(const std::string& label) const;
    std::vector<std::string> scripts(const std::string& label) const;
    // What a page would be served at `path` under the application's own scheme; none when nothing
    // is there or no content was set.
    std::optional<AppContentFile> app_content(std::string_view path) const;

private:
    Status with_window(const std::string& label, const std::function<void(HeadlessWindow&)>& change);
    void autosave(const HeadlessWindow& window);

    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, HeadlessWindow> windows_;
    std::optional<std::string> focused_;
    std::optional<Rect> work_area_ = Rect{0, 0, 1920, 1080};
    Rect default_frame_{100, 100, 1440, 928};
    int next_tab_group_ = 1;
    std::function<bool(const std::string&, const KeyPress&)> key_handler_;
    std::function<bool(const std::string&)> close_handler_;
    std::function<void(const std::string&)> destroyed_handler_;
    std::optional<MenuBar> menu_bar_;
    std::function<void(const std::string&)> menu_handler_;
    PageMessageHandler message_handler_;
    AppContentLookup app_content_;
    SettingsStore* settings_ = nullptr;
};

// Everything together, with the data folder given by the test.
struct HeadlessPlatform {
    HeadlessEventLoop loop;
    HeadlessWindowSystem windows;
    HeadlessDialogs dialogs;
    HeadlessDesktop desktop;
    NavigationHooks navigation;
    HeadlessKeychain keychain;
    HeadlessSettingsStore settings;

    explicit HeadlessPlatform(Result<std::filesystem::path> data_dir = fail("no data folder"));
    Platform& platform() { return platform_; }

private:
    Platform platform_;
};

}  // namespace zelk
