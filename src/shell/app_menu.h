// The application's menu bar and what its items do. Every action that needs a window works on the
// focused Vaskor window and does nothing without one; no action reports a failure.
#pragma once

#include <string>
#include <string_view>

#include "platform/menu.h"

namespace zelk {

class Application;

inline constexpr std::string_view SEARCH_SCRIPT =
    "document.dispatchEvent(new KeyboardEvent('keydown',{key:'k',code:'KeyK',metaKey:true,bubbles:true}))";
inline constexpr std::string_view SHORTCUTS_SCRIPT =
    "document.dispatchEvent(new KeyboardEvent('keydown',{key:'?',code:'Slash',shiftKey:true,bubbles:true}))";
inline constexpr std::string_view LOCAL_AGENT_SCRIPT =
    "localStorage.setItem('zelk_assistant_mode','local');window.dispatchEvent(new Event('zelk:open-local-agent'))";

// The menu bar, built once at start-up.
MenuBar build_app_menu(const Application& app);

// Carries out the item's action. An id of no item does nothing. Main thread.
void handle_menu_event(Application& app, std::string_view id);

// Loads the Vaskor origin joined with `path` in the focused Vaskor window.
void navigate_focused_window(Application& app, std::string_view path);

// Evaluates the script in the focused Vaskor window when its page is on the Vaskor origin.
void eval_in_focused_window(Application& app, std::string_view script);

}  // namespace zelk
