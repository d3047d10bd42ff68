/*
 * Converts between UUID text and its 16 bytes. Parsing picks the layout by total length, strips
 * any wrapper and leaves the digits to read_digits, which rejects the whole text at the first
 * misfit; formatting writes the one hyphenated form.
 */
#include "base/uuid.h"

namespace zelk {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads 32 hexadecimal digits, skipping exactly the hyphens the hyphenated layout places after
// the 8th, 12th, 16th and 20th digit when `hyphenated` is set.
std::optional<UuidBytes> read_digits(std::string_view text, bool hyphenated) {
    UuidBytes bytes{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // These are text positions, so each counts the hyphens before it: the 12th digit is
        // followed by position 12 + 1 = 13.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        const int value = hex_value(text[i]);
        // The digit bound keeps the writes below inside the 16-byte array.
        if (value < 0 || digit >= 32) {
            return std::nullopt;
        }
        // An even digit sets the high half and the next fills the low half: "67" gives 0x60, then
        // 0x67.
        if (digit % 2 == 0) {
            bytes[digit / 2] = static_cast<std::uint8_t>(value << 4);
        } else {
            bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | value);
        }
        ++digit;
    }
    if (digit != 32) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) {
    constexpr std::string_view urn_prefix = "urn:uuid:";
    if (text.size() == 32) {
        return read_digits(text, false);
    }
    if (text.size() == 36) {
        return read_digits(text, true);
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return read_digits(text.substr(1, 36), true);
    }
    // The prefix is compared exactly, so one in upper case answers none, although the digits may
    // be of either case.
    if (text.size() == urn_prefix.size() + 36 && text.starts_with(urn_prefix)) {
        return read_digits(text.substr(urn_prefix.size()), true);
    }
    return std::nullopt;
}

std::string format_uuid(const UuidBytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Counted in bytes, two digits each: hyphens follow digits 8, 12, 16 and 20, matching what
        // read_digits expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace zelk
