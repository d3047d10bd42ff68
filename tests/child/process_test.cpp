#include "child/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "base/os_error.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous deadline for output of children that finish at once; never reached when all is well.
Clock::time_point soon() { return Clock::now() + 10s; }

ChildProcess spawn_ok(const SpawnOptions& options) {
    auto child = spawn_result_or_error(spawn_process(options));
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    return child ? std::move(*child) : ChildProcess();
}

SpawnOptions shell(const std::string& script, std::vector<std::string> extra = {}) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script, "sh"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.stdout_mode = StdioMode::Pipe;
    return options;
}

// Runs `options` to its end and answers what it wrote to standard output.
std::string output_of(const SpawnOptions& options) {
    ChildProcess child = spawn_ok(options);
    auto out = take_child_stdout(child);
    EXPECT_TRUE(out.has_value());
    if (!out) {
        return {};
    }
    auto text = read_all_with_deadline(out->get(), soon(), 1 << 20);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
    auto status = child.wait();
    EXPECT_TRUE(status.has_value() && status->success());
    return text.value_or("");
}

// Reads one line (without its line feed) from a pipe whose writer stays open afterwards.
std::string read_line(int fd) {
    std::string line;
    auto deadline = soon();
    while (Clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            continue;
        }
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n') {
            break;
        }
        line += c;
    }
    return line;
}

// Gone means no such process, or a zombie waiting for a parent that is not this test.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) {
        return true;
    }
    char state = stat[close_paren + 2];
    return state == 'Z' || state == 'X';
}

// Waits a bounded while for a process to end; signals are delivered asynchronously.
bool becomes_gone(pid_t pid) {
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (process_gone(pid)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(OsErrorText, gives_the_system_message_and_the_error_number) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(SpawnProcess, passes_every_argument_exactly_including_empty_ones) {
    auto options = shell("printf '[%s]' \"$@\"", {"", "a b", "  ", "x\ny", "*", "$HOME", ""});
    EXPECT_EQ(output_of(options), "[][a b][  ][x\ny][*][$HOME][]");
}

TEST(SpawnProcess, replaces_the_environment_when_one_is_given) {
    SpawnOptions options;
    options.program = "/usr/bin/env";
    options.environment = std::map<std::string, std::string>{{"ONLY", "one"}, {"EMPTY", ""}};
    options.stdout_mode = StdioMode::Pipe;
    EXPECT_EQ(output_of(options), "EMPTY=\nONLY=one\n");
}

TEST(SpawnProcess, inherits_the_environment_when_none_is_given) {
    ::setenv("ZELK_PROCESS_TEST_MARK", "inherited value", 1);
    SpawnOptions options;
    options.program = "/usr/bin/env";
    options.stdout_mode = StdioMode::Pipe;
    EXPECT_NE(output_of(options).find("ZELK_PROCESS_TEST_MARK=inherited value\n"), std::string::npos);
    ::unsetenv("ZELK_PROCESS_TEST_MARK");
}

TEST(SpawnProcess, searches_a_bare_name_in_the_path_of_the_child_environment) {
    test::TempDir dir;
    auto tool = dir.path() / "zelk-process-test-tool";
    test::write_file(tool, "#!/bin/sh\necho found \"$@\"\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

    SpawnOptions options;
    options.program = "zelk-process-test-tool";
    options.args = {"it"};
    options.stdout_mode = StdioMode::Pipe;
    options.environment = std::map<std::string, std::string>{{"PATH", "/nonexistent-zelk:" + dir.path().string()}};
    EXPECT_EQ(output_of(options), "found it\n");

    // The parent's PATH does not hold the folder, so an inherited environment cannot find it.
    options.environment.reset();
    auto missing = spawn_process(options);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(SpawnProcess, starts_the_child_in_the_working_folder) {
    test::TempDir dir;
    auto options = shell("pwd -P");
    options.working_dir = dir.path();
    EXPECT_EQ(output_of(options), std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(SpawnProcess, connects_null_and_piped_streams) {
    // Standard input from the null device ends at once; output goes only to the piped stream.
    auto options = shell("cat; echo out; echo err >&2");
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Pipe;
    ChildProcess child = spawn_ok(options);
    auto out = take_child_stdout(child);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "Kunde inte läsa lokal AI-output");
    auto in = take_child_stdin(child);
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error(), "Kunde inte öppna lokal AI-input");
    auto err = take_child_stderr(child);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(read_all_with_deadline(err->get(), soon(), 4096).value_or("?"), "err\n");
    EXPECT_TRUE(child.wait()->success());
    EXPECT_FALSE(take_child_stderr(child).has_value());
}

TEST(SpawnProcess, feeds_a_piped_standard_input) {
    auto options = shell("tr a-z A-Z");
    options.stdin_mode = StdioMode::Pipe;
    ChildProcess child = spawn_ok(options);
    auto in = take_child_stdin(child);
    ASSERT_TRUE(in.has_value());
    ASSERT_EQ(::write(in->get(), "hello", 5), 5);
    in->reset();
    auto out = take_child_stdout(child);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(read_all_with_deadline(out->get(), soon(), 4096).value_or("?"), "HELLO");
    EXPECT_TRUE(child.wait()->success());
}

TEST(SpawnProcess, lets_an_inherited_stream_write_where_the_parent_writes) {
    test::TempDir dir;
    auto file = dir.path() / "stdout.txt";
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(target, 0);
    std::fflush(stdout);
    int saved = ::dup(1);
    ::dup2(target, 1);
    auto options = shell("echo inherited");
    options.stdout_mode = StdioMode::Inherit;
    ChildProcess child = spawn_ok(options);
    auto status = child.wait();
    ::dup2(saved, 1);
    ::close(saved);
    ::close(target);
    EXPECT_TRUE(status.has_value() && status->success());
    EXPECT_EQ(test::read_file(file), "inherited\n");
}

TEST(SpawnProcess, reports_a_failed_start_with_the_system_error_text) {
    test::TempDir dir;
    auto not_executable = dir.path() / "plain.txt";
    test::write_file(not_executable, "echo never\n");

    struct Case {
        const char* name;
        SpawnOptions options;
        int os_error;
    };
    std::vector<Case> cases;
    cases.push_back({"missing path", {}, ENOENT});
    cases.back().options.program = "/nonexistent-zelk/no-such-program";
    cases.push_back({"missing name", {}, ENOENT});
    cases.back().options.program = "zelk-no-such-program-anywhere";
    cases.push_back({"empty program", {}, ENOENT});
    cases.push_back({"not executable", {}, EACCES});
    cases.back().options.program = not_executable.string();
    cases.push_back({"missing working folder", {}, ENOENT});
    cases.back().options.program = "/bin/true";
    cases.back().options.working_dir = dir.path() / "absent";

    for (auto& c : cases) {
        for (const DescendantReach reach : {DescendantReach::Everything, DescendantReach::Nothing}) {
            SCOPED_TRACE(std::string(c.name) + (reach == DescendantReach::Nothing ? ", not supervised" : ""));
            c.options.descendants = reach;
            auto result = spawn_process(c.options);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().os_error, c.os_error);
            EXPECT_EQ(result.error().reason, SpawnFailure::Program);
            auto text = spawn_result_or_error(std::move(result));
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error(), os_error_text(c.os_error));
        }
    }
    auto missing = spawn_result_or_error(spawn_process(cases.front().options));
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(SpawnProcess, leaves_the_child_no_descriptor_beyond_the_standard_streams) {
    // A descriptor opened without close-on-exec, as careless code elsewhere might.
    int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    int leaked = ::fcntl(plain, F_DUPFD, 57);
    ::close(plain);
    ASSERT_GE(leaked, 57);
    // Another child's pipes are open in this process while the second child starts.
    auto other_options = shell("cat");
    other_options.stdin_mode = StdioMode::Pipe;
    ChildProcess other = spawn_ok(other_options);

    // ls opens the listed folder itself as descriptor 3; nothing else may be there.
    SpawnOptions options;
    options.program = "/bin/ls";
    options.args = {"/proc/self/fd"};
    options.stdout_mode = StdioMode::Pipe;
    EXPECT_EQ(output_of(options), "0\n1\n2\n3\n");
    ::close(leaked);
    other.take_stdin().reset();
    EXPECT_TRUE(other.wait()->success());
}

TEST(KillProcessGroup, kills_a_running_child_and_its_background_grandchild_once) {
    auto options = shell("echo $$; sleep 30 >/dev/null & echo $!; wait");
    options.new_process_group = true;
    ChildProcess child = spawn_ok(options);
    ASSERT_GT(child.pid(), 0);
    auto out = take_child_stdout(child);
    ASSERT_TRUE(out.has_value());
    // The program leads a group of its own, which its background job is in.
    const pid_t program = std::stoi(read_line(out->get()));
    EXPECT_EQ(::getpgid(program), program);
    pid_t grandchild = std::stoi(read_line(out->get()));
    EXPECT_EQ(::getpgid(grandchild), program);

    auto running = child.try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());

    kill_process_group(child);
    EXPECT_TRUE(child.stopped());
    auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_FALSE(status->success());
    EXPECT_TRUE(becomes_gone(grandchild));

    // The second call finds the stopped flag and does nothing; the status stays as collected.
    kill_process_group(child);
    EXPECT_TRUE(child.stopped());
    EXPECT_EQ(child.try_wait().value(), status.value());
}

// What a child left running in its group ends with it under its supervisor; without one, it lives
// on until the group is killed, which the group kill still reaches once the child was collected.
TEST(KillProcessGroup, reaches_what_an_already_collected_child_left_running) {
    for (const DescendantReach reach : {DescendantReach::Everything, DescendantReach::Nothing}) {
        const bool supervised = reach != DescendantReach::Nothing;
        SCOPED_TRACE(supervised ? "supervised" : "not supervised");
        auto options = shell("sleep 30 >/dev/null 2>&1 & echo $!");
        options.new_process_group = true;
        options.descendants = reach;
        ChildProcess child = spawn_ok(options);
        auto out = take_child_stdout(child);
        ASSERT_TRUE(out.has_value());
        pid_t grandchild = std::stoi(read_line(out->get()));
        EXPECT_TRUE(child.wait()->success());
        EXPECT_EQ(process_gone(grandchild), supervised);

        kill_process_group(child);
        EXPECT_TRUE(becomes_gone(grandchild));
    }
}

TEST(KillProcessGroup, signals_nobody_for_a_child_without_a_process_id) {
    // kill(0) would end this test's own process group, kill(-1) every process of the user.
    ChildProcess empty;
    EXPECT_EQ(empty.pid(), 0);
    kill_process_group(empty);
    EXPECT_TRUE(empty.stopped());
    EXPECT_FALSE(empty.try_wait().has_value());
    EXPECT_FALSE(empty.kill(SIGTERM).has_value());
}

TEST(ChildProcess, reports_exit_codes_and_signals) {
    struct Case {
        const char* script;
        ExitStatus expected;
    };
    const Case cases[] = {
        {"exit 0", {0, std::nullopt}},
        {"exit 3", {3, std::nullopt}},
        {"kill -TERM $$", {std::nullopt, SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto options = shell(c.script);
        options.stdout_mode = StdioMode::Null;
        ChildProcess child = spawn_ok(options);
        auto status = child.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.expected);
        EXPECT_EQ(child.exit_status(), c.expected);
    }
}

TEST(ChildProcess, kill_sends_a_signal_to_the_child_alone) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    ChildProcess child = spawn_ok(options);
    ASSERT_TRUE(child.kill(SIGTERM).has_value());
    EXPECT_EQ(child.wait().value(), (ExitStatus{std::nullopt, SIGTERM}));
    // After the exit was collected the pid is no longer ours; kill is then a quiet no-op.
    EXPECT_TRUE(child.kill(SIGKILL).has_value());
}

// The supervisor keeps none of the program's descriptors: a program that closes its output is seen
// to end it while it still runs.
TEST(ChildProcess, only_the_program_holds_its_pipes) {
    auto options = shell("exec >&- 2>&-; exec sleep 30");
    options.stdin_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Pipe;
    ChildProcess child = spawn_ok(options);
    auto out = take_child_stdout(child);
    auto err = take_child_stderr(child);
    ASSERT_TRUE(out && err);
    EXPECT_EQ(read_all_with_deadline(out->get(), soon(), 4096).value_or("?"), "");
    EXPECT_EQ(read_all_with_deadline(err->get(), soon(), 4096).value_or("?"), "");
    EXPECT_FALSE(child.try_wait().value_or(std::nullopt).has_value()) << "the program ended";
    kill_process_group(child);
    EXPECT_EQ(child.wait().value_or(ExitStatus{}), (ExitStatus{std::nullopt, SIGKILL}));
}

// A program on a terminal of its own leads a session on it, whose controlling terminal it is, and
// what it writes there arrives on this side until the terminal closes with it; with a supervisor or
// without one.
TEST(SpawnProcess, runs_a_program_on_a_terminal_of_its_own) {
    for (const DescendantReach reach : {DescendantReach::Everything, DescendantReach::Nothing}) {
        SCOPED_TRACE(reach == DescendantReach::Nothing ? "not supervised" : "supervised");
        auto options =
            shell("test -t 0 && test -t 2 && : </dev/tty && ps -o sid=,pgid= -p $$ && echo $$ && echo err >&2");
        options.stdout_mode = StdioMode::Null;
        options.terminal = true;
        options.descendants = reach;
        ChildProcess child = spawn_ok(options);
        auto terminal = take_child_stdout(child);
        ASSERT_TRUE(terminal.has_value());
        std::string text;
        char chunk[256];
        ssize_t got;
        // The terminal's side here reads as an error (EIO) once the other side has closed.
        while ((got = ::read(terminal->get(), chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        EXPECT_TRUE(child.wait()->success()) << text;
        std::istringstream lines(text);
        pid_t session = 0, group = 0, program = 0;
        std::string err;
        lines >> session >> group >> program >> err;
        EXPECT_EQ(session, program) << text;
        EXPECT_EQ(group, program) << text;
        EXPECT_EQ(err, "err");
    }
}

TEST(ChildProcess, destruction_kills_a_running_group_and_reaps_the_child) {
    auto options = shell("sleep 30 >/dev/null & echo $!; wait");
    options.new_process_group = true;
    pid_t pid = 0;
    pid_t grandchild = 0;
    {
        ChildProcess child = spawn_ok(options);
        pid = child.pid();
        auto out = take_child_stdout(child);
        ASSERT_TRUE(out.has_value());
        grandchild = std::stoi(read_line(out->get()));
        // Moving keeps one owner; the moved-from object owns nothing.
        ChildProcess moved = std::move(child);
        EXPECT_EQ(child.pid(), 0);
        EXPECT_EQ(moved.pid(), pid);
    }
    int wait_status = 0;
    EXPECT_EQ(::waitpid(pid, &wait_status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(ReadAllWithDeadline, returns_at_the_deadline_while_a_grandchild_holds_the_pipe) {
    auto options = shell("sleep 30 & echo hello");
    options.new_process_group = true;
    // Only what the child's end does not reach can hold its pipe after it.
    options.descendants = DescendantReach::Nothing;
    ChildProcess child = spawn_ok(options);
    auto out = take_child_stdout(child);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(child.wait()->success());

    auto started = Clock::now();
    auto text = read_all_with_deadline(out->get(), started + 200ms, 4096);
    auto elapsed = Clock::now() - started;
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "timed_out");
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 5s);
    kill_process_group(child);
}

TEST(ReadAllWithDeadline, stops_at_the_byte_limit) {
    auto options = shell("printf abcdef");
    ChildProcess child = spawn_ok(options);
    auto out = take_child_stdout(child);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(read_all_with_deadline(out->get(), soon(), 3).value_or("?"), "abc");
    EXPECT_EQ(read_all_with_deadline(out->get(), soon(), 100).value_or("?"), "def");
    EXPECT_TRUE(child.wait()->success());
}

// ---------------------------------------------------------------------------------------------
// The supervisor program

// The resident anonymous memory of `pid` (its own pages, not those of the files it maps), in KiB;
// -1 when it cannot be read.
long resident_anonymous_kib(pid_t pid) {
    const auto kib = test::process_status_kib(pid, "RssAnon");
    return kib ? static_cast<long>(*kib) : -1;
}

// Each test that points the process at another supervisor program puts the build's back.
class SupervisorProgram : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_TRUE(set_supervisor_program(test::built_supervisor_program())); }

    // Runs a program under a supervisor and answers what it wrote.
    static std::string supervised_output() { return output_of(shell("echo supervised")); }

    test::TempDir dir_;
};

// The supervisor is a program of its own, not a copy of this process: whatever this process writes
// after the start, the supervisor keeps none of its pages.
TEST_F(SupervisorProgram, holds_none_of_the_memory_of_the_process_that_started_it) {
    constexpr std::size_t size = std::size_t{64} << 20;
    std::vector<char> block(size, 1);
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    ChildProcess child = spawn_ok(options);
    // A copy made by a fork would keep the old pages once this process writes new ones.
    std::fill(block.begin(), block.end(), 2);
    ASSERT_EQ(block[size / 2], 2);
    const long held = resident_anonymous_kib(child.pid());
    ASSERT_GE(held, 0);
    EXPECT_LT(held, 16 * 1024) << "the supervisor holds " << held << " KiB of its own";
    EXPECT_GT(resident_anonymous_kib(::getpid()), 64 * 1024);
    kill_process_group(child);
    EXPECT_EQ(child.wait().value_or(ExitStatus{}), (ExitStatus{std::nullopt, SIGKILL}));
}

// Every user can read a process's arguments, only its owner its environment: the program's
// environment, which may hold a token, reaches the program without showing in the supervisor's.
TEST_F(SupervisorProgram, keeps_the_program_environment_out_of_its_arguments) {
    auto options = shell("echo \"$ZELK_SECRET\"; exec sleep 30");
    options.environment = std::map<std::string, std::string>{{"ZELK_SECRET", "token-3f9a"}};
    ChildProcess child = spawn_ok(options);
    auto out = take_child_stdout(child);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(read_line(out->get()), "token-3f9a");
    const std::string arguments = test::read_file("/proc/" + std::to_string(child.pid()) + "/cmdline");
    EXPECT_NE(arguments.find("sleep 30"), std::string::npos) << "not the supervisor's arguments";
    EXPECT_EQ(arguments.find("token-3f9a"), std::string::npos);
    kill_process_group(child);
    EXPECT_EQ(child.wait().value_or(ExitStatus{}), (ExitStatus{std::nullopt, SIGKILL}));
}

// The file is held open once found, so an update that renames the application's folder aside and
// removes it leaves the running process starting its own version's supervisor.
TEST_F(SupervisorProgram, starts_children_after_its_file_was_renamed_and_removed) {
    const auto copy = dir_.path() / "zelk-vaskor-supervisor";
    std::filesystem::copy_file(test::built_supervisor_program(), copy);
    ASSERT_TRUE(set_supervisor_program(copy));
    EXPECT_EQ(supervised_output(), "supervised\n");

    const auto renamed = dir_.path() / "old";
    std::filesystem::create_directory(renamed);
    std::filesystem::rename(copy, renamed / "zelk-vaskor-supervisor");
    EXPECT_EQ(supervised_output(), "supervised\n") << "after the rename";
    std::filesystem::remove_all(renamed);
    EXPECT_EQ(supervised_output(), "supervised\n") << "after the removal";
}

// Without a supervisor the supervised starts fail with a text that names the file; a program
// started without one still starts.
TEST_F(SupervisorProgram, a_supervisor_that_cannot_be_run_fails_the_start_with_a_text_naming_it) {
    const auto plain = dir_.path() / "plain";
    test::write_file(plain, "not a program\n");
    struct Case {
        const char* name;
        std::filesystem::path program;
        int os_error;
        std::string why;
    };
    const Case cases[] = {
        {"missing", dir_.path() / "zelk-vaskor-supervisor", ENOENT, "cannot be opened"},
        {"a folder", dir_.path(), EACCES, "is not a program"},
        {"not executable", plain, EACCES, "cannot be run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "child programs cannot be started: their supervisor " + c.program.string() + " " +
                                 c.why + " (" + os_error_text(c.os_error) + ")";
        const Status set = set_supervisor_program(c.program);
        // Only what can be seen without running the file fails the setting itself.
        if (c.why != "cannot be run") {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error(), text);
        }
        auto started = spawn_process(shell("echo supervised"));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().os_error, c.os_error);
        EXPECT_EQ(started.error().message, text);
        EXPECT_EQ(started.error().reason, SpawnFailure::Supervisor);

        auto plain_options = shell("echo plain");
        plain_options.descendants = DescendantReach::Nothing;
        EXPECT_EQ(output_of(plain_options), "plain\n");
    }
}

}  // namespace
}  // namespace zelk
