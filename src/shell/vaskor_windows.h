// Vaskor windows: the windows that show pages of the Vaskor web application.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace zelk {

class Application;

inline constexpr const char* VASKOR_WINDOW_TITLE = "Zelk Vaskor";
inline constexpr double VASKOR_WINDOW_WIDTH = 1440;
inline constexpr double VASKOR_WINDOW_HEIGHT = 900;
inline constexpr double VASKOR_WINDOW_MIN_WIDTH = 720;
inline constexpr double VASKOR_WINDOW_MIN_HEIGHT = 560;
inline constexpr std::uint32_t VASKOR_WINDOW_BACKGROUND = 0xF5F6F8FF;

// Opens a Vaskor window on `url` (a tab of `parent` when given) and answers its label.
// Main thread only: elsewhere it answers "not on the main thread" before anything is made.
Result<std::string> open_vaskor_window(Application& app, const std::string& url,
                                       const std::optional<std::string>& parent);

}  // namespace zelk
