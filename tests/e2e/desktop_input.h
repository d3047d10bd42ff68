// What a user does with the keyboard and the pointer, sent through the X server's test extension,
// so the application receives it as it receives a user's: through the X server, to the window that
// has the input focus or lies under the pointer. And the native dialog that is open now, found the
// way a user finds it: on screen, by its texts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {
class EventLoop;
}

namespace zelk::e2e {

// One event of a key.
enum class KeyEvent { Press, Release };

class DesktopInput {
public:
    // Opens a connection of its own to $DISPLAY; ok() tells whether that worked and the server
    // has the test extension.
    DesktopInput();
    ~DesktopInput();
    DesktopInput(const DesktopInput&) = delete;
    DesktopInput& operator=(const DesktopInput&) = delete;

    bool ok() const { return display_ != nullptr; }
    // Presses and releases the key of an X key name ("Escape", "Return").
    void press_key(const std::string& key_name);
    // Sends one event of a key as `xdotool key --window WINDOW` sends it: through the test
    // extension when `window` has the input focus at that moment, and otherwise to `window` itself
    // with XSendEvent, as an event marked as sent (which the toolkit does not take as input). So
    // when the press closes the window, the release goes to a window that has gone and never
    // arrives: the X server holds the key down and repeats it to whatever has the focus.
    void send_key_event(unsigned long window, const std::string& key_name, KeyEvent event);
    // Whether the X server holds the key down now, repeating it.
    bool repeating(const std::string& key_name);
    // Releases the key through the test extension.
    void release_key(const std::string& key_name);
    // Moves the pointer to (x, y) on the screen and clicks the first button there.
    void click(int x, int y);
    // Gives the X input focus to a window, as a window manager does for the window it activates.
    void focus(unsigned long window);
    // Whether the X server shows the window now.
    bool viewable(unsigned long window);
    // The shown top-level windows whose title is `title`.
    std::vector<unsigned long> shown_windows_titled(const std::string& title);
    // Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
    void request_close(unsigned long window);

private:
    void* display_ = nullptr;
};

// The native dialog on screen: its message and the screen point in the middle of each button,
// by the button's title. None while no dialog is shown. Main thread.
struct ShownDialog {
    std::string message;
    std::map<std::string, std::pair<int, int>> buttons;
    // The dialog's X window.
    unsigned long window = 0;
};
std::optional<ShownDialog> shown_dialog();

// Chooses the item titled `title` in a submenu of the menu bar of the window that has the input
// focus, as a click on it does. False when there is no such window or item. Main thread.
bool choose_menu_item(const std::string& title);
// What the About dialog on screen shows as its logo: the name of the icon it shows, or "picture"
// for a picture given to it. None while no About dialog is shown. Main thread.
std::optional<std::string> shown_about_logo();
// Waits until the application has taken every event that the X server sent it so far (the repeats
// of a key held down, say), so that none is left for a later test. Not on the main thread.
void take_pending_input(EventLoop& loop);

// Answers the native dialog that is on screen, or comes within `limit`, as a user does: once the X
// server shows it, `act` is done (keys, a click), and again every second until `answered` holds (a
// key that reaches the server before the toolkit took the dialog's input is lost, as it would be
// for a user). Answers the dialog it saw. When no dialog came or `answered` never held, every open
// dialog is dismissed, so that nothing is left waiting for a user who is not there. Not on the
// main thread.
std::optional<ShownDialog> answer_dialog(EventLoop& loop, DesktopInput& input,
                                         const std::function<void(const ShownDialog&)>& act,
                                         const std::function<bool()>& answered,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zelk::e2e
