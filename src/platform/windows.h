// Windows, each holding one webview, known to the desktop by a label.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "platform/menu.h"

namespace zelk {

// The URI scheme under which the window system serves the application's own content (the splash
// page and what it loads). What is served there comes from the core, through set_app_content.
inline constexpr std::string_view APP_CONTENT_SCHEME = "zelk-vaskor";
// The address of the splash page: the application's own content, shown while a window's first
// page loads.
inline constexpr std::string_view APP_SPLASH_URL = "zelk-vaskor://localhost/index.html";

// The name under which every webview takes the page script's bridge messages: the page script
// posts to this handler, and the window system registers it, with a reply, in each webview.
inline constexpr std::string_view PAGE_MESSAGE_HANDLER_NAME = "zelkVaskorIpc";

// True for an address under the application's own content scheme. Thread-safe.
inline bool is_app_content_url(std::string_view url_text) {
    const auto url = parse_url(url_text);
    return url && url->scheme() == APP_CONTENT_SCHEME;
}

// One file of the application's own content, as the window system serves it.
struct AppContentFile {
    std::string mime_type;
    std::string bytes;
};

// Answers the file at `path` (the request's path, beginning with "/") of the application's own
// content, or none when there is no such file. Called on the main thread.
using AppContentLookup = std::function<std::optional<AppContentFile>(std::string_view path)>;

// A rectangle in physical pixels: the top-left corner and the size.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Rect&) const = default;
};

// The size of a window's outer frame in physical pixels.
struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const FrameSize&) const = default;
};

// One message from a page's bridge script, as the desktop saw it arrive: the window, the URL its
// webview shows now, whether that page is the application's own content, and the message text.
struct PageMessage {
    std::string window_label;
    std::optional<std::string> page_url;
    bool from_app_content = false;
    std::string body;
};

// Takes one page message; `reply` must be called exactly once, from any thread, with the reply text.
using PageMessageHandler = std::function<void(PageMessage message, std::function<void(std::string reply)> reply)>;

enum class TabAction { Next, Previous, MergeAll, MoveToNewWindow, ToggleTabBar };

// A key press as the desktop reports it, before the webview or a menu accelerator sees it.
struct KeyPress {
    // The key's name as X11/GDK names it ("equal", "plus", "Left", "Home", "f", ...).
    std::string key;
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
};

struct WindowOptions {
    std::string label;
    std::string url;
    std::string title;
    double width = 800;
    double height = 600;
    double min_width = 0;
    double min_height = 0;
    bool visible = true;
    // Script evaluated at document start in the top frame of every page the window loads.
    std::string init_script;
    // Background of the window and the page before it paints (RGBA).
    std::uint32_t background_rgba = 0xFFFFFFFF;
    // Open centred on the main display.
    bool center = false;
    // Windows with the same tab group may be joined as tabs of one window.
    std::string tab_group;
    // When set, the window's outer frame is kept in the desktop's key-value store under this name:
    // restored when the window opens and saved whenever it moves or changes size.
    std::string frame_autosave_name;
    // The user agent the webview sends; none keeps the webview's own.
    std::optional<std::string> user_agent;
};

// The window table. Methods that touch a window run on the main thread only, unless they say
// otherwise; the headless backend records what was asked.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Creates a window with its webview and starts loading `url`. Fails when the label is taken.
    virtual Status open_window(const WindowOptions& options) = 0;
    // Labels of every open window, in creation order.
    virtual std::vector<std::string> labels() const = 0;
    virtual bool exists(const std::string& label) const = 0;
    virtual bool is_visible(const std::string& label) const = 0;
    virtual Status show(const std::string& label) = 0;
    virtual Status set_focus(const std::string& label) = 0;
    // The label of the focused window, if any window has focus.
    virtual std::optional<std::string> focused_label() const = 0;
    // The URL the webview shows now, as the webview reports it.
    virtual std::optional<std::string> current_url(const std::string& label) const = 0;
    // Loads `url` in the window's webview (the navigation policy decides as for any navigation).
    virtual Status load_url(const std::string& label, const std::string& url) = 0;
    // Evaluates `script` in the top frame of the window's page; the result is not awaited.
    virtual Status eval_script(const std::string& label, const std::string& script) = 0;
    // Destroys the window without asking anyone.
    virtual Status destroy(const std::string& label) = 0;

    // The window's outer frame (decorations included).
    virtual Result<Rect> outer_frame(const std::string& label) const = 0;
    // Moves the window so its outer frame starts at (x, y).
    virtual Status set_outer_position(const std::string& label, std::int32_t x, std::int32_t y) = 0;
    // Resizes the window so its outer frame has this size.
    virtual Status set_outer_size(const std::string& label, std::uint32_t width, std::uint32_t height) = 0;
    // Centres the window on its monitor.
    virtual Status center(const std::string& label) = 0;
    // The work area of the monitor the window is on; none when there is no monitor.
    virtual Result<std::optional<Rect>> work_area(const std::string& label) const = 0;
    // The smallest outer frame the window can have: its minimum content size with what the desktop
    // and the window put around the page (decorations, the menu bar).
    virtual Result<FrameSize> minimum_outer_size(const std::string& label) const = 0;
    // The webview's page zoom (1.0 = 100 %).
    virtual Status set_zoom(const std::string& label, double factor) = 0;
    // Reloads the page as a browser's reload does.
    virtual Status reload(const std::string& label) = 0;
    // Reloads the page, bypassing caches.
    virtual Status reload_from_origin(const std::string& label) = 0;
    // Makes `label` a tab of `parent`'s tab group, in front.
    virtual Status add_tab(const std::string& parent, const std::string& label) = 0;
    // A tab action on the tab group that holds `label`.
    virtual Status perform_tab_action(const std::string& label, TabAction action) = 0;
    // Takes a PNG picture of the visible part of the window's page. `done` is called exactly once,
    // on the main thread (at once when the window does not exist), with the PNG bytes or an error.
    virtual void snapshot_png(const std::string& label, std::function<void(Result<std::string> png)> done) = 0;
    // The handler of every page's bridge messages.
    virtual void set_message_handler(PageMessageHandler handler) = 0;
    // Installs the application's menu bar on every window, now and later; `on_item` receives the id
    // of each custom item chosen (by pointer or accelerator) on the main thread. Fails when the
    // desktop cannot build an entry. Main thread.
    virtual Status set_menu_bar(const MenuBar& bar, std::function<void(const std::string& id)> on_item) = 0;
    // The handler asked when the user asks to close a window (its close button); answering true
    // keeps the window open. Without a handler every close proceeds. Called on the main thread.
    virtual void set_close_handler(std::function<bool(const std::string& label)> handler) = 0;
    // The handler told that a window has gone, by destroy or by its close button, once it is out of
    // the table. Called on the main thread.
    virtual void set_destroyed_handler(std::function<void(const std::string& label)> handler) = 0;
    // The handler that sees every key press of every window first; answering true swallows it.
    virtual void set_key_handler(std::function<bool(const std::string& label, const KeyPress& key)> handler) = 0;
    // What the window system serves under APP_CONTENT_SCHEME. Until it is set, every such request
    // fails as a missing file. Thread-safe.
    virtual void set_app_content(AppContentLookup lookup) = 0;
};

}  // namespace zelk
