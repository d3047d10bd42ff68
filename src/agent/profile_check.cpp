#include "agent/profile_check.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace zelk {

Result<ProfileHandoff> start_profile_check(ChildProcess& child, ProfileVerifier verify,
                                           std::chrono::milliseconds timeout) {
    UniqueFd input = child.take_stdin();
    if (!input) return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));
    UniqueFd output = child.take_stdout();
    if (!output) return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));  // closes the input

    auto channel = std::make_shared<OneShotChannel<Result<ProfileHandoff>>>();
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

    // Too late or never: a verdict that still comes is dropped by the sender.
    auto verdict = channel->receive_until(std::chrono::steady_clock::now() + timeout);
    if (!verdict) return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));
    return std::move(*verdict);
}

}  // namespace zelk
