// What the application asks of the desktop session beyond its own windows.
#pragma once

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
};

}  // namespace zelk
