#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "update/install.h"
#include "update/restart.h"
#include "update_fixture.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The real exec step, in a child of the test: the socket is released first, the new program
// replaces the process, and a descriptor this process opened without close-on-exec does not
// reach it.
TEST(Restart, releases_the_instance_then_runs_the_folders_program_without_our_descriptors) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "zelk-vaskor";
    fs::create_directories(folder);
    const int leaked = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);
    const fs::path marker = dir.path() / "released";
    test::write_file(folder / "zelk-vaskor", "#!/bin/sh\n[ -e " + marker.string() + " ] || exit 5\n[ -e /proc/$$/fd/" +
                                                 std::to_string(leaked) + " ] && exit 6\nexit 7\n");
    fs::permissions(folder / "zelk-vaskor", fs::perms(0755));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RestartSteps steps;
        steps.release_single_instance = [&marker] { ::close(::open(marker.c_str(), O_WRONLY | O_CREAT, 0600)); };
        (void)restart_into(folder, steps);
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(leaked);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Restart, a_program_that_cannot_run_is_reported_and_the_process_goes_on) {
    test::TempDir dir;
    const Status outcome = restart_into(dir.path(), RestartSteps{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the new version could not be started: No such file or directory");
}

TEST(InstalledFolder, a_program_outside_an_installed_folder_has_none) {
    // The test program runs from the build folder, which holds no version file.
    const auto folder = installed_app_folder();
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("this copy of Zelk Vaskor is not an installed application folder"));
}

}  // namespace
}  // namespace zelk
