/*
 * Turns version text into a SemVer, writes it back and orders two of them. parse_semver strips the
 * text from the right, build part first and then pre-release, and what is left must be three
 * numbers; split_identifiers and parse_number do the checking, and a failure at any step gives an
 * error that quotes the whole text. compare_semver relies on the parser's rule that numeric
 * pre-release identifiers carry no leading zeros, so a SemVer filled in by hand has to keep it
 * too.
 */
#include "base/semver.h"

#include <algorithm>
#include <charconv>

namespace zelk {

namespace {

bool is_numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// from_chars reports a value beyond 64 bits as an error, so 18446744073709551616 is refused rather
// than wrapped. "0" passes, "01" does not.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Parts found before a bad one stay in `out`, so a caller has to drop it on false.
bool split_identifiers(std::string_view s, std::vector<std::string>& out, bool forbid_leading_zero) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        if (forbid_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
        out.emplace_back(part);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    // Build comes off first because it may hold hyphens: in "1.0.0+a-b" the '-' must not start a
    // pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (!split_identifiers(rest.substr(plus + 1), v.build, false))
            return fail("invalid version: " + std::string(text));
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        if (!split_identifiers(rest.substr(dash + 1), v.pre, true))
            return fail("invalid version: " + std::string(text));
        rest = rest.substr(0, dash);
    }
    const auto dot1 = rest.find('.');
    // A third dot ends up in the patch text, which is_numeric then refuses.
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
    if (dot1 == std::string_view::npos || dot2 == std::string_view::npos ||
        !parse_number(rest.substr(0, dot1), v.major) ||
        !parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
        !parse_number(rest.substr(dot2 + 1), v.patch)) {
        return fail("invalid version: " + std::string(text));
    }
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const bool an = is_numeric(a.pre[i]);
        const bool bn = is_numeric(b.pre[i]);
        if (an && bn) {
            // Numeric identifiers have no leading zeros, so length orders them first.
            if (auto c = a.pre[i].size() <=> b.pre[i].size(); c != 0) return c;
            // At equal length, text order is numeric order: 10 < 12.
            if (auto c = a.pre[i] <=> b.pre[i]; c != 0) return c;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a.pre[i] <=> b.pre[i]; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: 1.0.0-a.1 is above 1.0.0-a.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace zelk
