#include "base/descendants.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// The tests adopt orphans the way the application does.
class Descendants : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(become_child_subreaper()); }

    // Starts `script` under sh in a group of its own, with the test folder as $1.
    ChildProcess start(const std::string& script, StdioMode out = StdioMode::Null) {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", script, "sh", dir_.path().string()};
        options.stdin_mode = StdioMode::Null;
        options.stdout_mode = out;
        options.stderr_mode = StdioMode::Null;
        options.new_process_group = true;
        auto child = spawn_result_or_error(spawn_process(options));
        EXPECT_TRUE(child) << (child ? "" : child.error());
        return child ? std::move(*child) : ChildProcess();
    }

    void write_file_text(const std::string& name, const std::string& text) {
        test::write_file(dir_.path() / name, text);
    }

    // The pid the script wrote into `name`, once it is there.
    pid_t pid_in(const std::string& name) {
        const auto path = dir_.path() / name;
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(path);
            int pid = 0;
            if (in >> pid && pid > 0) return pid;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no pid in " << name;
        return 0;
    }

    // The state letter of `pid` and its parent, or '-' when no process has the pid.
    static std::pair<char, pid_t> state_of(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return {'-', 0};
        const auto close = line.rfind(')');
        char state = '?';
        int parent = 0;
        std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent);
        return {state, parent};
    }

    static bool within(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Ends a process the test left running, so nothing outlives the test.
    static void end(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    test::TempDir dir_;
};

TEST_F(Descendants, the_reaper_takes_ended_orphans_but_leaves_the_exit_of_an_owned_child_to_its_owner) {
    // An owned child that has ended and not been waited for yet.
    ChildProcess owned = start("exit 7");
    // A child that leaves an orphan behind, which ends a moment later as our zombie.
    ChildProcess parent = start("sleep 0.2 & echo $! > \"$1/orphan\"");
    const pid_t orphan = pid_in("orphan");
    ASSERT_TRUE(parent.wait());
    ASSERT_TRUE(within([&] { return state_of(orphan) == std::pair<char, pid_t>{'Z', ::getpid()}; }));
    ASSERT_TRUE(within([&] { return state_of(owned.pid()).first == 'Z'; }));

    reap_adopted_children();

    EXPECT_EQ(state_of(orphan).first, '-') << "the ended orphan was not reaped";
    const auto status = owned.wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, 7) << "the owner lost its child's exit";
}

TEST_F(Descendants, ending_a_child_ends_what_left_its_session_and_leaves_other_orphans_alone) {
    // Holds the child's output pipe: found by the pipe once the child is gone.
    write_file_text("holder.sh", "setsid sleep 300 & echo $! > \"$1/holder\"; exec sleep 300\n");
    // Leaves its session and holds nothing; its parent dies before the end, so only the earlier
    // note knows it as the child's.
    write_file_text("inner.sh",
                    "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > \"$1/noted\"; echo $$ > \"$1/inner\"; "
                    "exec sleep 300\n");
    ChildProcess root = start("sh \"$1/inner.sh\" \"$1\" & exec sh \"$1/holder.sh\" \"$1\"", StdioMode::Pipe);
    // An orphan of another child, like a browser that a sign-in opened: never ours to end.
    ChildProcess other = start("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > \"$1/other\"");
    const pid_t holder = pid_in("holder");
    const pid_t noted = pid_in("noted");
    const pid_t inner = pid_in("inner");
    const pid_t stranger = pid_in("other");
    ASSERT_TRUE(other.wait());

    const UniqueFd output = root.take_stdout();
    DescendantTracker tracker(root.pid(), {output.get()});
    tracker.note();
    // The noted one's parent dies: it becomes ours without a trace of the run.
    ::kill(inner, SIGKILL);
    ASSERT_TRUE(within([&] { return state_of(noted).second == ::getpid(); }));
    kill_process_group(root);
    ASSERT_TRUE(root.wait());
    ASSERT_EQ(state_of(holder).second, ::getpid()) << "the pipe holder was not adopted";

    tracker.end_all(5s);

    EXPECT_EQ(state_of(holder).first, '-') << "the pipe holder lives on or was not reaped";
    EXPECT_EQ(state_of(noted).first, '-') << "the noted descendant lives on or was not reaped";
    EXPECT_NE(state_of(stranger).first, '-') << "another child's orphan was ended";
    end(stranger);
    end(inner);
}

// A child that is still running, with a helper in its group and a process the helper put in a
// session of its own: ending the child's tree leaves none of them, whether its descendants were
// followed while it ran or not, and leaves the child itself to be reaped by its owner.
TEST_F(Descendants, ending_a_running_child_ends_its_group_and_what_left_it) {
    for (const bool followed : {true, false}) {
        SCOPED_TRACE(followed ? "followed" : "not followed");
        std::filesystem::remove(dir_.path() / "helper");
        std::filesystem::remove(dir_.path() / "leftover");
        ChildProcess child = start(test::setsid_leftover_script(dir_.path()) + "exec sleep 300", StdioMode::Pipe);
        const UniqueFd output = child.take_stdout();
        DescendantTracker tracker(child.pid(), {output.get()});
        ASSERT_TRUE(within([&] { return std::filesystem::exists(dir_.path() / "leftover"); }));
        const std::vector<int> left = test::leftover_pids(dir_.path());

        Result<ExitStatus> status = fail("not ended");
        if (followed) {
            status = end_and_reap_process_tree(child, tracker, 5s);
        } else {
            end_process_tree(child, 5s);
            status = child.wait();
            reap_adopted_children();
        }

        EXPECT_TRUE(child.stopped());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGKILL);
        for (const int pid : left) EXPECT_TRUE(test::leftover_gone(pid)) << pid << " lives on";
    }
}

}  // namespace
}  // namespace zelk
