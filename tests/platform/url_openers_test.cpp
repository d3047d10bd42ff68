// The threads that wait for URL openers belong to their owner: the owner that goes joins them at
// once, and an opener still running then runs on, neither stopped nor collected by it. The
// sanitizer build runs this under AddressSanitizer, where a waiter that outlived its owner fails it.
#include "platform/linux/system_desktop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace zelk {
namespace {

// The state letter of the process in /proc/<pid>/stat, or none when no process has the pid.
std::optional<char> opener_process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    return line[close + 2];
}

TEST(UrlOpeners, going_away_joins_the_waiter_of_an_opener_that_still_runs_and_leaves_the_opener_running) {
    test::TempDir dir;
    const auto opener = dir.path() / "opener";
    const auto pid_file = dir.path() / "pid";
    const std::string part = pid_file.string() + ".part";
    test::write_file(
        opener, "#!/bin/sh\necho $$ > '" + part + "'\nmv '" + part + "' '" + pid_file.string() + "'\nexec sleep 300\n");
    ::chmod(opener.c_str(), 0755);

    pid_t pid = 0;
    {
        UrlOpeners openers;
        ASSERT_TRUE(openers.open(opener.string(), "https://example.com/"));
        ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }));
        pid = std::stoi(test::read_file(pid_file));
        EXPECT_EQ(openers.waiter_count(), 1u);
    }

    // The owner has gone with its waiter joined; the opener is still there, and ending it is now
    // this test's job.
    const auto state = opener_process_state(pid);
    ASSERT_TRUE(state) << "the opener was collected or never ran";
    EXPECT_NE(*state, 'Z') << "the opener was stopped";
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace zelk
