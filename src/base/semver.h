// Semantic versions (semver.org 2.0.0): parsing, ordering and rendering.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, empty when none
    std::vector<std::string> build;  // build metadata identifiers; ignored by comparisons

    std::string to_string() const;
};

// Strict parse of "MAJOR.MINOR.PATCH[-PRE][+BUILD]": no leading zeros in numbers, no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

// Precedence order: numbers, then a version without pre-release above one with it, then the
// pre-release identifiers one by one (numeric ones below alphanumeric ones). Build metadata is ignored.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

inline bool operator==(const SemVer& a, const SemVer& b) { return compare_semver(a, b) == 0; }
inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare_semver(a, b); }

}  // namespace zelk
