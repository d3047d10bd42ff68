// What the application asks of the desktop session beyond its own windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelk {

class Desktop {
public:
    virtual ~Desktop() = default;

    // Hands `url` (a serialised URL) to the desktop's default handler for its scheme: the browser,
    // the mail program, the phone application. Does not wait for the handler to finish. Fails with
    // the system's text when the handler could not be started. Thread-safe.
    virtual Status open_externally(const std::string& url) = 0;

    // The user's preferred languages for messages, most preferred first, as language tags
    // ("sv-SE", "en"). Empty when none can be read. Thread-safe.
    virtual std::vector<std::string> preferred_languages() const = 0;

    // Shows `count` on the application's launcher icon; none, 0 or a negative count clears it.
    // Launchers that show no badges ignore it. Fails with the system's text when the request could
    // not be sent. Thread-safe.
    virtual Status set_badge_count(std::optional<std::int64_t> count) = 0;

    // Puts `text` on the desktop's clipboard. Fails with the system's text when there is no
    // clipboard to put it on. Thread-safe.
    virtual Status copy_text(std::string text) = 0;
};

}  // namespace zelk
