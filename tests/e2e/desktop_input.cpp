/*
 * Drives the application from outside and inspects it from inside. Keys, clicks, focus changes and
 * close requests go to the X server over a separate connection, while dialogs, menus and the About
 * logo are read from GTK's own widgets in this process, which has to happen on the main thread.
 * answer_dialog joins the two from a driver thread: it fetches the dialog through the event loop,
 * checks with the X server that it is visible, and lets the caller act on it. Requests about
 * windows that may already have gone run under a guard that swallows X errors of that connection.
 */
#include "desktop_input.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// The project's headers come before Xlib's, whose `Status` macro would rename the project's type.
#include "platform/main_thread.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

namespace zelk::e2e {

namespace {

Display* display_of(void* display) { return static_cast<Display*>(display); }

// While one lives, an X error on this connection (a window that closed between being listed and
// being asked about) is passed over instead of ending the test process, as Xlib's default handler
// does; errors on other connections (the toolkit's) go to the handler that was there before.
class PassOverErrors {
public:
    // Xlib has one error handler for the whole process, so guards that live at the same time share
    // it: the first one installs it and keeps the handler it replaced. The display is listed once
    // per guard, so with two guards on one connection the end of the first still leaves the
    // connection covered.
    explicit PassOverErrors(Display* display) : display_(display) {
        std::lock_guard lock(mutex());
        if (depth()++ == 0) previous() = XSetErrorHandler(&PassOverErrors::handle);
        displays().push_back(display);
    }
    ~PassOverErrors() {
        // Errors of the requests made so far arrive before the handler goes.
        XSync(display_, False);
        // Taken after XSync, not before: XSync can call handle on this thread, and handle locks
        // the same mutex, which is not recursive.
        std::lock_guard lock(mutex());
        displays().erase(std::find(displays().begin(), displays().end(), display_));
        // With two guards alive depth is 2; the first to go makes it 1 and leaves the handler in
        // place, the second makes it 0 and puts the earlier one back.
        if (--depth() == 0) XSetErrorHandler(previous());
    }
    PassOverErrors(const PassOverErrors&) = delete;
    PassOverErrors& operator=(const PassOverErrors&) = delete;

private:
    static int handle(Display* display, XErrorEvent* error) {
        XErrorHandler forward = nullptr;
        {
            // The lock covers the lookup and ends before the earlier handler is called, so that
            // handler does not run with the mutex held.
            std::lock_guard lock(mutex());
            if (std::find(displays().begin(), displays().end(), display) != displays().end()) return 0;
            forward = previous();
        }
        return forward != nullptr ? forward(display, error) : 0;
    }
    // Guards the three shared values below; they are function statics, so they exist from their
    // first use on.
    static std::mutex& mutex() {
        static std::mutex value;
        return value;
    }
    static int& depth() {
        static int value = 0;
        return value;
    }
    // Meaningful while depth is above 0: the first guard sets it and the last one reads it back.
    static XErrorHandler& previous() {
        static XErrorHandler value = nullptr;
        return value;
    }
    static std::vector<Display*>& displays() {
        static std::vector<Display*> value;
        return value;
    }

    // Not owned. The connection must stay open longer than the guard, whose destructor still syncs
    // on it.
    Display* display_;
};

// The key that makes the key symbol named `key_name` ("Escape", "Return"); 0 when none does.
KeyCode key_code(Display* display, const std::string& key_name) {
    // An unknown name becomes NoSymbol, for which no key code exists, so callers see the same 0 as
    // for a key the keyboard lacks. The code names the key alone, without modifiers: "a" and "A"
    // usually share one.
    return XKeysymToKeycode(display, XStringToKeysym(key_name.c_str()));
}

// The texts of the labels inside `widget`, in order.
void collect_labels(GtkWidget* widget, std::string& out) {
    if (GTK_IS_LABEL(widget)) {
        // The separator depends on the text so far: "Delete?" and "Really?" give two lines, while
        // an empty first label adds no blank line.
        if (!out.empty()) out += '\n';
        out += gtk_label_get_text(GTK_LABEL(widget));
        return;
    }
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* item = children; item != nullptr; item = item->next) {
            collect_labels(GTK_WIDGET(item->data), out);
        }
        // Frees the list cells; the widgets still belong to the container.
        g_list_free(children);
    }
}

// The shown buttons inside `widget`, in order.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& out) {
    if (GTK_IS_BUTTON(widget)) {
        // A hidden button is left out, since it has no place on screen to click. Neither kind is
        // searched further inside.
        if (gtk_widget_get_mapped(widget)) out.push_back(widget);
        return;
    }
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* item = children; item != nullptr; item = item->next) {
            collect_buttons(GTK_WIDGET(item->data), out);
        }
        g_list_free(children);
    }
}

}  // namespace

// display_ is set last, once both the connection and the test extension are there. Otherwise it
// stays null, and the other methods then do nothing or answer false or an empty list.
DesktopInput::DesktopInput() {
    const char* name = std::getenv("DISPLAY");
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return;
    }
    display_ = display;
}

DesktopInput::~DesktopInput() {
    if (display_ != nullptr) XCloseDisplay(display_of(display_));
}

void DesktopInput::press_key(const std::string& key_name) {
    if (display_ == nullptr) return;
    Display* display = display_of(display_);
    const KeyCode code = key_code(display, key_name);
    // A fake event with code 0 would be an X error, and no PassOverErrors lives here to swallow
    // it.
    if (code == 0) return;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    // Xlib buffers requests; XSync sends them and waits until the server has processed them, so
    // both events have been made when this returns. The application may still have to read them.
    XSync(display, False);
}

void DesktopInput::send_key_event(unsigned long window, const std::string& key_name, KeyEvent event) {
    if (display_ == nullptr) return;
    Display* display = display_of(display_);
    PassOverErrors pass_over(display);
    const KeyCode code = key_code(display, key_name);
    if (code == 0) return;
    const bool press = event == KeyEvent::Press;
    Window focus = 0;
    int revert_to = 0;
    // Asked anew for every event, because a press can close the window and move the focus before
    // the release is sent.
    XGetInputFocus(display, &focus, &revert_to);
    if (focus == window) {
        XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
    } else {
        XKeyEvent key{};
        key.type = press ? KeyPress : KeyRelease;
        key.display = display;
        key.window = window;
        key.root = DefaultRootWindow(display);
        key.subwindow = None;
        key.time = CurrentTime;
        key.x = key.y = key.x_root = key.y_root = 1;
        key.same_screen = True;
        key.keycode = code;
        // When the window has gone, the server answers with an error that pass_over swallows, and
        // the event is lost.
        XSendEvent(display, window, True, KeyPressMask, reinterpret_cast<XEvent*>(&key));
    }
    XSync(display, False);
}

bool DesktopInput::repeating(const std::string& key_name) {
    if (display_ == nullptr) return false;
    Display* display = display_of(display_);
    const KeyCode code = key_code(display, key_name);
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XKeyboardState state{};
    XGetKeyboardControl(display, &state);
    const auto bit = [code](const char* bits) {
        // The server packs 256 keys into 32 bytes, lowest bit first: code 9 is byte 9 / 8 = 1, bit
        // 9 % 8 = 1.
        return ((static_cast<unsigned char>(bits[code / 8]) >> (code % 8)) & 1U) != 0;
    };
    // A key that is down repeats only if repeating is on both for the keyboard as a whole and for
    // this key; auto_repeats has the same bit layout as the key map. Code 0 is ruled out first, as
    // it stands for no key.
    return code != 0 && bit(keys) && state.global_auto_repeat == AutoRepeatModeOn && bit(state.auto_repeats);
}

void DesktopInput::release_key(const std::string& key_name) {
    if (display_ == nullptr) return;
    Display* display = display_of(display_);
    const KeyCode code = key_code(display, key_name);
    if (code == 0) return;
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

void DesktopInput::click(int x, int y) {
    if (display_ == nullptr) return;
    Display* display = display_of(display_);
    // The move has to come first, as a button event happens wherever the pointer is. Screen -1
    // means the one the pointer is on now.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

void DesktopInput::focus(unsigned long window) {
    if (display_ == nullptr) return;
    PassOverErrors pass_over(display_of(display_));
    // The server refuses the focus to a window that is not viewable. That error is passed over, so
    // the focus then stays where it was without a sign to the caller.
    XSetInputFocus(display_of(display_), window, RevertToParent, CurrentTime);
    XSync(display_of(display_), False);
}

bool DesktopInput::viewable(unsigned long window) {
    if (display_ == nullptr) return false;
    PassOverErrors pass_over(display_of(display_));
    XWindowAttributes attributes;
    // A window that has gone makes the query fail, which counts as not shown. IsViewable also
    // requires the window's ancestors to be mapped.
    return XGetWindowAttributes(display_of(display_), window, &attributes) && attributes.map_state == IsViewable;
}

std::vector<unsigned long> DesktopInput::shown_windows_titled(const std::string& title) {
    std::vector<unsigned long> found;
    if (display_ == nullptr) return found;
    Display* display = display_of(display_);
    PassOverErrors pass_over(display);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Lists the direct children of the root, from the bottom of the stack to the top, and the
    // result keeps that order.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // A window may close after it was listed; its query then fails and it is skipped.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        // Xlib allocates the name, so it is freed here whether or not it matches.
        if (XFetchName(display, children[i], &name) && name != nullptr) {
            if (title == name) found.push_back(children[i]);
            XFree(name);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

void DesktopInput::request_close(unsigned long window) {
    if (display_ == nullptr) return;
    Display* display = display_of(display_);
    PassOverErrors pass_over(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the message to the client that created the window, whatever events
    // it selected. It is a request: the application decides whether the window closes.
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

std::optional<ShownDialog> shown_dialog() {
    std::optional<ShownDialog> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr && !found; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        // A mapped widget has a GdkWindow, which the X window id and the button positions below
        // rely on.
        if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_mapped(window)) continue;
        ShownDialog dialog;
        dialog.window = gdk_x11_window_get_xid(gtk_widget_get_window(window));
        collect_labels(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window)), dialog.message);
        std::vector<GtkWidget*> buttons;
        collect_buttons(window, buttons);
        for (GtkWidget* button : buttons) {
            GtkAllocation allocation;
            gtk_widget_get_allocation(button, &allocation);
            int origin_x = 0, origin_y = 0;
            gdk_window_get_origin(gtk_widget_get_window(button), &origin_x, &origin_y);
            const char* title = gtk_button_get_label(GTK_BUTTON(button));
            // The allocation is relative to the button's GdkWindow, so its origin on screen is
            // added: origin (400, 300) with an allocation at (20, 100) of 80 x 30 gives (460,
            // 415). Two buttons with the same title share one entry, and the later one stays.
            dialog.buttons[title != nullptr ? title : ""] = {origin_x + allocation.x + allocation.width / 2,
                                                             origin_y + allocation.y + allocation.height / 2};
        }
        found = std::move(dialog);
    }
    g_list_free(toplevels);
    return found;
}

namespace {

// The menu bar inside `widget`, or null.
GtkWidget* find_menu_bar(GtkWidget* widget) {
    // Searched depth first; the first menu bar found ends the search.
    if (GTK_IS_MENU_BAR(widget)) return widget;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
            found = find_menu_bar(GTK_WIDGET(item->data));
        }
        g_list_free(children);
    }
    return found;
}

}  // namespace

bool choose_menu_item(const std::string& title) {
    GtkWidget* menu_bar = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr && menu_bar == nullptr; item = item->next) {
        if (gtk_window_is_active(GTK_WINDOW(item->data))) menu_bar = find_menu_bar(GTK_WIDGET(item->data));
    }
    g_list_free(toplevels);
    if (menu_bar == nullptr) return false;
    GtkWidget* chosen = nullptr;
    GList* menus = gtk_container_get_children(GTK_CONTAINER(menu_bar));
    for (GList* menu = menus; menu != nullptr && chosen == nullptr; menu = menu->next) {
        GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(menu->data));
        // An item in the bar without a submenu is passed by: what is chosen comes from the first
        // level below the bar, by exact title.
        if (submenu == nullptr) continue;
        GList* entries = gtk_container_get_children(GTK_CONTAINER(submenu));
        for (GList* entry = entries; entry != nullptr && chosen == nullptr; entry = entry->next) {
            if (!GTK_IS_MENU_ITEM(entry->data)) continue;
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data));
            if (label != nullptr && title == label) chosen = GTK_WIDGET(entry->data);
        }
        g_list_free(entries);
    }
    g_list_free(menus);
    if (chosen == nullptr) return false;
    // The item's handlers run inside this call, before true is returned.
    gtk_menu_item_activate(GTK_MENU_ITEM(chosen));
    return true;
}

std::optional<std::string> shown_about_logo() {
    std::optional<std::string> logo;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr && !logo; item = item->next) {
        if (!GTK_IS_ABOUT_DIALOG(item->data) || !gtk_widget_get_mapped(GTK_WIDGET(item->data))) continue;
        GtkAboutDialog* about = GTK_ABOUT_DIALOG(item->data);
        const char* name = gtk_about_dialog_get_logo_icon_name(about);
        // A picture wins over an icon name. With neither, the result is an empty string, which
        // still tells a shown dialog from no dialog.
        logo = gtk_about_dialog_get_logo(about) != nullptr ? "picture" : name != nullptr ? name : "";
    }
    g_list_free(toplevels);
    return logo;
}

}  // namespace zelk::e2e

namespace zelk::e2e {

namespace {

// Closes every open dialog as if the user had closed it. Main thread.
void dismiss_dialogs() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
            // Sends the response GTK uses for a dialog closed through its window frame, so whoever
            // waits for an answer gets one.
            gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_DELETE_EVENT);
        }
    }
    g_list_free(toplevels);
}

}  // namespace

void take_pending_input(EventLoop& loop) {
    // The round trip brings in what the server has sent; the loop then handles it.
    (void)run_on_main_thread(loop, [] { gdk_display_sync(gdk_display_get_default()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The limit keeps a steady stream of events from holding the test forever; when it runs out
    // the function simply returns. It also returns as soon as the loop no longer answers.
    while (std::chrono::steady_clock::now() < deadline) {
        auto pending = run_on_main_thread(loop, [] { return gtk_events_pending() != FALSE; });
        if (!pending || !*pending) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<ShownDialog> answer_dialog(EventLoop& loop, DesktopInput& input,
                                         const std::function<void(const ShownDialog&)>& act,
                                         const std::function<bool()>& answered, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    std::optional<ShownDialog> seen;
    auto next_act = Clock::now();
    while (Clock::now() < deadline) {
        // answered is asked once a dialog has been seen, so a condition that held beforehand does
        // not count as an answer. Both it and act run on the calling thread.
        if (seen && answered()) return seen;
        auto shown = run_on_main_thread(loop, [] { return shown_dialog(); });
        if (!shown) break;  // the loop has ended
        // GTK may call the dialog mapped before the X server shows it, and a click sent then would
        // miss, so the server is asked too.
        if (*shown && !(*shown)->buttons.empty() && input.viewable((*shown)->window) && Clock::now() >= next_act) {
            if (!seen) seen = *shown;
            // act gets the dialog as it is now, with current button positions, while seen keeps
            // the first sighting for the caller.
            act(**shown);
            next_act = Clock::now() + std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Catches an answer that came during the last sleep or together with the end of the loop.
    if (seen && answered()) return seen;
    (void)run_on_main_thread(loop, [] { dismiss_dialogs(); });
    // A dialog is returned here although it was dismissed, not answered; a caller that must know
    // the difference has to check its own condition.
    return seen;
}

}  // namespace zelk::e2e
