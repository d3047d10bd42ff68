// ASCII-only case folding. Protocol words, header names and file extensions are compared this way so
// that no locale (Turkish dotless i and the like) can change what matches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z lowered; every other byte (UTF-8 included) kept as it is.
inline std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = ascii_lower(c);
    return lower;
}

// Whether `text` begins with `lower_prefix`, ignoring ASCII case in `text`. The prefix must already be
// lower case.
constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (ascii_lower(text[i]) != lower_prefix[i]) return false;
    }
    return true;
}

}  // namespace zelk
