// SHA-256 over bytes that arrive in pieces: an upload hashes its file while it reads it, and the
// stored copy while it downloads it, so neither has to sit whole in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zelk {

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

}  // namespace zelk
