#include "agent/redaction.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace zelk {
namespace {

// Characters that may stand before a secret without being part of it: quotes and opening
// brackets, ASCII and typographic.
constexpr std::array<std::string_view, 14> kLeadingMarks = {
    "\"", "'", "`", "(", "[", "{", "<", "\u201C", "\u201D", "\u2018", "\u2019", "\u00AB", "\u00BB", "\u201E"};

// Characters that may follow a secret without being part of it: quotes, closing brackets and
// sentence punctuation. "-", "_", "=" and "/" are not among them, because they can belong to a key
// or token, and a word carrying them is judged as it stands.
constexpr std::array<std::string_view, 19> kTrailingMarks = {
    "\"", "'", "`", ")",      "]",      "}",      ">",      ",",      ";",     ":",
    ".",  "!", "?", "\u201C", "\u201D", "\u2018", "\u2019", "\u00AB", "\u00BB"};

bool starts_with_token_prefix(std::string_view word) {
    return std::any_of(TOKEN_PREFIXES.begin(), TOKEN_PREFIXES.end(),
                       [&](std::string_view prefix) { return starts_with_ignoring_ascii_case(word, prefix); });
}

bool starts_with_bearer(std::string_view word) { return starts_with_ignoring_ascii_case(word, "bearer"); }

bool is_jwt_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Three non-empty dot-separated pieces of base64url characters, longer than `JWT_MIN_BYTES`.
bool looks_like_jwt(std::string_view word) {
    if (word.size() <= JWT_MIN_BYTES) {
        return false;
    }
    std::size_t pieces = 1;
    std::size_t piece_length = 0;
    for (char c : word) {
        if (c == '.') {
            if (piece_length == 0) {
                return false;
            }
            ++pieces;
            piece_length = 0;
        } else if (is_jwt_character(c)) {
            ++piece_length;
        } else {
            return false;
        }
    }
    return pieces == 3 && piece_length > 0;
}

// An unsigned token ("alg": "none") has an empty signature: two pieces, the header starting as
// every token header does, and a final dot. `core` is the word without that dot, which the
// trailing punctuation took away; the dot belongs to the token and goes with it.
bool looks_like_unsigned_jwt(std::string_view core) {
    if (core.size() + 1 <= JWT_MIN_BYTES || !core.starts_with("eyJ")) {
        return false;
    }
    const std::size_t dot = core.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == core.size() ||
        core.find('.', dot + 1) != std::string_view::npos) {
        return false;
    }
    return std::all_of(core.begin(), core.end(), [](char c) { return c == '.' || is_jwt_character(c); });
}

// Byte range of a word without the quotes, brackets and punctuation around it.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

Span word_core(std::string_view word) {
    Span core{0, word.size()};
    for (bool trimmed = true; trimmed && core.begin < core.end;) {
        trimmed = false;
        for (std::string_view mark : kLeadingMarks) {
            if (word.substr(core.begin, core.end - core.begin).starts_with(mark)) {
                core.begin += mark.size();
                trimmed = true;
                break;
            }
        }
    }
    for (bool trimmed = true; trimmed && core.begin < core.end;) {
        trimmed = false;
        for (std::string_view mark : kTrailingMarks) {
            if (word.substr(core.begin, core.end - core.begin).ends_with(mark)) {
                core.end -= mark.size();
                trimmed = true;
                break;
            }
        }
    }
    return core;
}

std::string_view slice(std::string_view word, Span span) { return word.substr(span.begin, span.end - span.begin); }

// The part of a word that is to be replaced by the marker, or none.
std::optional<Span> secret_span(std::string_view word) {
    // A word that itself starts with a key prefix or "bearer" goes whole.
    if (starts_with_token_prefix(word) || starts_with_bearer(word)) {
        return Span{0, word.size()};
    }
    // Otherwise the same tests, and the token test, look at the word without what surrounds it,
    // so that "zk_live_…", (Bearer or a token before a comma is caught too; the quotes and
    // punctuation stay around the marker.
    const Span core = word_core(word);
    const std::string_view inner = slice(word, core);
    if (!inner.empty() && (starts_with_token_prefix(inner) || starts_with_bearer(inner) || looks_like_jwt(inner))) {
        return core;
    }
    if (core.end < word.size() && word[core.end] == '.' && looks_like_unsigned_jwt(inner)) {
        return Span{core.begin, core.end + 1};
    }
    return std::nullopt;
}

// True for "Bearer", "bearer:", "(Bearer" and the like: a word after which the token comes as a
// word of its own.
bool is_lone_bearer(std::string_view word) { return ascii_lowercase(slice(word, word_core(word))) == "bearer"; }

// Characters that join a name to its value or one value to the next inside a single word:
// "token=…", "Authorization:Bearer", "{"token":"…"}", "?a=…&b=…". The parts between them are
// judged as words of their own.
bool is_joiner(char c) {
    return c == '=' || c == ':' || c == '"' || c == '\'' || c == '`' || c == '&' || c == '?' || c == ',';
}

bool has_core(std::string_view word) {
    const Span core = word_core(word);
    return core.begin < core.end;
}

// What to replace in one word, given whether the word before it was a lone bearer word.
struct WordSecrets {
    std::vector<Span> spans;        // in order, not overlapping
    bool ends_with_bearer = false;  // the next word is taken for a token
};

WordSecrets word_secrets(std::string_view word, bool after_bearer) {
    WordSecrets found;
    // Punctuation alone ("Bearer : token") neither holds a token nor ends the wait for one.
    if (!has_core(word)) {
        found.ends_with_bearer = after_bearer;
        return found;
    }
    std::optional<Span> whole = secret_span(word);
    if (!whole && after_bearer) whole = word_core(word);
    if (whole) found.spans.push_back(*whole);
    // Each joined part is judged as a word too; a part that is a lone bearer word makes the part
    // after it, or else the next word, its token.
    bool pending_bearer = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= word.size(); ++i) {
        // "=" that only ends the word is base64 padding, not a joint: such a word is judged as it
        // stands, as before.
        if (i < word.size() &&
            (!is_joiner(word[i]) || (word[i] == '=' && word.find_first_not_of('=', i) == std::string_view::npos))) {
            continue;
        }
        const std::string_view part = word.substr(start, i - start);
        if (has_core(part)) {
            std::optional<Span> span = secret_span(part);
            if (!span && pending_bearer) span = word_core(part);
            if (span && !whole) found.spans.push_back(Span{start + span->begin, start + span->end});
            pending_bearer = is_lone_bearer(part);
        }
        start = i + 1;
    }
    found.ends_with_bearer = is_lone_bearer(word) || pending_bearer;
    return found;
}

// Redacts `text` into `out` word by word, and stops once `out` holds at least `max_chars`
// characters: what follows could only be cut away.
void redact_into(std::string& out, std::string_view text, std::size_t max_chars) {
    std::size_t out_chars = 0;
    bool after_bearer = false;

    auto append = [&](std::string_view piece) {
        out.append(piece);
        out_chars += utf8_count(piece);
    };
    auto append_word = [&](std::string_view word) {
        const WordSecrets secrets = word_secrets(word, after_bearer);
        std::size_t kept_from = 0;
        for (const Span& span : secrets.spans) {
            append(word.substr(kept_from, span.begin - kept_from));
            append(REDACTED_MARKER);
            kept_from = span.end;
        }
        append(word.substr(kept_from));
        after_bearer = secrets.ends_with_bearer;
    };

    std::size_t word_start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size() && out_chars < max_chars) {
        const std::size_t start = pos;
        const char32_t c = utf8_decode_next(text, pos);
        if (is_unicode_white_space(c)) {
            if (word_start != std::string_view::npos) {
                append_word(text.substr(word_start, start - word_start));
                word_start = std::string_view::npos;
            }
            append(text.substr(start, pos - start));
        } else if (word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    // The loop stops for the limit only right after whitespace, so an open word here always runs
    // to the end of the text and is judged whole.
    if (word_start != std::string_view::npos) {
        append_word(text.substr(word_start));
    }
}

bool may_hold_secret(std::string_view text);

// Redacts first and cuts after, so that a cut can never shorten a secret into something the
// tests no longer recognise.
std::string redact_then_cut(std::string_view text, std::size_t max_chars) {
    // A text of no more bytes than the limit has no more characters either: without a secret it
    // comes out as it went in (the usual case of the texts in tool inputs and results).
    if (text.size() <= max_chars && !may_hold_secret(text)) return std::string(text);
    std::string out;
    // A character takes at most four bytes; the marker may push the output past the cut.
    const std::size_t expected_bytes = max_chars <= text.size() / 4 ? max_chars * 4 : text.size();
    out.reserve(expected_bytes + REDACTED_MARKER.size());
    redact_into(out, text, max_chars);
    out.resize(utf8_prefix(out, max_chars).size());
    return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 36 characters: hexadecimal digits of either case, with "-" at 0-based positions 8, 13, 18, 23.
bool has_uuid_layout(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_position ? text[i] != '-' : !is_hex_digit(text[i])) {
            return false;
        }
    }
    return true;
}

std::string normalise_member_name(std::string_view name) {
    std::string normalised = ascii_lowercase(name);
    std::replace(normalised.begin(), normalised.end(), '-', '_');
    std::replace(normalised.begin(), normalised.end(), '.', '_');
    return normalised;
}

bool names_a_secret(const std::string& normalised) {
    return std::any_of(SECRET_KEY_PARTS.begin(), SECRET_KEY_PARTS.end(),
                       [&](std::string_view part) { return normalised.find(part) != std::string::npos; });
}

template <typename J>
Json sanitize(const J& value, std::size_t depth) {
    if (depth >= SANITIZE_MAX_DEPTH) {
        return Json(std::string(TRUNCATED_MARKER));
    }
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return Json(value.template get<bool>());
        case nlohmann::json::value_t::number_integer: return Json(value.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return Json(value.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return Json(value.template get<double>());
        case nlohmann::json::value_t::string:
            return Json(redact_then_cut(value.template get_ref<const std::string&>(), SANITIZE_STRING_CHARS));
        case nlohmann::json::value_t::array: {
            Json items = Json::array();
            const std::size_t kept = std::min(value.size(), SANITIZE_ARRAY_ITEMS);
            for (std::size_t i = 0; i < kept; ++i) {
                items.push_back(sanitize(value[i], depth + 1));
            }
            return items;
        }
        case nlohmann::json::value_t::object: {
            // Members are looked at in byte order of their names whatever order the input kept.
            std::vector<std::pair<const std::string*, const J*>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) {
                members.emplace_back(&it.key(), &it.value());
            }
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            if (members.size() > SANITIZE_OBJECT_MEMBERS) {
                members.resize(SANITIZE_OBJECT_MEMBERS);
            }
            Json object = Json::object();
            for (const auto& [name, member] : members) {
                const std::string normalised = normalise_member_name(*name);
                if (!names_a_secret(normalised)) {
                    object[*name] = sanitize(*member, depth + 1);
                } else if (normalised == "editor_session_id" && member->is_string() &&
                           has_uuid_layout(member->template get_ref<const std::string&>())) {
                    // The editor session id tells the agent which editor tab it works in; a UUID
                    // carries no secret of its own, so it passes unredacted.
                    object[*name] = member->template get<std::string>();
                }
            }
            return object;
        }
        default:
            // Null, and the binary and discarded kinds that no JSON text produces.
            return Json(nullptr);
    }
}

}  // namespace

bool redact_word(std::string_view word) { return !word_secrets(word, false).spans.empty(); }

namespace {

// False only when no word of the text can hold a secret: the text has no key prefix and no
// "bearer" anywhere (letter case aside), and no run of more than `JWT_MIN_BYTES` bytes without
// ASCII whitespace, which bounds every word and so every token. A text without a secret comes out
// of the redaction exactly as it went in, so such a text needs no word-by-word look.
bool may_hold_secret(std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            run = 0;
            continue;
        }
        if (++run > JWT_MIN_BYTES) return true;
        const std::string_view rest = text.substr(i);
        if (starts_with_token_prefix(rest) || starts_with_bearer(rest)) return true;
    }
    return false;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    if (!may_hold_secret(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    redact_into(out, text, std::numeric_limits<std::size_t>::max());
    return out;
}

void redact_secrets_in_place(std::string& text) {
    if (may_hold_secret(text)) text = redact_secrets(text);
}

std::string clip_and_redact(std::string_view text, std::size_t max_chars) {
    return redact_then_cut(utf8_trim(text), max_chars);
}

Json sanitize_json_value(const Json& value, std::size_t depth) { return sanitize(value, depth); }

Json sanitize_json_value(const OrderedJson& value, std::size_t depth) { return sanitize(value, depth); }

}  // namespace zelk
