// Redaction of secrets in texts and JSON values that leave the application: agent prompts, page
// events, receipts and progress lines all pass through here first. Every function is pure and
// thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zelk {

// Nesting depth at which `sanitize_json_value` stops and writes `TRUNCATED_MARKER`.
inline constexpr std::size_t SANITIZE_MAX_DEPTH = 6;
// Characters kept of each text by `sanitize_json_value`.
inline constexpr std::size_t SANITIZE_STRING_CHARS = 2000;
// Items kept of each list.
inline constexpr std::size_t SANITIZE_ARRAY_ITEMS = 20;
// Members looked at per object (kept or dropped).
inline constexpr std::size_t SANITIZE_OBJECT_MEMBERS = 50;
// A word must be longer than this many bytes to be taken for a JSON web token.
inline constexpr std::size_t JWT_MIN_BYTES = 48;

// Parts of member names that mark a secret, looked for in the normalised name.
inline constexpr std::array<std::string_view, 12> SECRET_KEY_PARTS = {
    "token",     "secret",        "password",       "authorization", "cookie",  "session_id",
    "sessionid", "editorsession", "client_session", "refresh",       "api_key", "apikey"};

// The prefixes of the maker's own API keys: live keys and test keys.
inline constexpr std::array<std::string_view, 2> TOKEN_PREFIXES = {"zk_live_", "zk_test_"};

// Replaces a redacted secret.
inline constexpr std::string_view REDACTED_MARKER = "[redacted]";
// Replaces a JSON value nested too deep.
inline constexpr std::string_view TRUNCATED_MARKER = "[truncated]";

// True when the word holds a secret: it starts with one of the key prefixes or with "bearer"
// (letter case aside), or it is a JSON web token longer than `JWT_MIN_BYTES` bytes. Quotes,
// brackets and trailing punctuation around the word are set aside for these tests, so a key in
// quotes or before a comma counts as well. The parts of a word joined by "=", ":", quotes, "&",
// "?" or "," are tested the same way, so "token=…" and "{"token":"…"}" count too. A word is a run
// of characters without Unicode White_Space.
bool redact_word(std::string_view word);

// The text with every word that holds a secret replaced by "[redacted]". Whitespace, its kind and
// its amount stay exactly as they were. Quotes and punctuation around a secret stay around the
// marker, except where the whole word starts with a key prefix or "bearer" (then the whole word
// goes); a secret part of a joined word is replaced alone ("token=[redacted]"). The word or joined
// part that follows a lone "bearer" word or part is taken for its token and redacted too; words of
// punctuation alone in between do not change that. An unsigned token keeps its final dot inside
// the redaction.
std::string redact_secrets(std::string_view text);
// The same, in place: a text that cannot hold a secret (the usual case) is not copied.
void redact_secrets_in_place(std::string& text);

// The text without leading and trailing White_Space, redacted, then cut to its first
// `max_chars` characters. Redacting before cutting means a cut never leaves part of a secret
// that, shortened, no longer looks like one.
std::string clip_and_redact(std::string_view text, std::size_t max_chars);

// A bounded, redacted copy of a JSON value: "[truncated]" at depth `SANITIZE_MAX_DEPTH` or more;
// texts redacted and cut to `SANITIZE_STRING_CHARS` characters; lists cut to
// `SANITIZE_ARRAY_ITEMS` items; objects limited to their first `SANITIZE_OBJECT_MEMBERS` members in
// name order, with members whose names look like secrets dropped (an "editor_session_id" whose
// value is a UUID text is kept as it is). Callers pass depth 0. The result's object members come
// out in sorted key order.
Json sanitize_json_value(const Json& value, std::size_t depth = 0);
Json sanitize_json_value(const OrderedJson& value, std::size_t depth = 0);

}  // namespace zelk
