#include "platform/gtk/gtk_windows.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/url.h"
#include "platform/glib/glib_handle.h"
#include "platform/gtk/gtk_menu.h"

namespace zelk {

using ScriptReplyHandle = GlibHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptHandle = GlibHandle<WebKitUserScript, webkit_user_script_unref>;
using ScriptDialogHandle = GlibHandle<WebKitScriptDialog, webkit_script_dialog_unref>;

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
    GtkWidget* box = nullptr;      // the menu bar above the notebook
    GtkWidget* menubar = nullptr;  // none until the application sets its menu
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

namespace {

constexpr const char* NOT_MAIN_THREAD = "not on the main thread";
constexpr const char* WINDOW_NOT_FOUND = "window not found";

// Whether the page is the application's own content (served under its own scheme).
bool shows_app_content(const std::optional<std::string>& url) { return url && is_app_content_url(*url); }

// Whether two URLs belong to one site as far as the bridge cares: scheme, host and port.
bool same_scheme_host_port(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return false;
    auto first = parse_url(*a);
    auto second = parse_url(*b);
    return first && second && first->scheme() == second->scheme() && first->host() == second->host();
}

int scale_of(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

GdkMonitor* monitor_of(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (display == nullptr) return nullptr;
    if (GdkWindow* gdk_window = gtk_widget_get_window(window)) {
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) return monitor;
    }
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// The outer frame in physical pixels. Before the window is on screen the frame is what GTK will
// ask for: the requested position and size.
Rect frame_rect(GtkWidget* window) {
    const int scale = scale_of(window);
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window != nullptr && gtk_widget_get_mapped(window)) {
        GdkRectangle extents;
        gdk_window_get_frame_extents(gdk_window, &extents);
        return Rect{extents.x * scale, extents.y * scale, static_cast<std::uint32_t>(extents.width * scale),
                    static_cast<std::uint32_t>(extents.height * scale)};
    }
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    return Rect{x * scale, y * scale, static_cast<std::uint32_t>(std::max(width, 1) * scale),
                static_cast<std::uint32_t>(std::max(height, 1) * scale)};
}

// Decorations drawn by the window manager around the client area, in GTK's pixels.
std::pair<int, int> decoration_size(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !gtk_widget_get_mapped(window)) return {0, 0};
    GdkRectangle extents;
    gdk_window_get_frame_extents(gdk_window, &extents);
    return {std::max(0, extents.width - gdk_window_get_width(gdk_window)),
            std::max(0, extents.height - gdk_window_get_height(gdk_window))};
}

void move_frame(GtkWidget* window, std::int32_t x, std::int32_t y) {
    const int scale = scale_of(window);
    gtk_window_move(GTK_WINDOW(window), x / scale, y / scale);
}

void resize_frame(GtkWidget* window, std::uint32_t width, std::uint32_t height) {
    const int scale = scale_of(window);
    const auto [dw, dh] = decoration_size(window);
    gtk_window_resize(GTK_WINDOW(window), std::max(1, static_cast<int>(width) / scale - dw),
                      std::max(1, static_cast<int>(height) / scale - dh));
}

std::optional<Rect> work_area_of(GtkWidget* window) {
    GdkMonitor* monitor = monitor_of(window);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Rect{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                static_cast<std::uint32_t>(area.height * scale)};
}

std::optional<Rect> parse_saved_frame(const std::string& text) {
    Rect frame;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%d %d %u %u %c", &frame.x, &frame.y, &frame.width, &frame.height, &extra) != 4) {
        return std::nullopt;
    }
    if (frame.width == 0 || frame.height == 0) return std::nullopt;
    return frame;
}

std::string saved_frame_text(const Rect& f) {
    return std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.width) + " " +
           std::to_string(f.height);
}

KeyPress key_press_of(const GdkEventKey* event) {
    KeyPress key;
    const char* name = gdk_keyval_name(event->keyval);
    key.key = name != nullptr ? name : "";
    key.shift = (event->state & GDK_SHIFT_MASK) != 0;
    key.control = (event->state & GDK_CONTROL_MASK) != 0;
    key.alt = (event->state & GDK_MOD1_MASK) != 0;
    key.super = (event->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
    return key;
}

// ---- replies to page messages -----------------------------------------------------------------

// The answer to one page message. WebKit's reply objects are used and let go on the main thread
// only, and the answer is given only when the window is still there.
struct ReplyTarget {
    GtkWindowSystem::Impl* impl = nullptr;
    std::uint64_t window_id = 0;
    ScriptReplyHandle reply;
    GObjectHandle<JSCContext> js_context;

    // Main thread. The page gets the reply's JSON text and parses it itself: an object made here
    // would cross to the page's process with its members in another order.
    void answer(const std::string& text) {
        if (impl->find_id(window_id) != nullptr) {
            GObjectHandle<JSCValue> value(jsc_value_new_string(js_context.get(), text.c_str()));
            webkit_script_message_reply_return_value(reply.get(), value.get());
        }
        // A window that has gone takes its page with it: nobody is left to answer.
        reply.reset();
        js_context.reset();
    }
};

// The pending answer to one page message. Whoever holds the reply function may call it from any
// thread; the answer is given on the main thread.
struct PendingReply {
    std::shared_ptr<ReplyTarget> target;
    std::atomic<bool> sent{false};

    ~PendingReply() {
        // A handler that dropped its reply function unanswered: the page's promise still settles.
        if (!sent.exchange(true)) dispatch(R"({"error":"Native IPC returned no reply"})");
    }

    void send(std::string text) {
        if (sent.exchange(true)) return;
        dispatch(std::move(text));
    }

    void dispatch(std::string text) {
        std::shared_ptr<ReplyTarget> to = std::move(target);
        EventLoop& loop = to->impl->loop;
        if (loop.is_main_thread()) {
            to->answer(text);
        } else if (!loop.post([to, text = std::move(text)] { to->answer(text); })) {
            // The loop has ended: the references are left to the end of the process rather than
            // let go off the main thread.
            (void)to->reply.release();
            (void)to->js_context.release();
        }
    }
};

// ---- webview signals ----------------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(window->view.get()), "zelk-impl"));
    auto target = std::make_shared<ReplyTarget>();
    target->impl = impl;
    target->window_id = window->id;
    target->reply = ScriptReplyHandle(webkit_script_message_reply_ref(reply));
    target->js_context = keep_ref(jsc_value_get_context(value));
    auto pending = std::make_shared<PendingReply>();
    pending->target = std::move(target);

    PageMessage message;
    message.window_label = window->label;
    message.page_url = window->page_url;
    message.from_app_content = shows_app_content(window->page_url);
    // The page script sends its calls as JSON text; any other value is written as JSON here.
    if (jsc_value_is_string(value)) {
        if (GStringHandle text{jsc_value_to_string(value)}) message.body = text.get();
    } else if (GStringHandle json{jsc_value_to_json(value, 0)}) {
        message.body = json.get();
    }
    PageMessageHandler handler;
    {
        std::lock_guard lock(impl->handler_mutex);
        handler = impl->message_handler;
    }
    try {
        if (handler) {
            handler(std::move(message), [pending](std::string text) { pending->send(std::move(text)); });
        } else {
            pending->send(R"({"error":"no bridge"})");
        }
    } catch (const std::exception& e) {
        std::cerr << "[bridge] message handler failed: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "[bridge] message handler failed\n";
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(view), "zelk-impl"));
    switch (event) {
        case WEBKIT_LOAD_STARTED:
        case WEBKIT_LOAD_REDIRECTED: window->provisional = true; break;
        case WEBKIT_LOAD_COMMITTED: {
            window->provisional = false;
            const char* uri = webkit_web_view_get_uri(view);
            window->page_url = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
            if (!shows_app_content(window->page_url)) window->first_page_loading = false;
            impl->refresh_mirror();
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            window->provisional = false;
            if (window->after_splash_url && shows_app_content(window->page_url)) {
                // The splash page is on screen: now the window's own page loads behind it.
                std::string url = std::move(*window->after_splash_url);
                window->after_splash_url.reset();
                window->first_page_loading = true;
                webkit_web_view_load_uri(view, url.c_str());
            }
            break;
    }
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    window->provisional = false;
    // A load replaced by another one, or stopped by a navigation decision, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return FALSE;
    }
    const bool keep_splash = window->first_page_loading;
    window->first_page_loading = false;
    std::cerr << "[navigation] " << window->label << ": could not load " << (failing_uri ? failing_uri : "the page")
              << ": " << (error ? error->message : "unknown error") << '\n';
    (void)view;
    // The splash page stays on screen instead of WebKit's error page.
    return keep_splash ? TRUE : FALSE;
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    if (window->provisional) return;
    // A same-document change (history.pushState, a fragment) of the page on screen. The address
    // of a load that failed is announced here too, late; it never replaced the page, so a change
    // to another site is not taken: the page keeps its own URL until a load commits.
    const char* uri = webkit_web_view_get_uri(view);
    std::optional<std::string> url = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
    if (!same_scheme_host_port(url, window->page_url)) return;
    window->page_url = std::move(url);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(view), "zelk-impl"));
    impl->refresh_mirror();
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    const char* title = webkit_web_view_get_title(view);
    const std::string text = title != nullptr && *title != '\0' ? title : window->options.title;
    gtk_label_set_text(GTK_LABEL(window->tab_label.get()), text.c_str());
}

// Schemes whose loads reach WebKit's response decision, where the frame of a load is known.
// Whether a navigation that only a sub-frame may show can wait for the response stage. Only
// requests that change nothing on their server wait (a form posted to another site in the top frame
// must not be submitted from here), and never over plain http, where the request would travel in
// the clear before it is refused.
bool has_response_stage(const std::string& url, WebKitURIRequest* request) {
    auto parsed = parse_url(url);
    if (!parsed) return false;
    const char* method = webkit_uri_request_get_http_method(request);
    if (method != nullptr && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") return false;
    const std::string& scheme = parsed->scheme();
    return scheme == "https" || scheme == "data" || scheme == "blob";
}

// The response of a main-frame navigation: the last point before a page replaces the window's page.
gboolean decide_main_frame_response(GtkShellWindow* window, GtkWindowSystem::Impl* impl,
                                    WebKitResponsePolicyDecision* decision) {
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri != nullptr ? uri : "";
    // The application's own content reaches the main frame only through the shell's splash load:
    // every page-started navigation to it is refused at the action stage.
    if (is_app_content_url(url)) return FALSE;
    const PolicyAnswer answer = impl->hooks.navigation(window->label, NavigationRequest{url, FrameMarker::MainFrame});
    if (answer == PolicyAnswer::Allow) return FALSE;  // WebKit's own handling (show or download)
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

// WebKitGTK's navigation-action decision does not say which frame a navigation targets, and its
// web-process extension interface reports no navigations at all (its only load signal,
// send-request, comes after the decision and without a frame either). The response decision does
// say it (webkit_response_policy_decision_is_main_frame_main_resource, WebKitGTK 2.40 and later),
// so each navigation is decided in two stages:
//  1. Action stage. The handler is asked with no frame, which applies the strict top-frame rule
//     and opens nothing: what it allows may load in any frame (everything the top-frame rule keeps
//     in the window a sub-frame may show too). What it refuses is asked again as a sub-frame
//     navigation: a refusal there is final in every frame, and a link for the desktop (mail,
//     phone) is handed over by that answer, as either frame would do. What only a sub-frame may
//     show (another site's https page, a data URL) is let through to the response stage when its
//     scheme has one, and refused otherwise (an about: URL other than about:blank), as before.
//  2. Response stage. A main-frame response is asked with the top-frame marker: another site's
//     page is refused there and handed to the default handler, so it never replaces the window's
//     page; a sub-frame keeps WebKit's own handling. A page of another site opened in the top
//     frame thus reaches its server once before it is refused, as a link to it would from any
//     browser; its response is never shown in the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(window->view.get()), "zelk-impl"));
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        return decide_main_frame_response(window, impl, response);
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string url = uri != nullptr ? uri : "";
    PolicyAnswer answer = PolicyAnswer::Deny;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        answer = impl->hooks.new_window(window->label, NewWindowRequest{url, ""});
    } else if (window->splash_load_pending && url == APP_SPLASH_URL &&
               webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
        // Our own splash page: the application's content, loaded by the shell itself.
        window->splash_load_pending = false;
        answer = PolicyAnswer::Allow;
    } else {
        answer = impl->hooks.navigation(window->label, NavigationRequest{url, FrameMarker::None});
        if (answer == PolicyAnswer::Deny &&
            impl->hooks.navigation(window->label, NavigationRequest{url, FrameMarker::SubFrame}) == PolicyAnswer::Allow &&
            has_response_stage(url, request)) {
            answer = PolicyAnswer::Allow;  // decided again at the response stage, with its frame
        }
    }
    if (answer == PolicyAnswer::Allow) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A hook that may answer later. The reply's fallback answers at once when no handler takes the
// request, and that answer must not reach WebKit: WebKit's own handling runs then. So answers are
// held back until the hook has returned, and answers given meanwhile count only when it was taken.
template <typename T>
struct HeldAnswer {
    bool returned = false;
    bool taken = false;
    std::optional<T> early;
};

gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    using Paths = std::optional<std::vector<std::string>>;
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(window->view.get()), "zelk-impl"));
    auto owned = std::make_shared<GObjectHandle<WebKitFileChooserRequest>>(keep_ref(request));
    auto held = std::make_shared<HeldAnswer<Paths>>();
    auto finish = [owned](const Paths& paths) {
        WebKitFileChooserRequest* chooser = owned->get();
        if (chooser == nullptr) return;
        if (paths && !paths->empty()) {
            std::vector<const char*> list;
            for (const auto& p : *paths) list.push_back(p.c_str());
            list.push_back(nullptr);
            webkit_file_chooser_request_select_files(chooser, list.data());
        } else {
            webkit_file_chooser_request_cancel(chooser);
        }
        owned->reset();
    };
    EventLoop* loop = &impl->loop;
    auto deliver = [held, finish](Paths paths) {
        if (!held->returned) held->early = std::move(paths);
        else if (held->taken) finish(paths);
    };
    auto send = [loop, deliver, owned](Paths paths) {
        if (loop->is_main_thread()) {
            deliver(std::move(paths));
        } else if (!loop->post([deliver, paths = std::move(paths)]() mutable { deliver(std::move(paths)); })) {
            (void)owned->release();  // the loop has ended: left to the end of the process
        }
    };
    FileInputRequest input;
    input.allows_multiple_selection = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    input.allows_directories = false;
    held->taken = impl->hooks.file_input(window->label, input, FileInputReply(send, std::nullopt));
    held->returned = true;
    if (!held->taken) {
        owned->reset();
        return FALSE;  // WebKit's own file chooser
    }
    if (held->early) finish(*held->early);
    return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(window->view.get()), "zelk-impl"));
    auto owned = std::make_shared<ScriptDialogHandle>(webkit_script_dialog_ref(dialog));
    auto held = std::make_shared<HeldAnswer<bool>>();
    auto finish = [owned](bool leave) {
        WebKitScriptDialog* confirm = owned->get();
        if (confirm == nullptr) return;
        webkit_script_dialog_confirm_set_confirmed(confirm, leave ? TRUE : FALSE);
        // Closing is what tells WebKit that an answer given after the signal is final.
        webkit_script_dialog_close(confirm);
        owned->reset();
    };
    EventLoop* loop = &impl->loop;
    auto deliver = [held, finish](bool leave) {
        if (!held->returned) held->early = leave;
        else if (held->taken) finish(leave);
    };
    auto send = [loop, deliver, owned](bool leave) {
        if (loop->is_main_thread()) {
            deliver(leave);
        } else if (!loop->post([deliver, leave] { deliver(leave); })) {
            (void)owned->release();  // the loop has ended: left to the end of the process
        }
    };
    const char* text = webkit_script_dialog_get_message(dialog);
    held->taken = impl->hooks.leave_page(window->label, LeavePageRequest{text != nullptr ? text : ""},
                                         LeavePageReply(send, false));
    held->returned = true;
    if (!held->taken) {
        owned->reset();
        return FALSE;  // WebKit's own confirmation
    }
    if (held->early) finish(*held->early);
    return TRUE;
}

// ---- frame signals ------------------------------------------------------------------------------

gboolean on_frame_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* frame = static_cast<ShellFrame*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(frame->window), "zelk-impl"));
    std::function<bool(const std::string&)> handler;
    {
        std::lock_guard lock(impl->handler_mutex);
        handler = impl->close_handler;
    }
    // Closing a window closes every tab in it, except the tabs whose close the handler keeps open.
    // The frame goes with its last tab.
    std::vector<std::string> labels;
    for (auto* window : impl->members_of(frame)) labels.push_back(window->label);
    for (const auto& label : labels) {
        if (handler && handler(label)) continue;
        // The handler may have changed the table; the window is looked up again.
        if (auto* window = impl->find(label)) (void)impl->destroy_window(window);
    }
    return TRUE;
}

gboolean on_frame_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* frame = static_cast<ShellFrame*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(frame->window), "zelk-impl"));
    // Connected before GTK's own handler, so this sees the key before menu accelerators and the
    // webview do.
    std::function<bool(const std::string&, const KeyPress&)> handler;
    {
        std::lock_guard lock(impl->handler_mutex);
        handler = impl->key_handler;
    }
    GtkShellWindow* front = impl->front_of(frame);
    if (!handler || front == nullptr) return FALSE;
    try {
        return handler(front->label, key_press_of(event)) ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

gboolean on_frame_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* frame = static_cast<ShellFrame*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(frame->window), "zelk-impl"));
    impl->schedule_autosave(frame);
    return FALSE;
}

void on_frame_active_changed(GtkWidget* widget, GParamSpec*, gpointer) {
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(widget), "zelk-impl"));
    impl->refresh_mirror();
}

void on_switch_page(GtkNotebook* notebook, GtkWidget*, guint, gpointer) {
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(notebook), "zelk-impl"));
    // Refreshed once the switch is done: during the signal the old page is still current.
    impl->loop.post([impl] { impl->refresh_mirror(); });
}

gboolean on_autosave_timeout(gpointer data) {
    auto* frame = static_cast<ShellFrame*>(data);
    frame->autosave_source = 0;
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(frame->window), "zelk-impl"));
    impl->autosave_now(frame);
    return G_SOURCE_REMOVE;
}

// ---- the application's own content --------------------------------------------------------------

void serve_app_content(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkWindowSystem::Impl*>(data);
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    const std::string path = path_text != nullptr && *path_text != '\0' ? path_text : "/";
    AppContentLookup lookup;
    {
        std::lock_guard lock(impl->handler_mutex);
        lookup = impl->app_content;
    }
    std::optional<AppContentFile> file = lookup ? lookup(path) : std::nullopt;
    if (!file) {
        GErrorHandle error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path.c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const auto size = static_cast<gint64>(file->bytes.size());
    auto* owned = new std::string(std::move(file->bytes));
    GBytesHandle bytes(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                  [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
    GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    webkit_uri_scheme_request_finish(request, stream.get(), size, file->mime_type.c_str());
}

// ---- snapshots ----------------------------------------------------------------------------------

struct SnapshotJob {
    GtkWindowSystem::Impl* impl = nullptr;
    std::uint64_t window_id = 0;
    std::function<void(Result<std::string>)> done;
};

cairo_status_t append_png_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

void on_snapshot_ready(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    GErrorHandle error;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
    Result<std::string> outcome = fail("snapshot failed");
    if (surface == nullptr) {
        outcome = fail(error_message(error.get(), "snapshot failed"));
    } else {
        std::string png;
        if (cairo_surface_write_to_png_stream(surface, append_png_bytes, &png) == CAIRO_STATUS_SUCCESS) {
            outcome = std::move(png);
        } else {
            outcome = fail("could not encode the snapshot as PNG");
        }
        cairo_surface_destroy(surface);
    }
    if (job->impl->find_id(job->window_id) == nullptr) outcome = fail(WINDOW_NOT_FOUND);
    try {
        job->done(std::move(outcome));
    } catch (...) {
        // The caller's continuation must not throw into WebKit.
    }
}

}  // namespace

// ---- the table ----------------------------------------------------------------------------------

void GtkWindowSystem::Impl::refresh_mirror() {
    std::vector<std::string> order;
    std::map<std::string, MirrorEntry> entries;
    std::optional<std::string> focused;
    for (const auto& w : windows) {
        order.push_back(w->label);
        const bool visible = w->frame != nullptr && gtk_widget_get_visible(w->frame->window);
        entries[w->label] = MirrorEntry{w->page_url, visible};
    }
    for (const auto& f : frames) {
        if (gtk_window_is_active(GTK_WINDOW(f->window))) {
            if (auto* front = front_of(f.get())) focused = front->label;
        }
    }
    std::lock_guard lock(mirror_mutex);
    mirror_order = std::move(order);
    mirror = std::move(entries);
    mirror_focused = std::move(focused);
}

ShellFrame* GtkWindowSystem::Impl::create_frame(const WindowOptions& options) {
    auto frame = std::make_unique<ShellFrame>();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    frame->window = window;
    g_object_set_data(G_OBJECT(window), "zelk-impl", this);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, static_cast<int>(options.width)),
                                std::max(1, static_cast<int>(options.height)));
    frame->min_width = std::max(0, static_cast<int>(options.min_width));
    frame->min_height = std::max(0, static_cast<int>(options.min_height));
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(options.min_width);
        hints.min_height = static_cast<int>(options.min_height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    GtkWidget* notebook = gtk_notebook_new();
    frame->notebook = GTK_NOTEBOOK(notebook);
    g_object_set_data(G_OBJECT(notebook), "zelk-impl", this);
    gtk_notebook_set_show_border(frame->notebook, FALSE);
    gtk_notebook_set_scrollable(frame->notebook, TRUE);
    gtk_notebook_set_show_tabs(frame->notebook, FALSE);
    frame->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(frame->box), notebook, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), frame->box);
    gtk_widget_show(notebook);
    gtk_widget_show(frame->box);
    ShellFrame* raw = frame.get();
    // A menu that cannot be built was refused when it was set, so this does not fail here.
    (void)install_menu(raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_frame_delete), raw);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_frame_key_press), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_frame_configure), raw);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_frame_active_changed), raw);
    g_signal_connect(notebook, "switch-page", G_CALLBACK(on_switch_page), raw);
    frames.push_back(std::move(frame));
    return raw;
}

Status GtkWindowSystem::Impl::install_menu(ShellFrame* frame) {
    if (!menu_bar) return {};
    if (frame->accels == nullptr) {
        frame->accels = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(frame->window), frame->accels);
        g_object_unref(frame->accels);  // the window keeps it
    }
    GtkMenuActions actions;
    // Actions run as tasks of their own, outside the menu's signal, since they may destroy the very
    // frame whose menu was used.
    actions.on_item = [this](const std::string& id) {
        (void)loop.post([this, id] {
            std::function<void(const std::string&)> handler;
            {
                std::lock_guard lock(handler_mutex);
                handler = menu_handler;
            }
            if (handler) handler(id);
        });
    };
    actions.on_standard = [this](StandardMenuItem item) {
        (void)loop.post([this, item] { run_standard_menu_item(item); });
    };
    auto built = build_gtk_menu_bar(*menu_bar, frame->accels, std::move(actions));
    if (!built) return fail(built.error());
    if (frame->menubar != nullptr) gtk_widget_destroy(frame->menubar);
    frame->menubar = *built;
    gtk_box_pack_start(GTK_BOX(frame->box), frame->menubar, FALSE, FALSE, 0);
    g_object_unref(frame->menubar);  // the box keeps it
    gtk_widget_show_all(frame->menubar);
    return {};
}

ShellFrame* GtkWindowSystem::Impl::active_frame() const {
    for (const auto& f : frames) {
        if (gtk_window_is_active(GTK_WINDOW(f->window))) return f.get();
    }
    return nullptr;
}

void GtkWindowSystem::Impl::run_standard_menu_item(StandardMenuItem item) {
    if (item == StandardMenuItem::BringAllToFront) {
        for (const auto& f : frames) gtk_window_present(GTK_WINDOW(f->window));
        return;
    }
    ShellFrame* frame = active_frame();
    if (frame == nullptr) return;
    GtkWindow* window = GTK_WINDOW(frame->window);
    GtkShellWindow* front = front_of(frame);
    auto edit = [front](const char* command) {
        if (front != nullptr) webkit_web_view_execute_editing_command(front->view.get(), command);
    };
    switch (item) {
        case StandardMenuItem::About:
            gtk_show_about_dialog(window, "program-name", menu_bar ? menu_bar->application_name.c_str() : "",
                                  "version", menu_bar ? menu_bar->version.c_str() : "", nullptr);
            break;
        case StandardMenuItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case StandardMenuItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case StandardMenuItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case StandardMenuItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case StandardMenuItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case StandardMenuItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case StandardMenuItem::ToggleFullScreen: {
            GdkWindow* gdk = gtk_widget_get_window(frame->window);
            const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            if (full) gtk_window_unfullscreen(window);
            else gtk_window_fullscreen(window);
            break;
        }
        case StandardMenuItem::Minimize: gtk_window_iconify(window); break;
        case StandardMenuItem::Zoom:
            if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
            else gtk_window_maximize(window);
            break;
        default: break;
    }
}

void GtkWindowSystem::Impl::destroy_frame(ShellFrame* frame) {
    if (frame->autosave_source != 0) {
        g_source_remove(frame->autosave_source);
        frame->autosave_source = 0;
    }
    g_signal_handlers_disconnect_by_data(frame->window, frame);
    g_signal_handlers_disconnect_by_data(frame->notebook, frame);
    gtk_widget_destroy(frame->window);
    frames.erase(std::remove_if(frames.begin(), frames.end(), [frame](const auto& f) { return f.get() == frame; }),
                 frames.end());
}

void GtkWindowSystem::Impl::update_tabs(ShellFrame* frame) {
    const int pages = gtk_notebook_get_n_pages(frame->notebook);
    gtk_notebook_set_show_tabs(frame->notebook, pages > 1 || frame->tab_bar_shown);
}

void GtkWindowSystem::Impl::place_in_frame(GtkShellWindow* window, ShellFrame* frame, bool in_front) {
    ShellFrame* old = window->frame;
    if (old == frame) return;
    GtkWidget* view = GTK_WIDGET(window->view.get());
    GObjectHandle<GtkWidget> label_held;
    if (old != nullptr) {
        // Our own reference keeps the webview alive while it has no parent.
        label_held = keep_ref(window->tab_label.get());
        gtk_container_remove(GTK_CONTAINER(old->notebook), view);
    }
    const int index = gtk_notebook_append_page(frame->notebook, view, window->tab_label.get());
    label_held.reset();
    gtk_notebook_set_tab_reorderable(frame->notebook, view, TRUE);
    gtk_widget_show(view);
    window->frame = frame;
    if (in_front) gtk_notebook_set_current_page(frame->notebook, index);
    update_tabs(frame);
    if (old != nullptr) {
        if (gtk_notebook_get_n_pages(old->notebook) == 0) destroy_frame(old);
        else update_tabs(old);
    }
}

void GtkWindowSystem::Impl::schedule_autosave(ShellFrame* frame) {
    if (frame->autosave_source != 0) return;
    // A drag sends many configure events; the frame is written once it has come to rest.
    frame->autosave_source = g_timeout_add(300, on_autosave_timeout, frame);
}

void GtkWindowSystem::Impl::autosave_now(ShellFrame* frame) {
    if (!gtk_widget_get_visible(frame->window)) return;
    const Rect rect = frame_rect(frame->window);
    for (auto* window : members_of(frame)) {
        if (!window->options.frame_autosave_name.empty()) {
            settings.set(window->options.frame_autosave_name, saved_frame_text(rect));
        }
    }
}

Status GtkWindowSystem::Impl::destroy_window(GtkShellWindow* window) {
    const std::string label = window->label;
    ShellFrame* frame = window->frame;
    if (frame != nullptr && frame->autosave_source != 0 && gtk_notebook_get_n_pages(frame->notebook) == 1) {
        // The last tab's frame is written before it goes, so the next launch finds it.
        g_source_remove(frame->autosave_source);
        frame->autosave_source = 0;
        autosave_now(frame);
    }
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window->view.get());
    g_signal_handlers_disconnect_by_data(manager, window);
    webkit_user_content_manager_unregister_script_message_handler(manager, PAGE_MESSAGE_HANDLER_NAME.data());
    g_signal_handlers_disconnect_by_data(window->view.get(), window);
    if (frame != nullptr) {
        gtk_container_remove(GTK_CONTAINER(frame->notebook), GTK_WIDGET(window->view.get()));
    }
    gtk_widget_destroy(GTK_WIDGET(window->view.get()));
    window->view.reset();
    window->tab_label.reset();
    windows.erase(std::remove_if(windows.begin(), windows.end(), [window](const auto& w) { return w.get() == window; }),
                  windows.end());
    if (frame != nullptr) {
        if (gtk_notebook_get_n_pages(frame->notebook) == 0) destroy_frame(frame);
        else update_tabs(frame);
    }
    refresh_mirror();
    std::function<void(const std::string&)> destroyed;
    {
        std::lock_guard lock(handler_mutex);
        destroyed = destroyed_handler;
    }
    if (destroyed) {
        try {
            destroyed(label);
        } catch (...) {
            // Nothing may be thrown back into the toolkit's signal that may have led here.
        }
    }
    return {};
}

// ---- the window system --------------------------------------------------------------------------

GtkWindowSystem::GtkWindowSystem(EventLoop& loop, NavigationHooks& hooks, SettingsStore& settings,
                                 std::optional<std::string> website_data_dir)
    : impl_(std::make_unique<Impl>(loop, hooks, settings)) {
    impl_->owner = this;
    if (website_data_dir) {
        GObjectHandle<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
            "base-data-directory", website_data_dir->c_str(), "base-cache-directory",
            (*website_data_dir + "/cache").c_str(), nullptr));
        impl_->web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    } else {
        impl_->web_context.reset(webkit_web_context_new());
    }
    webkit_web_context_register_uri_scheme(impl_->web_context.get(), APP_CONTENT_SCHEME.data(), serve_app_content,
                                           impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context.get());
    // Local: pages from the web can neither load nor link to the application's own content.
    // Secure: the splash page is a secure context like an https page.
    webkit_security_manager_register_uri_scheme_as_local(security, APP_CONTENT_SCHEME.data());
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_CONTENT_SCHEME.data());
    hooks.set_support(WebviewHookSupport{true, true, true});
}

GtkWindowSystem::~GtkWindowSystem() {
    // The windows that go with the window system are not closed by anyone the handler could tell.
    {
        std::lock_guard lock(impl_->handler_mutex);
        impl_->destroyed_handler = nullptr;
    }
    while (!impl_->windows.empty()) (void)impl_->destroy_window(impl_->windows.back().get());
    impl_->web_context.reset();
}

Status GtkWindowSystem::open_window(const WindowOptions& options) {
    Impl& impl = *impl_;
    if (!impl.loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    if (impl.find(options.label) != nullptr) return fail("a window with the label `" + options.label + "` already exists");

    auto window = std::make_unique<GtkShellWindow>();
    window->label = options.label;
    window->id = impl.next_id++;
    window->options = options;

    GObjectHandle<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    if (!options.init_script.empty()) {
        UserScriptHandle script(webkit_user_script_new(options.init_script.c_str(),
                                                       WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(manager.get(), script.get());
    }
    const std::string signal = "script-message-with-reply-received::" + std::string(PAGE_MESSAGE_HANDLER_NAME);
    g_signal_connect(manager.get(), signal.c_str(), G_CALLBACK(on_script_message), window.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager.get(), PAGE_MESSAGE_HANDLER_NAME.data(), nullptr);

    // The view takes its own reference to the content manager; ours goes with this call.
    window->view = sink_ref(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context.get(),
                                                         "user-content-manager", manager.get(), nullptr)));
    WebKitWebView* view = window->view.get();
    g_object_set_data(G_OBJECT(view), "zelk-impl", &impl);
    if (options.user_agent) {
        webkit_settings_set_user_agent(webkit_web_view_get_settings(view), options.user_agent->c_str());
    }
    const std::uint32_t rgba = options.background_rgba;
    const GdkRGBA background{((rgba >> 24) & 0xFF) / 255.0, ((rgba >> 16) & 0xFF) / 255.0,
                             ((rgba >> 8) & 0xFF) / 255.0, (rgba & 0xFF) / 255.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), window.get());
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), window.get());
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), window.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), window.get());
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), window.get());

    // The page starts loading before the frame around the view is built: the load launches the web
    // process, whose start-up is most of the time to a window's first page, and the frame, its menu
    // bar and its placement are made meanwhile (load events arrive from the main loop, once the frame
    // exists). The splash page shows while the window's own page loads; a page of our own content
    // needs none.
    if (!options.url.empty() && !is_app_content_url(options.url)) {
        window->after_splash_url = options.url;
        window->splash_load_pending = true;
        webkit_web_view_load_uri(view, std::string(APP_SPLASH_URL).c_str());
    } else if (!options.url.empty()) {
        webkit_web_view_load_uri(view, options.url.c_str());
    }

    window->tab_label = sink_ref(gtk_label_new(options.title.c_str()));

    ShellFrame* frame = impl.create_frame(options);
    GtkShellWindow* raw = window.get();
    impl.windows.push_back(std::move(window));
    impl.place_in_frame(raw, frame, true);

    bool placed = false;
    if (!options.frame_autosave_name.empty()) {
        if (auto saved = impl.settings.get(options.frame_autosave_name)) {
            if (auto rect = parse_saved_frame(*saved)) {
                move_frame(frame->window, rect->x, rect->y);
                resize_frame(frame->window, rect->width, rect->height);
                placed = true;
            }
        }
    }
    if (!placed && options.center) gtk_window_set_position(GTK_WINDOW(frame->window), GTK_WIN_POS_CENTER);

    if (options.visible) gtk_widget_show(frame->window);
    impl.refresh_mirror();
    return {};
}

std::vector<std::string> GtkWindowSystem::labels() const {
    std::lock_guard lock(impl_->mirror_mutex);
    return impl_->mirror_order;
}

bool GtkWindowSystem::exists(const std::string& label) const {
    std::lock_guard lock(impl_->mirror_mutex);
    return impl_->mirror.count(label) != 0;
}

bool GtkWindowSystem::is_visible(const std::string& label) const {
    std::lock_guard lock(impl_->mirror_mutex);
    const auto it = impl_->mirror.find(label);
    return it != impl_->mirror.end() && it->second.visible;
}

std::optional<std::string> GtkWindowSystem::focused_label() const {
    std::lock_guard lock(impl_->mirror_mutex);
    return impl_->mirror_focused;
}

std::optional<std::string> GtkWindowSystem::current_url(const std::string& label) const {
    std::lock_guard lock(impl_->mirror_mutex);
    const auto it = impl_->mirror.find(label);
    if (it == impl_->mirror.end()) return std::nullopt;
    return it->second.url;
}

Status GtkWindowSystem::show(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    const int page = gtk_notebook_page_num(window->frame->notebook, GTK_WIDGET(window->view.get()));
    if (page >= 0) gtk_notebook_set_current_page(window->frame->notebook, page);
    gtk_widget_show(window->frame->window);
    impl_->refresh_mirror();
    return {};
}

Status GtkWindowSystem::set_focus(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    const int page = gtk_notebook_page_num(window->frame->notebook, GTK_WIDGET(window->view.get()));
    if (page >= 0) gtk_notebook_set_current_page(window->frame->notebook, page);
    gtk_window_present(GTK_WINDOW(window->frame->window));
    gtk_widget_grab_focus(GTK_WIDGET(window->view.get()));
    impl_->refresh_mirror();
    return {};
}

Status GtkWindowSystem::eval_script(const std::string& label, const std::string& script) {
    if (!impl_->loop.is_main_thread()) {
        if (!exists(label)) return fail(WINDOW_NOT_FOUND);
        Impl* impl = impl_.get();
        if (!impl->loop.post([impl, label, script] {
                if (GtkShellWindow* window = impl->find(label)) {
                    webkit_web_view_evaluate_javascript(window->view.get(), script.c_str(), -1, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr);
                }
            })) {
            return fail("main thread unavailable");
        }
        return {};
    }
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    webkit_web_view_evaluate_javascript(window->view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return {};
}

Status GtkWindowSystem::load_url(const std::string& label, const std::string& url) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    if (window->after_splash_url) {
        window->after_splash_url = url;
        return {};
    }
    // A window that still shows the splash page keeps it when this page cannot load either.
    if (shows_app_content(window->page_url) && !is_app_content_url(url)) window->first_page_loading = true;
    webkit_web_view_load_uri(window->view.get(), url.c_str());
    return {};
}

Status GtkWindowSystem::destroy(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    return impl_->destroy_window(window);
}

Result<Rect> GtkWindowSystem::outer_frame(const std::string& label) const {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    return frame_rect(window->frame->window);
}

Status GtkWindowSystem::set_outer_position(const std::string& label, std::int32_t x, std::int32_t y) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    move_frame(window->frame->window, x, y);
    impl_->schedule_autosave(window->frame);
    return {};
}

Status GtkWindowSystem::set_outer_size(const std::string& label, std::uint32_t width, std::uint32_t height) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    resize_frame(window->frame->window, width, height);
    impl_->schedule_autosave(window->frame);
    return {};
}

Status GtkWindowSystem::center(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    GtkWidget* toplevel = window->frame->window;
    const auto area = work_area_of(toplevel);
    if (!area) return {};
    const Rect frame = frame_rect(toplevel);
    move_frame(toplevel, area->x + (static_cast<std::int32_t>(area->width) - static_cast<std::int32_t>(frame.width)) / 2,
               area->y + (static_cast<std::int32_t>(area->height) - static_cast<std::int32_t>(frame.height)) / 2);
    impl_->schedule_autosave(window->frame);
    return {};
}

Result<std::optional<Rect>> GtkWindowSystem::work_area(const std::string& label) const {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    return work_area_of(window->frame->window);
}

Result<FrameSize> GtkWindowSystem::minimum_outer_size(const std::string& label) const {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    const ShellFrame* frame = window->frame;
    GtkWidget* toplevel = frame->window;
    // The toolkit keeps the content at least as large as the geometry hints and as what the menu bar
    // and the page need, whichever is larger; the window manager's decorations come around it.
    GtkRequisition needed{};
    gtk_widget_get_preferred_size(toplevel, &needed, nullptr);
    const auto [dw, dh] = decoration_size(toplevel);
    const int scale = scale_of(toplevel);
    return FrameSize{static_cast<std::uint32_t>((std::max(needed.width, frame->min_width) + dw) * scale),
                     static_cast<std::uint32_t>((std::max(needed.height, frame->min_height) + dh) * scale)};
}

Status GtkWindowSystem::set_zoom(const std::string& label, double factor) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    webkit_web_view_set_zoom_level(window->view.get(), factor);
    return {};
}

Status GtkWindowSystem::reload(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    webkit_web_view_reload(window->view.get());
    return {};
}

Status GtkWindowSystem::reload_from_origin(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    webkit_web_view_reload_bypass_cache(window->view.get());
    return {};
}

Status GtkWindowSystem::add_tab(const std::string& parent, const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* parent_window = impl_->find(parent);
    GtkShellWindow* window = impl_->find(label);
    if (parent_window == nullptr || window == nullptr) return fail(WINDOW_NOT_FOUND);
    if (parent_window == window) return {};
    impl_->place_in_frame(window, parent_window->frame, true);
    impl_->refresh_mirror();
    return {};
}

Status GtkWindowSystem::perform_tab_action(const std::string& label, TabAction action) {
    Impl& impl = *impl_;
    if (!impl.loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl.find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    ShellFrame* frame = window->frame;
    const int pages = gtk_notebook_get_n_pages(frame->notebook);
    switch (action) {
        case TabAction::Next:
        case TabAction::Previous: {
            if (pages < 2) break;
            const int current = gtk_notebook_get_current_page(frame->notebook);
            const int step = action == TabAction::Next ? 1 : pages - 1;  // both wrap around
            gtk_notebook_set_current_page(frame->notebook, (current + step) % pages);
            break;
        }
        case TabAction::MergeAll: {
            // Every window of the same tab group joins this one's frame, in creation order.
            if (window->options.tab_group.empty()) break;
            GtkShellWindow* front = impl.front_of(frame);
            for (const auto& other : impl.windows) {
                if (other.get() != window && other->options.tab_group == window->options.tab_group) {
                    impl.place_in_frame(other.get(), frame, false);
                }
            }
            if (front != nullptr) {
                gtk_notebook_set_current_page(frame->notebook,
                                              gtk_notebook_page_num(frame->notebook, GTK_WIDGET(front->view.get())));
            }
            break;
        }
        case TabAction::MoveToNewWindow: {
            if (pages < 2) break;
            const Rect rect = frame_rect(frame->window);
            ShellFrame* fresh = impl.create_frame(window->options);
            impl.place_in_frame(window, fresh, true);
            // The new window opens a little down and to the right of the old one, at its size.
            move_frame(fresh->window, rect.x + 32, rect.y + 32);
            resize_frame(fresh->window, rect.width, rect.height);
            gtk_widget_show(fresh->window);
            gtk_window_present(GTK_WINDOW(fresh->window));
            break;
        }
        case TabAction::ToggleTabBar:
            frame->tab_bar_shown = !frame->tab_bar_shown;
            impl.update_tabs(frame);
            break;
    }
    impl.refresh_mirror();
    return {};
}

void GtkWindowSystem::snapshot_png(const std::string& label, std::function<void(Result<std::string>)> done) {
    if (!done) return;
    if (!impl_->loop.is_main_thread()) {
        done(fail(NOT_MAIN_THREAD));
        return;
    }
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) {
        done(fail(WINDOW_NOT_FOUND));
        return;
    }
    auto* job = new SnapshotJob{impl_.get(), window->id, std::move(done)};
    webkit_web_view_get_snapshot(window->view.get(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot_ready, job);
}

void GtkWindowSystem::set_message_handler(PageMessageHandler handler) {
    std::lock_guard lock(impl_->handler_mutex);
    impl_->message_handler = std::move(handler);
}

void GtkWindowSystem::set_key_handler(std::function<bool(const std::string&, const KeyPress&)> handler) {
    std::lock_guard lock(impl_->handler_mutex);
    impl_->key_handler = std::move(handler);
}

Status GtkWindowSystem::set_menu_bar(const MenuBar& bar, std::function<void(const std::string&)> on_item) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    // Checked first, so a menu that cannot be built changes nothing.
    ZELK_TRY(check_menu_bar(bar));
    {
        std::lock_guard lock(impl_->handler_mutex);
        impl_->menu_handler = std::move(on_item);
    }
    impl_->menu_bar = bar;
    for (const auto& frame : impl_->frames) ZELK_TRY(impl_->install_menu(frame.get()));
    return {};
}

void GtkWindowSystem::set_close_handler(std::function<bool(const std::string&)> handler) {
    std::lock_guard lock(impl_->handler_mutex);
    impl_->close_handler = std::move(handler);
}

void GtkWindowSystem::set_destroyed_handler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(impl_->handler_mutex);
    impl_->destroyed_handler = std::move(handler);
}

void GtkWindowSystem::set_app_content(AppContentLookup lookup) {
    std::lock_guard lock(impl_->handler_mutex);
    impl_->app_content = std::move(lookup);
}

Status GtkWindowSystem::request_close(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    for (const auto& frame : impl_->frames) {
        for (auto* member : impl_->members_of(frame.get())) {
            if (member == window) {
                gtk_window_close(GTK_WINDOW(frame->window));
                return {};
            }
        }
    }
    return fail(WINDOW_NOT_FOUND);
}

GtkWindow* GtkWindowSystem::dialog_parent() const {
    GtkWindow* first_visible = nullptr;
    for (const auto& f : impl_->frames) {
        if (gtk_window_is_active(GTK_WINDOW(f->window))) return GTK_WINDOW(f->window);
        if (first_visible == nullptr && gtk_widget_get_visible(f->window)) first_visible = GTK_WINDOW(f->window);
    }
    return first_visible;
}

}  // namespace zelk
