/*
 * Parses URL text, alone or against a base URL, into stored parts, and builds href, the single
 * components and the origin from them; it also reads and writes form-encoded pairs. parse_url
 * decodes the input to code points, cleans it and hands it to UrlParser, whose state machine fills
 * a Url and sends host text through parse_host. Parts are percent-encoded as they are stored, so
 * the serialisers only join them. Helpers report a refusal as an empty optional, which ends the
 * parse, and parse_url turns it into one fixed error.
 */
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <idn2.h>

#include "base/utf8.h"

namespace zelk {

namespace {

constexpr std::string_view kInvalidUrl = "invalid URL";
// Stands for "past the end" in the parsers. It lies outside the Unicode range and matches no ASCII
// test, so states can compare it like any other code point.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Character classes and percent-encode sets.

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The -1 for anything else doubles as the "is it a hex digit" test in percent_decode and
// parse_ipv4_number.
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The sets nest: each one adds a few ASCII characters to the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Controls and everything from 0x7F up are in every set, so the switch only decides about
// printable ASCII. Fragment stands apart: it escapes '`', which Query leaves alone, and passes
// '#', which Query escapes. Path builds on Query rather than SpecialQuery, so an apostrophe stays
// as it is in a path. '%' first appears in Component, which is why the sets up to Userinfo leave
// existing escapes such as "%41" untouched.
bool in_encode_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return in_encode_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path: return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
        case EncodeSet::Component:
            return in_encode_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
        // After this set only letters, digits and '*', '-', '.', '_' remain unescaped.
        case EncodeSet::Form:
            return in_encode_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    return true;
}

void append_percent_byte(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// Appends the code point, percent-encoding its UTF-8 bytes when it is in the set.
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
    // The cast loses nothing: a code point outside the set is printable ASCII, since in_encode_set
    // answers true for all others.
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    std::string bytes;
    utf8_append(bytes, c);
    for (char b : bytes) append_percent_byte(out, static_cast<unsigned char>(b));
}

// One element per code point lets UrlParser step back and look ahead by plain index, which it
// could not do over multi-byte UTF-8.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out += utf8_decode_next(text, pos);
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) utf8_append(out, c);
    return out;
}

// Text with invalid UTF-8 replaced by U+FFFD; valid text comes back unchanged.
std::string sanitize_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    return encode_utf8(decode_utf8(text));
}

// ---------------------------------------------------------------------------
// Schemes.

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes get different parsing throughout UrlParser: '\' counts as '/', the host is
// treated as a domain or IPv4 address, and the path is never empty.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// ---------------------------------------------------------------------------
// Hosts.

bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// '%' is forbidden here but not in the host set above. A domain has been percent-decoded by the
// time it is checked, so a '%' still present is refused, while an opaque host keeps its escapes.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result holds at least one part, even for empty text, so callers may use back() without a
// check. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or leading-zero octal. Values above
// 2^32 are clamped, since any such value already makes the address invalid.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    // An empty part is no number, so "1..2" fails as an address. A bare "0x" gets past this test
    // and, with no digits left after its prefix, counts as 0.
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : text) {
        const int digit = hex_value(static_cast<unsigned char>(ch));
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        // The clamp below keeps this from overflowing: the largest value carried into the next
        // round is 2^32, and 2^32 * 16 + 15 fits easily in 64 bits.
        value = value * radix + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;
    }
    return value;
}

// True when the last label is a number, which makes the whole host an IPv4 address (or invalid).
bool ends_in_a_number(std::string_view text) {
    auto parts = split_on_dots(text);
    // One trailing dot is ignored, so "1.2.3.4." is still judged by its "4". Empty text has a
    // single empty part and is not a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last one fills all the bytes the earlier ones leave.
// "127.1" has the parts 127 and 1, giving 127 * 2^24 + 1, which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split_on_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // With n parts the last one covers 5 - n bytes: below 256 for four parts, below 2^24 for two,
    // below 2^32 for one. The clamped value 2^32 from parse_ipv4_number therefore fails even for a
    // single part.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out += '.';
    }
    return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are written from the left as they come; `compress`
// remembers the index just after "::", and the pieces written from there on are moved to the right
// end once the input is used up. `piece` counts the "::" as one piece, so it has to stand for at
// least one zero piece.
std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };

    // A leading ':' is valid only as part of "::". Both colons are consumed here, since the loop
    // below expects a piece to have taken the first one.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        // The colon before this one was consumed after the previous piece, so a ':' here completes
        // a "::". A second "::" would make the lengths of the zero runs ambiguous and is refused.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Stops after four digits. A fifth one is then neither ':' nor the end, and the checks
        // below refuse it.
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal belong to the first decimal number, so step back
            // and read them again as decimal.
            p -= static_cast<std::size_t>(length);
            // The address needs two free pieces, so it can begin at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const int number = static_cast<int>(at(p) - '0');
                    // -1 means no digit seen yet. A number that begins with 0 may have no further
                    // digit, so "01" is refused while "0" is fine.
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single ':' must be followed by something, so "1:" is refused. In "1::" a second
            // ':' comes next, and the top of the loop takes it.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Swaps the pieces written after "::" to the end, last one first; the zeros that come back
        // fill the gap. For "1::2", piece is 3 and compress 2, so there is one swap, of address[7]
        // with address[2], leaving 1, six zeros and 2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
    // keeps the first of two equally long runs.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run. The first non-zero piece clears the flag, so a
        // later run of zeros is written out in full.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            // The piece before the run has already written one ':', so one more completes "::".
            // Only a run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        std::uint16_t value = address[i];
        do {
            piece.insert(piece.begin(), kHex[value & 0xF]);
            value = static_cast<std::uint16_t>(value >> 4);
        } while (value != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool starts_with_xn_dashes(std::string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
           label[2] == '-' && label[3] == '-';
}

// UTS #46 ToASCII of one label through libidn2, or nothing when the label is refused.
//
// libidn2's non-transitional mode also applies the stricter IDNA2008 code point table, which refuses
// symbols such as U+2603 that UTS #46 (and so every browser) accepts. Its transitional mode checks
// only the UTS #46 table, and differs from non-transitional processing solely in the four deviation
// characters. So a label refused as disallowed, holding none of them, gets the transitional answer.
std::optional<std::string> label_to_ascii(const std::string& label) {
    const auto lookup = [&](int flags, std::string& out) {
        uint8_t* output = nullptr;
        const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &output, flags);
        // The library allocates the output, so idn2_free has to release it; the holder does so on
        // each return path, after the text has been copied into `out`.
        std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(output, &idn2_free);
        if (rc == IDN2_OK && output != nullptr) out = reinterpret_cast<const char*>(output);
        return rc;
    };
    std::string result;
    const int rc = lookup(IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT, result);
    if (rc == IDN2_OK) return result;
    if (rc != IDN2_DISALLOWED) return std::nullopt;
    static constexpr std::string_view kDeviations[] = {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"};
    // For these characters the two modes give different answers, so the transitional result would
    // name another host. The label stays refused.
    for (std::string_view deviation : kDeviations) {
        if (label.find(deviation) != std::string::npos) return std::nullopt;
    }
    if (lookup(IDN2_TRANSITIONAL | IDN2_NFC_INPUT, result) != IDN2_OK) return std::nullopt;
    return result;
}

// The URL standard's "domain to ASCII" with beStrict false: UTS #46 non-transitional processing
// without hyphen or DNS length checks, then a check for forbidden domain code points. Labels are
// processed one at a time, so an ASCII label (which UTS #46 only lowers) never meets libidn2's
// hyphen and length rules; those apply to registrable names, not to what a browser will parse.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // label_to_ascii passes a C string, which would end at the first NUL and convert only part of
    // the label.
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    std::string result;
    std::size_t start = 0;
    // `<=` lets a domain that ends in a dot run once more with an empty label, so "a." keeps its
    // dot. That round finds no separator and leaves through the break. Empty labels are accepted
    // here; only a wholly empty result is refused.
    while (start <= domain.size()) {
        // Full stops: '.', and the ideographic and fullwidth forms that UTS #46 maps to it.
        std::size_t end = start;
        std::size_t separator_length = 0;
        for (; end < domain.size(); ++end) {
            const std::string_view rest = std::string_view(domain).substr(end);
            if (rest[0] == '.') {
                separator_length = 1;
            } else if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
                       rest.starts_with("\xEF\xBD\xA1")) {
                separator_length = 3;
            }
            if (separator_length != 0) break;
        }
        const std::string label = domain.substr(start, end - start);
        const bool ascii =
            std::all_of(label.begin(), label.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
        // Labels with the "xn--" prefix go through libidn2 although they are ASCII, so that their
        // encoded content is checked as well.
        if (ascii && !starts_with_xn_dashes(label)) {
            for (char ch : label) result += static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
        } else {
            auto converted = label_to_ascii(label);
            if (!converted) return std::nullopt;
            result += *converted;
        }
        if (separator_length == 0) break;
        result += '.';
        start = end + separator_length;
    }
    if (result.empty()) return std::nullopt;
    // This runs on the finished text because ASCII labels were only lowered above. It also catches
    // what percent-decoding brought in: "a%2Fb" arrives as "a/b" and is refused for its '/'.
    for (char ch : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    return result;
}

// The host parser: an IPv6 address in brackets, an opaque host for non-special schemes, else a
// domain (or an IPv4 address, when the domain ends in a number). Answers the serialised host.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (is_opaque) {
        std::string out;
        for (char32_t c : input) {
            if (is_forbidden_host_code_point(c)) return std::nullopt;
            append_encoded(out, c, EncodeSet::C0Control);
        }
        return out;
    }
    // Decoding comes before the ASCII conversion so that escaped letters take part in it. The
    // decoded bytes need not be valid UTF-8, hence the repair before libidn2 sees them.
    const std::string domain = sanitize_utf8(percent_decode(encode_utf8(input)));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::nullopt;
        return serialize_ipv4(*address);
    }
    return ascii;
}

// ---------------------------------------------------------------------------
// Path segments.

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

// Escaped dots count as dots. The Path state does not decode "%2e", so without these forms
// "/a/%2e%2e/b" would keep a segment that means "go up".
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
           equals_ignoring_ascii_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// The '|' form can appear only in input; the Path state rewrites it to ':' in the first segment of
// a file URL, and stored paths are tested with this stricter check.
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// True when the code points from `pos` begin with a drive letter followed by the end or one of
// "/\?#".
bool starts_with_windows_drive_letter(std::u32string_view input, std::size_t pos) {
    // The subtraction is unsigned, so `pos` must not lie past the end of the input. `pos` equal to
    // the size is fine and answers false.
    if (input.size() - pos < 2) return false;
    if (!is_ascii_alpha(input[pos]) || (input[pos + 1] != ':' && input[pos + 1] != '|')) return false;
    if (input.size() - pos == 2) return true;
    const char32_t c = input[pos + 2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser, as a state machine over code points.

class UrlParser {
public:
    // `base` is borrowed, not copied, and must stay alive until run() returns. It may be null.
    UrlParser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

    std::optional<Url> run();

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    char32_t at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? input_[static_cast<std::size_t>(i)] : kEof;
    }
    // Looks at the code point after the current one, not at the current one.
    bool remaining_starts_with(char32_t c) const { return at(pointer_ + 1) == c; }
    // Reads the scheme stored so far, so it gives a useful answer only after a state has set
    // url_.scheme_.
    bool special() const { return is_special_scheme(url_.scheme_); }
    void shorten_path();
    // Needs a base. The relative states that call this are entered only after NoScheme has refused
    // a null base or Scheme has found one with the same scheme.
    void copy_base_authority() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }
    void copy_base_path() {
        url_.opaque_path_ = base_->opaque_path_;
        url_.opaque_path_text_ = base_->opaque_path_text_;
        url_.path_ = base_->path_;
    }

    std::u32string input_;
    const Url* base_;
    Url url_;
    std::ptrdiff_t pointer_ = 0;  // may be -1 briefly; the loop's increment brings it back
};

void UrlParser::shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 && is_normalized_windows_drive_letter(url_.path_[0])) {
        return;
    }
    if (!url_.path_.empty()) url_.path_.pop_back();
}

// Each round gives one code point to the current state, then moves on. A state that wants the next
// state to see the same code point decrements pointer_ first, which the loop's increment undoes.
// The end of input is handed over as kEof too, so every state can finish its part there. The
// result is moved out of url_, so a parser serves for one run.
std::optional<Url> UrlParser::run() {
    State state = State::SchemeStart;
    std::u32string buffer;    // code points of the scheme, authority, host and port
    std::string path_buffer;  // percent-encoded text of the current path segment
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    for (;; ++pointer_) {
        const char32_t c = at(pointer_);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(c);
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --pointer_;
                }
                break;

            case State::Scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(c);
                } else if (c == ':') {
                    url_.scheme_ = encode_utf8(buffer);
                    buffer.clear();
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++pointer_;
                    } else {
                        url_.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // The text was no scheme after all, as in "dir/page", so parsing starts over:
                    // -1 becomes 0 with the loop's increment, and NoScheme sees the first code
                    // point again.
                    pointer_ = -1;
                }
                break;

            case State::NoScheme:
                // Relative text needs a base, and a base with an opaque path has no segments to
                // resolve against, so only a bare fragment can be applied to it.
                if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return std::nullopt;
                if (base_->opaque_path_ && c == '#') {
                    url_.scheme_ = base_->scheme_;
                    copy_base_path();
                    url_.query_ = base_->query_;
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (base_->scheme_ != "file") {
                    state = State::Relative;
                    --pointer_;
                } else {
                    state = State::File;
                    --pointer_;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    state = State::Relative;
                    --pointer_;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::Relative:
                // Set before the test below, since special() looks at url_.scheme_ and the input
                // brought none.
                url_.scheme_ = base_->scheme_;
                if (c == '/' || (special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    copy_base_authority();
                    copy_base_path();
                    url_.query_ = base_->query_;
                    // How much of the base survives depends on what comes first. '?' keeps the
                    // path and replaces the query, '#' keeps both, and empty input also keeps both
                    // but not the base's fragment. Anything else drops the query and the last
                    // segment: "c" against "/a/b?q" gives "/a/c".
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        shorten_path();
                        state = State::Path;
                        --pointer_;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // The text starts with a single '/', so only the authority comes from the
                    // base. url_.path_ is still empty and is built from the input alone.
                    copy_base_authority();
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with('/')) {
                    ++pointer_;
                } else {
                    --pointer_;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer_;
                }
                break;

            case State::Authority:
                // Everything since the last '@' was user information. An earlier '@' was part of
                // it too, so it is put back in escaped form: "a@b@host" gives the user name
                // "a%40b". The '%' survives append_encoded because Userinfo does not escape it.
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t code_point : buffer) {
                        // Only the first ':' separates name and password, and the flag lasts
                        // across several '@'. In "u:p:q@host" the second colon is stored as "%3A"
                        // in the password.
                        if (code_point == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url_.password_ : url_.username_, code_point,
                                       EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;

            case State::Host:
                // Colons inside brackets belong to an IPv6 address and must not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special());
                    if (!host) return std::nullopt;
                    url_.host_ = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    --pointer_;
                    if (special() && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special());
                    if (!host) return std::nullopt;
                    url_.host_ = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += c;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    // No digits after the ':' is allowed and leaves the port unset.
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t digit : buffer) {
                            port = port * 10 + (digit - '0');
                            // Checked after each digit, so a long run of digits cannot overflow
                            // `port`. Leading zeros are harmless: "0080" is 80.
                            if (port > 65535) return std::nullopt;
                        }
                        if (default_port(url_.scheme_) == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --pointer_;
                } else {
                    return std::nullopt;
                }
                break;

            case State::File:
                url_.scheme_ = "file";
                url_.host_ = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    copy_base_path();
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        // A drive letter in the input replaces the whole base path. Otherwise only
                        // the last segment goes, as in Relative.
                        if (!starts_with_windows_drive_letter(input_, static_cast<std::size_t>(pointer_))) {
                            shorten_path();
                        } else {
                            url_.path_.clear();
                        }
                        state = State::Path;
                        --pointer_;
                    }
                } else {
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        url_.host_ = base_->host_;
                        const bool own_drive =
                            starts_with_windows_drive_letter(input_, static_cast<std::size_t>(pointer_));
                        if (!own_drive && !base_->path_.empty() &&
                            is_normalized_windows_drive_letter(base_->path_[0])) {
                            url_.path_.push_back(base_->path_[0]);
                        }
                    }
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer_;
                    const std::string text = encode_utf8(buffer);
                    if (is_windows_drive_letter(text)) {
                        // "file://C:/x": the drive letter is the first path segment, not a host.
                        path_buffer = text;
                        buffer.clear();
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url_.host_ = "";
                        state = State::PathStart;
                    } else {
                        // A file URL has no port state, so a ':' in the host reaches parse_host
                        // and is refused as a forbidden code point.
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        if (*host == "localhost") host = "";
                        url_.host_ = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;

            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer_;
                } else if (c == '?') {
                    url_.query_ = "";
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --pointer_;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    // Dot segments are resolved as each segment ends, so url_.path_ holds none.
                    // "/a/b/../c" goes from [a, b] to [a] and then to [a, c].
                    if (is_double_dot_segment(path_buffer)) {
                        shorten_path();
                        // When the path ends in a dot segment, an empty segment keeps the trailing
                        // slash: "/a/b/.." gives "/a/". If a slash follows, the next segment takes
                        // that place.
                        if (!slash) url_.path_.emplace_back();
                    } else if (is_single_dot_segment(path_buffer) && !slash) {
                        url_.path_.emplace_back();
                    } else if (!is_single_dot_segment(path_buffer)) {
                        // Only the first segment of a file URL can be a drive letter; "C|" is
                        // stored as "C:", the form that shorten_path recognises.
                        if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(path_buffer)) {
                            path_buffer[1] = ':';
                        }
                        url_.path_.push_back(std::move(path_buffer));
                    }
                    // The buffer may have been moved from above, and clear() puts it back into a
                    // known empty state for the next segment.
                    path_buffer.clear();
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(path_buffer, c, EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url_.query_ = "";
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is escaped so that the serialised
                    // URL parses back to the same path.
                    const char32_t next = at(pointer_ + 1);
                    url_.opaque_path_text_ += (next == '?' || next == '#') ? "%20" : " ";
                } else if (c != kEof) {
                    append_encoded(url_.opaque_path_text_, c, EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // The dereference relies on each transition into Query setting url_.query_ to
                    // "" first. Fragment depends on the same rule for url_.fragment_.
                    append_encoded(*url_.query_, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
                break;
        }
        // Tested after the switch, so the state has already handled kEof. A state that stepped
        // back at the end leaves pointer_ below the size, and the next state gets kEof as well.
        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return std::move(url_);
}

// ---------------------------------------------------------------------------
// Url.

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::serialize_path() const {
    if (opaque_path_) return opaque_path_text_;
    std::string out;
    for (const std::string& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += *host_;
        if (port_) out += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without this, "web+demo:/.//p" would serialise as "web+demo://p", which reads "p" as a host.
        out += "/.";
    }
    out += serialize_path();
    // A present but empty query keeps its '?' here, unlike in search(), which answers "" for it.
    // The fragment and hash() differ in the same way.
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
    if (!host_) return "";
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(""); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : ""; }

std::string Url::pathname() const { return serialize_path(); }

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

Origin Url::origin() const {
    if (scheme_ == "blob") {
        // A blob URL belongs to the origin of the URL its path names, whatever that URL's scheme;
        // a path that is no URL gives a fresh opaque origin.
        auto inner = parse_url(serialize_path());
        if (inner) return inner->origin();
        return Origin::make_opaque();
    }
    if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
        Origin origin;
        origin.opaque = false;
        origin.scheme = scheme_;
        origin.host = host_.value_or("");
        // Unset when the URL used the scheme's default port, because the parser drops that one.
        // Comparing ports in operator== depends on it.
        origin.port = port_;
        return origin;
    }
    return Origin::make_opaque();
}

bool operator==(const Origin& a, const Origin& b) {
    // An opaque origin equals nothing, not even itself, so this comparison cannot be used to look
    // one up in a collection.
    if (a.opaque || b.opaque) return false;
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string serialize_origin(const Origin& origin) {
    if (origin.opaque) return "null";
    std::string out = origin.scheme + "://" + origin.host;
    if (origin.port) out += ":" + std::to_string(*origin.port);
    return out;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
    std::u32string points = decode_utf8(input);
    // Leading and trailing C0 controls and spaces go, as do tabs and newlines anywhere.
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && points[begin] <= 0x20) ++begin;
    while (end > begin && points[end - 1] <= 0x20) --end;
    // Removing tabs and newlines up front means no state has to expect them, and the parser's
    // look-ahead and step back work on adjacent code points.
    std::u32string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = points[i];
        if (c != 0x09 && c != 0x0A && c != 0x0D) cleaned += c;
    }
    UrlParser parser(std::move(cleaned), base);
    auto url = parser.run();
    if (!url) return fail(std::string(kInvalidUrl));
    return std::move(*url);
}

// ---------------------------------------------------------------------------
// application/x-www-form-urlencoded.

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(static_cast<unsigned char>(text[i + 1])) >= 0 &&
            hex_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto decode = [](std::string_view part) {
        std::string spaced(part);
        // '+' has to become a space before percent-decoding; the other way round, an escaped plus,
        // "%2B", would turn into a space too.
        for (char& ch : spaced) {
            if (ch == '+') ch = ' ';
        }
        return sanitize_utf8(percent_decode(spaced));
    };
    std::size_t start = 0;
    // `amp` is the text's size when no '&' is left, so `start` ends one past it and the loop
    // stops. Empty stretches, as in "a=1&&b=2", add no pair.
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        const std::string_view sequence = text.substr(start, amp - start);
        if (!sequence.empty()) {
            // Only the first '=' separates: "a=b=c" is the name "a" with the value "b=c". Without
            // one, the whole stretch is a name with an empty value.
            const std::size_t eq = sequence.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(decode(sequence), "");
            } else {
                pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
            }
        }
        start = amp + 1;
    }
    return pairs;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
    const auto encode = [](std::string& out, std::string_view text) {
        for (std::size_t pos = 0; pos < text.size();) {
            const char32_t c = utf8_decode_next(text, pos);
            // A literal '+' is in the Form set and becomes "%2B", as '&' and '=' are escaped too,
            // so parse_form_urlencoded can tell them from the separators and from spaces.
            if (c == ' ') {
                out += '+';
            } else {
                append_encoded(out, c, EncodeSet::Form);
            }
        }
    };
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out += '&';
        first = false;
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

}  // namespace zelk
