// One running instance per user: a later launch hands its arguments and working folder to the
// running one over a Unix-domain socket and ends; links of the application's URL scheme are
// picked out of such arguments.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk {

// Called on a listener thread for each later launch, one launch at a time and only after the
// launch got its confirmation, with that launch's arguments (after
// the program name) and its working folder. It must not touch windows itself: it posts its work
// to the main loop and returns. An exception it throws is caught and dropped.
using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
    // The folder of the socket; empty picks `single_instance_dir(identifier)`. A folder given here
    // is used as it is (tests give a private temporary folder).
    std::filesystem::path socket_dir;
    // Largest launch message accepted or sent, in bytes, the 4-byte length prefix excluded.
    std::size_t max_message_bytes = 64 * 1024;
    // How long the running instance waits for one launch's whole message. Launches are served
    // side by side, so a slow one does not hold up the others.
    std::chrono::milliseconds read_timeout{2'000};
    // How long a later launch waits for the running instance to confirm the hand-over, and for
    // another launch that is just claiming the socket.
    std::chrono::milliseconds answer_timeout{5'000};
};

// The running instance's listener. It accepts launches on a thread of its own until it goes
// away; its destructor stops that thread (waiting for a callback under way) and removes the
// socket it created.
class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The socket's path. Thread-safe.
    const std::filesystem::path& socket_path() const;

    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

enum class InstanceRole {
    Primary,    // this process runs the application; `listener` is set
    Secondary,  // the running instance took this launch over; this process should exit 0
};

struct InstanceClaim {
    InstanceRole role = InstanceRole::Primary;
    std::unique_ptr<SingleInstance> listener;
    // For Secondary: the arguments too long to hand over, which the launch was handed over without
    // (the running instance still comes to the front). Empty when everything went over.
    std::vector<std::string> left_out;
};

// Becomes the running instance of `identifier` for this user, or hands this launch over to it.
// The socket "<identifier>.sock" lies in the options' folder. When another instance listens
// there, `args` and `cwd` are sent to it and the answer is Secondary once the whole message went
// out (a confirmation that comes late or not at all does not make this launch start a second
// instance that might handle the same links again). Arguments that do not fit into one message
// (a link of any length can be made) are left out of it, and so is a working folder that does not
// fit: a launch that finds a running instance never becomes a second one.
// Otherwise a stale socket (one nobody answers on) is replaced, `on_second_instance` is
// installed and the answer is Primary. Claims of several launches at once are serialised by a
// lock file beside the socket, so exactly one of them becomes Primary.
//
// Errors (the caller may then run without single-instance protection): the folder is unusable
// or unsafe, the socket cannot be created, or the running instance could not be sent the message.
// Thread-safe.
Result<InstanceClaim> claim_single_instance(std::string_view identifier, const std::vector<std::string>& args,
                                            const std::string& cwd, SecondInstanceCallback on_second_instance,
                                            const SingleInstanceOptions& options = {});

// The folder of the single-instance socket: $XDG_RUNTIME_DIR when it is set to an absolute
// folder that belongs to this user and nobody else may enter; else "<identifier>-<uid>" under
// the temporary folder, created with mode 0700 when missing and refused unless it is a real
// folder (not a symbolic link) owned by this user with mode 0700. Thread-safe.
Result<std::filesystem::path> single_instance_dir(std::string_view identifier);

// The arguments that are links of the application's scheme ("zelkvaskor:", scheme matched
// without regard to case), in their order. Thread-safe.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args);

// The launch message: a 4-byte big-endian length of the body, then the body: the number of
// arguments, each argument, then the working folder, every count and text length 4 bytes
// big-endian and every text its exact bytes. Exposed for tests. Thread-safe.
std::string encode_launch_message(const std::vector<std::string>& args, const std::string& cwd);
struct LaunchMessage {
    std::vector<std::string> args;
    std::string cwd;
};
// Reads a message body (without the length prefix); refuses any inconsistency. Thread-safe.
Result<LaunchMessage> decode_launch_body(std::string_view body);

// The launch as it can be handed over in a body of at most `max_body_bytes`: the arguments that
// fit, in their order, and the working folder when it fits too (else an empty one); `left_out`
// holds the arguments that did not fit. Thread-safe.
struct FittedLaunch {
    std::string message;
    std::vector<std::string> left_out;
};
FittedLaunch fit_launch_message(const std::vector<std::string>& args, const std::string& cwd,
                                std::size_t max_body_bytes);

// The one line a launch reports when arguments were left out of its hand-over. Thread-safe.
std::string left_out_text(const std::vector<std::string>& left_out, std::size_t max_body_bytes);

}  // namespace zelk
