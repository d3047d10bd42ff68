/*
 * Opens, shows, focuses and destroys labelled webview windows on the main thread, and answers
 * questions about them from a mutex-guarded copy of the window table. A main-thread call finds its
 * label in the live table and acts on the GTK widgets; opening, showing, focusing and destroying
 * then rebuild the copy through refresh_mirror, and the query methods read that copy without
 * touching GTK. The application's callbacks sit behind a second mutex. Opening builds a webview,
 * starts its load and then puts it in a new frame; destroying takes the webview out again, and the
 * frame goes with its last tab.
 */
#include "platform/gtk/gtk_windows.h"

#include <algorithm>

#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/gtk_window_table.h"

namespace zelk {

using UserScriptHandle = GlibHandle<WebKitUserScript, webkit_user_script_unref>;

// ---- the table ----------------------------------------------------------------------------------

void GtkWindowSystem::Impl::refresh_mirror() {
    // Collected in locals first, so the mutex is held just for the three moves at the end and a
    // reader gets the whole old table or the whole new one.
    std::vector<std::string> order;
    std::map<std::string, MirrorEntry> entries;
    std::optional<std::string> focused;
    for (const auto& w : windows) {
        order.push_back(w->label);
        // Visibility is that of the toplevel, not of the tab: three tabs in one shown frame give
        // three visible labels. A window without a frame counts as hidden.
        const bool visible = w->frame != nullptr && gtk_widget_get_visible(w->frame->window);
        entries[w->label] = MirrorEntry{w->page_url, visible};
    }
    // The focused label is the front tab of the active toplevel. With no active toplevel it stays
    // empty.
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

Status GtkWindowSystem::Impl::destroy_window(GtkShellWindow* window) {
    // Copied because the window is freed below, before the destroyed handler is given its label.
    const std::string label = window->label;
    ShellFrame* frame = window->frame;
    // Applies when a save is pending and this is the only tab. With other tabs left the frame
    // lives on, and its timer is left to run.
    if (frame != nullptr && frame->autosave_source != 0 && gtk_notebook_get_n_pages(frame->notebook) == 1) {
        // The last tab's frame is written before it goes, so the next launch finds it.
        g_source_remove(frame->autosave_source);
        // The removed id is dead, and GLib may hand the number out again, so it must not stay
        // behind to be removed a second time.
        frame->autosave_source = 0;
        autosave_now(frame);
    }
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window->view.get());
    // Handlers on the manager and the view that carry this pointer as their data go before the
    // window is freed; a late signal would otherwise reach freed memory.
    g_signal_handlers_disconnect_by_data(manager, window);
    webkit_user_content_manager_unregister_script_message_handler(manager, PAGE_MESSAGE_HANDLER_NAME.data());
    g_signal_handlers_disconnect_by_data(window->view.get(), window);
    if (frame != nullptr) {
        // This drops the notebook's reference. Ours in window->view keeps the widget alive for the
        // destroy call that follows.
        gtk_container_remove(GTK_CONTAINER(frame->notebook), GTK_WIDGET(window->view.get()));
    }
    gtk_widget_destroy(GTK_WIDGET(window->view.get()));
    window->view.reset();
    window->tab_label.reset();
    // Frees the window, so `window` dangles from here on; the rest works with the copies in
    // `frame` and `label`.
    windows.erase(std::remove_if(windows.begin(), windows.end(), [window](const auto& w) { return w.get() == window; }),
                  windows.end());
    if (frame != nullptr) {
        // Counted after the removal: a frame that had two tabs now has one and gets its tabs
        // updated, a frame that had one now has none and is destroyed.
        if (gtk_notebook_get_n_pages(frame->notebook) == 0)
            destroy_frame(frame);
        else
            update_tabs(frame);
    }
    // Done before the handler runs, so a handler that asks for the labels no longer finds this
    // one.
    refresh_mirror();
    std::function<void(const std::string&)> destroyed;
    {
        std::lock_guard lock(handler_mutex);
        // Copied under the lock and called outside it. The mutex is not recursive, so a handler
        // that set a handler itself would otherwise deadlock.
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
    // With a directory of /a the data goes under /a and the cache under /a/cache. Without one,
    // WebKit's default locations apply.
    if (website_data_dir) {
        GObjectHandle<WebKitWebsiteDataManager> data(
            webkit_website_data_manager_new("base-data-directory", website_data_dir->c_str(), "base-cache-directory",
                                            (*website_data_dir + "/cache").c_str(), nullptr));
        impl_->web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    } else {
        impl_->web_context.reset(webkit_web_context_new());
    }
    // The scheme callback gets a raw Impl pointer with no destroy notify, so the Impl has to
    // outlive its use by the context.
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
        // destroy_window tests its copy of this handler before calling it, so clearing it silences
        // the loop below. That loop ends because destroy_window erases the window it is given.
        impl_->destroyed_handler = nullptr;
    }
    while (!impl_->windows.empty()) (void)impl_->destroy_window(impl_->windows.back().get());
    // Released after the views that were created in it, and while the Impl that its scheme
    // callback points to still exists.
    impl_->web_context.reset();
}

Status GtkWindowSystem::open_window(const WindowOptions& options) {
    Impl& impl = *impl_;
    if (!impl.loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    // Checked before anything is created, so a refusal leaves no trace. Labels must be unique, as
    // find returns the first match and the mirror is a map keyed by them.
    if (impl.find(options.label) != nullptr)
        return fail("a window with the label `" + options.label + "` already exists");

    auto window = std::make_unique<GtkShellWindow>();
    window->label = options.label;
    window->id = impl.next_id++;
    window->options = options;

    GObjectHandle<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    if (!options.init_script.empty()) {
        UserScriptHandle script(webkit_user_script_new(options.init_script.c_str(),
                                                       WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        // Added before any load, so the first page gets it too. It runs ahead of the page's own
        // scripts, in the top frame but not in embedded ones, and the two null lists mean no
        // filtering by URL.
        webkit_user_content_manager_add_script(manager.get(), script.get());
    }
    // Connected before the handler is registered, so no message can arrive without a listener. The
    // raw pointer stays valid when the unique_ptr moves into the table, since the object itself
    // does not move.
    connect_page_messages(manager.get(), window.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(),
                                                                           PAGE_MESSAGE_HANDLER_NAME.data(), nullptr);

    // The view takes its own reference to the content manager; ours goes with this call.
    window->view = sink_ref(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context.get(),
                                                         "user-content-manager", manager.get(), nullptr)));
    WebKitWebView* view = window->view.get();
    g_object_set_data(G_OBJECT(view), "zelk-impl", &impl);
    if (options.user_agent) {
        webkit_settings_set_user_agent(webkit_web_view_get_settings(view), options.user_agent->c_str());
    }
    const std::uint32_t rgba = options.background_rgba;
    // The bytes run red, green, blue, alpha from the top: 0xFF8000FF gives 1.0, 128/255 (about
    // 0.5), 0.0 and 1.0.
    const GdkRGBA background{((rgba >> 24) & 0xFF) / 255.0, ((rgba >> 16) & 0xFF) / 255.0, ((rgba >> 8) & 0xFF) / 255.0,
                             (rgba & 0xFF) / 255.0};
    webkit_web_view_set_background_color(view, &background);
    // Connected before the load below starts, so its first signals are not missed.
    connect_view_signals(view, window.get());

    // The page starts loading before the frame around the view is built: the load launches the web
    // process, whose start-up is most of the time to a window's first page, and the frame, its menu
    // bar and its placement are made meanwhile (load events arrive from the main loop, once the frame
    // exists). The splash page shows while the window's own page loads; a page of our own content
    // needs none.
    if (!options.url.empty() && !is_app_content_url(options.url)) {
        // The real URL is put aside and the flag set before the splash load begins. An empty URL
        // takes neither branch and loads nothing.
        window->after_splash_url = options.url;
        window->splash_load_pending = true;
        webkit_web_view_load_uri(view, std::string(APP_SPLASH_URL).c_str());
    } else if (!options.url.empty()) {
        webkit_web_view_load_uri(view, options.url.c_str());
    }

    window->tab_label = sink_ref(gtk_label_new(options.title.c_str()));

    ShellFrame* frame = impl.create_frame(options);
    GtkShellWindow* raw = window.get();
    // Entered in the table before it is placed, because window_of_view finds the window of a
    // notebook page there. `window` is empty after the move, hence `raw`.
    impl.windows.push_back(std::move(window));
    impl.place_in_frame(raw, frame, true);

    bool placed = false;
    // A saved position wins over centring. No autosave name, nothing stored under it, or text that
    // does not parse each leave `placed` false.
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
    // An unknown label gives false, the same answer as a hidden window.
    return it != impl_->mirror.end() && it->second.visible;
}

std::optional<std::string> GtkWindowSystem::focused_label() const {
    std::lock_guard lock(impl_->mirror_mutex);
    return impl_->mirror_focused;
}

std::optional<std::string> GtkWindowSystem::current_url(const std::string& label) const {
    std::lock_guard lock(impl_->mirror_mutex);
    const auto it = impl_->mirror.find(label);
    // An empty result has two meanings: the label is unknown, or its window had no committed page
    // at the last refresh.
    if (it == impl_->mirror.end()) return std::nullopt;
    return it->second.url;
}

Status GtkWindowSystem::show(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    const int page = gtk_notebook_page_num(window->frame->notebook, GTK_WIDGET(window->view.get()));
    // The page number is -1 when the view is not in the notebook, and GTK takes a negative number
    // as the last page, so without the test another tab could come to the front.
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
    // The tab comes forward first, so the view is the page on screen when it grabs the focus.
    // Presenting the toplevel also shows it if it was hidden.
    if (page >= 0) gtk_notebook_set_current_page(window->frame->notebook, page);
    gtk_window_present(GTK_WINDOW(window->frame->window));
    gtk_widget_grab_focus(GTK_WIDGET(window->view.get()));
    impl_->refresh_mirror();
    return {};
}

Status GtkWindowSystem::destroy(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    // Goes straight to the teardown, without the close request that request_close sends to the
    // toplevel.
    return impl_->destroy_window(window);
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
    // Stored before the loop, since install_menu is given just the frame and not the bar.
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
                // Closes the whole toplevel, including its other tabs, as its close button would.
                // GTK delivers the request later from the main loop, so success here means asked,
                // not closed.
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
        // An active toplevel wins wherever it stands in the list; otherwise the first visible one
        // is used. With A hidden, B visible and C active the result is C, and B once C is no
        // longer active. Null when none is visible.
        if (gtk_window_is_active(GTK_WINDOW(f->window))) return GTK_WINDOW(f->window);
        if (first_visible == nullptr && gtk_widget_get_visible(f->window)) first_visible = GTK_WINDOW(f->window);
    }
    return first_visible;
}

}  // namespace zelk
