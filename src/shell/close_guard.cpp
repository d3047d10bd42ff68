/*
 * Finds out whether pages hold unsaved changes before a window closes or the application quits,
 * and asks the user where that is needed. A script probes each page, and the answer comes back
 * through window_close_answer while a guard thread waits out the answer time. Whichever side takes
 * the pending entry first, under its mutex, carries on to finish_window_close or finish_quit.
 * Prompts are shown from guard threads, while windows are destroyed on the main thread.
 * stop_close_guard ends the waits and joins the threads.
 */
#include "shell/close_guard.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"

namespace zelk {
namespace {

using Token = std::chrono::steady_clock::time_point;

bool guard_stopped(CloseGuard& guard) {
    std::lock_guard lock(guard.stop_mutex);
    return guard.stopped;
}

// Runs `body` off the main thread; once the guard is stopped, nothing is started and a body not
// yet begun does nothing.
void start_guard_thread(Application& app, std::function<void()> body) {
    CloseGuard& guard = *app.close_guard();
    if (guard_stopped(guard)) return;
    auto guarded = [&guard, body = std::move(body)] {
        if (!guard_stopped(guard)) body();
    };
    // When the guard has a starter of its own, the body goes there and not to `guard.threads`, the
    // set that stop_close_guard joins.
    if (guard.start_thread) {
        guard.start_thread(std::move(guarded));
        return;
    }
    const auto started = guard.threads.start(std::move(guarded));
    if (!started) fatal("failed to start a thread of the close guard: " + started.error());
}

// Waits out the page's answer time; false when the guard was stopped before it was over.
bool wait_answer_time(CloseGuard& guard) {
    std::unique_lock lock(guard.stop_mutex);
    if (guard.answer_wait.count() > 0) {
        // The predicate sends a spurious wake-up back to waiting and ends the wait at once if the
        // guard is already stopped. A wait time of zero or less skips this.
        guard.stop_wake.wait_for(lock, guard.answer_wait, [&guard] { return guard.stopped; });
    }
    return !guard.stopped;
}

// Fewer than two webview windows of any kind, member previews included.
bool is_last_window(Application& app) { return app.windows().labels().size() < 2; }

// Windows are destroyed on the main thread; an error is dropped.
void destroy_window(Application& app, const std::string& label) {
    // Callers on guard threads come through the post below, which carries its own copy of the
    // label because the caller may have returned by then.
    if (app.loop().is_main_thread()) {
        (void)app.windows().destroy(label);
        return;
    }
    (void)app.loop().post([&app, label] { (void)app.windows().destroy(label); });
}

// Runs on a guard thread, since the prompt's answer is waited for here. Any answer but Accept
// leaves the window as it is.
void confirm_close(Application& app, const std::string& label, std::uint64_t dirty_windows, bool last_window) {
    NativePrompt prompt =
        build_close_prompt(false, dirty_windows, last_window, preferred_language(app.platform().desktop));
    if (show_native_prompt(app.prompt_host(), std::move(prompt)) == PromptAnswer::Accept) destroy_window(app, label);
}

void confirm_quit(Application& app, std::uint64_t dirty_windows, bool last_window) {
    NativePrompt prompt =
        build_close_prompt(true, dirty_windows, last_window, preferred_language(app.platform().desktop));
    if (show_native_prompt(app.prompt_host(), std::move(prompt)) == PromptAnswer::Accept) app.loop().request_exit(0);
}

void wait_for_close_answer(Application& app, const std::string& label, Token token) {
    if (!wait_answer_time(*app.close_guard())) return;
    // The token ties this wait to one request. If the page answered the first request and the
    // window was asked again, the first wait finds a newer token and leaves that entry alone.
    const auto from_menu = take_pending_close(*app.close_guard(), label, token);
    if (!from_menu) return;
    // The window may have gone while the wait ran; the entry has been taken by then, so nothing
    // stays behind.
    if (!app.windows().exists(label)) return;
    finish_window_close(app, label, *from_menu, false);
}

void wait_for_quit_answers(Application& app, Token token) {
    CloseGuard& guard = *app.close_guard();
    if (!wait_answer_time(guard)) return;
    std::optional<std::uint64_t> dirty;
    {
        // The pending quit is taken under the lock, but finish_quit is called after it is
        // released. With three windows, one answered as dirty and two silent, the count passed on
        // is 1.
        std::lock_guard lock(guard.pending_quit_mutex);
        if (guard.pending_quit && guard.pending_quit->token == token) {
            dirty = guard.pending_quit->dirty_windows;
            guard.pending_quit.reset();
        }
    }
    // Windows that have not answered count as clean.
    if (dirty) finish_quit(app, *dirty);
}

}  // namespace

// Sends the page a cancelable beforeunload event without unloading it; a page that prevents the
// default has unsaved changes. If the page has no bridge object, no answer is sent and the wait
// runs out instead. `purpose` goes into a quoted script string as it stands, so it must be a plain
// word, like the "close" and "quit" passed here.
std::string close_probe_script(std::string_view purpose) {
    std::string script =
        "(() => {\n"
        "  let dirty = false;\n"
        "  try {\n"
        "    const probe = new Event('beforeunload', { cancelable: true });\n"
        "    window.dispatchEvent(probe);\n"
        "    dirty = probe.defaultPrevented;\n"
        "  } catch {}\n"
        "  window.__ZELK_VASKOR_NATIVE__?.invoke('window_close_answer', { dirty, purpose: '";
    script += purpose;
    script +=
        "' }).catch(() => {});\n"
        "})();";
    return script;
}

// False means the window is not showing Vaskor and nothing was asked. True means the guard has
// taken the close over and will decide it later.
bool guard_close_request(Application& app, const std::string& label) {
    if (!is_vaskor_window_on_vaskor(app.loop(), app.windows(), label)) return false;
    ask_before_close(app, label, false);
    return true;
}

void ask_before_close(Application& app, const std::string& label, bool from_menu) {
    const Token token = std::chrono::steady_clock::now();
    CloseGuard& guard = *app.close_guard();
    {
        std::lock_guard lock(guard.pending_closes_mutex);
        // A second request for the same window while the first waits does nothing.
        if (!guard.pending_closes.try_emplace(label, PendingClose{token, from_menu}).second) return;
    }
    // The pending entry must be in place before the probe runs, or a quick answer would find
    // nothing to take. The lock is already released here, because taking the entry locks the same
    // mutex.
    const Status probed = eval_script_in_window(app.loop(), app.windows(), label, close_probe_script("close"));
    if (probed) {
        start_guard_thread(app, [&app, label, token] { wait_for_close_answer(app, label, token); });
        return;
    }
    // A probe that cannot be evaluated counts as a clean answer, at once.
    if (const auto taken = take_pending_close(guard, label, token)) finish_window_close(app, label, *taken, false);
}

// Looking and erasing happen under one lock, so the page's answer and the end of the wait cannot
// both get the same request. Without a token any pending request for the window matches. The
// result holds `from_menu`, so callers must test whether there is a value, not whether it is true.
std::optional<bool> take_pending_close(CloseGuard& guard, const std::string& label, std::optional<Token> token) {
    std::lock_guard lock(guard.pending_closes_mutex);
    const auto it = guard.pending_closes.find(label);
    if (it == guard.pending_closes.end()) return std::nullopt;
    if (token && it->second.token != *token) return std::nullopt;
    const bool from_menu = it->second.from_menu;
    guard.pending_closes.erase(it);
    return from_menu;
}

// A clean window closed outside the menu goes without a question. A clean one closed from the menu
// is asked about with a count of 0, and a dirty one with a count of 1 either way.
void finish_window_close(Application& app, const std::string& label, bool from_menu, bool dirty) {
    if (!dirty && !from_menu) {
        destroy_window(app, label);
        return;
    }
    const bool last_window = is_last_window(app);
    const std::uint64_t count = dirty ? 1 : 0;
    start_guard_thread(app, [&app, label, count, last_window] { confirm_close(app, label, count, last_window); });
}

// The page's answer carries no token, so it settles whatever request is pending for its window.
// Late answers find nothing, and other purposes are ignored.
void window_close_answer(Application& app, const std::string& label, bool dirty, std::string_view purpose) {
    if (purpose == "close") {
        if (const auto from_menu = take_pending_close(*app.close_guard(), label, std::nullopt)) {
            finish_window_close(app, label, *from_menu, dirty);
        }
    } else if (purpose == "quit") {
        if (const auto count = record_quit_answer(*app.close_guard(), label, dirty)) finish_quit(app, *count);
    }
}

void begin_quit(Application& app) {
    std::vector<std::string> guarded;
    for (const auto& label : app.windows().labels()) {
        if (is_vaskor_window_on_vaskor(app.loop(), app.windows(), label)) guarded.push_back(label);
    }
    // With no window to probe the count is 0, but the user is still asked, because finish_quit
    // leads to a prompt.
    if (guarded.empty()) {
        finish_quit(app, 0);
        return;
    }
    const Token token = std::chrono::steady_clock::now();
    CloseGuard& guard = *app.close_guard();
    {
        std::lock_guard lock(guard.pending_quit_mutex);
        if (guard.pending_quit) return;  // a quit already waits for its answers
        guard.pending_quit = PendingQuit{std::set<std::string>(guarded.begin(), guarded.end()), 0, token};
    }
    const std::string script = close_probe_script("quit");
    for (const auto& label : guarded) {
        if (eval_script_in_window(app.loop(), app.windows(), label, script)) continue;
        // A probe that cannot be evaluated counts as a clean answer, at once.
        if (const auto count = record_quit_answer(guard, label, false)) {
            // This was the last answer awaited, so the quit is already settled and no waiting
            // thread is needed.
            finish_quit(app, *count);
            return;
        }
    }
    start_guard_thread(app, [&app, token] { wait_for_quit_answers(app, token); });
}

// Gives the count only with the last awaited answer. With A and B awaited, A dirty gives none and
// B clean then gives 1. A second answer from A is no longer awaited and is not counted twice.
std::optional<std::uint64_t> record_quit_answer(CloseGuard& guard, const std::string& label, bool dirty) {
    std::lock_guard lock(guard.pending_quit_mutex);
    if (!guard.pending_quit) return std::nullopt;
    PendingQuit& quit = *guard.pending_quit;
    if (quit.awaited.erase(label) == 0) return std::nullopt;
    if (dirty) ++quit.dirty_windows;
    if (!quit.awaited.empty()) return std::nullopt;
    // Copied before the reset, because `quit` refers into the object that the reset destroys.
    const std::uint64_t count = quit.dirty_windows;
    guard.pending_quit.reset();
    return count;
}

void on_window_destroyed(Application& app, const std::string& /*label*/) {
    // Looked at in a task of its own: a window that goes in the same main-thread turn as another
    // one opens (a preview's Vaskor link destroys the preview, then opens a Vaskor window) does not
    // end the application.
    (void)app.loop().post([&app] {
        if (app.windows().labels().empty()) app.loop().request_exit(0);
    });
}

void finish_quit(Application& app, std::uint64_t dirty_windows) {
    const bool last_window = is_last_window(app);
    start_guard_thread(app, [&app, dirty_windows, last_window] { confirm_quit(app, dirty_windows, last_window); });
}

void stop_close_guard(CloseGuard& guard) {
    {
        // The flag is set under the mutex the waiters hold while they check it, so a wait about to
        // begin cannot miss it. Only then are they woken and joined.
        std::lock_guard lock(guard.stop_mutex);
        guard.stopped = true;
    }
    guard.stop_wake.notify_all();
    guard.threads.join_all();
}

NativePrompt build_close_prompt(bool quit, std::uint64_t dirty_windows, bool last_window, Language language) {
    auto in = [language](std::string_view swedish, std::string_view english) {
        return std::string(text_in(language, swedish, english));
    };
    NativePrompt prompt;
    prompt.deny_title = in("Avbryt", "Cancel");
    // Without unsaved changes Cancel is not the default button; with them it is. `last_window`
    // changes the text only for closing a clean window.
    if (dirty_windows == 0) {
        prompt.deny_is_default = false;
        if (quit) {
            prompt.message = in("Avsluta Zelk Vaskor?", "Quit Zelk Vaskor?");
            prompt.accept_title = in("Avsluta", "Quit");
        } else {
            prompt.message = in("Stänga fönstret?", "Close this window?");
            if (last_window) {
                prompt.informative = in("Det är det sista fönstret, så Zelk Vaskor avslutas.",
                                        "It is the last window, so Zelk Vaskor quits.");
            }
            prompt.accept_title = in("Stäng", "Close");
        }
        return prompt;
    }
    prompt.deny_is_default = true;
    if (!quit) {
        prompt.message = in("Du har osparade ändringar.", "You have unsaved changes.");
        prompt.informative = in("Stänger du fönstret nu försvinner det du inte har sparat.",
                                "If you close the window now, what you have not saved is lost.");
        prompt.accept_title = in("Stäng ändå", "Close Anyway");
        return prompt;
    }
    if (dirty_windows == 1) {
        prompt.message = in("Du har osparade ändringar.", "You have unsaved changes.");
    } else {
        const std::string count = std::to_string(dirty_windows);
        prompt.message = language == Language::Swedish ? "Du har osparade ändringar i " + count + " fönster."
                                                       : "You have unsaved changes in " + count + " windows.";
    }
    prompt.informative = in("Avslutar du Zelk Vaskor nu försvinner det du inte har sparat.",
                            "If you quit Zelk Vaskor now, what you have not saved is lost.");
    prompt.accept_title = in("Avsluta ändå", "Quit Anyway");
    return prompt;
}

}  // namespace zelk
