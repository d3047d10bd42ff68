/*
 * Checks how the Claude or Codex program is found and asked for its version. Candidate paths are
 * listed from PATH, fixed folders and HOME; a usable one is started with `--version` under a time
 * limit, the answer is parsed, and the highest version wins. Where a program is needed, the tests
 * write a small shell script that logs its starts, which tells how often and by which path it ran.
 * The process tests then check that what a script left running, or did to its supervisor, leaves
 * no process behind the probe.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/discovery.h"
#include "child/child_process.h"
#include "child/children.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A short probe limit so that the hanging fakes cost a fraction of a second.
constexpr auto SHORT_LIMIT = 300ms;

// Writes an executable shell script that logs each start to `<dir>/probes.log` and then runs
// `body`.
fs::path fake_program(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // Two levels up from the program, so fakes in different subfolders of one TempDir share the
    // log that probes reads. The path stands in single quotes in the script and must not contain
    // one itself.
    const fs::path log = path.parent_path().parent_path() / "probes.log";
    test::write_file(path, "#!/bin/sh\necho \"$0 $*\" >> '" + log.string() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// The text is the argument of `%s`, so percent signs and backslashes in it are printed as they
// are. It must not contain a single quote.
fs::path answering(const fs::path& path, const std::string& version_output) {
    return fake_program(path, "printf '%s\\n' '" + version_output + "'");
}

// Gives one line per start, in order: the path used and its arguments. If nothing was started
// there is no log, and the result is empty.
std::vector<std::string> probes(const test::TempDir& dir) {
    std::vector<std::string> lines;
    std::ifstream in(dir.path() / "probes.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Running: the process exists and is not a zombie waiting for a parent that never reaps.
bool is_running(pid_t pid) {
    // Signal 0 sends nothing and just asks whether the process exists. That holds for a zombie as
    // well, so its state has to be read afterwards.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The text reads like `42 (sh) S 1 ...`. The name may itself contain a parenthesis, so the
    // search runs from the end, and the state letter comes two characters after the match. Where
    // /proc gives nothing, the process counts as running.
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) != "Z";
}

// Waits up to 200 times 10 ms, so about 2 seconds, for the file to appear. A missing file or
// number gives 0, which callers must refuse: for kill, pid 0 means the caller's own process group.
pid_t read_pid(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i) ::usleep(10'000);
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(CliVersionParsing, reads_the_first_token_that_begins_with_a_digit) {
    struct Case {
        const char* text;
        std::optional<CliVersion> expected;
    };
    // Three parts are needed and further ones are ignored. A part may carry one plus sign in
    // front, and `0-beta` reads as 0, while `3+build` is refused. 18446744073709551615 is the
    // largest 64-bit value, and one more gives no version instead of wrapping round to 0. The
    // no-break space and the em space separate tokens like ordinary blanks.
    const Case cases[] = {
        {"2.1.328 (Claude Code)", CliVersion{2, 1, 328}},
        {"codex-cli 0.169.0", CliVersion{0, 169, 0}},
        {"2.1.267 (Claude Code)", CliVersion{2, 1, 267}},
        {"tool 1.4.0-beta.2", CliVersion{1, 4, 0}},
        {"  \u00a0codex-cli\u20030.153.4\n", CliVersion{0, 153, 4}},
        {"1.+2.+3", CliVersion{1, 2, 3}},
        {"+1.2.3", std::nullopt},  // the token must begin with a digit
        {"1.2.3.4.5", CliVersion{1, 2, 3}},
        {"18446744073709551615.0.0", CliVersion{UINT64_MAX, 0, 0}},
        {"v1.2.3", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3+build", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"1.2.++3", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        // Only the first digit token counts, even when a later one would read.
        {"build 7 version 1.2.3", std::nullopt},
        {"no digits here", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cli_version(c.text), c.expected) << c.text;
}

TEST(CliVersionChecks, checks_the_minimum_versions_of_both_programs_and_astra_support) {
    struct Case {
        Provider provider;
        std::optional<std::string> text;
        bool passes;
    };
    // The lowest accepted versions are 2.1.267 for Claude and 0.153.4 for Codex. Parts are
    // compared from the left, so 1.99.999 fails on its 1 and 3.0.0 passes in spite of its zeros. A
    // missing text or one without a version fails.
    const Case cases[] = {
        {Provider::Claude, "2.1.267 (Claude Code)", true},
        {Provider::Claude, "2.1.266", false},
        {Provider::Claude, "2.2.0", true},
        {Provider::Claude, "3.0.0", true},
        {Provider::Claude, "1.99.999", false},
        {Provider::Claude, std::nullopt, false},
        {Provider::Claude, "Claude Code", false},
        {Provider::Codex, "codex-cli 0.153.4", true},
        {Provider::Codex, "0.153.3", false},
        {Provider::Codex, "0.154.0", true},
        {Provider::Codex, "1.0.0", true},
        {Provider::Codex, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_minimum_cli_version(c.provider, c.text), c.passes) << c.text.value_or("<none>");
    }
    EXPECT_TRUE(check_astra_support("codex-cli 0.169.0"));
    EXPECT_TRUE(check_astra_support("0.153.4"));
    EXPECT_FALSE(check_astra_support("0.153.3"));
    EXPECT_FALSE(check_astra_support("codex"));
    EXPECT_FALSE(check_astra_support(std::nullopt));
}

TEST(CliCandidates, follow_path_then_fixed_folders_then_home_and_skip_relative_entries) {
    // PATH splits into `/a/bin`, an empty entry, `relative/bin` and `/b/`. The second and third
    // are dropped, since they would depend on the current folder, and the closing slash of the
    // last does not become a double one in `/b/claude`.
    AgentSearchEnvironment env{"/a/bin::relative/bin:/b/", "/home/u"};
    EXPECT_EQ(agent_cli_candidates(Provider::Claude, env),
              (std::vector<std::string>{"/a/bin/claude", "/b/claude", "/opt/homebrew/bin/claude",
                                        "/usr/local/bin/claude", "/home/u/.local/bin/claude", "/home/u/.bun/bin/claude",
                                        "/home/u/.npm-global/bin/claude", "/home/u/node_modules/.bin/claude",
                                        "/home/u/.claude/local/claude"}));
    EXPECT_EQ(agent_cli_candidates(Provider::Codex, env),
              (std::vector<std::string>{
                  "/a/bin/codex", "/b/codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex",
                  "/Applications/ChatGPT.app/Contents/Resources/codex",
                  "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
                  "/home/u/.local/bin/codex", "/home/u/.bun/bin/codex", "/home/u/.npm-global/bin/codex",
                  "/home/u/node_modules/.bin/codex", "/home/u/.codex/packages/standalone/current/bin/codex",
                  "/home/u/Applications/ChatGPT.app/Contents/Resources/codex",
                  "/home/u/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"}));

    // Without HOME (or with a HOME that is not absolute) only PATH and the fixed places remain;
    // without PATH only the fixed places.
    for (const auto& home :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("rel")}) {
        EXPECT_EQ(agent_cli_candidates(Provider::Claude, {std::nullopt, home}),
                  (std::vector<std::string>{"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}));
    }
    EXPECT_EQ(agent_cli_candidates(Provider::Claude, {":", std::nullopt}).size(), 2u);
}

TEST(CliProbe, answers_the_trimmed_output_cut_to_a_hundred_characters) {
    test::TempDir dir;
    const auto plain = answering(dir.path() / "p" / "claude", "  2.1.328 (Claude Code)  ");
    EXPECT_EQ(probe_cli_version(plain, SHORT_LIMIT), "2.1.328 (Claude Code)");

    const std::string long_text = "1.0.0 " + std::string(150, 'x');
    const auto chatty = answering(dir.path() / "q" / "claude", long_text);
    EXPECT_EQ(probe_cli_version(chatty, SHORT_LIMIT), long_text.substr(0, 100));

    // "å" is two bytes: the cut counts characters.
    const auto wide = answering(dir.path() / "w" / "claude", std::string(120, 'a') + "");
    // Prints 120 characters in 240 bytes, of which 100 characters are 200 bytes. A cut by bytes
    // would leave 100 bytes, just 50 characters.
    const auto swedish =
        fake_program(dir.path() / "s" / "claude", "i=0; while [ $i -lt 120 ]; do printf 'å'; i=$((i+1)); done");
    EXPECT_EQ(probe_cli_version(swedish, SHORT_LIMIT)->size(), 200u);
    EXPECT_EQ(probe_cli_version(wide, SHORT_LIMIT)->size(), 100u);
}

TEST(CliProbe, gives_nothing_for_failures_silence_bad_text_and_hangs) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string body;
    };
    // A version in the output does not help a program that exits with 3 or prints `\377`, the byte
    // 0xFF, which does not occur in UTF-8. `exec` lets the sleep replace the shell, so the hanging
    // process is the program itself.
    const Case cases[] = {
        {"exits with failure", "echo 2.1.300; exit 3"}, {"exits at once without a word", "exit 0"},
        {"prints only blanks", "printf '  \\n\\t'"},    {"prints invalid UTF-8", "printf '2.1.300 \\377\\n'"},
        {"hangs at --version", "exec sleep 30"},
    };
    for (const auto& c : cases) {
        const auto program = fake_program(dir.path() / c.name / "claude", c.body);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(probe_cli_version(program, SHORT_LIMIT), std::nullopt) << c.name;
        // 5 s lies between the 300 ms limit and the 30 s sleep, so it tells a probe that was cut
        // off from one that waited, with room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }
    EXPECT_EQ(probe_cli_version((dir.path() / "missing" / "claude").string(), SHORT_LIMIT), std::nullopt);
}

// What the program left running ends with it, so a child that held the output open no longer
// keeps the answer from its end.
TEST(CliProbe, answers_at_once_for_a_program_that_left_a_child_holding_the_output) {
    test::TempDir dir;
    // The background sleep inherits the output pipe, so by itself the output would not end for 30
    // seconds. The bound of 5 s is below that and below the limit of 10 s, so the answer cannot
    // come from waiting for either.
    const auto program = fake_program(dir.path() / "p" / "claude", "sleep 30 & echo 2.1.300");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_cli_version(program, 10s), "2.1.300");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(CliProbe, kills_and_reaps_the_program_and_what_it_started_at_the_deadline) {
    test::TempDir dir;
    const auto pids = dir.path() / "pids";
    // `$!` is the sleep and `$$` the shell. Both numbers are written before `wait`, which then
    // keeps the shell alive past the limit.
    const auto program = fake_program(dir.path() / "h" / "claude", "sleep 30 & echo $! > '" + pids.string() +
                                                                       ".grandchild'\n"
                                                                       "echo $$ > '" +
                                                                       pids.string() + ".child'\nwait");
    EXPECT_EQ(probe_cli_version(program, SHORT_LIMIT), std::nullopt);
    const pid_t child = read_pid(pids.string() + ".child");
    const pid_t grandchild = read_pid(pids.string() + ".grandchild");
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    // The program must have ended when the probe returns, so one look is enough. The sleep it
    // started gets up to 100 times 10 ms, about 1 second, to go.
    EXPECT_FALSE(is_running(child));
    for (int i = 0; i < 100 && is_running(grandchild); ++i) ::usleep(10'000);
    EXPECT_FALSE(is_running(grandchild));
}

TEST(CliSearch, probes_a_linked_program_once_and_answers_its_first_listed_path) {
    test::TempDir dir;
    const auto real = answering(dir.path() / "real" / "claude", "2.1.300 (Claude Code)");
    fs::create_directories(dir.path() / "p1");
    fs::create_directories(dir.path() / "p2");
    // One link is absolute and one relative; the second is resolved from its own folder `p2`, not
    // from the current one. All three candidates are therefore one file.
    fs::create_symlink(real, dir.path() / "p1" / "claude");
    fs::create_symlink("../real/claude", dir.path() / "p2" / "claude");
    const std::vector<std::string> candidates = {(dir.path() / "p1" / "claude").string(),
                                                 (dir.path() / "p2" / "claude").string(), real.string()};
    EXPECT_EQ(find_agent_cli_among(candidates, SHORT_LIMIT), candidates[0]);
    const auto runs = probes(dir);
    ASSERT_EQ(runs.size(), 1u);
    // The program was started through the path as listed, not through the link's target.
    EXPECT_EQ(runs[0], candidates[0] + " --version");
}

TEST(CliSearch, chooses_the_highest_version_and_the_earlier_of_equal_ones) {
    test::TempDir dir;
    const auto a = answering(dir.path() / "a" / "claude", "2.1.300 (Claude Code)").string();
    const auto b = answering(dir.path() / "b" / "claude", "2.1.300 (Claude Code)").string();
    const auto newer = answering(dir.path() / "c" / "claude", "2.1.328 (Claude Code)").string();
    const auto unnumbered = answering(dir.path() / "d" / "claude", "Claude Code (dev build)").string();
    const auto zero = answering(dir.path() / "e" / "claude", "0.0.0").string();

    // Both orders are tried, so the winner is shown to depend on the position in the list and not
    // on the folder name.
    EXPECT_EQ(find_agent_cli_among({a, b}, SHORT_LIMIT), a);
    EXPECT_EQ(find_agent_cli_among({b, a}, SHORT_LIMIT), b);
    EXPECT_EQ(find_agent_cli_among({a, newer, b}, SHORT_LIMIT), newer);
    // A text without a version counts as 0.0.0: it qualifies alone and loses to anything newer.
    EXPECT_EQ(find_agent_cli_among({unnumbered}, SHORT_LIMIT), unnumbered);
    EXPECT_EQ(find_agent_cli_among({unnumbered, a}, SHORT_LIMIT), a);
    EXPECT_EQ(find_agent_cli_among({unnumbered, zero}, SHORT_LIMIT), unnumbered);
}

TEST(CliSearch, skips_folders_broken_links_relative_paths_and_programs_that_do_not_answer) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "folder" / "claude");
    fs::create_directories(dir.path() / "broken");
    fs::create_symlink(dir.path() / "nowhere" / "claude", dir.path() / "broken" / "claude");
    const auto failing = fake_program(dir.path() / "failing" / "claude", "exit 1").string();
    const auto silent = fake_program(dir.path() / "silent" / "claude", "exit 0").string();
    const auto hanging = fake_program(dir.path() / "hanging" / "claude", "exec sleep 30").string();
    const auto good = answering(dir.path() / "good" / "claude", "codex-cli 0.169.0").string();
    const auto not_runnable = dir.path() / "plain" / "claude";
    fs::create_directories(not_runnable.parent_path());
    // Written without the chmod that fake_program does, so it lacks the right to run. Its content
    // looks like a version, but only output of a started program counts.
    test::write_file(not_runnable, "2.9.9\n");

    const std::vector<std::string> candidates = {(dir.path() / "folder" / "claude").string(),
                                                 (dir.path() / "broken" / "claude").string(),
                                                 "good/claude",  // relative: never looked up
                                                 not_runnable.string(),
                                                 failing,
                                                 silent,
                                                 hanging};
    EXPECT_EQ(find_agent_cli_among(candidates, SHORT_LIMIT), std::nullopt);

    // The good program comes last, so failing candidates in front of it, even the hanging one,
    // must not end the search.
    auto with_good = candidates;
    with_good.push_back(good);
    EXPECT_EQ(find_agent_cli_among(with_good, SHORT_LIMIT), good);
}

TEST(CliSearch, never_takes_a_program_from_the_current_folder_through_an_empty_path_entry) {
    test::TempDir dir;
    // 99.0.0 is above 98.0.0, so the program in the current folder would win if it were considered
    // at all. Both numbers are high so that a real installation in one of the fixed folders does
    // not win instead.
    answering(dir.path() / "cwd" / "claude", "99.0.0");
    const auto installed = answering(dir.path() / "bin" / "claude", "98.0.0").string();

    const auto old_cwd = fs::current_path();
    const char* old_path = std::getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    fs::current_path(dir.path() / "cwd");
    ::setenv("PATH", (":.:" + (dir.path() / "bin").string()).c_str(), 1);
    ::unsetenv("HOME");

    const auto found = find_agent_cli(Provider::Claude);

    // Folder and variables are put back before the check, since they belong to the whole process
    // and later tests would otherwise start inside the temporary folder with a changed PATH.
    fs::current_path(old_cwd);
    ::setenv("PATH", saved_path.c_str(), 1);
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
    EXPECT_EQ(found, installed);
}

class CliProbeDaemons : public ::testing::TestWithParam<test::DaemonShape> {};

// A program that answers may leave a daemon behind: whichever way it left, it is gone and reaped
// once the probe has answered.
TEST_P(CliProbeDaemons, no_daemon_outlives_a_probe) {
    // This has to come before the probe: a daemon orphaned earlier would go to another process,
    // and this one could not reap it.
    ASSERT_TRUE(become_child_subreaper());
    test::TempDir dir;
    const auto pid_file = dir.path() / "daemon";
    const auto program = fake_program(dir.path() / "p" / "claude",
                                      test::daemon_commands(GetParam(), pid_file) + "echo '2.1.300 (Claude Code)'");
    EXPECT_EQ(probe_cli_version(program, 20s), "2.1.300 (Claude Code)");
    EXPECT_TRUE(test::daemon_gone(pid_file));
}

INSTANTIATE_TEST_SUITE_P(Table, CliProbeDaemons, ::testing::ValuesIn(test::daemon_shapes()), test::CaseName{});

struct ProbeFate {
    std::string name;
    test::SupervisorFate fate;
    // What the program does after it stopped or killed its supervisor.
    std::string then;
};

// gtest calls this to print the parameter. It is found through the namespace of ProbeFate and must
// stay in the same one; without it gtest would fall back to printing raw bytes.
void PrintTo(const ProbeFate& fate, std::ostream* out) { *out << fate.name; }

class CliProbeSupervisorFates : public ::testing::TestWithParam<ProbeFate> {};

// A program that stops its supervisor, or kills it, as anything it started may. Stopped, the
// supervisor reports no end, so the probe gives no answer at its limit, and its stop continues the
// supervisor, which ends what it holds at once. Killed, the probe gives no answer as soon as it
// looks, long before its limit, although the helper still holds the output then; the supervisor is
// reaped and the program's group ended.
TEST_P(CliProbeSupervisorFates, the_probe_gives_no_answer_within_its_limit_and_leaves_nothing) {
    ASSERT_TRUE(become_child_subreaper());
    const ProbeFate& c = GetParam();
    test::TempDir dir;
    // A stopped supervisor makes the probe use up its limit, so that limit is short. For a killed
    // one it is long, so an end within 3 seconds cannot be mistaken for the limit.
    const bool stopped = c.fate == test::SupervisorFate::Stopped;
    // Long enough for the program to get to its supervisor first, even on a loaded machine.
    const std::chrono::milliseconds limit = stopped ? 1500ms : 15s;
    const auto program =
        fake_program(dir.path() / "p" / "claude", test::supervisor_fate_commands(c.fate, dir.path()) + c.then);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_cli_version(program, limit), std::nullopt);
    const double took = test::seconds_since(started);
    if (stopped) {
        EXPECT_LT(took, std::chrono::duration<double>(limit + CHILD_END_GRACE).count());
    } else {
        EXPECT_LT(took, 3.0) << "the probe waited for its limit";
    }
    EXPECT_TRUE(test::supervised_child_gone(c.fate, dir.path()));
}

// A stopped supervisor is tried with a program that answers and with one that runs on for 300
// seconds. Neither may give a result, so a printed version alone is not enough.
INSTANTIATE_TEST_SUITE_P(Table, CliProbeSupervisorFates,
                         ::testing::Values(ProbeFate{"supervisor stopped, program answers",
                                                     test::SupervisorFate::Stopped, "echo '2.1.300 (Claude Code)'"},
                                           ProbeFate{"supervisor stopped, program runs on",
                                                     test::SupervisorFate::Stopped, "exec /bin/sleep 300"},
                                           ProbeFate{"supervisor killed", test::SupervisorFate::Killed,
                                                     "echo '2.1.300 (Claude Code)'"}),
                         test::CaseName{});

// A program that answers and exits at once may leave a helper behind, which put a process in a
// session of its own: neither outlives the probe.
TEST(CliProbe, nothing_the_program_started_outlives_a_probe_that_succeeded) {
    // Orphans become this process's children, as in the application.
    ASSERT_TRUE(become_child_subreaper());
    test::TempDir dir;
    const auto program = fake_program(dir.path() / "l" / "claude",
                                      test::setsid_leftover_script(dir.path()) + "echo '2.1.300 (Claude Code)'");
    EXPECT_EQ(probe_cli_version(program, 20s), "2.1.300 (Claude Code)");
    // A signal to the program's process group would miss a process that called setsid, because
    // that call also gives it a new group. The leftovers are therefore checked one by one.
    for (const int pid : test::leftover_pids(dir.path())) EXPECT_TRUE(test::leftover_gone(pid)) << pid << " lives on";
}

}  // namespace
}  // namespace zelk
