/*
 * Compares the address a window shows with one compiled-in origin, and passes scripts to windows.
 * Window state is read on the main thread: `page_on_vaskor_now` expects to be there already, while
 * the functions that take the loop bring their question to it and wait.
 */
#include "services/vaskor_origin.h"

#include "base/fatal.h"
#include "platform/event_loop.h"
#include "platform/main_thread.h"
#include "platform/windows.h"
#include "zelk/build_settings.h"

namespace zelk {

const char* const VASKOR_WEB_ORIGIN = build::VASKOR_WEB_ORIGIN;

Url vaskor_url() {
    auto url = parse_url(VASKOR_WEB_ORIGIN);
    if (!url) fatal("the Vaskor URL is static and valid", 101);
    return *url;
}

namespace {

// The constant never changes, so its origin is worked out once; every page event asks for it.
const Origin& vaskor_origin() {
    // Initialising a function's static is thread-safe, so the first callers may come from several
    // threads.
    static const Origin origin = [] {
        auto url = parse_url(VASKOR_WEB_ORIGIN);
        if (!url) fatal("the Vaskor origin is static and valid", 101);
        return url->origin();
    }();
    return origin;
}

}  // namespace

bool is_vaskor_origin(const Url& url) { return url.origin() == vaskor_origin(); }

bool is_vaskor_origin(std::string_view url_text) {
    auto url = parse_url(url_text);
    // Text that does not parse as a URL counts as not on the origin.
    return url && is_vaskor_origin(*url);
}

// "vaskor-2" passes; "vaskor" and "Main" do not.
bool is_vaskor_window_label(std::string_view label) { return label == "main" || label.starts_with("vaskor-"); }

bool page_on_vaskor_now(const WindowSystem& windows, const std::string& label) {
    const auto url = windows.current_url(label);
    if (!url) return false;
    // A run streams many events to a page that stays put: the answer for the last address seen
    // on this thread (the main thread) is kept.
    thread_local std::string last_url;
    thread_local bool last_answer = false;
    // One address is remembered for all windows, so two windows on different pages that take turns
    // are worked out anew each time.
    if (*url != last_url) {
        last_answer = is_vaskor_origin(*url);
        last_url = *url;
    }
    return last_answer;
}

bool is_vaskor_page(EventLoop& loop, const WindowSystem& windows, const std::string& label) {
    auto answer = run_on_main_thread(loop, [&windows, label] { return page_on_vaskor_now(windows, label); });
    // Without an answer from the main thread the page counts as not on the origin.
    return answer && *answer;
}

bool is_vaskor_window_on_vaskor(EventLoop& loop, const WindowSystem& windows, const std::string& label) {
    // The label is tested first, so other windows cost no wait for the main thread.
    return is_vaskor_window_label(label) && is_vaskor_page(loop, windows, label);
}

std::optional<std::string> focused_vaskor_window(EventLoop& loop, const WindowSystem& windows) {
    // The list and the focus are read in one task. The outer optional tells whether it ran, the
    // inner one whether a window matched.
    auto answer = run_on_main_thread(loop, [&windows]() -> std::optional<std::string> {
        for (const auto& label : windows.labels()) {
            if (!is_vaskor_window_label(label)) continue;
            if (windows.focused_label() == label) return label;
        }
        return std::nullopt;
    });
    return answer ? *answer : std::nullopt;
}

Status eval_script_in_window(EventLoop& loop, WindowSystem& windows, const std::string& label,
                             const std::string& script) {
    if (loop.is_main_thread()) return windows.eval_script(label, script);
    // The label and script are copied because the task may run after this call returns; the window
    // table is only referenced and must still exist then.
    if (!loop.post([&windows, label, script] { (void)windows.eval_script(label, script); })) {
        return fail(MAIN_THREAD_GONE);
    }
    return {};
}

}  // namespace zelk
