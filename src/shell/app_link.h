// The app link of a Vaskor page: a "zelkvaskor://open?path=..." URL that reopens the page in the
// application, and putting it on the clipboard.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace zelk {

class Application;

// 36 bytes: "-" at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere. Thread-safe.
bool is_uuid_text(std::string_view text);

// A UUID text with a version digit 1-5 at 14 and a variant digit 8, 9, a or b (either case) at 19.
bool is_draft_session_id(std::string_view text);

// The app link of a page on the Vaskor host (any port), or none. The page's path goes into the
// "path" pair; the page editor keeps its one valid draft session, lowercased. Thread-safe.
std::optional<std::string> vaskor_app_link(const Url& page);

// Copies the app link of the focused Vaskor window's page to the clipboard. Does nothing when no
// Vaskor window has focus or its page has no link. Main thread.
Status copy_vaskor_link(Application& app);

}  // namespace zelk
