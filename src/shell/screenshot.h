// The page's picture of itself (for a feedback message): a PNG snapshot of the calling window's
// webview as a data URL. Error texts are Swedish only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"

namespace zelk {

class Application;

inline constexpr std::size_t MAX_SCREENSHOT_PNG_BYTES = 10 * 1024 * 1024;
inline constexpr std::chrono::seconds SCREENSHOT_WAIT{8};

// The snapshot's outcome as the page receives it: "data:image/png;base64,..." for a PNG of at most
// `max_bytes`, else the Swedish error text.
Result<std::string> encode_snapshot_png(const Result<std::string>& png,
                                        std::size_t max_bytes = MAX_SCREENSHOT_PNG_BYTES);

// Takes the snapshot on the main thread and waits for it at most `wait`; a later result is dropped.
// Must not run on the main thread (it would wait for itself): run it on the blocking pool.
Result<std::string> capture_feedback_screenshot(Application& app, const std::string& label,
                                                std::chrono::nanoseconds wait = SCREENSHOT_WAIT);

}  // namespace zelk
