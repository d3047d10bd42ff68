// The window table of the GTK backend as its parts share it: one GtkShellWindow per label (its
// webview), one ShellFrame per toplevel window (its notebook of tabs), and the table that holds
// both. gtk_windows.cpp keeps the table and the window system's own calls, gtk_frames.cpp the
// toplevel windows, their tabs, geometry and menus, gtk_webview.cpp the webviews, their pages and
// the page messages. Private to those three files.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/glib/glib_handle.h"
#include "platform/gtk/gtk_windows.h"

namespace zelk {

// One label and its webview. Owned by the window table; the frame that shows it changes when
// tabs are joined or split.
struct GtkShellWindow {
    std::string label;
    std::uint64_t id = 0;  // never reused: late callbacks find their window by it, or find nothing
    WindowOptions options;
    GObjectHandle<WebKitWebView> view;  // one reference of ours, so it survives moving between frames
    GObjectHandle<GtkWidget> tab_label;
    ShellFrame* frame = nullptr;
    // The URL of the page that is on screen: taken when a load commits, and from same-document
    // changes afterwards. A load that is still provisional has not replaced the page, so its URL
    // is not the page's (a message from the splash page while the first page loads is the
    // splash page's).
    std::optional<std::string> page_url;
    bool provisional = false;
    // The window's own URL, loaded once the splash page has finished loading.
    std::optional<std::string> after_splash_url;
    // The splash page was loaded by us; its navigation is ours and needs no decision.
    bool splash_load_pending = false;
    // While the window's first page loads, a failure keeps the splash page on screen.
    bool first_page_loading = false;
};

// One toplevel window with its notebook of webviews.
struct ShellFrame {
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;         // the menu bar above the notebook
    GtkWidget* menubar = nullptr;     // none until the application sets its menu
    GtkAccelGroup* accels = nullptr;  // owned by the window
    GtkNotebook* notebook = nullptr;
    bool tab_bar_shown = false;  // asked for with the tab-bar toggle
    guint autosave_source = 0;
    // The minimum content size the frame was built with (its geometry hints), in GTK's pixels.
    int min_width = 0;
    int min_height = 0;
};

struct GtkWindowSystem::Impl {
    GtkWindowSystem* owner = nullptr;
    EventLoop& loop;
    NavigationHooks& hooks;
    SettingsStore& settings;
    GObjectHandle<WebKitWebContext> web_context;

    // Main thread only.
    std::vector<std::unique_ptr<GtkShellWindow>> windows;  // creation order
    std::vector<std::unique_ptr<ShellFrame>> frames;
    std::uint64_t next_id = 1;

    // The copy of the table that other threads read.
    struct MirrorEntry {
        std::optional<std::string> url;
        bool visible = false;
    };
    mutable std::mutex mirror_mutex;
    std::vector<std::string> mirror_order;
    std::map<std::string, MirrorEntry> mirror;
    std::optional<std::string> mirror_focused;

    // The script context WebKit made its latest page message in, and when WebKit last used it: the
    // context that the value of a reply is made in while it is fresh (see gtk_webview.cpp). Main
    // thread only.
    GObjectHandle<JSCContext> script_context;
    std::chrono::steady_clock::time_point script_context_used;

    mutable std::mutex handler_mutex;
    PageMessageHandler message_handler;
    std::function<bool(const std::string&, const KeyPress&)> key_handler;
    std::function<bool(const std::string&)> close_handler;
    std::function<void(const std::string&)> destroyed_handler;
    std::function<void(const std::string&)> menu_handler;
    std::optional<MenuBar> menu_bar;  // main thread only
    AppContentLookup app_content;

    Impl(EventLoop& l, NavigationHooks& h, SettingsStore& s) : loop(l), hooks(h), settings(s) {}

    GtkShellWindow* find(const std::string& label) const {
        for (const auto& w : windows) {
            if (w->label == label) return w.get();
        }
        return nullptr;
    }
    GtkShellWindow* find_id(std::uint64_t id) const {
        for (const auto& w : windows) {
            if (w->id == id) return w.get();
        }
        return nullptr;
    }
    GtkShellWindow* window_of_view(GtkWidget* view) const {
        for (const auto& w : windows) {
            if (GTK_WIDGET(w->view.get()) == view) return w.get();
        }
        return nullptr;
    }
    // The label shown in front in `frame`.
    GtkShellWindow* front_of(const ShellFrame* frame) const {
        const int page = gtk_notebook_get_current_page(frame->notebook);
        if (page < 0) return nullptr;
        return window_of_view(gtk_notebook_get_nth_page(frame->notebook, page));
    }
    std::vector<GtkShellWindow*> members_of(const ShellFrame* frame) const {
        std::vector<GtkShellWindow*> members;
        const int count = gtk_notebook_get_n_pages(frame->notebook);
        for (int i = 0; i < count; ++i) {
            if (auto* w = window_of_view(gtk_notebook_get_nth_page(frame->notebook, i))) members.push_back(w);
        }
        return members;
    }

    void refresh_mirror();
    ShellFrame* create_frame(const WindowOptions& options);
    void destroy_frame(ShellFrame* frame);
    void place_in_frame(GtkShellWindow* window, ShellFrame* frame, bool in_front);
    void update_tabs(ShellFrame* frame);
    void schedule_autosave(ShellFrame* frame);
    void autosave_now(ShellFrame* frame);
    Status destroy_window(GtkShellWindow* window);
    Status install_menu(ShellFrame* frame);
    void run_standard_menu_item(StandardMenuItem item);
    ShellFrame* active_frame() const;
    void load_in(GtkShellWindow* window, const std::string& url);
};

// The errors of the window system's calls.
inline constexpr const char* NOT_MAIN_THREAD = "not on the main thread";
inline constexpr const char* WINDOW_NOT_FOUND = "window not found";

// gtk_frames.cpp: a toplevel window's outer frame, in physical pixels, and its saved form.
Rect frame_rect(GtkWidget* window);
void move_frame(GtkWidget* window, std::int32_t x, std::int32_t y);
void resize_frame(GtkWidget* window, std::uint32_t width, std::uint32_t height);
std::optional<Rect> parse_saved_frame(const std::string& text);

// gtk_webview.cpp: the page messages of a window's content manager, the signals of its webview,
// and the application's own content scheme (its data is the table).
void connect_page_messages(WebKitUserContentManager* manager, GtkShellWindow* window);
void connect_view_signals(WebKitWebView* view, GtkShellWindow* window);
void serve_app_content(WebKitURISchemeRequest* request, gpointer data);

}  // namespace zelk
