/*
 * Describes the upload tool and takes a caller's JSON to usable arguments in two stages.
 * `deserialize_upload_arguments` settles shape and types, with texts that say what was wrong;
 * `check_upload_arguments` then applies the length, leading-slash and control-character rules and
 * folds every failure into one code. Neither stage calls the other, so a caller that needs both
 * must run them in that order.
 */
#include "upload/upload_arguments.h"

#include "agent/request.h"
#include "base/utf8.h"

namespace zelk {
namespace {

constexpr std::string_view UPLOAD_TOOL_DESCRIPTION =
    "Upload one user-selected local image/document to this Vaskor workspace. Native file picker authorizes the "
    "exact file; path_hint only preselects its folder. Vaskor handles prepare, binary PUT, finalize, "
    "authenticated readback and downloaded SHA-256. No shell/UUID/hash/bytes/URL input needed. Reuse "
    "idempotency_key to recover without another write. File URL is publicly readable; nothing is published, "
    "attached or sent.";

constexpr std::string_view EXPECTED_ARGUMENTS = "struct Arguments";

std::string type_error(const Json& found, std::string_view expected) {
    return invalid_type_text(OrderedJson(found), expected);
}

Result<std::string> read_key(const Json& value) {
    if (!value.is_string()) return fail(type_error(value, "a string"));
    return value.get<std::string>();
}

Result<std::optional<std::string>> read_path_hint(const Json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return fail(type_error(value, "a string"));
    return std::optional<std::string>(value.get<std::string>());
}

// Code points below U+0020 and from U+007F to U+009F. A text that reached here came out of a JSON
// parse and is therefore well-formed UTF-8.
bool has_control_character(std::string_view text) {
    // Works on decoded code points because a byte scan would refuse ordinary letters: "Å" is C3 85
    // in UTF-8, and its second byte lies between 7F and 9F. The decoder moves `pos` forward.
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = utf8_decode_next(text, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

}  // namespace

// JSON Schema counts `maxLength` in characters while `check_upload_arguments` counts bytes, so the
// check is the stricter of the two: 200 two-byte letters fit the schema's 240 but make a 400-byte
// key.
Json upload_tool_descriptor() {
    return Json{
        {"name", std::string(UPLOAD_TOOL_NAME)},
        {"description", std::string(UPLOAD_TOOL_DESCRIPTION)},
        {"inputSchema",
         {{"type", "object"},
          {"additionalProperties", false},
          {"required", Json::array({"idempotency_key"})},
          {"properties",
           {{"idempotency_key", {{"type", "string"}, {"minLength", 1}, {"maxLength", UPLOAD_KEY_MAX_BYTES}}},
            {"path_hint",
             {{"type", "string"},
              {"maxLength", PATH_HINT_MAX_BYTES},
              {"description",
               "Optional absolute path to the file requested by the user; native selection still "
               "required."}}}}}}},
        {"annotations",
         {{"title", "Välj och ladda upp fil"},
          {"readOnlyHint", false},
          {"destructiveHint", false},
          {"idempotentHint", true},
          {"openWorldHint", true}}},
    };
}

Result<Arguments> deserialize_upload_arguments(const Json& value) {
    Arguments out;
    if (value.is_array()) {
        // Both slots must be present, so a call without a hint is `["k", null]`. One element gives
        // "invalid length 1, expected struct Arguments with 2 elements"; three give "invalid
        // length 3, expected fewer elements in array".
        if (value.size() != 2) {
            if (value.size() > 2) {
                return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
            }
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct Arguments with 2 elements");
        }
        auto key = ZELK_TRY_VALUE(read_key(value[0]));
        auto hint = ZELK_TRY_VALUE(read_path_hint(value[1]));
        out.idempotency_key = std::move(key);
        out.path_hint = std::move(hint);
        return out;
    }
    if (!value.is_object()) return fail(type_error(value, EXPECTED_ARGUMENTS));

    // A flag rather than a test for an empty string, because an empty key counts as present here
    // and is left to `check_upload_arguments`.
    bool have_key = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "idempotency_key") {
            auto key = ZELK_TRY_VALUE(read_key(it.value()));
            out.idempotency_key = std::move(key);
            have_key = true;
        } else if (it.key() == "path_hint") {
            auto hint = ZELK_TRY_VALUE(read_path_hint(it.value()));
            out.path_hint = std::move(hint);
        } else {
            // Returns at once, before the missing-key test below: `{"x": 1}` is reported as an
            // unknown field, not as a missing key.
            return fail("unknown field `" + it.key() + "`, expected `idempotency_key` or `path_hint`");
        }
    }
    if (!have_key) return fail("missing field `idempotency_key`");
    return out;
}

std::optional<std::string> check_upload_arguments(const Arguments& arguments) {
    const std::string refused(INVALID_UPLOAD_ARGUMENTS);
    const std::string& key = arguments.idempotency_key;
    // `size()` counts bytes, and testing it first keeps the scan to at most 240 of them.
    if (key.empty() || key.size() > UPLOAD_KEY_MAX_BYTES || has_control_character(key)) return refused;
    if (!arguments.path_hint) return std::nullopt;
    const std::string& hint = *arguments.path_hint;
    // The empty test has to come before `front()`, which is undefined on an empty string. An
    // absent hint has already passed above, while a hint given as "" is refused.
    if (hint.empty() || hint.size() > PATH_HINT_MAX_BYTES || hint.front() != '/' || has_control_character(hint)) {
        return refused;
    }
    return std::nullopt;
}

}  // namespace zelk
