// A channel that carries one value from a worker thread to the thread that waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelk {

// One value, at most, from a sender to one receiver. The receiver waits with a deadline; a sender
// that goes away without sending closes the channel, so the receiver stops waiting at once. Once
// the receiver has had its answer (a value, or none by the deadline) it is gone, and a value sent
// later is dropped by the sender rather than left behind. Thread-safe.
template <typename T>
class OneShotChannel {
public:
    // Keeps the first value sent while the receiver is still there; answers whether it was kept. A
    // value not kept is destroyed on return, outside the lock (it may own pipes or a process).
    bool send(T value) {
        bool kept = false;
        {
            std::lock_guard lock(mutex_);
            if (!closed_ && !receiver_gone_) {
                value_ = std::move(value);
                closed_ = true;
                kept = true;
            }
        }
        if (kept) ready_.notify_all();
        return kept;
    }
    // Marks the channel as having no sender any more.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // The value once sent; none when the deadline passes first or the sender went away without
    // sending. Either way the receiver is gone afterwards. The deadline is on the real monotonic
    // clock: it bounds a wait for another thread.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return closed_; });
        receiver_gone_ = true;
        std::optional<T> taken = std::move(value_);
        value_.reset();
        return taken;
    }
    // Whether a value was sent or the sender went away.
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

// The sending end of a OneShotChannel. Closes the channel when it goes away without sending.
// Move-only.
template <typename T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<OneShotChannel<T>> channel) : channel_(std::move(channel)) {}
    ~OneShotSender() {
        if (channel_) channel_->close();
    }
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) = delete;
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;

    // True when the value reached the receiver's side in time.
    bool send(T value) { return channel_ ? channel_->send(std::move(value)) : false; }

private:
    std::shared_ptr<OneShotChannel<T>> channel_;
};

}  // namespace zelk
