// Quitting while a bridge command still runs on the blocking pool, through the program's own
// start-up and shutdown (run_application, as the process entry runs it): the command ends before
// the application and the desktop go, and its late reply is dropped. The sanitizer build runs this
// under AddressSanitizer, where a command that touched the application after it was destroyed
// fails the run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config/app_context.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/headless/headless_storage.h"
#include "platform/main_thread.h"
#include "platform/windows.h"
#include "shell/startup.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// An agent program that is slow to say its version: it marks its start, takes its time, marks its
// end, then answers.
constexpr const char* SLOW_AGENT = R"SH(#!/bin/sh
touch "$HOME/started"
sleep 1
touch "$HOME/ended"
echo "9.9.9"
)SH";

constexpr const char* STATUS_CALL = R"js(
window.__ZELK_VASKOR_NATIVE__.invoke("local_agent_status", {workspaceKey: "ws-1"}).then(function () {}, function () {});
)js";

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

TEST(QuitDuringCommand, a_command_still_running_at_quit_ends_before_the_application_is_destroyed) {
    test::TempDir home;
    const auto& root = home.path();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // Only the slow programs below are found.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    const auto bin = root / ".local" / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"claude", "codex"}) {
        test::write_file(bin / name, SLOW_AGENT);
        ::chmod((bin / name).c_str(), 0755);
    }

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

    bool command_started = false;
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
            if (splash) {
                command_started = wait_for(
                    [&] {
                        (void)run_on_main_thread(*desktop->loop,
                                                 [&] { return desktop->windows->eval_script("main", STATUS_CALL); });
                        return wait_for([&] { return std::filesystem::exists(root / "started"); }, 1s);
                    },
                    30s);
            }
            desktop->loop->request_exit(0);
        }
    });
    const int code = run_application(build, build_compiled_context);
    driver.join();

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(command_started) << "the page never started the command";
    // The command's program had not ended when the loop was asked to stop; it has by now, so the
    // quit waited for the command.
    EXPECT_TRUE(std::filesystem::exists(root / "ended")) << "the application went while its command still ran";
}

}  // namespace
}  // namespace zelk
