// Reading a JSON value at a JSON pointer (RFC 6901) without exceptions, whatever the pointer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zelk {

// The value at the pointer, or null when the pointer is malformed or leads nowhere. Walked by hand
// so that no pointer, however odd, throws. Thread-safe.
const Json* find_at_pointer(const Json& root, std::string_view pointer);

// The text at the JSON pointer, when the value holds a string there. A malformed pointer finds
// nothing. Thread-safe.
std::optional<std::string> json_pointer_str(const Json& value, std::string_view pointer);

}  // namespace zelk
