// The script that every Vaskor window runs in its top frame at document start, before the page's
// own scripts. It is the page's only door to the native side (the frozen global
// `__ZELK_VASKOR_NATIVE__` and its whitelisted `invoke`), and it adapts the webview to a desktop
// application: Backspace never navigates back, a session change in another window reloads the
// page, and the application's own context menu replaces the webview's link menu.
//
// Transport: the script posts every call through WebKit's script message handler
// `zelkVaskorIpc` (PAGE_MESSAGE_HANDLER_NAME, which the window system registers with a reply) as
// the object {cmd, args, key}. `key` is the IPC key of this window, substituted into the script
// when it is built and never reachable from page code. The native side answers the message with
// the JSON text of {"ok": value} or {"error": value}, which the script parses, so an answer keeps
// the order of its members; `invoke` resolves with the first and rejects with the second. Any other
// reply rejects with "Native IPC returned an invalid reply".
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// The text in the script that `build_page_script` replaces with the application version. It
// stands exactly once in the script, inside a string literal.
inline constexpr std::string_view kPageScriptAppVersionPlaceholder = "__ZELK_APP_VERSION__";

// The text in the script that `build_page_script` replaces with the window's IPC key. It stands
// exactly once in the script, inside a string literal.
inline constexpr std::string_view kPageScriptIpcKeyPlaceholder = "__ZELK_IPC_KEY__";

// The text in the script that `build_page_script` replaces with the compiled-in Vaskor web origin
// (the context menu's app link is offered only on pages of that host).
inline constexpr std::string_view kPageScriptWebOriginPlaceholder = "__ZELK_VASKOR_WEB_ORIGIN__";

// The script before substitution: src/shell/page_script.js exactly as compiled in. Thread-safe.
std::string_view page_script_template();

// The script ready for injection: the placeholders replaced by the application version, the
// window's IPC key and the compiled-in Vaskor web origin, each written as the content of a
// JavaScript string literal (quotes, backslashes, control and line-separator characters are
// escaped, so no value can end the literal). Thread-safe.
std::string build_page_script(std::string_view app_version, std::string_view ipc_key);

}  // namespace zelk
