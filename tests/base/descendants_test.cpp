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

    // Starts `script` under sh in a group of its own.
    ChildProcess start(const std::string& script, DescendantReach reach = DescendantReach::Everything,
                       StdioMode out = StdioMode::Null) {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", script};
        options.stdin_mode = StdioMode::Null;
        options.stdout_mode = out;
        options.stderr_mode = StdioMode::Null;
        options.new_process_group = true;
        options.descendants = reach;
        auto child = spawn_result_or_error(spawn_process(options));
        EXPECT_TRUE(child) << (child ? "" : child.error());
        return child ? std::move(*child) : ChildProcess();
    }

    std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

    // Shell commands that write their shell's pid into `name`, whole.
    std::string note_pid(const std::string& name) const {
        const std::string path = file(name).string();
        return "echo $$ > \"" + path + ".part\" && /bin/mv \"" + path + ".part\" \"" + path + "\"\n";
    }

    // The pid written into `name`, once it is there.
    pid_t pid_in(const std::string& name) const {
        if (!test::wait_until([&] { return std::filesystem::exists(file(name)); })) {
            ADD_FAILURE() << "no pid in " << name;
            return 0;
        }
        return std::stoi(test::read_file(file(name)));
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

    test::TempDir dir_;
};

TEST_F(Descendants, the_reaper_takes_ended_orphans_but_leaves_the_exit_of_an_owned_child_to_its_owner) {
    // An owned child that has ended and not been waited for yet.
    ChildProcess owned = start("exit 7");
    // A child without a supervisor that leaves an orphan behind, which ends a moment later as our
    // zombie.
    ChildProcess parent = start("sleep 0.2 & echo $! > '" + file("orphan").string() + "'", DescendantReach::Nothing);
    const pid_t orphan = pid_in("orphan");
    ASSERT_TRUE(parent.wait());
    ASSERT_TRUE(test::wait_until([&] { return state_of(orphan) == std::pair<char, pid_t>{'Z', ::getpid()}; }));
    ASSERT_TRUE(test::wait_until([&] { return state_of(owned.pid()).first == 'Z'; }));

    reap_adopted_children();

    EXPECT_EQ(state_of(orphan).first, '-') << "the ended orphan was not reaped";
    const auto status = owned.wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, 7) << "the owner lost its child's exit";
}

class DaemonShapes : public Descendants, public ::testing::WithParamInterface<test::DaemonShape> {};

// Whether the program ends by itself or is stopped, the daemon it left is gone and reaped by the
// time its owner has collected the exit, which is the program's own.
TEST_P(DaemonShapes, a_daemon_ends_with_the_program_that_left_it) {
    struct End {
        const char* name;
        const char* tail;  // what the program does after leaving the daemon
        bool stop;
        ExitStatus status;
    };
    const End ends[] = {
        {"exits", "exit 3", false, {3, std::nullopt}},
        {"is stopped", "exec /bin/sleep 300", true, {std::nullopt, SIGKILL}},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        const auto pid_file = file(std::string("daemon-") + end.name);
        ChildProcess child = start(test::daemon_commands(GetParam(), pid_file) + end.tail);
        if (end.stop) {
            ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }));
            kill_process_group(child);
        }
        const auto status = child.wait();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, end.status);
        EXPECT_TRUE(test::daemon_gone(pid_file));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonShapes, ::testing::ValuesIn(test::daemon_shapes()), test::CaseName{});

// A sign-in leaves the browser it opened: a process in a session of its own that holds none of the
// program's pipes stays, with what it starts. A helper in the program's group and a process in a
// session of its own that holds the program's output end with the program, and the output ends.
TEST_F(Descendants, the_group_and_pipes_reach_leaves_what_left_the_group_without_a_pipe) {
    const std::string daemon = "/bin/sh -c '" + note_pid("kept") + "exec /bin/sleep 300'";
    ChildProcess child = start(
        // In the group, holding nothing.
        "(/bin/sh -c '" + note_pid("helper") + "exec /bin/sleep 300' </dev/null >/dev/null 2>&1 &)\n" +
            // In a session of its own, holding the output.
            "(/usr/bin/setsid /bin/sh -c '" + note_pid("holder") + "exec /bin/sleep 300' </dev/null 2>/dev/null &)\n" +
            // In a session of its own, holding nothing: the browser.
            "(/usr/bin/setsid " + daemon + " </dev/null >/dev/null 2>&1 &)\n" + "while [ ! -e '" +
            file("helper").string() + "' ] || [ ! -e '" + file("holder").string() + "' ] || [ ! -e '" +
            file("kept").string() + "' ]; do /bin/sleep 0.01; done\necho done",
        DescendantReach::GroupAndPipes, StdioMode::Pipe);
    const UniqueFd output = child.take_stdout();
    const auto read = read_all_with_deadline(output.get(), std::chrono::steady_clock::now() + 20s, 4096);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "done\n");
    const auto status = child.wait();
    ASSERT_TRUE(status && status->success());

    EXPECT_TRUE(test::leftover_gone(pid_in("helper"), 5s)) << "the helper in the group lives on";
    EXPECT_TRUE(test::leftover_gone(pid_in("holder"), 5s)) << "the holder of the output lives on";
    const pid_t kept = pid_in("kept");
    EXPECT_EQ(::kill(kept, 0), 0) << "the process in a session of its own was ended";
    ::kill(kept, SIGKILL);
}

// The supervisor watches the process that started it, not the thread: a child started by a thread
// that has ended runs on; once the starter itself is gone, the program ends with all it left.
TEST_F(Descendants, a_program_outlives_the_thread_that_started_it_but_not_the_process) {
    ChildProcess child;
    std::thread([&] { child = start(note_pid("program") + "exec /bin/sleep 300"); }).join();
    const pid_t program = pid_in("program");
    EXPECT_FALSE(test::wait_until([&] { return ::kill(program, 0) != 0; }, 300ms)) << "the program ended";
    kill_process_group(child);
    EXPECT_EQ(child.wait().value_or(ExitStatus{}), (ExitStatus{std::nullopt, SIGKILL}));

    // A starter that dies without stopping its child: a process forked from this one, which has no
    // other thread.
    const auto daemon = file("daemon");
    const pid_t starter = ::fork();
    if (starter == 0) {
        ChildProcess orphaned = start(note_pid("started") + test::daemon_commands(test::daemon_shapes()[0], daemon) +
                                      "exec /bin/sleep 300");
        test::write_file(file("supervisor"), std::to_string(orphaned.pid()));
        while (!std::filesystem::exists(daemon)) std::this_thread::sleep_for(10ms);
        ::_exit(0);
    }
    ASSERT_GT(starter, 0);
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
    const pid_t started = pid_in("started");
    EXPECT_TRUE(test::daemon_gone(daemon));
    EXPECT_TRUE(test::leftover_gone(started, 5s)) << "the program lives on";
    // The supervisor came to this process, the subreaper, as its starter died.
    const pid_t supervisor = std::stoi(test::read_file(file("supervisor")));
    int status = 0;
    EXPECT_EQ(::waitpid(supervisor, &status, 0), supervisor);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace zelk
