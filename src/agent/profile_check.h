// The start of the Vaskor profile check of a Claude run: before the first turn the check talks to
// the child on a thread of its own, and the start waits for its one verdict with a deadline, so a
// child that never answers cannot hold the start forever.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/claude_control.h"
#include "base/one_shot.h"
#include "base/process.h"
#include "base/result.h"

namespace zelk {

inline constexpr std::chrono::milliseconds PROFILE_CHECK_TIMEOUT{15'000};
// Every failure of the start itself reports PROFILE_METADATA_UNAVAILABLE_TEXT (claude_control.h),
// the text of a control request that got no usable answer.

// What a successful profile check hands back: the child's input, its output, and the bytes already
// read from the output beyond the check's last answer (the run's reader continues with them).
struct ProfileHandoff {
    UniqueFd input;
    UniqueFd output;
    std::string buffered;
};

// The sending side of the profile check's one-message channel. Sending more than once, or after the
// waiting side gave up, drops the message (and so closes its descriptors); `send` then answers
// false. Dropping the sender without sending closes the channel.
using ProfileVerdictSender = OneShotSender<Result<ProfileHandoff>>;

// The check itself (verify_vaskor_profile): runs on a thread of its own, owns the child's input and
// output, and sends exactly one verdict.
using ProfileVerifier = std::function<void(UniqueFd input, UniqueFd output, ProfileVerdictSender sender)>;

// Takes the child's input and output (either missing: PROFILE_METADATA_UNAVAILABLE_TEXT), starts
// `verify` on a thread of its own and waits at most `timeout` for its verdict. No verdict in time, a
// check that ends without one, or a thread that cannot be started answers
// PROFILE_METADATA_UNAVAILABLE_TEXT; a late verdict is dropped. Call under the child's controller
// lock.
Result<ProfileHandoff> start_profile_check(ChildProcess& child, ProfileVerifier verify,
                                           std::chrono::milliseconds timeout = PROFILE_CHECK_TIMEOUT);

}  // namespace zelk
