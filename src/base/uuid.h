// UUID text forms: reading the usual ways a UUID is written, and writing the one form the
// program itself uses (lowercase, hyphenated).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// The 16 bytes of a UUID, most significant first (the order in which its text is written).
using UuidBytes = std::array<std::uint8_t, 16>;

// Reads a UUID written in one of four forms, with hexadecimal digits of either case:
//   plain       "67e5504410b1426f9247bb680e5fe0c8"             (32 digits)
//   hyphenated  "67e55044-10b1-426f-9247-bb680e5fe0c8"         (8-4-4-4-12)
//   braced      "{67e55044-10b1-426f-9247-bb680e5fe0c8}"
//   URN         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"
// Anything else (surrounding blanks, misplaced hyphens, other characters) answers none.
// Thread-safe.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// The lowercase hyphenated form (36 characters). Thread-safe.
std::string format_uuid(const UuidBytes& bytes);

}  // namespace zelk
