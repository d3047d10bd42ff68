// Quitting while a bridge command still runs on the blocking pool, through the program's own
// start-up and shutdown (run_application, as the process entry runs it): a status probe, a sign-in
// whose login waits for the browser, and an install whose download hangs. The quit waits for none of
// their programs: it ends them with what they started, the command ends before the application and
// the desktop go, and its late reply is dropped. The sanitizer build runs this under
// AddressSanitizer, where a command that touched the application after it was destroyed fails the
// run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "desktop_input.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/headless/headless_storage.h"
#include "platform/main_thread.h"
#include "platform/windows.h"
#include "shell/startup.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// An agent program whose every slow command notes its pid and that of a helper it leaves in its
// group, in $HOME/programs, marks its start and then waits for ever: for its version, for the
// browser of its login. Its status queries answer at once that it is signed out.
constexpr const char* SLOW_AGENT = R"SH(#!/bin/sh
slow() {
  sleep 300 &
  echo $! >> "$HOME/programs"
  echo $$ >> "$HOME/programs"
  touch "$HOME/started"
  wait
}
case "$*" in
  "login status") echo "Not logged in" ;;
  "auth status --json") echo '{"loggedIn": false}' ;;
  --version) if [ -e "$HOME/quick-version" ]; then echo "9.9.9"; else slow; fi ;;
  *) slow ;;
esac
)SH";

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// A proxy that takes every connection and answers nothing: a download through it hangs.
class SilentProxy {
public:
    SilentProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no proxy";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentProxy() {
        for (int fd : accepted_) ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }
    // Takes the next connection that asks for a tunnel to `host`, waiting at most `limit` for it;
    // false when none came. Others (the web engine's own, which read the same proxy setting) are
    // closed.
    bool accept_tunnel_to(const std::string& host, std::chrono::milliseconds limit) {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        std::string request;
        char buffer[512];
        pollfd client{fd, POLLIN, 0};
        while (request.find("\r\n") == std::string::npos && ::poll(&client, 1, 2000) == 1) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        if (!request.starts_with("CONNECT " + host + ":")) {
            ::close(fd);
            return false;
        }
        accepted_.push_back(fd);
        return true;
    }
    // Whether every connection taken has been closed by its client within `limit`.
    bool all_closed_by_clients(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (int fd : accepted_) {
            while (true) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                pollfd entry{fd, POLLIN, 0};
                if (::poll(&entry, 1, static_cast<int>(left.count())) != 1) return false;
                char buffer[4096];
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;  // closed (or reset): the client is gone
            }
        }
        return true;
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

struct QuitCase {
    std::string name;
    // What the page calls.
    std::string call;
    // The version probe answers at once, so the command goes on to what waits.
    bool quick_version = false;
    // The call asks first, in a native dialog that is allowed.
    bool allow_dialog = false;
    // The call downloads through the silent proxy.
    bool download = false;
};

class QuitDuringCommand : public ::testing::TestWithParam<QuitCase> {};

// The pids the agent programs noted.
std::vector<pid_t> noted_pids(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
}

TEST_P(QuitDuringCommand, the_quit_ends_the_command_and_its_programs_at_once) {
    const QuitCase& c = GetParam();
    test::TempDir home;
    const auto& root = home.path();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("LANGUAGE", "en", 1);
    // Only the slow programs below are found.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    const auto bin = root / ".local" / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"claude", "codex"}) {
        test::write_file(bin / name, SLOW_AGENT);
        ::chmod((bin / name).c_str(), 0755);
    }
    if (c.quick_version) test::write_file(root / "quick-version", "");
    SilentProxy proxy;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

    HeadlessKeychain keychain;
    std::atomic<Platform*> platform{nullptr};
    const PlatformBuilder build = [&](const AppContext& context) -> Result<Platform*> {
        auto built = build_gtk_platform({.application_name = context.product_name,
                                         .identifier = context.identifier,
                                         .default_icon_rgba = context.default_icon_rgba},
                                        0, nullptr);
        if (built) {
            (*built)->keychain = &keychain;
            platform = *built;
        }
        return built;
    };

    bool command_waiting = false;
    std::atomic<std::chrono::steady_clock::time_point> quit_at{std::chrono::steady_clock::time_point::max()};
    std::thread driver([&] {
        // The loop must end whatever happens below, or the test would hang instead of failing.
        Platform* desktop = nullptr;
        if (wait_for([&] { return (desktop = platform.load()) != nullptr; }, 60s)) {
            const bool splash = wait_for(
                [&] {
                    auto url =
                        run_on_main_thread(*desktop->loop, [&] { return desktop->windows->current_url("main"); });
                    return url && *url == std::string(APP_SPLASH_URL);
                },
                60s);
            const auto waiting = [&] {
                return c.download ? proxy.accept_tunnel_to("chatgpt.com", 100ms)
                                  : std::filesystem::exists(root / "started");
            };
            if (splash) {
                const std::string call =
                    "window.__ZELK_VASKOR_NATIVE__.invoke(" + c.call + ").then(function () {}, function () {});";
                (void)run_on_main_thread(*desktop->loop, [&] { return desktop->windows->eval_script("main", call); });
                if (c.allow_dialog) {
                    e2e::DesktopInput input;
                    (void)e2e::answer_dialog(
                        *desktop->loop, input,
                        [&](const e2e::ShownDialog& shown) {
                            for (const char* title : {"Allow", "Tillåt"}) {
                                if (auto it = shown.buttons.find(title); it != shown.buttons.end()) {
                                    input.click(it->second.first, it->second.second);
                                }
                            }
                        },
                        [&] { return command_waiting = command_waiting || waiting(); }, 60s);
                }
                command_waiting = command_waiting || wait_for(waiting, 60s);
            }
            quit_at = std::chrono::steady_clock::now();
            desktop->loop->request_exit(0);
        }
    });
    const int code = run_application(build, build_compiled_context);
    const auto ended_at = std::chrono::steady_clock::now();
    driver.join();

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(command_waiting) << "the command never reached what it waits for";
    // The programs wait for minutes; the application went within seconds of the quit.
    EXPECT_LT(ended_at - quit_at.load(), 5s);
    for (const pid_t pid : noted_pids(root / "programs")) {
        EXPECT_TRUE(test::leftover_gone(pid, 5s)) << pid << " lives on after the quit";
    }
    if (c.download) {
        EXPECT_TRUE(proxy.all_closed_by_clients(5s)) << "the download lives on after the quit";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitDuringCommand,
                         ::testing::Values(QuitCase{"status probe", R"("local_agent_status", {workspaceKey: "ws-1"})"},
                                           QuitCase{"sign-in", R"("local_agent_sign_in", {provider: "codex"})", true},
                                           QuitCase{"install download", R"("local_agent_install", {provider: "codex"})",
                                                    true, true, true}),
                         test::CaseName{});

}  // namespace
}  // namespace zelk
