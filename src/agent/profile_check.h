// The start of the Vaskor profile check of a Claude run: before the first turn the check talks to
// the child on a thread of its own, and the start waits for its one verdict with a deadline, so a
// child that never answers cannot hold the start forever. The thread is joined before the start
// goes on (after the child was stopped when the verdict did not come).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/claude_control.h"
#include "base/one_shot.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "child/child_process.h"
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

// The check of one child on a thread of its own, which this object owns: it is joined when the
// object goes, so the owner stops the child first unless the verdict came (the check then ends as
// soon as its pipes do). The child must outlive the object. Not synchronised: one thread at a time,
// the owner of the child's.
class ProfileCheck {
public:
    // Takes the child's input and output and starts `verify` on its thread. Either pipe missing, or
    // a thread that cannot be started, makes the verdict PROFILE_METADATA_UNAVAILABLE_TEXT.
    ProfileCheck(ChildProcess& child, ProfileVerifier verify);
    ~ProfileCheck();
    ProfileCheck(const ProfileCheck&) = delete;
    ProfileCheck& operator=(const ProfileCheck&) = delete;

    // Waits at most `timeout` for the verdict, looking at the child meanwhile. No verdict in time or
    // a check that ends without one answers PROFILE_METADATA_UNAVAILABLE_TEXT; a child whose
    // supervisor was killed from outside answers the text of that loss (`ChildProcess::try_wait`)
    // as soon as it is seen. A late verdict is dropped. Call once.
    Result<ProfileHandoff> verdict(std::chrono::milliseconds timeout = PROFILE_CHECK_TIMEOUT);

    // Waits for the check's thread to end; a second call does nothing.
    void join();

private:
    ChildProcess& child_;
    std::shared_ptr<OneShotChannel<Result<ProfileHandoff>>> channel_;
    OwnedThreads thread_;
};

// ---- the check itself -------------------------------------------------------------------------

// The two MCP servers a profiled run must list, and nothing else.
inline constexpr std::string_view PROFILE_UPLOAD_SERVER_NAME = "zelk-vaskor-files";
inline constexpr std::string_view PROFILE_MAKER_SERVER_NAME = "zelk-mirt";
inline constexpr std::size_t PROFILE_MCP_ATTEMPTS = 40;
inline constexpr std::chrono::milliseconds PROFILE_MCP_POLL_MS{150};
inline constexpr std::string_view PROFILE_INIT_REQUEST_ID = "zelk-profile-init";
inline constexpr std::string_view PROFILE_MCP_REQUEST_ID_PREFIX = "zelk-profile-mcp-";

inline constexpr std::string_view PROFILE_FILE_TOOL_NOT_CONNECTED_TEXT =
    "Vaskor file tool is not connected. No model turn has started.";
inline constexpr std::string_view PROFILE_ZELK_MCP_NOT_READY_TEXT =
    "Zelks MCP-anslutning är inte redo. Kontrollera anslutningen i panelen. Ingen modellkörning har startats.";

struct ProfileCheckOptions {
    std::size_t attempts = PROFILE_MCP_ATTEMPTS;
    // The pause after an undecided status answer; a real sleep of PROFILE_MCP_POLL_MS when empty.
    std::function<void()> pause;
};

// The verdict of one "mcp_status" answer: none while still undecided, else success (an empty
// text) or the failure text. The answers echo the run's MCP configuration, tokens included, so
// nothing of them is ever kept, logged or put into a text.
std::optional<std::string> judge_mcp_status(const Json& payload);

// Asks the freshly started Claude program over its control channel whether it runs with the Vaskor
// profile: "initialize" must report no slash commands, then "mcp_status" is polled until exactly
// the upload server and the maker's server are both connected (or one of them failed, or the
// attempts ran out). Sends one verdict: the input and the output with what was read ahead, or one
// of PROFILE_METADATA_UNAVAILABLE_TEXT, PROFILE_FILE_TOOL_NOT_CONNECTED_TEXT and
// PROFILE_ZELK_MCP_NOT_READY_TEXT, with both descriptors closed before it is sent. Blocks.
void verify_vaskor_profile(UniqueFd input, UniqueFd output, ProfileVerdictSender sender,
                           const ProfileCheckOptions& options = {});

}  // namespace zelk
