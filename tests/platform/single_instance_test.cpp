#include "platform/linux/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view ID = "mirt.zelk.vaskor.mac";

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const Launch&) const = default;
};

// Collects what the listener delivers on its thread.
class Launches {
public:
    SecondInstanceCallback callback() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(mutex_);
            seen_.push_back({std::move(args), std::move(cwd)});
            changed_.notify_all();
        };
    }
    // The first `count` launches once they are there (bounded wait).
    std::vector<Launch> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
        return seen_;
    }
    std::vector<Launch> now() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Launch> seen_;
};

SingleInstanceOptions in_folder(const fs::path& dir) {
    SingleInstanceOptions options;
    options.socket_dir = dir;
    return options;
}

std::unique_ptr<SingleInstance> become_primary(Launches& launches, const SingleInstanceOptions& options) {
    auto claim = claim_single_instance(ID, {}, "/", launches.callback(), options);
    EXPECT_TRUE(claim) << claim.error();
    if (!claim) {
        return nullptr;
    }
    EXPECT_EQ(claim->role, InstanceRole::Primary);
    return std::move(claim->listener);
}

InstanceRole launch_again(const std::vector<std::string>& args, const std::string& cwd,
                          const SingleInstanceOptions& options) {
    auto claim = claim_single_instance(
        ID, args, cwd, [](auto, auto) { ADD_FAILURE() << "not the primary"; }, options);
    EXPECT_TRUE(claim) << claim.error();
    return claim ? claim->role : InstanceRole::Primary;
}

// A raw client on the socket, for messages that a real launch would never send.
int connect_raw(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

// What the listener answers a raw client: "ack", "closed" (hung up without an answer) or
// "no answer" (nothing within the client's own limit).
std::string answer_of(int fd) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    // A listener that hangs up with part of the message unread resets the connection.
    const bool reset = got < 0 && errno == ECONNRESET;
    ::close(fd);
    if (got == 1) {
        return byte == 'K' ? "ack" : "other";
    }
    return got == 0 || reset ? "closed" : "no answer";
}

std::string length_prefix(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xff),
            static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)};
}

TEST(SingleInstance, hands_later_launches_to_the_running_instance_with_their_exact_arguments_and_folder) {
    test::TempDir dir;
    const auto options = in_folder(dir.path());
    Launches launches;
    auto primary = become_primary(launches, options);
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(primary->socket_path(), dir.path() / "mirt.zelk.vaskor.mac.sock");

    const std::vector<Launch> expected = {
        {{"--flag", "with space", "", "zelkvaskor://open?path=%2Fcontent", "räksmörgås", std::string("a\0b", 3)},
         "/home/someone/My Documents"},
        {{}, ""},
    };
    for (const Launch& launch : expected) {
        EXPECT_EQ(launch_again(launch.args, launch.cwd, options), InstanceRole::Secondary);
    }
    EXPECT_EQ(launches.wait_for(2), expected);
}

TEST(SingleInstance, of_launches_at_the_same_moment_exactly_one_becomes_the_running_instance) {
    test::TempDir dir;
    const auto options = in_folder(dir.path());
    Launches launches;
    constexpr int COUNT = 8;
    std::vector<Result<InstanceClaim>> claims;
    for (int i = 0; i < COUNT; ++i) {
        claims.emplace_back(fail("not run"));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < COUNT; ++i) {
        threads.emplace_back(
            [&, i] { claims[i] = claim_single_instance(ID, {std::to_string(i)}, "/", launches.callback(), options); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int primaries = 0;
    for (const auto& claim : claims) {
        ASSERT_TRUE(claim) << claim.error();
        primaries += claim->role == InstanceRole::Primary ? 1 : 0;
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(launches.wait_for(COUNT - 1).size(), static_cast<std::size_t>(COUNT - 1));
}

TEST(SingleInstance, a_stale_socket_is_replaced_and_a_departing_instance_removes_its_own) {
    test::TempDir dir;
    const auto options = in_folder(dir.path());
    const fs::path socket_path = dir.path() / "mirt.zelk.vaskor.mac.sock";
    {
        // What a crashed instance leaves behind: a bound socket file nobody listens on.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }

    Launches launches;
    auto primary = become_primary(launches, options);
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(launch_again({"again"}, "/", options), InstanceRole::Secondary);
    EXPECT_EQ(launches.wait_for(1), (std::vector<Launch>{{{"again"}, "/"}}));

    primary.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path)));
    Launches next;
    EXPECT_NE(become_primary(next, options), nullptr);
}

TEST(SingleInstance, refuses_oversize_malformed_and_silent_messages_and_keeps_listening) {
    test::TempDir dir;
    auto options = in_folder(dir.path());
    options.max_message_bytes = 1024;
    options.read_timeout = 200ms;
    Launches launches;
    auto primary = become_primary(launches, options);
    ASSERT_NE(primary, nullptr);

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"length over the limit", length_prefix(1025) + std::string(1025, 'x')},
        {"argument count beyond the body", length_prefix(8) + length_prefix(3) + length_prefix(0)},
        {"bytes after the working folder", length_prefix(9) + length_prefix(0) + length_prefix(0) + "x"},
        {"nothing sent at all (read limit)", ""},
        {"a header cut short (read limit)", std::string("\0\0", 2)},
    };
    for (const Case& c : cases) {
        const int fd = connect_raw(primary->socket_path());
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(answer_of(fd), "closed") << c.name;
    }

    EXPECT_EQ(launch_again({"fits"}, "/tmp", options), InstanceRole::Secondary);
    EXPECT_EQ(launches.wait_for(1), (std::vector<Launch>{{{"fits"}, "/tmp"}}));
    EXPECT_EQ(launches.now().size(), 1u);
}

// Any web page can make a link longer than a launch message holds. Such a launch still never
// becomes a second instance: it is handed over without what does not fit, so the running instance
// comes to the front, and the launch reports what it left out.
TEST(SingleInstance, a_launch_too_long_to_hand_over_goes_without_what_does_not_fit) {
    test::TempDir dir;
    auto options = in_folder(dir.path());
    options.max_message_bytes = 1024;
    Launches launches;
    auto primary = become_primary(launches, options);
    ASSERT_NE(primary, nullptr);

    const std::string long_link = "zelkvaskor://open?path=%2F" + std::string(1100, 'a');
    const std::string short_link = "zelkvaskor://open?path=%2Fcontent";
    auto linked = claim_single_instance(ID, {"--new", long_link, short_link}, "/tmp", nullptr, options);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->role, InstanceRole::Secondary);
    EXPECT_EQ(linked->listener, nullptr);
    EXPECT_EQ(linked->left_out, std::vector<std::string>{long_link});
    // A working folder that does not fit goes as an empty one; it is no argument, nothing is reported.
    auto deep = claim_single_instance(ID, {"fits"}, "/" + std::string(1100, 'd'), nullptr, options);
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(deep->role, InstanceRole::Secondary);
    EXPECT_TRUE(deep->left_out.empty());
    EXPECT_EQ(launches.wait_for(2), (std::vector<Launch>{{{"--new", short_link}, "/tmp"}, {{"fits"}, ""}}));

    // One line, which says what happened to the link.
    const std::string line = left_out_text(linked->left_out, 64 * 1024);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line,
              "The link is too long to hand to the running instance (the limit is 64 KiB); it was not opened, "
              "and the running instance was brought to the front without it");
}

TEST(SingleInstance, a_fitted_launch_keeps_every_argument_that_fits_in_its_order_up_to_the_exact_limit) {
    // The body: the count (4), each argument (4 + its bytes), the folder (4 + its bytes).
    const std::string folder = "/w";
    const std::size_t limit = 4 + (4 + 10) + (4 + 5) + 4 + folder.size();
    const FittedLaunch exact = fit_launch_message({std::string(10, 'a'), std::string(5, 'b')}, folder, limit);
    EXPECT_TRUE(exact.left_out.empty());
    EXPECT_EQ(exact.message, encode_launch_message({std::string(10, 'a'), std::string(5, 'b')}, folder));
    EXPECT_EQ(exact.message.size() - 4, limit);
    // One byte more: the argument that no longer fits is left out, those before and after it go.
    const FittedLaunch one_over =
        fit_launch_message({std::string(10, 'a'), std::string(6, 'b'), std::string(1, 'c')}, folder, limit);
    EXPECT_EQ(one_over.left_out, std::vector<std::string>{std::string(6, 'b')});
    EXPECT_EQ(one_over.message, encode_launch_message({std::string(10, 'a'), "c"}, folder));
}

// Peers are served side by side: silent peers that hold their connections for the whole read
// limit do not make a later launch miss its own, shorter, hand-over limit.
TEST(SingleInstance, silent_peers_do_not_hold_up_a_later_launch) {
    test::TempDir dir;
    auto options = in_folder(dir.path());
    options.read_timeout = 5s;
    Launches launches;
    auto primary = become_primary(launches, options);
    ASSERT_NE(primary, nullptr);
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(connect_raw(primary->socket_path()));
    auto later = options;
    later.answer_timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(launch_again({"zelkvaskor://open"}, "/", later), InstanceRole::Secondary);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(launches.wait_for(1), (std::vector<Launch>{{{"zelkvaskor://open"}, "/"}}));
    for (int fd : silent) ::close(fd);
    // Going away does not wait out the silent peers' read limit.
    const auto stop = std::chrono::steady_clock::now();
    primary.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
}

// A launch is handled only when its confirmation could be sent, and a launch whose message went
// out never becomes a second running instance, even when the confirmation does not come.
TEST(SingleInstance, a_launch_is_handled_once_by_one_instance_only) {
    test::TempDir dir;
    auto options = in_folder(dir.path());
    Launches launches;
    auto primary = become_primary(launches, options);
    ASSERT_NE(primary, nullptr);
    // A peer that can no longer receive: the confirmation cannot be sent, so nothing is handled.
    const int deaf = connect_raw(primary->socket_path());
    ASSERT_GE(deaf, 0);
    ASSERT_EQ(::shutdown(deaf, SHUT_RD), 0);
    const std::string unconfirmed = encode_launch_message({"zelkvaskor://unconfirmed"}, "/");
    ASSERT_EQ(::send(deaf, unconfirmed.data(), unconfirmed.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(unconfirmed.size()));
    EXPECT_EQ(launch_again({"zelkvaskor://next"}, "/", options), InstanceRole::Secondary);
    EXPECT_EQ(launches.wait_for(1), (std::vector<Launch>{{{"zelkvaskor://next"}, "/"}}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(launches.now().size(), 1u);
    ::close(deaf);
    primary.reset();

    // A running instance that reads the message but never confirms it.
    const fs::path socket_path = dir.path() / "mirt.zelk.vaskor.mac.sock";
    const int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(mute, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(mute, 4), 0);
    options.answer_timeout = 200ms;
    EXPECT_EQ(launch_again({"zelkvaskor://late"}, "/", options), InstanceRole::Secondary);
    ::close(mute);
}

TEST(SingleInstance, refuses_a_peer_of_another_user) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    test::TempDir dir;
    const auto options = in_folder(dir.path());
    Launches launches;
    auto primary = become_primary(launches, options);
    ASSERT_NE(primary, nullptr);
    // Open the way on purpose, so only the peer check stands between the other user and the
    // listener.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(primary->socket_path(), fs::perms::all);

    const std::string message = encode_launch_message({"from nobody"}, "/");
    const std::string path = primary->socket_path().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const int fd = connect_raw(path);
        if (fd < 0) {
            ::_exit(2);
        }
        (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char byte = 0;
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not connect, 1: the listener answered";

    EXPECT_EQ(launch_again({"from us"}, "/", options), InstanceRole::Secondary);
    EXPECT_EQ(launches.wait_for(1), (std::vector<Launch>{{{"from us"}, "/"}}));
}

TEST(SingleInstance, the_launch_message_reads_back_exactly_and_refuses_short_bodies) {
    const std::vector<std::string> args = {"", "two words", std::string(300, 'z')};
    const std::string message = encode_launch_message(args, "/c");
    auto decoded = decode_launch_body(std::string_view(message).substr(4));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->args, args);
    EXPECT_EQ(decoded->cwd, "/c");
    for (std::size_t cut = 0; cut + 4 < message.size(); cut += 7) {
        EXPECT_FALSE(decode_launch_body(std::string_view(message).substr(4, cut))) << "cut at " << cut;
    }
    EXPECT_FALSE(decode_launch_body(length_prefix(0xffffffffu) + length_prefix(0)));
}

// ---------------------------------------------------------------------------------------------
// The socket's folder.

class SingleInstanceFolder : public ::testing::Test {
protected:
    void SetUp() override {
        save("XDG_RUNTIME_DIR");
        save("TMPDIR");
        ::setenv("TMPDIR", temp_.path().c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    fs::path fallback() const { return temp_.path() / ("mirt.zelk.vaskor.mac-" + std::to_string(::geteuid())); }

    test::TempDir temp_;
    test::TempDir runtime_;

private:
    void save(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST_F(SingleInstanceFolder, uses_a_private_runtime_folder_of_ours) {
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    EXPECT_EQ(single_instance_dir(ID), runtime_.path());
}

TEST_F(SingleInstanceFolder, falls_back_to_a_new_0700_folder_under_the_temporary_folder) {
    for (const std::string runtime : {"", "relative/run"}) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        EXPECT_EQ(single_instance_dir(ID), fallback()) << runtime;
    }
    // A runtime folder others may enter is not used either.
    fs::permissions(runtime_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    EXPECT_EQ(single_instance_dir(ID), fallback());

    EXPECT_EQ(mode_of(fallback()), 0700u);
    // A second call takes the folder that is already there.
    EXPECT_EQ(single_instance_dir(ID), fallback());
}

TEST_F(SingleInstanceFolder, refuses_a_fallback_folder_that_is_open_to_others_or_a_link) {
    fs::create_directory(fallback());
    fs::permissions(fallback(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    auto open = single_instance_dir(ID);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "The single-instance folder " + fallback().string() +
                                " is not safe to use: it must be a folder of this user with mode 0700");
    fs::remove(fallback());

    // A link to a folder that is itself fine is refused all the same: whoever planted the link
    // chose where the socket would go.
    fs::create_directory_symlink(runtime_.path(), fallback());
    EXPECT_FALSE(single_instance_dir(ID));
}

TEST(DeepLinkUrls, picks_the_links_of_the_application_scheme_in_order) {
    const std::vector<std::string> args = {
        "zelkvaskor://open?path=%2Fcontent%2Fcourses",
        "--minimized",
        "",
        "ZelkVaskor://open/content",
        "https://app.zelkvaskor.example/",
        "zelkvaskor",
        "zelkvaskor:",
        "xzelkvaskor://open",
        "zelkvaskorx://open",
        " zelkvaskor://open",
        "ZELKVASKOR:open",
    };
    EXPECT_EQ(deep_link_urls(args),
              (std::vector<std::string>{"zelkvaskor://open?path=%2Fcontent%2Fcourses", "ZelkVaskor://open/content",
                                        "zelkvaskor:", "ZELKVASKOR:open"}));
    EXPECT_EQ(deep_link_urls({}), std::vector<std::string>());
}

}  // namespace
}  // namespace zelk
