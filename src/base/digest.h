// Digests and binary-to-text encodings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits. Thread-safe.
std::string sha256_hex(std::string_view data);

// Z85 (ZeroMQ RFC 32) encoding; the input length must be a multiple of 4, else none.
std::optional<std::string> z85_encode(const std::vector<unsigned char>& data);
// Z85 decoding; none for a length not a multiple of 5 or a character outside the alphabet.
std::optional<std::vector<unsigned char>> z85_decode(std::string_view text);

}  // namespace zelk
