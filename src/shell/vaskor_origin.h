// The one trusted web origin, the Vaskor window labels, script evaluation and page events.
// Nothing is ever sent to a page that is not on the Vaskor origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"

namespace zelk {

class Application;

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

// Whether the window's webview shows a page on the Vaskor origin now. A window that is gone counts
// as not. Thread-safe: from another thread it waits for the main thread's answer.
bool is_vaskor_page(Application& app, const std::string& label);

// A Vaskor-labelled window that shows a Vaskor page. Thread-safe like is_vaskor_page.
bool is_vaskor_window_on_vaskor(Application& app, const std::string& label);

// The focused window when its label is a Vaskor label. Thread-safe like is_vaskor_page.
std::optional<std::string> focused_vaskor_window(Application& app);

// Hands the script to the window's page; nothing comes back. On the main thread the shell's error
// is returned; from another thread the evaluation is queued and success means it was handed over.
Status eval_script_in_window(Application& app, const std::string& label, const std::string& script);

// Raises `new CustomEvent(name, {detail: payload})` in the window's page, only if the page is on
// the Vaskor origin when the event is delivered: the check and the evaluation are one task on the
// main thread. A payload that cannot be serialised sends nothing. Thread-safe; never waits.
void dispatch_page_event(Application& app, const std::string& label, std::string_view event_name, const Json& payload);
void dispatch_page_event(Application& app, const std::string& label, std::string_view event_name,
                         const OrderedJson& payload);
// Raises a constant script's event (an event without data) under the same rule.
void dispatch_page_script(Application& app, const std::string& label, std::string_view constant_script);
// The same for every window (except `skip_label`, when given).
void dispatch_page_event_everywhere(Application& app, std::string_view event_name, const OrderedJson& payload,
                                    const std::optional<std::string>& skip_label = std::nullopt);
void dispatch_page_script_everywhere(Application& app, std::string_view constant_script,
                                     const std::optional<std::string>& skip_label = std::nullopt);

// "window.dispatchEvent(new CustomEvent('<name>', { detail: <json> }))".
std::string page_event_script(std::string_view event_name, std::string_view payload_json);

}  // namespace zelk
