// The one trusted web origin, the Vaskor window labels, and what a window's page is now.
// Nothing is ever sent to a page that is not on the Vaskor origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace zelk {

class EventLoop;
class WindowSystem;

// The compiled-in origin of the Vaskor web application ("https://host", nothing else).
extern const char* const VASKOR_WEB_ORIGIN;

inline constexpr std::string_view NATIVE_AUTH_CHANGED_SCRIPT =
    "window.dispatchEvent(new Event('zelk:native-auth-changed'))";

// The parsed origin URL (parsed on every call). Thread-safe.
Url vaskor_url();

// True when the URL's origin equals the Vaskor origin. Thread-safe.
bool is_vaskor_origin(const Url& url);
bool is_vaskor_origin(std::string_view url_text);

// "main", or any label that begins with "vaskor-". Byte for byte, case-sensitive. Thread-safe.
bool is_vaskor_window_label(std::string_view label);

// Whether the window's webview shows a page on the Vaskor origin now, asked on the main thread. A
// window that is gone counts as not. Main thread only.
bool page_on_vaskor_now(const WindowSystem& windows, const std::string& label);

// Whether the window's webview shows a page on the Vaskor origin now. A window that is gone counts
// as not. Thread-safe: from another thread it waits for the main thread's answer.
bool is_vaskor_page(EventLoop& loop, const WindowSystem& windows, const std::string& label);

// A Vaskor-labelled window that shows a Vaskor page. Thread-safe like is_vaskor_page.
bool is_vaskor_window_on_vaskor(EventLoop& loop, const WindowSystem& windows, const std::string& label);

// The focused window when its label is a Vaskor label. Thread-safe like is_vaskor_page.
std::optional<std::string> focused_vaskor_window(EventLoop& loop, const WindowSystem& windows);

// Hands the script to the window's page; nothing comes back. On the main thread the shell's error
// is returned; from another thread the evaluation is queued and success means it was handed over.
Status eval_script_in_window(EventLoop& loop, WindowSystem& windows, const std::string& label,
                             const std::string& script);

}  // namespace zelk
