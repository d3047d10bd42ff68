/*
 * Turns a window's snapshot into a data URL for a thread that may block. The capture posts a task
 * to the main loop, whose snapshot callback encodes the outcome, stores it in a channel and wakes
 * the waiting thread. Both sides own the channel, so a callback that comes after the wait has
 * ended still writes into live memory.
 */
#include "shell/screenshot.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/app.h"

namespace zelk {
namespace {

constexpr const char* TOO_SLOW = "Skärmbilden tog för lång tid";

// Three bytes at a time form a 24-bit number that is cut into four 6-bit indexes: "Man" becomes
// "TWFu".
std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to an unsigned byte comes first, since a char of 0x80 or more may be negative
        // and would set the upper bits.
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    // One byte left over gives two characters and "==", two give three and "=": "M" becomes
    // "TQ==", "Ma" becomes "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Room for one result; the waiting side may have gone when it arrives.
struct ScreenshotChannel {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Result<std::string>> result;
};

}  // namespace

Result<std::string> encode_snapshot_png(const Result<std::string>& png, std::size_t max_bytes) {
    if (!png) return fail("Skärmbilden kunde inte tas");
    // The limit counts PNG bytes, not the text, which is a third longer: 10485760 bytes become
    // 13981016 characters.
    if (png->size() > max_bytes) return fail("Skärmbilden är för stor");
    return "data:image/png;base64," + base64_encode(*png);
}

Result<std::string> capture_feedback_screenshot(Application& app, const std::string& label,
                                                std::chrono::nanoseconds wait) {
    auto channel = std::make_shared<ScreenshotChannel>();
    WindowSystem& windows = app.windows();
    // The task holds its own copies of the label and the channel pointer, because it can run after
    // this function has given up and returned.
    const bool posted = app.loop().post([&windows, label, channel] {
        windows.snapshot_png(label, [channel](Result<std::string> png) {
            Result<std::string> encoded = encode_snapshot_png(png);
            std::lock_guard lock(channel->mutex);
            if (!channel->result) channel->result = std::move(encoded);
            channel->arrived.notify_all();
        });
    });
    if (!posted) return fail("the main thread is not available");
    std::unique_lock lock(channel->mutex);
    // A snapshot task dropped unrun (the loop ended) leaves no result: it counts as too slow.
    if (!channel->arrived.wait_for(lock, wait, [&] { return channel->result.has_value(); })) return fail(TOO_SLOW);
    return std::move(*channel->result);
}

}  // namespace zelk
