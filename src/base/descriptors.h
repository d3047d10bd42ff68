// File descriptors: an owner that closes one, a write that writes everything, and a read to the
// end of a pipe that no grandchild holding the pipe open can stretch beyond a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk {

// An owned file descriptor, closed when the owner goes away. Move-only. A single UniqueFd is not
// synchronised; distinct objects may be used from distinct threads.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // The descriptor, or -1 when none is held.
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing; returns the descriptor (or -1).
    int release();
    // Closes the held descriptor (if any) and takes ownership of `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes every byte of `bytes` to a blocking descriptor, retrying after signals and short writes.
// Fails with the os error text of the first failed write; the rest is then left unwritten.
Status write_all(int fd, std::string_view bytes);

// Reads `fd` until end of file, until `max_bytes` bytes have been read (the answer is then those
// first `max_bytes` bytes and the rest stays unread), or until `deadline` passes, which fails
// with "timed_out". A grandchild that keeps the write end open therefore cannot block the caller
// beyond the deadline. A read error fails with its os error text. The descriptor may be blocking
// or not; it is not closed. `wake_fd` (none when negative): once it is readable the read stops
// and fails with "stopped", so whoever owns the reading thread can end it before the deadline.
// Thread-safe.
Result<std::string> read_all_with_deadline(int fd, std::chrono::steady_clock::time_point deadline,
                                           std::size_t max_bytes, int wake_fd = -1);

}  // namespace zelk
