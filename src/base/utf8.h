// UTF-8 text helpers. "Characters" are Unicode scalar values; a cut never splits one.
// Invalid UTF-8 sequences count as one character per byte and are kept as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

// Number of characters in the text.
std::size_t utf8_count(std::string_view text);

// The first `max_chars` characters of the text (the whole text when it is not longer).
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);

// Text with leading and trailing Unicode White_Space removed (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view utf8_trim(std::string_view text);

// True when the text is empty or only Unicode White_Space.
inline bool is_blank(std::string_view text) { return utf8_trim(text).empty(); }

// True when the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Length of the text in UTF-16 code units.
std::size_t utf16_length(std::string_view text);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Decodes one character at `pos`; advances `pos`. Invalid bytes decode as U+FFFD and advance by one.
char32_t utf8_decode_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t code_point);

}  // namespace zelk
