// Minisign signatures of update archives: the public-key file, the signature file, and the check
// that an archive was signed with our key, prehashed with BLAKE2b-512, and that the signature's
// trusted comment was signed too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 2> algorithm{};  // "ED": the signed message is the file's BLAKE2b-512 digest
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard Base64 (padding required where the length needs it, no line breaks). Thread-safe.
Result<std::string> decode_base64(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits. Thread-safe.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// A public-key file: an "untrusted comment: " line, then the Base64 of "Ed", the key id and the
// 32-byte Ed25519 key. Thread-safe.
Result<MinisignPublicKey> parse_minisign_public_key_file(std::string_view file);
// The same file given as Base64 text, the way the compiled-in key is stored. Thread-safe.
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_of_file);

// A signature file: an "untrusted comment: " line, the Base64 of the algorithm, key id and
// signature, a "trusted comment: " line and the Base64 of the global signature. Thread-safe.
Result<MinisignSignature> parse_minisign_signature(std::string_view file);

// Checks what can be known before the signed file is at hand: that the signature uses the
// prehashed algorithm and names the key's id. Thread-safe.
Status check_minisign_signer(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks, in this order, `check_minisign_signer`, that the signature signs the data and that the
// global signature covers the signature and its trusted comment. Every error text names the signature. Thread-safe.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);

}  // namespace zelk
