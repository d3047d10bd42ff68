/*
 * Moves bytes through descriptors despite signals and partial transfers, and hands ownership from
 * one `UniqueFd` to another. Moves go through `release` and `reset`, which both swap the stored
 * number first. The deadline read alternates poll and read: poll bounds the waiting, and each pass
 * works out afresh how much time is left.
 */
#include "base/descriptors.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/os_error.h"

namespace zelk {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

// Passing the number already held closes nothing, so the descriptor stays open.
void UniqueFd::reset(int fd) {
    int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) {
        // close() is not retried on EINTR: on Linux the descriptor is gone either way, and a
        // retry could close a descriptor another thread has just been given.
        ::close(old);
    }
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::string> read_all_with_deadline(int fd, std::chrono::steady_clock::time_point deadline,
                                           std::size_t max_bytes, int wake_fd) {
    std::string bytes;
    char buffer[16384];
    while (bytes.size() < max_bytes) {
        auto now = std::chrono::steady_clock::now();
        int timeout_ms = 0;
        if (now < deadline) {
            // Rounded up, since rounding down would turn a last 0.4 ms into a timeout of 0 and
            // fail with time left. A wait beyond INT_MAX milliseconds is split over several
            // passes.
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeout_ms = static_cast<int>(std::min<long long>(remaining, INT_MAX));
        }
        // A negative wake descriptor is skipped by poll.
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const pollfd& entry = entries[0];
        int ready = ::poll(entries, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (ready == 0) {
            // Past the deadline only data that is already waiting is taken.
            if (timeout_ms == 0) {
                return fail("timed_out");
            }
            // The next pass finds the time left, or polls once more with 0, so bytes that came at
            // the last moment are still read.
            continue;
        }
        // Tested before the data, so a stop wins even when bytes are waiting. Any event counts, a
        // hangup of the wake pipe included.
        if (entries[1].revents != 0) {
            return fail("stopped");
        }
        // POLLHUP and POLLERR go on to the read, which yields the remaining bytes, the end or the
        // error.
        if (entry.revents & POLLNVAL) {
            return fail(os_error_text(EBADF));
        }
        std::size_t wanted = std::min(sizeof buffer, max_bytes - bytes.size());
        ssize_t count = ::read(fd, buffer, wanted);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

}  // namespace zelk
