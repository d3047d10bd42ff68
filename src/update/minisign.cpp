/*
 * Turns the text of minisign key and signature files into fixed-size byte arrays and verifies
 * Ed25519 signatures with them through libcrypto. Both file parsers take the same path: split into
 * lines, decode strict Base64, check the exact length, then copy fields from fixed offsets.
 * Verification first compares algorithm and key id, then hashes the data and makes two checks with
 * the same key: one over the digest, one over the signature joined to its trusted comment.
 */
#include "update/minisign.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/crypto_library.h"

namespace zelk {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Gives 0 to 63 for a character of the standard alphabet and -1 for the rest. '=' is among the
// rest, so decode_base64 has to handle padding before it calls this.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The file's lines without their line ends; a final line end is optional and a carriage return
// before a line feed is dropped, so files written on any system read the same.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, so it must outlive them. An empty text has no lines, "a\n" has
    // one, and "a\n\n" has two, the second empty; the parsers' exact line counts therefore refuse
    // an extra blank line at the end.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// N comes from the destination array, so the field's declared size decides how much is read.
// Nothing is checked here: the caller must already know that `from` holds at least offset + N
// bytes.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, const std::string& from, std::size_t offset) {
    std::memcpy(to.data(), from.data() + offset, N);
}

// The signature check needs libcrypto; without it an update cannot be trusted, so it is refused.
Result<const CryptoLibrary*> signature_library() {
    const CryptoLibrary* crypto = crypto_library();
    if (crypto == nullptr) {
        return fail(
            "the update signature could not be verified: the cryptography library libcrypto.so.3 could not be loaded");
    }
    // A success carries a non-null pointer, which lets verify_minisign dereference it without
    // another test.
    return crypto;
}

// `signature` must point to 64 bytes. A key or context that cannot be made counts as "does not
// verify", so a libcrypto failure can never pass for a good signature.
bool ed25519_verifies(const CryptoLibrary& crypto, const MinisignPublicKey& key, const std::uint8_t* signature,
                      std::string_view message) {
    const auto free_key = [&crypto](EVP_PKEY* pkey) { crypto.pkey_free(pkey); };
    const auto free_context = [&crypto](EVP_MD_CTX* ctx) { crypto.md_ctx_free(ctx); };
    std::unique_ptr<EVP_PKEY, decltype(free_key)> pkey(
        crypto.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), free_key);
    // Declared after the key, so it is freed before it; both deleters borrow `crypto`, and
    // unique_ptr does not call them for null.
    std::unique_ptr<EVP_MD_CTX, decltype(free_context)> ctx(crypto.md_ctx_new(), free_context);
    if (!pkey || !ctx) return false;
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
    // separate digest for it. For the same reason the message goes in whole, in one call.
    if (crypto.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match: OpenSSL returns 0 for a wrong signature and may return a negative
    // value for other errors, so testing for non-zero would accept failures.
    return crypto.digest_verify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
}

// Returns the 64 raw bytes, not hexadecimal. They may include zeros, so the result has to be
// passed on with its size and not as a C string.
Result<std::string> blake2b512(const CryptoLibrary& crypto, std::string_view data) {
    std::string digest(64, '\0');
    unsigned int length = 0;
    if (crypto.digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                      crypto.blake2b512(), nullptr) != 1 ||
        length != 64) {
        return fail("the update signature could not be verified: BLAKE2b-512 is not available");
    }
    return digest;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return fail("invalid Base64 length");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // '=' is accepted only in the last group and only in its last two places. "AB=C" fails
        // because a character follows padding, and "A===" because its second place must hold a
        // character.
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=' && last && j >= 2) {
                values[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return fail("invalid Base64 padding");
            values[j] = base64_value(c);
            if (values[j] < 0) return fail("invalid Base64 character");
        }
        // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, so the group is 0x4D6100
        // and the output is the two bytes "Ma". "TWF=" gives 0x4D6140, whose low byte is not zero,
        // and is refused.
        const std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        // Bits that the padding says are unused must be zero, so one text decodes to one byte string.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
            return fail("invalid Base64 padding");
        }
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    // minisign prints the id as a little-endian 64-bit number in hexadecimal, without leading zeros.
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    // Walks the bytes from last to first, high half first: an id of 01 02 followed by six zero
    // bytes becomes "0000000000000201" and then "201". An id of zeros alone gives "0", not an
    // empty text.
    std::string text;
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        text.push_back(DIGITS[*it >> 4]);
        text.push_back(DIGITS[*it & 0xF]);
    }
    const auto first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

Result<MinisignPublicKey> parse_minisign_public_key_file(std::string_view file) {
    const auto lines = split_lines(file);
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX)) {
        return fail("invalid update public key: not a minisign public-key file");
    }
    auto bytes = decode_base64(lines[1]);
    // 42 bytes are 2 for "Ed", 8 for the key id and 32 for the key. This exact length is what
    // makes the copies from offsets 2 and 10 stay inside the string.
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) {
        return fail("invalid update public key: the key line is not an Ed25519 minisign key");
    }
    MinisignPublicKey key;
    copy_bytes(key.key_id, *bytes, 2);
    copy_bytes(key.key, *bytes, 10);
    return key;
}

Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_of_file) {
    auto file = decode_base64(base64_of_file);
    if (!file) return fail("invalid update public key: " + file.error());
    // The lines are views into the local `file`, which is fine because the key returned holds
    // copies of the bytes.
    return parse_minisign_public_key_file(*file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file) {
    const auto lines = split_lines(file);
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX)) {
        return fail("invalid update signature: not a minisign signature file");
    }
    auto bytes = decode_base64(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The algorithm
    // is not judged here: any two bytes parse, and check_minisign_signer refuses the unsupported
    // ones.
    if (!bytes || bytes->size() != 74) return fail("invalid update signature: the signature line is malformed");
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) {
        return fail("invalid update signature: the global signature line is malformed");
    }
    MinisignSignature signature;
    copy_bytes(signature.algorithm, *bytes, 0);
    copy_bytes(signature.key_id, *bytes, 2);
    copy_bytes(signature.signature, *bytes, 10);
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    copy_bytes(signature.global_signature, *global, 0);
    return signature;
}

Status check_minisign_signer(const MinisignPublicKey& key, const MinisignSignature& signature) {
    // Only the prehashed form: the legacy one signs the whole file as it is, which minisign itself
    // no longer makes by default.
    if (signature.algorithm != std::array<std::uint8_t, 2>{'E', 'D'}) {
        return fail("the update signature uses an unsupported algorithm");
    }
    if (signature.key_id != key.key_id) {
        return fail("the update signature was made with key " + key_id_text(signature.key_id) + ", not with key " +
                    key_id_text(key.key_id));
    }
    return {};
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
    // Comes first because it needs neither libcrypto nor a pass over the data, and because a wrong
    // key then gets an error that names both ids instead of a plain mismatch.
    ZELK_TRY(check_minisign_signer(key, signature));
    const CryptoLibrary& crypto = *ZELK_TRY_VALUE(signature_library());
    auto digest = ZELK_TRY_VALUE(blake2b512(crypto, data));
    if (!ed25519_verifies(crypto, key, signature.signature.data(), digest)) {
        return fail("the update signature does not match the archive");
    }
    // The global signature covers the 64 raw signature bytes followed by the comment text without
    // its "trusted comment: " prefix. Built with an explicit size, since the signature may contain
    // zero bytes. Until this second check passes, the trusted comment is unproven even though the
    // data has verified.
    std::string covered(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    covered += signature.trusted_comment;
    if (!ed25519_verifies(crypto, key, signature.global_signature.data(), covered)) {
        return fail("the update signature's trusted comment does not verify");
    }
    return {};
}

}  // namespace zelk
