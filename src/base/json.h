// The three ways the program writes JSON, and a strict reader.
//
//  - `Json` (nlohmann::json, std::map underneath): objects built as values; keys come out sorted.
//  - `OrderedJson`: records written member by member; keys keep their declared order.
//  - `dump_compact` / `dump_pretty`: never throw on invalid UTF-8 (it is replaced by U+FFFD).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelk {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text ("{"a":1}"), invalid UTF-8 replaced. Thread-safe.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Compact text as it stands, or nothing when some text in the value is not valid UTF-8.
std::optional<std::string> dump_compact_strict(const Json& value);
// Two-space indented text, invalid UTF-8 replaced. Thread-safe.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// Appends `text` as a JSON string (quotes included) exactly as the strict compact dump of a `Json`
// string writes it: only '"', '\\' and control characters below U+0020 escaped, everything else
// as it is. False, with `out` as it was, when `text` is not valid UTF-8 (the strict dump throws
// there). For writers of hot, fixed-shape objects that build no `Json` value.
bool append_json_string(std::string& out, std::string_view text);

// The deepest nesting of arrays and objects that any parse here takes.
inline constexpr std::size_t JSON_MAX_NESTING = 256;

// Fails for text that no reader here takes, whatever follows: a NUL byte anywhere (never valid
// JSON; the library's reader would take it for the end of the text and accept what came before
// it) or nesting deeper than JSON_MAX_NESTING. The parses below run it first; a reader that drives
// the library's event parser itself must run it too. Thread-safe.
Status check_json_text(std::string_view text);

// Lenient parse: the last of duplicated members wins. Answers an error text for text that is not JSON,
// for a value followed by anything but white space, and for text that check_json_text refuses.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

enum class DuplicateMembers { Allow, Refuse };

// Strict parse: with DuplicateMembers::Refuse an object holding the same member twice (at any depth)
// fails with "duplicate field `NAME`". Members keep their order of appearance.
Result<OrderedJson> parse_json_strict(std::string_view text, DuplicateMembers duplicates);

// The JSON type name used in error texts ("a string", "an integer", "null", ...).
std::string describe_json_type(const OrderedJson& value);
std::string describe_json_type(const Json& value);

// Member look-ups that treat a non-object like an object without the member, so readers of outside
// JSON can probe without checking the shape first.
// The member named `name`, or nullptr when `value` is not an object or lacks it.
const Json* find_member(const Json& value, std::string_view name);
// The same member, or a JSON null when absent (for chains of look-ups).
const Json& member_or_null(const Json& value, std::string_view name);
// The member's text when it is a string; nullopt when absent or of another type.
std::optional<std::string> string_member(const Json& value, std::string_view name);

}  // namespace zelk
