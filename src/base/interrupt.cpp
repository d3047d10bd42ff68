/*
 * Pairs a flag with an eventfd and a condition variable, so that one raise ends both kinds of
 * wait. The flag decides; the other two only wake threads, which then look at it again. Nothing
 * here reads the eventfd, so it stays readable for later polls.
 */
#include "base/interrupt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zelk {
Interrupt::Interrupt() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Interrupt::raise() {
    {
        // Setting the flag under the mutex keeps it from falling between a pause's check and its
        // sleep, where the notification would be lost.
        std::lock_guard lock(mutex_);
        if (raised_.exchange(true)) return;
    }
    raised_cv_.notify_all();
    if (event_fd_) {
        const std::uint64_t one = 1;
        (void)!::write(event_fd_.get(), &one, sizeof one);
    }
}

bool Interrupt::wait_readable(int fd) const {
    while (!raised()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {event_fd_.get(), POLLIN, 0}};
        const nfds_t count = event_fd_ ? 2 : 1;
        const int ready = ::poll(fds, count, event_fd_ ? -1 : static_cast<int>(FALLBACK_POLL.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return !raised();  // the read that follows reports the failure
        }
        // What is there already is still read once the signal is raised.
        if (ready > 0 && fds[0].revents != 0) return true;
        if (raised()) return false;
    }
    // Raised already, so this last look must not block.
    pollfd pending{fd, POLLIN, 0};
    return ::poll(&pending, 1, 0) > 0 && pending.revents != 0;
}

bool Interrupt::pause(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    return !raised_cv_.wait_for(lock, duration, [this] { return raised_.load(); });
}

}  // namespace zelk
