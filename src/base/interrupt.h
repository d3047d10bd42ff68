// A signal that ends the blocking reads and pauses of other threads: once raised, a thread that
// waits for a descriptor to become readable, or pauses, through it stops waiting at once. The
// owner of a thread raises it before joining the thread, so that the join cannot hang on a pipe
// someone else holds open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/descriptors.h"

namespace zelk {

class Interrupt {
public:
    Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Raises the signal for good. Thread-safe; raising twice is harmless.
    void raise();
    // Whether it was raised. Thread-safe.
    bool raised() const { return raised_.load(); }

    // Waits until `fd` has something to read (or has ended, or failed) or the signal is raised.
    // Answers false when the signal was raised and `fd` has nothing to read: what was written
    // before is still read. Thread-safe.
    bool wait_readable(int fd) const;

    // Pauses for `duration` or until the signal is raised; answers false when it was raised.
    // Thread-safe.
    bool pause(std::chrono::milliseconds duration) const;

    // A descriptor that polls readable once the signal is raised, and stays so, for a wait that
    // watches other descriptors beside it (libcurl's, a GLib main context's); -1 when the system
    // could not make one, and such a wait then looks at `raised` every FALLBACK_POLL instead.
    // Only to poll: never read from it or close it. Thread-safe.
    int fd() const { return event_fd_.get(); }
    static constexpr std::chrono::milliseconds FALLBACK_POLL{50};

private:
    std::atomic<bool> raised_{false};
    // Readable once raised, for `poll` beside the descriptor waited for; invalid when the system
    // could not make one, and waits then look at the flag every few milliseconds.
    UniqueFd event_fd_;
    mutable std::mutex mutex_;
    mutable std::condition_variable raised_cv_;
};

}  // namespace zelk
