// A child's supervisor is a process like any other: what the program starts can stop it or kill
// it. These tests do that from the program itself and check that no wait hangs, that the end of a
// supervisor is the end of its program's group, and that the application's end stops every child.
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child/spawn.h"
#include "child/children.h"
#include "support/process_crowd.h"
#include "support/test_support.h"

extern char** environ;

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SupervisedChild : public ::testing::Test {
protected:
    // Orphans come to this process, as in the application.
    void SetUp() override { ASSERT_TRUE(become_child_subreaper()); }

    // Starts `script` under sh, in a group of its own, under a supervisor.
    ChildProcess start(const std::string& script) {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", script};
        options.stdin_mode = StdioMode::Null;
        options.stdout_mode = StdioMode::Null;
        options.stderr_mode = StdioMode::Null;
        options.new_process_group = true;
        auto child = spawn_result_or_error(spawn_process(options));
        EXPECT_TRUE(child) << (child ? "" : child.error());
        return child ? std::move(*child) : ChildProcess();
    }

    // Shell commands that start a helper in the program's group and write its pid into `helper`,
    // and write the supervisor's pid (the shell's parent) into `supervisor`.
    std::string helper_and_supervisor() const {
        return "sleep 300 & echo $! > " + path("helper.part") + " && mv " + path("helper.part") + " " + path("helper") +
               "\necho $PPID > " + path("supervisor.part") + " && mv " + path("supervisor.part") + " " +
               path("supervisor") + "\n";
    }

    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    pid_t pid_in(const std::string& name) const {
        if (!test::wait_until([&] { return std::filesystem::exists(dir_.path() / name); })) {
            ADD_FAILURE() << "no pid in " << name;
            return 0;
        }
        return std::stoi(test::read_file(dir_.path() / name));
    }

    test::TempDir dir_;
};

SpawnOptions program(const std::string& path) {
    SpawnOptions options;
    options.program = path;
    return options;
}

// Whether `pid` is gone, not even a zombie left, within `limit`: what this process adopted is reaped
// meanwhile, as the application's next child start would.
bool gone_once_reaped(pid_t pid, std::chrono::milliseconds limit = 5s) {
    const bool gone = test::wait_until(
        [&] {
            reap_adopted_children();
            return !std::filesystem::exists("/proc/" + std::to_string(pid));
        },
        limit);
    // One that lives on is ended, so that nothing outlives the test.
    if (!gone) ::kill(pid, SIGKILL);
    return gone;
}

// Whether the child's supervisor comes to be stopped (its state T).
bool stopped(const ChildProcess& child) {
    return test::wait_until([&] {
        return test::read_file("/proc/" + std::to_string(child.pid()) + "/stat").find(") T ") != std::string::npos;
    });
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A program that stops its supervisor and then ends: the supervisor cannot report the end, so a
// wait comes back at its limit, and a stop continues the supervisor and collects the exit at once.
TEST_F(SupervisedChild, a_stopped_supervisor_holds_no_wait_beyond_its_limit) {
    ChildProcess child = start("kill -STOP $PPID; exit 3");
    ASSERT_TRUE(stopped(child));
    auto start_time = Clock::now();
    auto waited = child.wait(300ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().trouble, ChildTrouble::TimedOut);
    EXPECT_LT(seconds_since(start_time), 2.0);

    start_time = Clock::now();
    auto stopped = child.stop_and_reap();
    EXPECT_LT(seconds_since(start_time), 1.0);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(stopped->code, 3) << "the program's own end, reported once the supervisor ran again";
}

// A supervisor that does not end when told to (here it is held in a tracing stop, from which no
// SIGCONT lets it go on, as a supervisor stopped again and again by what it holds may never get to
// end its program): the stop does not wait for it beyond its grace, kills it and the program's
// group, and leaves nothing of them.
TEST_F(SupervisedChild, a_supervisor_that_does_not_end_when_told_is_killed_with_the_program_group) {
    ChildProcess child = start(helper_and_supervisor() + "sleep 300");
    const pid_t helper = pid_in("helper");
    ASSERT_EQ(pid_in("supervisor"), child.pid());
    if (::ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr) != 0) {
        const int error = errno;
        (void)child.stop_and_reap();
        // A system that lets no process trace another (Yama's scope 3) leaves no way to hold the
        // supervisor where no signal can move it.
        if (error == EPERM) GTEST_SKIP() << "this system lets no process trace its child";
        FAIL() << std::strerror(error);
    }
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, child.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(test::wait_until([&] {
        return test::read_file("/proc/" + std::to_string(child.pid()) + "/stat").find(") t ") != std::string::npos;
    }));
    const auto start_time = Clock::now();
    (void)child.stop_and_reap(300ms);
    const double took = seconds_since(start_time);
    EXPECT_GE(took, 0.3) << "the supervisor ended although it could not run";
    EXPECT_LT(took, 0.3 + 1.0 + 0.5);
    EXPECT_TRUE(child.exit_status().has_value()) << "collected";
    EXPECT_TRUE(gone_once_reaped(helper)) << "the helper in the program's group lives on";
}

// `kill -9` of the supervisor, from the program or from anyone: the program dies with it, what it
// started in its group is ended as soon as the owner looks, the supervisor is reaped, and the owner
// gets an error rather than an exit status.
TEST_F(SupervisedChild, a_supervisor_killed_from_outside_ends_the_program_group_and_fails_the_wait) {
    ChildProcess child = start(helper_and_supervisor() + "kill -9 $PPID; sleep 300");
    const pid_t helper = pid_in("helper");
    const pid_t supervisor = pid_in("supervisor");
    ASSERT_EQ(supervisor, child.pid());
    ChildResult<std::optional<ExitStatus>> looked = std::optional<ExitStatus>();
    const auto start_time = Clock::now();
    ASSERT_TRUE(test::wait_until([&] {
        looked = child.try_wait();
        return !looked || looked->has_value();
    }));
    EXPECT_LT(seconds_since(start_time), 1.0);
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error().trouble, ChildTrouble::SupervisorLost);
    EXPECT_EQ(looked.error().message, supervisor_lost_text(ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_EQ(child.try_wait().error().message, looked.error().message) << "every later look says the same";
    EXPECT_EQ(child.stop_and_reap().error().trouble, ChildTrouble::SupervisorLost);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(supervisor))) << "the supervisor was not reaped";
    EXPECT_TRUE(gone_once_reaped(helper)) << "the helper in the program's group lives on";
}

// The application's end: every supervised child ends, a program meant to outlive the application
// (started without a supervisor) does not, and no supervised child starts until starts are allowed
// again.
TEST_F(SupervisedChild, stopping_every_child_ends_the_supervised_ones_and_refuses_later_starts) {
    ChildProcess first = start("sleep 300");
    ChildProcess second = start("kill -STOP $PPID; sleep 300");
    SpawnOptions opener;
    opener.program = "/bin/sleep";
    opener.args = {"300"};
    opener.new_process_group = true;
    opener.descendants = DescendantReach::Nothing;
    auto outliving = spawn_result_or_error(spawn_process(opener));
    ASSERT_TRUE(outliving) << outliving.error();

    ASSERT_TRUE(stopped(second));

    stop_every_child(LaterStarts::Refused);
    EXPECT_EQ(first.wait(5s).value_or(ExitStatus{}).signal, SIGKILL);
    EXPECT_EQ(second.wait(5s).value_or(ExitStatus{}).signal, SIGKILL) << "a stopped supervisor is continued";
    EXPECT_FALSE(outliving->wait(200ms)) << "the child without a supervisor was ended";
    EXPECT_TRUE(child_starts_refused());

    auto refused = spawn_process(program("/bin/true"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, SpawnFailure::Ending);
    EXPECT_EQ(refused.error().message, "the application is ending and starts no more programs");

    allow_child_starts();
    EXPECT_FALSE(child_starts_refused());
    auto allowed = spawn_result_or_error(spawn_process(program("/bin/true")));
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_TRUE(allowed->wait(5s).value_or(ExitStatus{}).success());
    (void)outliving->stop_and_reap();
}

// `pkill zelk-vaskor` is what a user types to end a hung application; it must not reach the
// supervisors, which end their programs' trees once the application is gone.
TEST_F(SupervisedChild, the_supervisor_goes_by_a_name_that_a_match_on_the_application_name_misses) {
    ChildProcess child = start("sleep 300");
    const std::string proc = "/proc/" + std::to_string(child.pid());
    std::string name = test::read_file(proc + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string arguments = test::read_file(proc + "/cmdline");
    const std::string argv0 = arguments.substr(0, arguments.find('\0'));
    EXPECT_EQ(name, "zv-supervisor");
    EXPECT_EQ(argv0, "zv-supervisor");
    EXPECT_EQ(name.find("zelk-vaskor"), std::string::npos);
    EXPECT_EQ(argv0.find("zelk-vaskor"), std::string::npos);
    (void)child.stop_and_reap();
}

// A program whose descendants form a chain, each started by the one before in a session of its
// own, as a daemon or a tool that detaches starts the next: the supervisor finds each generation in
// its own list of children as the one before dies, and ends all of them well within the grace the
// application gives it, on a busy machine too, without reading the machine's whole process table.
TEST_F(SupervisedChild, a_chain_of_two_hundred_sessions_ends_within_the_application_grace) {
    constexpr int CHAIN = 200;
    // The machine's other processes, which a look through the whole process table would read at
    // every generation.
    const test::ProcessCrowd crowd(1500);
    ASSERT_EQ(crowd.size(), 1500);
    const std::string chain = path("chain.sh");
    test::write_file(
        chain,
        "echo $$ >> \"$2\"\n"
        "if [ \"$1\" -gt 0 ]; then /usr/bin/setsid /bin/sh \"$0\" $(($1 - 1)) \"$2\" </dev/null >/dev/null "
        "2>&1 & fi\n"
        "exec /bin/sleep 300\n");
    const std::string pids = path("pids");
    ChildProcess child = start("/bin/sh " + chain + " " + std::to_string(CHAIN) + " " + pids);
    const auto listed = [&] {
        std::vector<pid_t> found;
        std::istringstream lines(test::read_file(pids));
        for (std::string line; std::getline(lines, line);) found.push_back(std::stoi(line));
        return found;
    };
    ASSERT_TRUE(test::wait_until([&] { return listed().size() == CHAIN + 1; }, 60s));
    const std::vector<pid_t> members = listed();

    const auto stop_started = Clock::now();
    const auto ended = child.stop_and_reap();
    const double took = seconds_since(stop_started);
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_LT(took, std::chrono::duration<double>(CHILD_END_GRACE).count())
        << "the supervisor did not end its tree within the application's grace";
    RecordProperty("stop_seconds", std::to_string(took));
    std::size_t left = 0;
    for (const pid_t member : members) {
        if (::kill(member, 0) == 0) ++left;
    }
    EXPECT_EQ(left, 0u) << left << " of " << members.size() << " processes of the chain live on";
    for (const pid_t member : members) ::kill(member, SIGKILL);
}

// A supervisor that something had stopped when its application was killed outright: the death of
// the application continues it, and it ends its program's tree as it would have.
TEST_F(SupervisedChild, a_supervisor_stopped_when_its_application_is_killed_still_ends_its_tree) {
    // The application: a process forked from this one, which has no other thread, killed by the
    // test once its child's supervisor is stopped.
    const pid_t application = ::fork();
    if (application == 0) {
        ChildProcess orphaned =
            start(helper_and_supervisor() + "echo $$ > " + path("program.part") + " && mv " + path("program.part") +
                  " " + path("program") + "\nkill -STOP $PPID\nexec /bin/sleep 300");
        for (;;) ::pause();
    }
    ASSERT_GT(application, 0);
    const pid_t supervisor = pid_in("supervisor");
    const pid_t helper = pid_in("helper");
    const pid_t started = pid_in("program");
    ASSERT_TRUE(test::wait_until([&] {
        return test::read_file("/proc/" + std::to_string(supervisor) + "/stat").find(") T ") != std::string::npos;
    }));
    ::kill(application, SIGKILL);
    ASSERT_EQ(::waitpid(application, nullptr, 0), application);

    // The supervisor comes to this process, the subreaper, as the application dies.
    int status = 0;
    EXPECT_TRUE(test::wait_until([&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; }, 10s))
        << "the stopped supervisor outlived its application";
    EXPECT_TRUE(test::leftover_gone(started, 5s)) << "the program lives on";
    EXPECT_TRUE(test::leftover_gone(helper, 5s)) << "the helper in the program's group lives on";
    ::kill(supervisor, SIGKILL);
    ::waitpid(supervisor, nullptr, WNOHANG);
}

// Another process's signal to a supervisor (`kill` or `pkill` of its name) goes to its program,
// which ends as it likes, and the tree with it; a signal that the program sends to its whole process
// group, which holds the supervisor too, reaches the program once, not twice.
TEST_F(SupervisedChild, a_signal_that_another_process_sends_the_supervisor_goes_to_its_program) {
    const std::string got = path("got");
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "trap 'echo usr1 >> " + got + "' USR1\ntrap 'echo term >> " + got +
                              "; exit 9' TERM\nkill -USR1 0\necho ready > " + path("ready") +
                              "\nwhile :; do /bin/sleep 0.05; done"};
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    // The program in the supervisor's process group.
    auto child = spawn_result_or_error(spawn_process(options));
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(path("ready")); }));
    std::this_thread::sleep_for(200ms);

    const std::string target = std::to_string(child->pid());
    char* argv[] = {const_cast<char*>("/bin/kill"), const_cast<char*>("-TERM"), const_cast<char*>(target.c_str()),
                    nullptr};
    pid_t sender = 0;
    ASSERT_EQ(::posix_spawn(&sender, argv[0], nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(::waitpid(sender, nullptr, 0), sender);

    const auto ended = child->wait(10s);
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(ended->code, 9) << "the program did not get the signal";
    EXPECT_EQ(test::read_file(got), "usr1\nterm\n");
}

}  // namespace
}  // namespace zelk
