/*
 * Walks UTF-8 text one character at a time, to count, cut, trim, validate and decode it, and
 * encodes code points back into bytes. The walks rest on sequence_length, which alone decides what
 * is well formed. Where it answers 0, the counting, cutting and decoding loops move on by one
 * byte, so they end on any input, while is_valid_utf8 stops there. The prefix and trim functions
 * return views into the caller's text, which must outlive them.
 */
#include "base/utf8.h"

namespace zelk {

namespace {

// Length of a well-formed sequence starting at pos, or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
    // Reads text[pos] unchecked, so callers must keep pos below text.size(); only the continuation
    // bytes are bounds-checked.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    auto cont = [&](std::size_t i) {
        return pos + i < text.size() && (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0, as does a
    // stray continuation byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(text[pos + 1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(text[pos + 1]);
        // Below 0x90 the value would fit in three bytes (overlong); below, after 0xF4, anything
        // past 0x8F would exceed U+10FFFF.
        if (b0 == 0xF0 && b1 < 0x90) return 0;
        if (b0 == 0xF4 && b1 > 0x8F) return 0;
        return 4;
    }
    return 0;
}

std::size_t step(std::string_view text, std::size_t pos) {
    const std::size_t n = sequence_length(text, pos);
    return n == 0 ? 1 : n;
}

}  // namespace

char32_t utf8_decode_next(std::string_view text, std::size_t& pos) {
    const std::size_t n = sequence_length(text, pos);
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
    char32_t cp = 0xFFFD;
    switch (n) {
        case 1: cp = b(0); break;
        case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
        case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
        case 4: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
        default: break;
    }
    pos += n == 0 ? 1 : n;
    return cp;
}

void utf8_append(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps the appended
    // bytes well formed.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t utf8_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += step(text, pos)) ++count;
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) pos += step(text, pos);
    return text.substr(0, pos);
}

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t next = pos + step(text, pos);
        // Tested before pos moves, so a character that would cross the limit is left out whole:
        // "aé" (3 bytes) cut at 2 gives "a".
        if (next > max_bytes) break;
        pos = next;
    }
    return text.substr(0, pos);
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view utf8_trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        const char32_t cp = utf8_decode_next(text, next);
        if (!is_unicode_white_space(cp) || sequence_length(text, start) == 0) break;
        start = next;
    }
    // One forward pass finds the end, since it moves only past characters that are not blank: for
    // "a b " it goes to 1, then 3. All-blank text leaves it at start, giving an empty view.
    std::size_t end = start;
    for (std::size_t pos = start; pos < text.size();) {
        const bool valid = sequence_length(text, pos) != 0;
        const char32_t cp = utf8_decode_next(text, pos);
        if (!valid || !is_unicode_white_space(cp)) end = pos;
    }
    return text.substr(start, end - start);
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = utf8_decode_next(text, pos);
        // Code points from U+10000 up take a surrogate pair in UTF-16; an invalid byte counts as
        // one unit, being decoded as U+FFFD.
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        // Asks for the length rather than comparing the decoded value with U+FFFD, because a
        // correctly encoded U+FFFD is valid text.
        const std::size_t n = sequence_length(text, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

}  // namespace zelk
