// What the application believes of a supervisor's reports. Any process of the user can try to
// write into them or hold them open, the program's own descendants first; none of that may make the
// application report a killed supervisor as a clean end, a clean end as a lost supervisor, signal a
// stranger's process group, or hold or fail its starts. A supervisor that lies is caught too.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child/children.h"
#include "child/spawn.h"
#include "support/test_support.h"

extern char** environ;

namespace zelk {
namespace {

using namespace std::chrono_literals;

SpawnOptions report_shell(const std::string& script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    options.new_process_group = true;
    return options;
}

// The supervisor program of the starts made while it lives.
class SupervisorInUse {
public:
    explicit SupervisorInUse(const std::filesystem::path& program) { ok_ = bool(set_supervisor_program(program)); }
    ~SupervisorInUse() { (void)set_supervisor_program(test::built_supervisor_program()); }
    SupervisorInUse(const SupervisorInUse&) = delete;
    SupervisorInUse& operator=(const SupervisorInUse&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// A process of this test's that leads a session, and so a process group, of its own, started
// without the layer under test; ended and reaped when the object goes.
class Stranger {
public:
    Stranger() {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("300"), nullptr};
        if (::posix_spawn(&pid_, argv[0], nullptr, &attributes, argv, environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
    }
    ~Stranger() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;
    pid_t pid() const { return pid_; }
    // Whether it still runs: not ended, not even a zombie.
    bool alive() const {
        siginfo_t info{};
        return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

private:
    pid_t pid_ = -1;
};

class SupervisorReports : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(become_child_subreaper()); }
};

struct ForgeryCase {
    std::string name;
    // What the program does to its supervisor's report before it ends or kills the supervisor.
    std::string script;
    // Its end as the owner sees it: an exit code, or a lost supervisor.
    std::optional<int> code;
};

void PrintTo(const ForgeryCase& c, std::ostream* out) { *out << c.name; }

class ForgedReports : public SupervisorReports, public ::testing::WithParamInterface<ForgeryCase> {};

// The program writes into its supervisor's report through /proc, as any process of the user could
// try: a whole record that says the program exited with 0, or a few stray bytes. The report is a
// socket that /proc does not hand out, and the supervisor is not dumpable: the killed supervisor is
// still a lost one, and the clean exit still the program's own.
TEST_P(ForgedReports, a_report_written_from_outside_never_counts) {
    const ForgeryCase& c = GetParam();
    auto child = spawn_result_or_error(spawn_process(report_shell("exec 2>/dev/null\n" + c.script)));
    ASSERT_TRUE(child) << child.error();
    const auto ended = child->wait(20s);
    if (c.code) {
        ASSERT_TRUE(ended) << ended.error().message;
        EXPECT_EQ(ended->code, c.code);
    } else {
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().trouble, ChildTrouble::SupervisorLost);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForgedReports,
    ::testing::Values(ForgeryCase{"a forged end of exit 0 then the supervisor killed",
                                  "printf '\\003\\000\\000\\000\\000\\000\\000\\000' > /proc/$PPID/fd/3\n"
                                  "kill -9 $PPID\nexec /bin/sleep 300",
                                  std::nullopt},
                      ForgeryCase{"three stray bytes then a clean exit", "printf abc > /proc/$PPID/fd/3\nexit 7", 7}),
    test::CaseName{});

// A supervisor that names a stranger as its program: the application never signals the stranger's
// process group, neither when it stops the child nor when it finds the supervisor ended without a
// report.
TEST_F(SupervisorReports, a_program_that_is_not_the_supervisors_child_never_has_its_group_signalled) {
    const Stranger stranger;
    ASSERT_GT(stranger.pid(), 0);
    const SupervisorInUse lying(ZELK_TEST_LYING_SUPERVISOR);
    ASSERT_TRUE(lying.ok());
    SpawnOptions options = report_shell("exit 0");
    options.environment =
        std::map<std::string, std::string>{{"ZELK_LYING_SUPERVISOR", "stranger:" + std::to_string(stranger.pid())}};
    auto child = spawn_result_or_error(spawn_process(options));
    ASSERT_TRUE(child) << child.error();

    kill_process_group(*child);
    const auto ended = child->stop_and_reap(5s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().trouble, ChildTrouble::SupervisorLost) << "it ended without a report";
    EXPECT_TRUE(stranger.alive()) << "the stranger's group was killed";
}

// A supervisor that reports a clean end of its program and is then killed (here it kills itself):
// no exit 0 for it, and its program's group is ended.
TEST_F(SupervisorReports, a_supervisor_that_did_not_end_as_it_reported_is_lost) {
    const SupervisorInUse lying(ZELK_TEST_LYING_SUPERVISOR);
    ASSERT_TRUE(lying.ok());
    SpawnOptions options = report_shell("exit 0");
    options.environment = std::map<std::string, std::string>{{"ZELK_LYING_SUPERVISOR", "ended-then-killed"}};
    auto child = spawn_result_or_error(spawn_process(options));
    ASSERT_TRUE(child) << child.error();
    const auto ended = child->wait(20s);
    ASSERT_FALSE(ended) << "a killed supervisor read as exit " << ended->code.value_or(-1);
    EXPECT_EQ(ended.error().trouble, ChildTrouble::SupervisorLost);
}

// Another process that opens every descriptor of this one it can, writes into it and holds it, as a
// local attacker could with the report pipes of old: every start still goes through at once, and
// every child's end is its own.
TEST_F(SupervisorReports, no_other_process_can_hold_or_fill_the_reports_of_a_start) {
    const std::string attacker =
        "import os, time\n"
        "held = []\n"
        "folder = '/proc/" +
        std::to_string(::getpid()) +
        "/fd'\n"
        "while True:\n"
        "    for name in os.listdir(folder):\n"
        "        if int(name) < 3: continue\n"
        "        try:\n"
        "            fd = os.open(folder + '/' + name, os.O_WRONLY | os.O_NONBLOCK)\n"
        "        except OSError:\n"
        "            continue\n"
        "        try:\n"
        "            os.write(fd, b'\\x16\\x00\\x00\\x00')\n"
        "        except OSError:\n"
        "            pass\n"
        "        held.append(fd)\n"
        "    time.sleep(0.0005)\n";
    SpawnOptions options;
    options.program = "python3";
    options.args = {"-c", attacker};
    options.stdin_mode = StdioMode::Null;
    auto watcher = spawn_result_or_error(spawn_process(options));
    ASSERT_TRUE(watcher) << watcher.error();
    // It looks at this process already.
    std::this_thread::sleep_for(200ms);

    for (int i = 0; i < 30; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto child = spawn_result_or_error(spawn_process(report_shell("exit 5")));
        ASSERT_TRUE(child) << child.error();
        const auto ended = child->wait(10s);
        ASSERT_TRUE(ended) << ended.error().message;
        EXPECT_EQ(ended->code, 5);
        EXPECT_LT(test::seconds_since(started), 5.0) << "a start was held";
    }
    (void)watcher->stop_and_reap();
}

}  // namespace
}  // namespace zelk
