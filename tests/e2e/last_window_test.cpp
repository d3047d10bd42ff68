// The real program, started as a user starts it: closing its only window through the window system
// ends it with exit code 0, lets go of its single-instance socket and leaves no process behind.
// The program is named by ZELK_E2E_PROGRAM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child/spawn.h"
#include "desktop_input.h"
#include "e2e_session.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether any process of the group is left (zombies count: nobody has collected them yet).
bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

TEST(LastWindow, closing_the_only_window_ends_the_program_with_code_zero_and_leaves_nothing_behind) {
    const char* program = std::getenv("ZELK_E2E_PROGRAM");
    ASSERT_NE(program, nullptr) << "ZELK_E2E_PROGRAM names the program";
    DesktopInput input;
    ASSERT_TRUE(input.ok()) << "no display with the X test extension";
    ASSERT_TRUE(input.shown_windows_titled("Zelk Vaskor").empty()) << "another program's window is on this display";

    test::TempDir home;
    const fs::path runtime = home.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "LANG"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    env["HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = (home.path() / "data").string();
    env["XDG_CACHE_HOME"] = (home.path() / "cache").string();
    env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    // No page of the web can load here: the window keeps its splash page, which closes unasked.
    env["https_proxy"] = env["http_proxy"] = "http://127.0.0.1:9";
    SpawnOptions options;
    options.program = program;
    options.environment = env;
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    options.new_process_group = true;
    auto spawned = spawn_process(options);
    ASSERT_TRUE(spawned) << spawned.error().message;
    ChildProcess child = std::move(*spawned);
    const pid_t group = child.pid();
    const fs::path socket = runtime / "mirt.zelk.vaskor.mac.sock";

    std::vector<unsigned long> shown;
    const bool up = poll_until([&] { return !(shown = input.shown_windows_titled("Zelk Vaskor")).empty(); }, 60s);
    const bool listening = fs::exists(socket);
    if (up) input.request_close(shown.front());
    std::optional<ExitStatus> status;
    poll_until(
        [&] {
            auto ended = child.try_wait();
            if (ended && *ended) status = **ended;
            return status.has_value();
        },
        30s);
    if (!status) kill_process_group(child);

    ASSERT_TRUE(up) << "the program never showed its window";
    EXPECT_TRUE(listening) << "the program held no single-instance socket";
    ASSERT_TRUE(status.has_value()) << "the program kept running without a window";
    EXPECT_EQ(*status, (ExitStatus{0, std::nullopt}));
    EXPECT_FALSE(fs::exists(socket)) << "the single-instance socket was left behind";
    EXPECT_TRUE(poll_until([&] { return !group_alive(group); }, 20s)) << "a process of the program was left behind";
    if (group_alive(group)) ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace zelk::e2e
