// Digests and binary-to-text encodings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits. Thread-safe.
std::string sha256_hex(std::string_view data);

// SHA-256 over bytes that arrive in pieces: an upload hashes its file while it reads it, and the
// stored copy while it downloads it, so neither has to sit whole in memory.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    // The digest of everything so far as 64 lowercase hexadecimal digits, the same text `sha256_hex`
    // gives for the whole; the stream starts afresh afterwards.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 over pieces handed over by one thread and hashed on a thread of its own, so that the
// hashing of a large transfer overlaps the transfer itself (the stored copy of an upload is hashed
// while it downloads). Each piece is copied; at most `max_waiting_bytes` wait
// to be hashed at once (`update` waits for room beyond that), so memory stays bounded. Without a
// thread (one could not be started) the pieces are hashed as they come. Not thread-safe: one
// thread hands over and finishes.
class Sha256Pipeline {
public:
    explicit Sha256Pipeline(std::size_t max_waiting_bytes = 2 * 1024 * 1024);
    // Waits for the hashing thread to end.
    ~Sha256Pipeline();
    Sha256Pipeline(const Sha256Pipeline&) = delete;
    Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

    void update(std::string_view bytes);
    // Waits until every piece handed over is hashed, then answers as `Sha256Stream::finish_hex`
    // does; the pipeline starts afresh afterwards.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether two secrets are equal, in a time that depends only on their lengths: a caller comparing
// a token learns nothing from how long a wrong guess took.
bool constant_time_equal(std::string_view a, std::string_view b);

// Z85 (ZeroMQ RFC 32) encoding; the input length must be a multiple of 4, else none.
std::optional<std::string> z85_encode(const std::vector<unsigned char>& data);
// Z85 decoding; none for a length not a multiple of 5 or a character outside the alphabet.
std::optional<std::vector<unsigned char>> z85_decode(std::string_view text);

}  // namespace zelk
