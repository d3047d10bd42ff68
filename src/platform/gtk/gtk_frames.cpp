// The toplevel windows of the GTK backend ("frames"): their geometry and its autosave, their tabs
// (joining, splitting, switching), their menu bars and the standard menu items, and their signals.
#include <algorithm>
#include <cstdio>

#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/gtk_window_table.h"

namespace zelk {
namespace {

// GTK and GDK 3 work in logical pixels, while this file's public geometry uses physical ones; this
// factor converts between them. It is at least 1, so callers can divide by it.
int scale_of(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

// Tries the monitor under the window, then the primary one, then the first one listed. A window
// that is not realized has no GdkWindow and starts at the second step. The result is null only if
// the display is missing or has no monitors, and callers must check for that.
GdkMonitor* monitor_of(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (display == nullptr) return nullptr;
    if (GdkWindow* gdk_window = gtk_widget_get_window(window)) {
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) return monitor;
    }
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Decorations drawn by the window manager around the client area, in GTK's pixels.
std::pair<int, int> decoration_size(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    // The window manager adds its borders when the window is mapped, so before that there is
    // nothing to measure and the size counts as zero.
    if (gdk_window == nullptr || !gtk_widget_get_mapped(window)) return {0, 0};
    GdkRectangle extents;
    gdk_window_get_frame_extents(gdk_window, &extents);
    // The frame extents include the decorations and the GdkWindow's own size does not, so the
    // difference is the decoration. With extents of 810x640 around an 800x600 client area, the
    // result is {10, 40}.
    return {std::max(0, extents.width - gdk_window_get_width(gdk_window)),
            std::max(0, extents.height - gdk_window_get_height(gdk_window))};
}

// The usable part of the window's monitor, in physical pixels like frame_rect, so that the two can
// be subtracted from each other. At scale 2 a logical area of 1920x1040 comes out as 3840x2080.
// Empty when there is no monitor.
std::optional<Rect> work_area_of(GtkWidget* window) {
    GdkMonitor* monitor = monitor_of(window);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Rect{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                static_cast<std::uint32_t>(area.height * scale)};
}

// Writes "x y width height" separated by single spaces, the form parse_saved_frame reads back.
// Change the two together, or frames already saved in the settings stop being readable.
std::string saved_frame_text(const Rect& f) {
    return std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.width) + " " +
           std::to_string(f.height);
}

}  // namespace

// The outer frame in physical pixels. Before the window is on screen the frame is what GTK will
// ask for: the requested position and size.
Rect frame_rect(GtkWidget* window) {
    const int scale = scale_of(window);
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    // A realized window that is not mapped yet still takes the second path, because its frame
    // extents do not describe a placed window.
    if (gdk_window != nullptr && gtk_widget_get_mapped(window)) {
        GdkRectangle extents;
        gdk_window_get_frame_extents(gdk_window, &extents);
        return Rect{extents.x * scale, extents.y * scale, static_cast<std::uint32_t>(extents.width * scale),
                    static_cast<std::uint32_t>(extents.height * scale)};
    }
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // The size is kept at 1 or more before scaling, so a frame taken here never has the zero width
    // or height that parse_saved_frame refuses.
    return Rect{x * scale, y * scale, static_cast<std::uint32_t>(std::max(width, 1) * scale),
                static_cast<std::uint32_t>(std::max(height, 1) * scale)};
}

// Takes physical pixels and hands GTK logical ones. The division drops the remainder toward zero:
// at scale 2, x = 101 becomes 50, which is physical 100, so a position read back may differ by
// less than one logical pixel.
void move_frame(GtkWidget* window, std::int32_t x, std::int32_t y) {
    const int scale = scale_of(window);
    gtk_window_move(GTK_WINDOW(window), x / scale, y / scale);
}

// The given size is that of the outer frame in physical pixels, but GTK resizes the client area,
// so the size is scaled down first and the decorations are taken off afterwards. At scale 2 with
// decorations of 10x40, 1600x1200 becomes 790x560. The lower bound of 1 is there because
// gtk_window_resize accepts only positive sizes.
void resize_frame(GtkWidget* window, std::uint32_t width, std::uint32_t height) {
    const int scale = scale_of(window);
    const auto [dw, dh] = decoration_size(window);
    gtk_window_resize(GTK_WINDOW(window), std::max(1, static_cast<int>(width) / scale - dw),
                      std::max(1, static_cast<int>(height) / scale - dh));
}

// Reads what saved_frame_text wrote. Text of another shape gives an empty result, as does a zero
// width or height; negative positions are valid, since a monitor can lie left of or above the
// origin.
std::optional<Rect> parse_saved_frame(const std::string& text) {
    Rect frame;
    char extra = 0;
    // The trailing " %c" detects leftovers: "10 20 800 600" converts four fields and passes, "10
    // 20 800 600 x" converts five and is refused, and "10 20 800" converts three and is refused
    // too.
    if (std::sscanf(text.c_str(), "%d %d %u %u %c", &frame.x, &frame.y, &frame.width, &frame.height, &extra) != 4) {
        return std::nullopt;
    }
    if (frame.width == 0 || frame.height == 0) return std::nullopt;
    return frame;
}

namespace {

// The name comes from the key value after modifiers are applied, so Shift with the A key gives "A"
// and not "a". A key value without a name gives an empty string.
KeyPress key_press_of(const GdkEventKey* event) {
    KeyPress key;
    const char* name = gdk_keyval_name(event->keyval);
    key.key = name != nullptr ? name : "";
    key.shift = (event->state & GDK_SHIFT_MASK) != 0;
    key.control = (event->state & GDK_CONTROL_MASK) != 0;
    key.alt = (event->state & GDK_MOD1_MASK) != 0;
    // The Super key may be reported as its own modifier or as Mod4, so either bit counts.
    key.super = (event->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
    return key;
}

// ---- frame signals ------------------------------------------------------------------------------

gboolean on_frame_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* frame = static_cast<ShellFrame*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(frame->window), "zelk-impl"));
    std::function<bool(const std::string&)> handler;
    {
        // The handler is copied under the lock and called after it is released. A handler that
        // itself needs handler_mutex would otherwise block forever, as the mutex is not recursive.
        std::lock_guard lock(impl->handler_mutex);
        handler = impl->close_handler;
    }
    // Closing a window closes every tab in it, except the tabs whose close the handler keeps open.
    // The frame goes with its last tab.
    std::vector<std::string> labels;
    // Labels are collected instead of window pointers, because destroying one window or running
    // the handler can invalidate the others while the loop is still going.
    for (auto* window : impl->members_of(frame)) labels.push_back(window->label);
    for (const auto& label : labels) {
        if (handler && handler(label)) continue;
        // The handler may have changed the table; the window is looked up again.
        if (auto* window = impl->find(label)) (void)impl->destroy_window(window);
    }
    // TRUE stops GTK's default handling, which would destroy the toplevel even when a tab was kept
    // open. After the loop `frame` may already be freed, so nothing here may use it.
    return TRUE;
}

// Offers the key to the application's handler under the label of the tab in front. TRUE consumes
// the key; FALSE lets it go on to the menu accelerators and the page, which is also the outcome
// without a handler or a front tab.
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
        // An exception must not unwind through GTK's C code, so a failing handler counts as one
        // that did not take the key.
        return FALSE;
    }
}

// Configure events come for moves as well as for resizes, so both lead to an autosave. FALSE
// leaves the event to GTK, which needs it to lay the window out at its new size.
gboolean on_frame_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* frame = static_cast<ShellFrame*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(frame->window), "zelk-impl"));
    impl->schedule_autosave(frame);
    return FALSE;
}

// The property changes when the window gains the focus and again when it loses it, so the refresh
// runs for both.
void on_frame_active_changed(GtkWidget* widget, GParamSpec*, gpointer) {
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(widget), "zelk-impl"));
    impl->refresh_mirror();
}

void on_switch_page(GtkNotebook* notebook, GtkWidget*, guint, gpointer) {
    // The posted task captures `impl` and not the frame, since the frame may be destroyed before
    // the task runs.
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(notebook), "zelk-impl"));
    // Refreshed once the switch is done: during the signal the old page is still current.
    impl->loop.post([impl] { impl->refresh_mirror(); });
}

gboolean on_autosave_timeout(gpointer data) {
    auto* frame = static_cast<ShellFrame*>(data);
    // The source ends when this function returns, so its id is forgotten first. Otherwise
    // destroy_frame would try to remove a source that no longer exists, and schedule_autosave
    // would take the old id for a pending write and never arm another.
    frame->autosave_source = 0;
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(frame->window), "zelk-impl"));
    impl->autosave_now(frame);
    return G_SOURCE_REMOVE;
}

}  // namespace

// ---- frames -------------------------------------------------------------------------------------

ShellFrame* GtkWindowSystem::Impl::create_frame(const WindowOptions& options) {
    // Builds an empty frame: a toplevel holding a vertical box with the notebook in it. `frames`
    // owns the result, and the returned pointer is valid until destroy_frame. The toplevel is not
    // shown here, so the caller can add a tab and set the geometry before it appears.
    auto frame = std::make_unique<ShellFrame>();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    frame->window = window;
    g_object_set_data(G_OBJECT(window), "zelk-impl", this);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, static_cast<int>(options.width)),
                                std::max(1, static_cast<int>(options.height)));
    // The minimum is also kept in the frame, where minimum_outer_size reads it.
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
    // The tab bar starts hidden; update_tabs decides about it whenever a tab joins or leaves.
    gtk_notebook_set_show_tabs(frame->notebook, FALSE);
    frame->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The notebook is packed from the end and the menu bar from the start, so the bar lands above
    // the notebook although it is added later, even when a new one replaces it.
    gtk_box_pack_end(GTK_BOX(frame->box), notebook, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), frame->box);
    gtk_widget_show(notebook);
    gtk_widget_show(frame->box);
    ShellFrame* raw = frame.get();
    // A menu that cannot be built was refused when it was set, so this does not fail here.
    (void)install_menu(raw);
    // Every handler gets the frame as its data, even those that ignore it, because destroy_frame
    // disconnects them by that pointer. A handler connected with other data would outlive the
    // frame's cleanup.
    g_signal_connect(window, "delete-event", G_CALLBACK(on_frame_delete), raw);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_frame_key_press), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_frame_configure), raw);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_frame_active_changed), raw);
    g_signal_connect(notebook, "switch-page", G_CALLBACK(on_switch_page), raw);
    frames.push_back(std::move(frame));
    return raw;
}

// Builds the current menu bar for one frame and can be called again to replace it. Without a menu
// bar set it succeeds and leaves the frame as it is.
Status GtkWindowSystem::Impl::install_menu(ShellFrame* frame) {
    if (!menu_bar) return {};
    // The accelerator group is made once per frame and reused by later menus, so the window does
    // not collect a group for each replacement.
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
            // The handler is looked up when the task runs, not when the menu is built, so a
            // handler set later works without rebuilding the menus.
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
    // The old bar is destroyed only after the new one has been built, so a failed build leaves the
    // frame with its working menu.
    if (frame->menubar != nullptr) gtk_widget_destroy(frame->menubar);
    frame->menubar = *built;
    gtk_box_pack_start(GTK_BOX(frame->box), frame->menubar, FALSE, FALSE, 0);
    g_object_unref(frame->menubar);  // the box keeps it
    gtk_widget_show_all(frame->menubar);
    return {};
}

// Null when none of the frames has the focus, for instance while another application is in use.
ShellFrame* GtkWindowSystem::Impl::active_frame() const {
    for (const auto& f : frames) {
        if (gtk_window_is_active(GTK_WINDOW(f->window))) return f.get();
    }
    return nullptr;
}

void GtkWindowSystem::Impl::run_standard_menu_item(StandardMenuItem item) {
    // This item concerns all frames, so it is handled before the check for an active one, which
    // would otherwise drop it.
    if (item == StandardMenuItem::BringAllToFront) {
        for (const auto& f : frames) gtk_window_present(GTK_WINDOW(f->window));
        return;
    }
    ShellFrame* frame = active_frame();
    if (frame == nullptr) return;
    GtkWindow* window = GTK_WINDOW(frame->window);
    GtkShellWindow* front = front_of(frame);
    // Editing commands go to the webview of the tab in front and do nothing if there is none.
    auto edit = [front](const char* command) {
        if (front != nullptr) webkit_web_view_execute_editing_command(front->view.get(), command);
    };
    switch (item) {
        case StandardMenuItem::About: {
            // The dialog takes the default window icon by itself only where that icon is a picture.
            // Where the installed theme has the application's icon, the default icon is set by its
            // name alone, and the dialog must be given that name, or it shows the missing-image icon.
            GList* pictures = gtk_window_get_default_icon_list();
            const bool has_picture = pictures != nullptr;
            // Only the list itself belongs to the caller; the pictures in it stay with GTK.
            g_list_free(pictures);
            const gchar* icon_name = gtk_window_get_default_icon_name();
            const bool by_name = !has_picture && icon_name != nullptr;
            // The arguments are name and value pairs ended by a null name. When the icon is not
            // given by name, the null in place of "logo-icon-name" ends the list early and the
            // icon_name after it is not read.
            gtk_show_about_dialog(window, "program-name", menu_bar ? menu_bar->application_name.c_str() : "", "version",
                                  menu_bar ? menu_bar->version.c_str() : "", by_name ? "logo-icon-name" : nullptr,
                                  icon_name, nullptr);
            break;
        }
        case StandardMenuItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case StandardMenuItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case StandardMenuItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case StandardMenuItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case StandardMenuItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case StandardMenuItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case StandardMenuItem::ToggleFullScreen: {
            // The state is read from GDK at each use, so full screen entered or left through the
            // window manager is toggled correctly too. A window without a GdkWindow counts as not
            // full screen.
            GdkWindow* gdk = gtk_widget_get_window(frame->window);
            const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            if (full)
                gtk_window_unfullscreen(window);
            else
                gtk_window_fullscreen(window);
            break;
        }
        case StandardMenuItem::Minimize: gtk_window_iconify(window); break;
        case StandardMenuItem::Zoom:
            if (gtk_window_is_maximized(window))
                gtk_window_unmaximize(window);
            else
                gtk_window_maximize(window);
            break;
        default: break;
    }
}

// Order matters: the timer and the signal handlers hold the raw frame pointer, so they go first,
// then the widgets, whose destruction can emit signals, and last the ShellFrame itself. `frame`
// dangles once this returns.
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
    // Two or more tabs always show the bar; a single tab shows it only if ToggleTabBar has
    // switched it on.
    gtk_notebook_set_show_tabs(frame->notebook, pages > 1 || frame->tab_bar_shown);
}

// Moves a window's webview into `frame`, or places it for the first time when it has no frame yet.
// An old frame left without tabs is destroyed, so callers must not use a pointer to it afterwards.
// If the window is already in `frame` nothing happens, and `in_front` has no effect.
void GtkWindowSystem::Impl::place_in_frame(GtkShellWindow* window, ShellFrame* frame, bool in_front) {
    ShellFrame* old = window->frame;
    if (old == frame) return;
    GtkWidget* view = GTK_WIDGET(window->view.get());
    // Declared outside the branch so that the tab label stays alive from its removal from the old
    // notebook until the new one has taken it.
    GObjectHandle<GtkWidget> label_held;
    if (old != nullptr) {
        // Our own reference keeps the webview alive while it has no parent.
        label_held = keep_ref(window->tab_label.get());
        gtk_container_remove(GTK_CONTAINER(old->notebook), view);
    }
    const int index = gtk_notebook_append_page(frame->notebook, view, window->tab_label.get());
    label_held.reset();
    gtk_notebook_set_tab_reorderable(frame->notebook, view, TRUE);
    // The page has to be visible before it is made current, because GtkNotebook does not switch to
    // a hidden child.
    gtk_widget_show(view);
    window->frame = frame;
    if (in_front) gtk_notebook_set_current_page(frame->notebook, index);
    update_tabs(frame);
    if (old != nullptr) {
        if (gtk_notebook_get_n_pages(old->notebook) == 0)
            destroy_frame(old);
        else
            update_tabs(old);
    }
}

void GtkWindowSystem::Impl::schedule_autosave(ShellFrame* frame) {
    // A pending timer is not restarted: the write comes 300 ms after the call that armed it and
    // reads the geometry of that moment. Later events arm a new timer.
    if (frame->autosave_source != 0) return;
    // A drag sends many configure events; the frame is written once it has come to rest.
    frame->autosave_source = g_timeout_add(300, on_autosave_timeout, frame);
}

// The tabs of a frame share one geometry, so the same text is stored under the autosave name of
// each tab that has one. A hidden frame is not written.
void GtkWindowSystem::Impl::autosave_now(ShellFrame* frame) {
    if (!gtk_widget_get_visible(frame->window)) return;
    const Rect rect = frame_rect(frame->window);
    for (auto* window : members_of(frame)) {
        if (!window->options.frame_autosave_name.empty()) {
            settings.set(window->options.frame_autosave_name, saved_frame_text(rect));
        }
    }
}

// ---- geometry -----------------------------------------------------------------------------------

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

// Centers the whole frame, decorations included, in the work area of its monitor. Without a known
// monitor it succeeds and moves nothing.
Status GtkWindowSystem::center(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    GtkWidget* toplevel = window->frame->window;
    const auto area = work_area_of(toplevel);
    if (!area) return {};
    const Rect frame = frame_rect(toplevel);
    // The sizes are made signed before subtracting, so a frame larger than the area gives a
    // negative offset instead of wrapping around. In an area 3840 wide, a frame of 1600 starts
    // 1120 from the left edge; in an area 1000 wide, a frame of 1200 starts at -100.
    move_frame(toplevel,
               area->x + (static_cast<std::int32_t>(area->width) - static_cast<std::int32_t>(frame.width)) / 2,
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
    // Each direction takes its own maximum before decorations and scale. With a need of 300x200, a
    // minimum of 400x100, decorations of 10x40 and scale 2, the result is (400 + 10) * 2 = 820 by
    // (200 + 40) * 2 = 480.
    return FrameSize{static_cast<std::uint32_t>((std::max(needed.width, frame->min_width) + dw) * scale),
                     static_cast<std::uint32_t>((std::max(needed.height, frame->min_height) + dh) * scale)};
}

// ---- tabs ---------------------------------------------------------------------------------------

Status GtkWindowSystem::add_tab(const std::string& parent, const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* parent_window = impl_->find(parent);
    GtkShellWindow* window = impl_->find(label);
    if (parent_window == nullptr || window == nullptr) return fail(WINDOW_NOT_FOUND);
    // A window is already in its own frame, so this counts as success.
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
            // Going back is written as pages - 1 steps forward, which keeps the remainder from
            // turning negative. With 3 tabs, Previous from 0 gives (0 + 2) % 3 = 2, and Next from
            // 2 gives 0.
            const int step = action == TabAction::Next ? 1 : pages - 1;  // both wrap around
            gtk_notebook_set_current_page(frame->notebook, (current + step) % pages);
            break;
        }
        case TabAction::MergeAll: {
            // Every window of the same tab group joins this one's frame, in creation order.
            if (window->options.tab_group.empty()) break;
            // The tab in front is remembered and made current again after the merge, so the
            // joining tabs do not change what the user sees.
            GtkShellWindow* front = impl.front_of(frame);
            // place_in_frame may destroy frames on the way but does not change `windows`, so the
            // loop stays valid. This frame survives, as `window` never leaves it.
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
            // A sole tab already has a window to itself. With two or more, the old frame keeps at
            // least one tab and is not destroyed by the move.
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
            // With several tabs the bar stays visible either way; the flag then shows its effect
            // once one tab is left.
            frame->tab_bar_shown = !frame->tab_bar_shown;
            impl.update_tabs(frame);
            break;
    }
    impl.refresh_mirror();
    return {};
}

}  // namespace zelk
