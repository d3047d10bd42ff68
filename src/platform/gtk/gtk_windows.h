// The window table of the GTK backend: one WebKitWebView per label, held in the GtkNotebook of a
// toplevel GtkWindow (a "frame"). A frame holds one page, or several when windows of one tab group
// are joined as tabs; the label stays with its webview when it moves between frames.
// Private to the GTK backend.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/navigation.h"
#include "platform/settings_store.h"
#include "platform/windows.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;

namespace zelk {

struct GtkShellWindow;
struct ShellFrame;

class GtkWindowSystem final : public WindowSystem {
public:
    // `hooks`, `settings` and `loop` outlive the window system. Main thread.
    // `website_data_dir`: where the webviews keep cookies and storage; none leaves WebKit's own.
    GtkWindowSystem(EventLoop& loop, NavigationHooks& hooks, SettingsStore& settings,
                    std::optional<std::string> website_data_dir);
    ~GtkWindowSystem() override;
    GtkWindowSystem(const GtkWindowSystem&) = delete;
    GtkWindowSystem& operator=(const GtkWindowSystem&) = delete;

    Status open_window(const WindowOptions& options) override;
    // labels, exists, is_visible, focused_label and current_url are thread-safe: they read a copy
    // of the table that the main thread keeps up to date.
    std::vector<std::string> labels() const override;
    bool exists(const std::string& label) const override;
    bool is_visible(const std::string& label) const override;
    Status show(const std::string& label) override;
    Status set_focus(const std::string& label) override;
    std::optional<std::string> focused_label() const override;
    std::optional<std::string> current_url(const std::string& label) const override;
    // Loads `url` through the navigation decision. While the splash page is still loading, `url`
    // takes the place of the page that was to follow it.
    Status load_url(const std::string& label, const std::string& url) override;
    // Thread-safe: from another thread the evaluation is posted to the main thread.
    Status eval_script(const std::string& label, const std::string& script) override;
    Status destroy(const std::string& label) override;
    Result<Rect> outer_frame(const std::string& label) const override;
    Status set_outer_position(const std::string& label, std::int32_t x, std::int32_t y) override;
    Status set_outer_size(const std::string& label, std::uint32_t width, std::uint32_t height) override;
    Status center(const std::string& label) override;
    Result<std::optional<Rect>> work_area(const std::string& label) const override;
    Result<FrameSize> minimum_outer_size(const std::string& label) const override;
    Status set_zoom(const std::string& label, double factor) override;
    Status reload(const std::string& label) override;
    Status reload_from_origin(const std::string& label) override;
    Status add_tab(const std::string& parent, const std::string& label) override;
    Status perform_tab_action(const std::string& label, TabAction action) override;
    void snapshot_png(const std::string& label, std::function<void(Result<std::string> png)> done) override;
    // Thread-safe.
    void set_message_handler(PageMessageHandler handler) override;
    void set_key_handler(std::function<bool(const std::string& label, const KeyPress& key)> handler) override;
    Status set_menu_bar(const MenuBar& bar, std::function<void(const std::string&)> on_item) override;
    // Thread-safe; the handler is called on the main thread.
    void set_close_handler(std::function<bool(const std::string&)> handler) override;
    // Thread-safe; the handler is called on the main thread.
    void set_destroyed_handler(std::function<void(const std::string&)> handler) override;
    // Thread-safe; the lookup is called on the main thread.
    void set_app_content(AppContentLookup lookup) override;

    // Asks the window's frame to close as its close button does (the desktop's delete event), so the
    // close handler is asked. Main thread.
    Status request_close(const std::string& label);

    // The frame a modal dialog should sit on: the focused one, else the first shown. Main thread.
    GtkWindow* dialog_parent() const;

    // Used by the signal handlers of the implementation file. Main thread.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk
