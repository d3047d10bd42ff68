#include "base/digest.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "base/crypto_library.h"
#include "base/owned_threads.h"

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

struct Sha256Pipeline::State {
    explicit State(std::size_t limit) : max_waiting(limit) {}

    // The hashing thread: takes the waiting pieces in order and hashes them outside the lock.
    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [this] { return !waiting.empty() || ending; });
            if (waiting.empty()) return;
            std::string piece = std::move(waiting.front());
            waiting.pop_front();
            lock.unlock();
            hash.update(piece);
            lock.lock();
            waiting_bytes -= piece.size();
            piece.clear();
            // Its room serves a later piece, so a long transfer does not allocate for every piece.
            if (spare.size() < 4) spare.push_back(std::move(piece));
            changed.notify_all();
        }
    }

    const std::size_t max_waiting;
    Sha256Stream hash;
    std::mutex mutex;
    std::condition_variable changed;  // a piece waits or was hashed, or the thread is to end
    std::deque<std::string> waiting;
    std::vector<std::string> spare;
    std::size_t waiting_bytes = 0;
    bool ending = false;
    // Whether the hashing thread runs; else the pieces are hashed on the caller's thread.
    bool threaded = false;
    // Last, so that it is joined before anything the thread uses goes.
    OwnedThreads thread;
};

Sha256Pipeline::Sha256Pipeline(std::size_t max_waiting_bytes) : state_(std::make_unique<State>(max_waiting_bytes)) {
    try {
        // A failure while hashing ends the program, not just this thread: the caller would
        // otherwise wait for room that nobody makes.
        auto started = state_->thread.start([state = state_.get()]() noexcept { state->run(); });
        state_->threaded = started.has_value();
    } catch (const std::exception&) {
        // Hashed on the caller's thread instead.
    }
}

Sha256Pipeline::~Sha256Pipeline() {
    if (!state_->threaded) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->ending = true;
    }
    state_->changed.notify_all();
    state_->thread.join_all();
}

void Sha256Pipeline::update(std::string_view bytes) {
    if (bytes.empty()) return;
    State& state = *state_;
    if (!state.threaded) {
        state.hash.update(bytes);
        return;
    }
    std::string piece;
    {
        std::unique_lock lock(state.mutex);
        // A piece larger than the limit still goes, alone.
        state.changed.wait(
            lock, [&] { return state.waiting_bytes == 0 || state.waiting_bytes + bytes.size() <= state.max_waiting; });
        // Its room is counted now; the copy is made outside the lock.
        state.waiting_bytes += bytes.size();
        if (!state.spare.empty()) {
            piece = std::move(state.spare.back());
            state.spare.pop_back();
        }
    }
    piece.assign(bytes.data(), bytes.size());
    {
        std::lock_guard lock(state.mutex);
        state.waiting.push_back(std::move(piece));
    }
    state.changed.notify_all();
}

std::string Sha256Pipeline::finish_hex() {
    State& state = *state_;
    if (state.threaded) {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return state.waiting.empty() && state.waiting_bytes == 0; });
    }
    // Nothing waits and the thread has let go of the hash: it is the caller's until the next piece.
    return state.hash.finish_hex();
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
