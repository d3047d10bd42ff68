/*
 * Checks that stopping all runs cancels a run and kills both its child process and a descendant
 * that had moved to a session of its own, out of reach of a signal to the child's group.
 */
#include "agent/run_registry.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli_run_fixture.h"

namespace zelk {
namespace {

using test::CliRunFixture;
using test::eventually;
using test::process_dead;

using StopAll = CliRunFixture;

TEST_F(StopAll, stopping_every_run_ends_each_child_with_what_left_its_group) {
    // The process may end right after this, before the run's supervisor gets to the descendant.
    const auto run = start_fake(R"PY(
p = subprocess.Popen(["sleep", "300"], start_new_session=True)
publish("escaped", str(p.pid))
time.sleep(300)
)PY");
    // Stopping before the script has published the pid could end it before the descendant exists,
    // and there would be nothing to test.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file("escaped")); }));
    const pid_t escaped = std::stoi(test::read_file(file("escaped")));

    agent_.registry->stop_all();

    EXPECT_TRUE(run->cancelled.load());
    EXPECT_EQ(reap(*run).signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_dead(escaped); })) << "the descendant in its own session lives on";
    if (!process_dead(escaped)) ::kill(escaped, SIGKILL);
}

}  // namespace
}  // namespace zelk
