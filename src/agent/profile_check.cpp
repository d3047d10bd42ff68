#include "agent/profile_check.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace zelk {

// The one-message channel between the profile check and the start that waits for it.
struct ProfileVerdictSender::Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<ProfileHandoff>> verdict;
    bool sender_done = false;    // a verdict was sent, or the sender is gone
    bool receiver_gone = false;  // the start stopped waiting
};

ProfileVerdictSender::ProfileVerdictSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

ProfileVerdictSender::ProfileVerdictSender(ProfileVerdictSender&& other) noexcept
    : channel_(std::move(other.channel_)) {}

ProfileVerdictSender::~ProfileVerdictSender() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->sender_done = true;
    channel_->changed.notify_all();
}

bool ProfileVerdictSender::send(Result<ProfileHandoff> verdict) {
    if (!channel_) return false;
    {
        std::lock_guard lock(channel_->mutex);
        if (!channel_->receiver_gone && !channel_->sender_done) {
            channel_->verdict = std::move(verdict);
            channel_->sender_done = true;
            channel_->changed.notify_all();
            return true;
        }
    }
    // Nobody will read it: the verdict goes out of scope here, outside the lock, closing its pipes.
    return false;
}

Result<ProfileHandoff> start_profile_check(ChildProcess& child, ProfileVerifier verify,
                                           std::chrono::milliseconds timeout) {
    UniqueFd input = child.take_stdin();
    if (!input) return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));
    UniqueFd output = child.take_stdout();
    if (!output) return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));  // closes the input

    auto channel = std::make_shared<ProfileVerdictSender::Channel>();
    try {
        std::thread(
            [verify = std::move(verify), input = std::move(input), output = std::move(output), channel]() mutable {
                ProfileVerdictSender sender(channel);
                try {
                    verify(std::move(input), std::move(output), std::move(sender));
                } catch (...) {
                    // The check failed without a verdict; the closed channel tells the start so.
                }
            })
            .detach();
    } catch (const std::system_error&) {
        return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));
    }

    std::unique_lock lock(channel->mutex);
    channel->changed.wait_for(lock, timeout, [&] { return channel->sender_done; });
    if (!channel->verdict) {
        // Too late or never: a verdict that still comes is dropped by the sender.
        channel->receiver_gone = true;
        return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));
    }
    Result<ProfileHandoff> verdict = std::move(*channel->verdict);
    channel->verdict.reset();
    return verdict;
}

}  // namespace zelk
