#include "base/digest.h"

#include <array>
#include <cstdint>

#include <new>

#include "base/crypto_library.h"

namespace zelk {

namespace {
std::string lower_hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}
}  // namespace

std::string sha256_hex(std::string_view data) {
    const CryptoLibrary& crypto = require_crypto_library();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    crypto.digest(data.data(), data.size(), digest, &length, crypto.sha256(), nullptr);
    return lower_hex(digest, length);
}

struct Sha256Stream::State {
    const CryptoLibrary* crypto = nullptr;
    EVP_MD_CTX* context = nullptr;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
    const CryptoLibrary& crypto = require_crypto_library();
    state_->crypto = &crypto;
    state_->context = crypto.md_ctx_new();
    if (state_->context == nullptr || crypto.digest_init(state_->context, crypto.sha256(), nullptr) != 1) {
        crypto.md_ctx_free(state_->context);
        throw std::bad_alloc();
    }
}

Sha256Stream::~Sha256Stream() { state_->crypto->md_ctx_free(state_->context); }

void Sha256Stream::update(std::string_view bytes) {
    if (!bytes.empty()) state_->crypto->digest_update(state_->context, bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
    const CryptoLibrary& crypto = *state_->crypto;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    crypto.digest_final(state_->context, digest, &length);
    crypto.digest_init(state_->context, crypto.sha256(), nullptr);
    return lower_hex(digest, length);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Every byte is looked at, whatever the first difference; the volatile keeps the compiler from
    // ending the loop early.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

namespace {
constexpr std::string_view Z85_ALPHABET =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::optional<std::string> z85_encode(const std::vector<unsigned char>& data) {
    if (data.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(data.size() / 4 * 5);
    for (std::size_t i = 0; i < data.size(); i += 4) {
        std::uint32_t value = (std::uint32_t(data[i]) << 24) | (std::uint32_t(data[i + 1]) << 16) |
                              (std::uint32_t(data[i + 2]) << 8) | std::uint32_t(data[i + 3]);
        char chunk[5];
        for (int j = 4; j >= 0; --j) {
            chunk[j] = Z85_ALPHABET[value % 85];
            value /= 85;
        }
        out.append(chunk, 5);
    }
    return out;
}

std::optional<std::vector<unsigned char>> z85_decode(std::string_view text) {
    if (text.size() % 5 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 5 * 4);
    for (std::size_t i = 0; i < text.size(); i += 5) {
        std::uint64_t value = 0;
        for (std::size_t j = 0; j < 5; ++j) {
            const auto index = Z85_ALPHABET.find(text[i + j]);
            if (index == std::string_view::npos) return std::nullopt;
            value = value * 85 + index;
        }
        if (value > 0xFFFFFFFFull) return std::nullopt;
        out.push_back(static_cast<unsigned char>(value >> 24));
        out.push_back(static_cast<unsigned char>(value >> 16));
        out.push_back(static_cast<unsigned char>(value >> 8));
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

}  // namespace zelk
