// The one tool of the loopback upload endpoint: the descriptor the agent's model reads, the
// arguments a call may carry, and the check every call passes before anything else happens.
//
// The model is told that only the native picker decides which file is read; the path it passes is
// just a hint for the picker's starting folder. The check therefore only bounds and cleans the two
// texts and never looks at the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zelk {

inline constexpr std::string_view UPLOAD_TOOL_NAME = "zelk_upload_local_file";
inline constexpr std::size_t UPLOAD_KEY_MAX_BYTES = 240;
inline constexpr std::size_t PATH_HINT_MAX_BYTES = 4096;
// The one code of every refused argument set, whether it failed on reading or on the check.
inline constexpr std::string_view INVALID_UPLOAD_ARGUMENTS = "invalid_upload_arguments";

// The tool's arguments as the caller sent them.
struct Arguments {
    // The caller's name for this one upload; a repeated call with it only reads back the result.
    std::string idempotency_key;
    // A path that only preselects the picker's folder. A JSON null reads as none.
    std::optional<std::string> path_hint;
};

// The tool as "tools/list" offers it (keys sorted). Thread-safe.
Json upload_tool_descriptor();

// Reads the arguments from an object with at most the two members above, or from an array of
// exactly the two values in that order. Anything else (another member, a wrong type, a missing
// key, null, another kind of value) is refused with a text that names "struct Arguments" or the
// member at fault. Thread-safe.
Result<Arguments> deserialize_upload_arguments(const Json& value);

// None when the arguments are acceptable, else INVALID_UPLOAD_ARGUMENTS: the key must be 1 to
// UPLOAD_KEY_MAX_BYTES bytes, a given path hint 1 to PATH_HINT_MAX_BYTES bytes beginning with "/",
// and neither may hold a control character (below U+0020, or U+007F to U+009F). Thread-safe.
std::optional<std::string> check_upload_arguments(const Arguments& arguments);

}  // namespace zelk
