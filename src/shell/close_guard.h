// The guard in front of closing a Vaskor window and quitting: the page is asked whether it holds
// unsaved work, gets a short time to answer, and then the window closes at once or the user is
// asked with a native question. Waits and questions run off the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/locale_prompts.h"

namespace zelk {

class Application;
struct CloseGuard;

// The script that asks the page: it dispatches a cancelable beforeunload event and answers through
// the page bridge with `window_close_answer`. `purpose` is "close" or "quit".
std::string close_probe_script(std::string_view purpose);

// The close handler of the window system: answers true when it keeps the window open (a guarded
// Vaskor window, whose close is now asked of its page). Main thread.
bool guard_close_request(Application& app, const std::string& label);

// Starts the guarded close of one window (also used by the menu's close-window). Main thread.
void ask_before_close(Application& app, const std::string& label, bool from_menu);

// Removes the window's pending close when there is one (and, with a token, only when it carries
// that token); answers its from-menu flag.
std::optional<bool> take_pending_close(CloseGuard& guard, const std::string& label,
                                       std::optional<std::chrono::steady_clock::time_point> token);

// Decides a close once the page's answer (or its silence) is known.
void finish_window_close(Application& app, const std::string& label, bool from_menu, bool dirty);

// The page's answer to the probe, from the window `label`. Any purpose other than "close" or
// "quit", and an answer nobody waits for, changes nothing.
void window_close_answer(Application& app, const std::string& label, bool dirty, std::string_view purpose);

// The menu's quit: every Vaskor window on the Vaskor origin is asked, one question covers all. Main
// thread.
void begin_quit(Application& app);

// Counts one window's answer to the pending quit; answers the dirty count when it was the last
// awaited answer (the quit is then no longer pending).
std::optional<std::uint64_t> record_quit_answer(CloseGuard& guard, const std::string& label, bool dirty);

// The window system's word that a window has gone. Once the application's last window (member
// previews included) has gone, it quits with exit code 0 through the same exit handling as the
// menu's quit, without asking again. Main thread.
void on_window_destroyed(Application& app, const std::string& label);

// Decides a quit: the question is always asked.
void finish_quit(Application& app, std::uint64_t dirty_windows);

// Ends the guard's waits at once, lets nothing new start, and joins its threads; a question
// already on screen is answered first (a question whose main loop has ended is refused at once).
// Called when the application goes. Thread-safe.
void stop_close_guard(CloseGuard& guard);

// The question of a close or a quit, in `language`.
NativePrompt build_close_prompt(bool quit, std::uint64_t dirty_windows, bool last_window, Language language);

}  // namespace zelk
