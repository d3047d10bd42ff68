#include "child/spawn.h"
#include "child/children.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

extern char** environ;

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Whether this process has no child at all, ended or not. Takes nothing.
bool no_child_left() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// The restart test's program after the exec: this test program again, started with AFTER_RESTART
// set to the descriptor of a connection it inherited. It takes the children it has as inherited,
// as the application's main does, then closes the connection, which ends one of them only now. It
// ends with 0 once no child is left, or with 1 when some are still there after a while. It starts
// no child.
constexpr const char* AFTER_RESTART = "ZELK_TEST_AFTER_RESTART";
constexpr int RESTART_CONNECTION = 100;

[[maybe_unused]] const bool after_restart = [] {
    const char* connection = std::getenv(AFTER_RESTART);
    if (connection == nullptr) return false;
    int code = 1;
    {
        const ChildReaper reaper;
        ::close(std::atoi(connection));
        if (test::wait_until(no_child_left, 10s)) code = 0;
    }
    ::_exit(code);
}();

// The crowd test's program after the exec: this test program again, started with INHERITED_CROWD set
// to the process group of the many children it inherited, under the usual limit of descriptors. It
// takes them as inherited, as the application's main does, starts a child of its own, ends the crowd
// and ends with 0 once every child is reaped; with 1 when its child could not start, 2 when children
// are left after a while.
constexpr const char* INHERITED_CROWD = "ZELK_TEST_INHERITED_CROWD";
constexpr int CROWD = 1500;

[[maybe_unused]] const bool inherited_crowd = [] {
    const char* group = std::getenv(INHERITED_CROWD);
    if (group == nullptr) return false;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int code = 0;
    {
        const ChildReaper reaper;
        SpawnOptions options;
        options.program = "/bin/true";
        auto child = spawn_result_or_error(spawn_process(options));
        if (!child || !child->wait(20s)) code = 1;
        ::kill(-std::atoi(group), SIGKILL);
        if (code == 0 && !test::wait_until(no_child_left, 20s)) code = 2;
    }
    ::_exit(code);
}();

enum class Group { OfItsOwn, Ours };

// Starts `program` the way code that registers nothing does, with its standard input from `input`
// (the null device when -1) and its output on the null device; -1 when it cannot be started.
pid_t spawn_unregistered(const char* program, Group group, int input = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (group == Group::OfItsOwn) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, &actions, &attributes, argv, environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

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
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->code, 7) << "the owner lost its child's exit";
}

// A child belongs to the thread that started it, so the reaper must look at every thread's, and at
// those a thread that ended handed on; and there still take only what nobody else waits for.
TEST_F(Descendants, the_reaper_takes_the_ended_children_of_every_thread_but_only_those_nobody_waits_for) {
    // A thread that stays while the reaper runs starts three children that end at once: one that
    // nobody owns in a group of its own, one registered as owned, and one in our group.
    pid_t unowned = -1;
    pid_t owned = -1;
    pid_t in_our_group = -1;
    std::promise<void> started;
    std::promise<void> reaped;
    std::thread holder([&, done = reaped.get_future()] {
        unowned = spawn_unregistered("/bin/true", Group::OfItsOwn);
        owned = start_owned_child(ChildKind::Plain, [] {
                    return spawn_unregistered("/bin/true", Group::OfItsOwn);
                }).value_or(-1);
        in_our_group = spawn_unregistered("/bin/true", Group::Ours);
        started.set_value();
        done.wait();
    });
    struct Release {
        std::promise<void>& reaped;
        std::thread& holder;
        ~Release() {
            reaped.set_value();
            holder.join();
        }
    } release{reaped, holder};
    // A thread that ends before its child does, which passes to a thread still there.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    pid_t handed_on = -1;
    std::thread([&] { handed_on = spawn_unregistered("/bin/cat", Group::OfItsOwn, input[0]); }).join();
    ::close(input[0]);
    ::close(input[1]);
    started.get_future().wait();
    for (const pid_t pid : {unowned, owned, in_our_group, handed_on}) {
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(test::wait_until([&] { return state_of(pid) == std::pair<char, pid_t>{'Z', ::getpid()}; }));
    }

    reap_adopted_children();

    EXPECT_EQ(state_of(unowned).first, '-') << "the ended child of a thread that is still there was not reaped";
    EXPECT_EQ(state_of(handed_on).first, '-') << "the ended child of a thread that ended was not reaped";
    int status = 0;
    EXPECT_EQ(::waitpid(owned, &status, WNOHANG), owned) << "the owner lost its child's exit";
    give_up_owned_child(owned);
    EXPECT_EQ(::waitpid(in_our_group, &status, WNOHANG), in_our_group) << "a child in our group was reaped";
}

// Threads that start children and end while the reaper reads the threads' lists of children: the
// reaper neither fails nor takes an owner's exit, and what nobody owns is reaped in the end.
TEST_F(Descendants, threads_that_come_and_go_while_the_reaper_runs_leave_every_owner_its_exit) {
    std::atomic<bool> stop{false};
    std::thread reaper([&] {
        while (!stop.load()) reap_adopted_children();
    });
    std::mutex mutex;
    std::vector<pid_t> unowned;
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                const pid_t pid = spawn_unregistered("/bin/true", Group::OfItsOwn);
                {
                    std::lock_guard lock(mutex);
                    unowned.push_back(pid);
                }
                ChildProcess child = start("exit 7");
                const auto status = child.wait();
                EXPECT_TRUE(status && status->code == 7) << "the owner lost its child's exit";
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    stop.store(true);
    reaper.join();

    // Every child has ended (or been reaped) before the last reap.
    for (const pid_t pid : unowned) {
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(test::wait_until([pid] {
            siginfo_t info{};
            return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid == pid;
        }));
    }
    reap_adopted_children();
    for (const pid_t pid : unowned) {
        EXPECT_NE(state_of(pid), (std::pair<char, pid_t>{'Z', ::getpid()})) << "an ended child was left";
    }
}

// The update restart runs the new program in this same process. Of the old program's children in
// its group, like the web engine's processes, one has ended before the exec and one ends once the
// new program has started, as its connection closes: the new program reaps both, although it
// starts no child.
TEST_F(Descendants, the_program_after_an_update_restart_reaps_the_children_the_old_one_left) {
    std::string program_file = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(AFTER_RESTART) + "=" + std::to_string(RESTART_CONNECTION));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {program_file.data(), nullptr};

    const pid_t program = ::fork();
    if (program == 0) {
        // Nothing but system calls from here: the test program has other threads.
        ::setpgid(0, 0);
        const pid_t ended = ::fork();
        if (ended == 0) ::_exit(0);
        siginfo_t info;
        ::waitid(P_PID, ended, &info, WEXITED | WNOWAIT);
        int connection[2];
        if (::pipe2(connection, O_CLOEXEC) != 0) ::_exit(126);
        if (::fork() == 0) {
            ::close(connection[1]);
            char byte;
            while (::read(connection[0], &byte, 1) < 0 && errno == EINTR) {}
            ::_exit(0);
        }
        // The one end that outlives the exec.
        if (::dup2(connection[1], RESTART_CONNECTION) < 0) ::_exit(126);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ASSERT_GT(program, 0);
    int status = 0;
    const bool ended = test::wait_until([&] { return ::waitpid(program, &status, WNOHANG) == program; }, 30s);
    if (!ended) {
        ::kill(-program, SIGKILL);
        ::waitpid(program, &status, 0);
    }
    ASSERT_TRUE(ended) << "the program after the restart did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the old program's children were left as zombies";
}

// A supervisor killed from outside leaves its program and what that started in its group to this
// process, the subreaper, which ends them: the reaper collects each as it ends, so that none stays a
// zombie until the next start of a child.
TEST_F(Descendants, what_a_lost_supervisor_left_is_reaped_as_it_ends) {
    const ChildReaper reaper;
    ChildProcess child = start("/bin/sleep 300 & " + note_pid("helper") + "echo $! > '" + file("helper").string() +
                               "'\n" + note_pid("program") + "kill -9 $PPID\nexec /bin/sleep 300");
    const pid_t program = pid_in("program");
    const pid_t helper = std::stoi(test::read_file(file("helper")));
    ChildResult<std::optional<ExitStatus>> looked = std::optional<ExitStatus>();
    ASSERT_TRUE(test::wait_until([&] {
        looked = child.try_wait();
        return !looked || looked->has_value();
    }));
    ASSERT_FALSE(looked);
    ASSERT_EQ(looked.error().trouble, ChildTrouble::SupervisorLost);
    for (const pid_t pid : {program, helper}) {
        EXPECT_TRUE(test::wait_until([&] { return state_of(pid).first == '-'; }, 1s))
            << pid << " is still there as " << state_of(pid).first;
    }
}

// After an update restart the new program may inherit many children: daemons an agent left in
// sessions of their own, under the usual limit of 1,024 descriptors. Waiting for their ends takes a
// bounded number of descriptors: the program still starts a child, and every inherited child is
// reaped once it ends.
TEST_F(Descendants, many_inherited_children_leave_the_descriptors_to_the_program) {
    std::string program_file = std::filesystem::read_symlink("/proc/self/exe").string();
    // The environment of the program after the exec, with room for the crowd's group, which is known
    // only once the crowd starts.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::string crowd_entry = std::string(INHERITED_CROWD) + "=" + std::string(16, '\0');
    const std::size_t number_at = std::string(INHERITED_CROWD).size() + 1;
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(crowd_entry.data());
    envp.push_back(nullptr);
    char* argv[] = {program_file.data(), nullptr};

    const pid_t program = ::fork();
    if (program == 0) {
        // Nothing but system calls from here: the test program has other threads.
        ::setpgid(0, 0);
        pid_t group = 0;
        for (int i = 0; i < CROWD; ++i) {
            const pid_t member = ::fork();
            if (member == 0) {
                for (;;) ::pause();
            }
            if (member < 0) ::_exit(126);
            if (group == 0) group = member;
            ::setpgid(member, group);
        }
        char digits[16];
        int count = 0;
        for (unsigned value = static_cast<unsigned>(group); value != 0 || count == 0; value /= 10) {
            digits[count++] = static_cast<char>('0' + value % 10);
        }
        for (int i = 0; i < count; ++i) crowd_entry[number_at + i] = digits[count - 1 - i];
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ASSERT_GT(program, 0);
    int status = 0;
    const bool ended = test::wait_until([&] { return ::waitpid(program, &status, WNOHANG) == program; }, 90s);
    if (!ended) {
        ::kill(-program, SIGKILL);
        ::waitpid(program, &status, 0);
    }
    ASSERT_TRUE(ended) << "the program with the inherited crowd did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 1) << "the program could not start a child";
    EXPECT_NE(WEXITSTATUS(status), 2) << "inherited children were left unreaped";
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
        ASSERT_TRUE(status) << status.error().message;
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
