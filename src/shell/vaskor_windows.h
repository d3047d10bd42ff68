// Vaskor windows: the windows that show pages of the Vaskor web application, their tabs,
// arrangement on the screen, zoom and keyboard shortcuts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/windows.h"

namespace zelk {

class Application;
struct WindowState;

inline constexpr const char* VASKOR_WINDOW_TITLE = "Zelk Vaskor";
inline constexpr double VASKOR_WINDOW_WIDTH = 1440;
inline constexpr double VASKOR_WINDOW_HEIGHT = 900;
inline constexpr double VASKOR_WINDOW_MIN_WIDTH = 720;
inline constexpr double VASKOR_WINDOW_MIN_HEIGHT = 560;
inline constexpr std::uint32_t VASKOR_WINDOW_BACKGROUND = 0xF5F6F8FF;
inline constexpr const char* FRAME_AUTOSAVE_PREFIX = "ZelkVaskorWindow.";
inline constexpr double ZOOM_MIN = 0.6;
inline constexpr double ZOOM_MAX = 2.0;

// "mirt.zelk.vaskor.mac.windows": the tab group every Vaskor window belongs to.
std::string vaskor_tab_group();

// Opens a Vaskor window on `url` and answers its label: "main" when no window exists, else the
// next free "vaskor-N". With `parent` the window becomes a tab of the parent's group, in front;
// without one it stands alone and fills the work area (its first frame is what "restore" brings
// back). Main thread only: elsewhere it answers "not on the main thread" before anything is made.
Result<std::string> open_vaskor_window(Application& app, const std::string& url,
                                       const std::optional<std::string>& parent);

// The rectangle of a tiling keyword inside a work area ("fill", "left", "right", "top", "bottom",
// "top-left", "top-right", "bottom-left", "bottom-right"); none for any other text.
std::optional<Rect> arrangement_rect(const Rect& work_area, std::string_view keyword);

// Where a window goes that is given `piece` of `work_area` but whose outer frame cannot be smaller
// than `minimum`: at least its minimum size, moved back so that it ends at the work area's right or
// lower edge where it would run past it (a half smaller than the window's minimum is placed that
// way). A window larger than the whole work area keeps the area's top-left corner.
Rect fit_in_work_area(const Rect& piece, const Rect& work_area, FrameSize minimum);

// Tiles, centres or restores a window. Errors: "no display available", "unsupported window
// arrangement", "window state unavailable", or the desktop's error text. Main thread only.
Status arrange_window(Application& app, const std::string& label, std::string_view keyword);

enum class ZoomMode { Step, Reset };

// Changes the zoom of the focused Vaskor window (step clamped to 0.6..2.0, or reset to 1.0).
// Silent on every failure. Main thread only.
void adjust_zoom(Application& app, ZoomMode mode, double step);

// The key-down monitor: answers true to swallow the key. Main thread only.
//  Ctrl + "=" (Shift may be held, Alt and Super not): zoom in by 0.1, always swallowed.
//  Ctrl + Alt + F / C / R: fill / centre / restore the focused Vaskor window.
//  Ctrl + Alt + Left or Home / Up or Page Up / Right or End / Down or Page Down: left / top / right / bottom.
bool handle_key_down(Application& app, const std::string& label, const KeyPress& key);

// "next", "previous", "merge", "detach", "toggle-bar"; any other text: "unsupported tab action".
Status perform_tab_action(Application& app, const std::string& label, std::string_view keyword);

}  // namespace zelk
