#include "provider/provider_setup.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "agent/command.h"
#include "child/spawn.h"
#include "child/children.h"
#include "base/utf8.h"
#include "provider/mcp_connection.h"
#include "provider/provider_models.h"
#include "provider_fixture.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::done;
using test::error_event;
using test::step;

// Short limits: nothing here waits for the real minutes.
ProviderSetupLimits expiring_limits();

ProviderSetupLimits short_limits() {
    ProviderSetupLimits limits;
    limits.install_timeout = 20s;
    limits.sign_in_timeout = 20s;
    limits.poll = 20ms;
    limits.drain = 500ms;
    limits.probe_timeout = 10s;
    limits.download_timeout = 20s;
    return limits;
}

// Limits that the sign-in and install commands of a test are meant to run into.
ProviderSetupLimits expiring_limits() {
    ProviderSetupLimits limits = short_limits();
    limits.install_timeout = 1500ms;
    limits.sign_in_timeout = 1500ms;
    return limits;
}

SpawnOptions shell(const std::string& script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    return options;
}

// Running, as opposed to gone or a zombie that nobody has reaped yet.
bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

struct LineCase {
    std::string name;
    std::string line;
    std::optional<std::string> cleaned;
};

class SetupLineCleaning : public ::testing::TestWithParam<LineCase> {};

TEST_P(SetupLineCleaning, turns_an_output_line_into_a_step_text) {
    EXPECT_EQ(clean_setup_line(GetParam().line), GetParam().cleaned);
}

const std::string JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ.abcdefghijklmnop";

INSTANTIATE_TEST_SUITE_P(Table, SetupLineCleaning,
                         ::testing::Values(LineCase{"installer marker", "==> Downloading", "Downloading"},
                                           LineCase{"markers after spaces stay", "  ==> Done  ", "==> Done"},
                                           LineCase{"repeated markers", "==> ==> Done", "Done"},
                                           LineCase{"only a marker", "==> ", std::nullopt},
                                           LineCase{"only white space", " \t ", std::nullopt},
                                           LineCase{"long line", std::string(500, 'a'), std::string(200, 'a')},
                                           LineCase{"token", "token " + JWT + " ok", "token [redacted] ok"}),
                         test::CaseName{});

class ProviderSetupRunner : public test::ProviderFixture {};

TEST_F(ProviderSetupRunner, a_failed_install_reports_the_last_six_lines_and_every_step) {
    auto result = run_setup_command(&events_, "main", Provider::Codex, SetupStage::Install,
                                    shell("for i in 1 2 3 4 5 6 7 8 9 10; do echo \"==> line $i\"; done; exit 3"),
                                    short_limits());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Installationen av Codex slutfördes inte: line 5 · line 6 · line 7 · line 8 · line 9 · line 10");
    const auto events = setup_events();
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events[0], step("codex", "install", "line 1"));
    for (const auto& event : events_.events()) EXPECT_EQ(event.label, "main");
}

TEST_F(ProviderSetupRunner, failure_texts_with_and_without_output) {
    auto silent =
        run_setup_command(&events_, "main", Provider::Claude, SetupStage::SignIn, shell("exit 1"), short_limits());
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "Inloggningen i Claude Code slutfördes inte");

    // The tail is cut to 400 characters.
    auto long_lines =
        run_setup_command(&events_, "main", Provider::Codex, SetupStage::Install,
                          shell("for i in 1 2 3; do printf '%0300d\\n' 0 >&2; done; exit 1"), short_limits());
    ASSERT_FALSE(long_lines);
    const std::string prefix = "Installationen av Codex slutfördes inte: ";
    ASSERT_TRUE(long_lines.error().starts_with(prefix));
    EXPECT_EQ(utf8_count(long_lines.error()) - utf8_count(prefix), 400u);

    auto missing = run_setup_command(&events_, "main", Provider::Codex, SetupStage::Install,
                                     SpawnOptions{.program = (dir_.path() / "nothing").string()}, short_limits());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("os error 2"), std::string::npos);
}

TEST_F(ProviderSetupRunner, a_time_out_kills_the_whole_group) {
    const auto pid_file = dir_.path() / "helper.pid";
    auto result = run_setup_command(&events_, "main", Provider::Claude, SetupStage::SignIn,
                                    shell("/bin/sleep 30 & echo $! > " + pid_file.string() + "; echo waiting; wait"),
                                    expiring_limits());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Claude Code tog för lång tid och avbröts");
    const pid_t helper = std::stoi(test::read_file(pid_file));
    for (int i = 0; i < 100 && process_alive(helper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_alive(helper));
}

TEST_F(ProviderSetupRunner, a_helper_that_keeps_the_output_open_does_not_hold_the_command) {
    const auto started = std::chrono::steady_clock::now();
    auto result = run_setup_command(&events_, "main", Provider::Codex, SetupStage::SignIn,
                                    shell("/bin/sleep 30 & echo opened; exit 0"), short_limits());
    EXPECT_TRUE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(setup_events(), std::vector<Json>{step("codex", "sign_in", "opened")});
}

TEST_F(ProviderSetupRunner, events_for_a_window_that_left_vaskor_are_dropped_by_the_sink_only) {
    // The command completes whatever the window shows; the sink decides delivery.
    ASSERT_TRUE(desktop_.windows.load_url("main", "https://example.org/"));
    EXPECT_TRUE(
        run_setup_command(&events_, "main", Provider::Codex, SetupStage::Install, shell("echo hi"), short_limits()));
}

TEST(ProviderSetupGuardTest, one_setup_per_provider_until_the_mark_is_released) {
    auto codex = ProviderSetupGuard::acquire(Provider::Codex);
    ASSERT_TRUE(codex);
    auto second = begin_provider_setup(Provider::Codex);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Codex förbereds redan");
    auto claude = begin_provider_setup(Provider::Claude);
    ASSERT_TRUE(claude);
    end_provider_setup(*claude);
    { const ProviderSetupGuard held = std::move(*codex); }
    auto again = begin_provider_setup(Provider::Codex);
    ASSERT_TRUE(again);
    end_provider_setup(*again);
}

class ProviderSignIn : public test::ProviderFixture {};

struct AccountCase {
    std::string name;
    Provider provider;
    Json response;
    AccountState expected;
};

class SignInProbe : public test::ProviderFixture, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(SignInProbe, reads_the_programs_answer) {
    const auto& c = GetParam();
    const std::string name(provider_name(c.provider));
    const std::string query = c.provider == Provider::Claude ? "auth status --json" : "login status";
    install_fake(name, Json::array({Json::array({query, Json::array({c.response})})}));
    EXPECT_EQ(probe_sign_in(c.provider, short_limits()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignInProbe,
    ::testing::Values(
        AccountCase{"claude logged in", Provider::Claude, {{"stdout", "{\"loggedIn\":true}"}}, AccountState::SignedIn},
        AccountCase{
            "claude logged out", Provider::Claude, {{"stdout", "{\"loggedIn\":false}"}}, AccountState::SignedOut},
        AccountCase{"claude failing", Provider::Claude, {{"exit", 1}}, AccountState::SignedOut},
        AccountCase{"claude not json", Provider::Claude, {{"stdout", "hello"}}, AccountState::Unknown},
        AccountCase{"codex not logged in", Provider::Codex, {{"stderr", "NOT Logged In\n"}}, AccountState::SignedOut},
        AccountCase{
            "codex logged in", Provider::Codex, {{"stdout", "Logged in using ChatGPT\n"}}, AccountState::SignedIn},
        AccountCase{"codex silent", Provider::Codex, Json::object(), AccountState::Unknown}),
    test::CaseName{});

TEST_F(ProviderSignIn, nothing_is_found_without_a_program) {
    EXPECT_EQ(probe_sign_in(Provider::Codex, short_limits()), AccountState::Unknown);
    auto answer = local_agent_sign_in(agent_, "main", Provider::Codex, nullptr, short_limits());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Codex är inte installerad på den här datorn");
    EXPECT_EQ(setup_events(),
              std::vector<Json>{error_event("codex", "sign_in", "Codex är inte installerad på den här datorn")});
}

TEST_F(ProviderSignIn, an_account_already_signed_in_starts_no_login) {
    install_fake("claude", Json::array({Json::array({"auth status --json", {{{"stdout", "{\"loggedIn\":true}"}}}})}));
    int raised = 0;
    auto answer = local_agent_sign_in(
        agent_, "main", Provider::Claude, [&] { ++raised; }, short_limits());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nullptr);
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(setup_events(), std::vector<Json>{done("claude", "sign_in")});
    EXPECT_EQ(calls("claude").size(), 1u);
}

TEST_F(ProviderSignIn, a_signed_out_program_logs_in_with_its_own_search_path) {
    install_fake("claude",
                 Json::array({Json::array({"auth status --json", {{{"exit", 1}}, {{"stdout", "{\"loggedIn\":true}"}}}}),
                              Json::array({"auth login", {{{"stdout", "Opening browser\nLogin successful\n"}}}})}));
    auto answer = local_agent_sign_in(agent_, "main", Provider::Claude, nullptr, short_limits());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(setup_events(),
              (std::vector<Json>{step("claude", "sign_in", "Öppnar inloggningen i webbläsaren"),
                                 step("claude", "sign_in", "Opening browser"),
                                 step("claude", "sign_in", "Login successful"), done("claude", "sign_in")}));
    const auto made = calls("claude");
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[1]["args"], Json::array({"auth", "login"}));
    EXPECT_EQ(made[1]["path"], build_agent_path(program("claude")));
    // The mark is gone: another setup of the provider may start.
    auto key = begin_provider_setup(Provider::Claude);
    ASSERT_TRUE(key);
    end_provider_setup(*key);
}

TEST_F(ProviderSignIn, a_login_that_ends_well_while_still_signed_out_asks_to_finish_in_the_browser) {
    install_fake("codex", Json::array({Json::array({"login status", {{{"stdout", "Not logged in"}}}}),
                                       Json::array({"login", {Json::object()}})}));
    auto answer = local_agent_sign_in(agent_, "main", Provider::Codex, nullptr, short_limits());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Inloggningen i Codex behöver slutföras i webbläsaren");
    EXPECT_EQ(setup_events().back(),
              error_event("codex", "sign_in", "Inloggningen i Codex behöver slutföras i webbläsaren"));
}

TEST_F(ProviderSignIn, a_login_left_waiting_for_the_browser_is_stopped_at_the_limit) {
    install_fake("codex", Json::array({Json::array({"login status", {{{"exit", 1}}}}),
                                       Json::array({"login", {{{"stdout", "Go to the browser\n"}, {"sleep", 30}}}})}));
    auto answer = local_agent_sign_in(agent_, "main", Provider::Codex, nullptr, expiring_limits());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Codex tog för lång tid och avbröts");
}

TEST_F(ProviderSignIn, a_sign_in_is_refused_while_an_install_of_the_same_provider_runs) {
    auto install = ProviderSetupGuard::acquire(Provider::Claude);
    ASSERT_TRUE(install);
    auto answer = local_agent_sign_in(agent_, "main", Provider::Claude, nullptr, short_limits());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Claude Code förbereds redan");
    EXPECT_TRUE(setup_events().empty());
}

// ---- vendor-managed installs -------------------------------------------------------------------

class VendorManagedInstall : public test::ProviderFixture {
protected:
    void link(const std::filesystem::path& at, const std::filesystem::path& target) {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
    }
    void file(const std::filesystem::path& at) {
        std::filesystem::create_directories(at.parent_path());
        test::write_file(at, "#!/bin/sh\n");
    }
};

TEST_F(VendorManagedInstall, recognises_the_vendors_own_layouts_only) {
    const std::string h = home().string();
    // Claude: the link points at a file right inside the versions folder.
    file(home() / ".local/share/claude/versions/2.1.300");
    link(home() / ".local/bin/claude", home() / ".local/share/claude/versions/2.1.300");
    EXPECT_TRUE(is_vendor_managed_install(Provider::Claude, h, std::nullopt));
    EXPECT_FALSE(is_vendor_managed_install(Provider::Claude, std::nullopt, std::nullopt));

    // Codex: current/bin/codex of the standalone folder, where current leads into releases.
    const auto standalone = home() / ".codex/packages/standalone";
    file(standalone / "releases/0.160.0/bin/codex");
    link(standalone / "current", standalone / "releases/0.160.0");
    link(home() / ".local/bin/codex", standalone / "current/bin/codex");
    EXPECT_TRUE(is_vendor_managed_install(Provider::Codex, h, std::nullopt));
    EXPECT_TRUE(is_vendor_managed_install(Provider::Codex, h, ""));
    // Another Codex home does not hold this link's target.
    EXPECT_FALSE(is_vendor_managed_install(Provider::Codex, h, (dir_.path() / "other").string()));
}

TEST_F(VendorManagedInstall, a_link_elsewhere_or_a_plain_file_is_not_vendor_managed) {
    const std::string h = home().string();
    file(dir_.path() / "homebrew/bin/codex");
    link(home() / ".local/bin/codex", dir_.path() / "homebrew/bin/codex");
    EXPECT_FALSE(is_vendor_managed_install(Provider::Codex, h, std::nullopt));
    file(home() / ".local/bin/claude");
    std::filesystem::create_directories(home() / ".local/share/claude/versions");
    EXPECT_FALSE(is_vendor_managed_install(Provider::Claude, h, std::nullopt));
}

// Every child of the provider setup and the probes (the setup command, the commands run under a
// deadline, on a terminal or not, and the model probe) leaves a helper behind that put a process in
// a session of its own, then ends by itself: neither outlives the call.
TEST(ProviderChildren, nothing_a_setup_child_or_probe_started_outlives_it) {
    // Orphans become this process's children, as in the application.
    ASSERT_TRUE(become_child_subreaper());
    struct Case {
        const char* name;
        std::function<void(const std::string& script)> run;
    };
    McpLimits limits;
    limits.poll = 20ms;
    limits.drain = 500ms;
    const std::vector<Case> cases = {
        {"setup command",
         [](const std::string& script) {
             EXPECT_TRUE(run_setup_command(nullptr, "main", Provider::Codex, SetupStage::Install,
                                           shell(script + "echo installed"), short_limits()));
         }},
        {"command under a deadline",
         [&](const std::string& script) {
             auto run = run_cli_with_deadline(shell(script + "echo listed"), 20s, limits);
             ASSERT_TRUE(run) << run.error();
             EXPECT_FALSE(run->timed_out);
         }},
        {"command on a terminal",
         [&](const std::string& script) {
             auto run = run_cli_in_terminal("/bin/sh", {"-c", script + "echo signed in"}, {}, 20s, limits);
             ASSERT_TRUE(run) << run.error();
             EXPECT_FALSE(run->timed_out);
         }},
        {"model probe",
         [](const std::string& script) {
             test::TempDir bin;
             const auto program = bin.path() / "codex";
             test::write_file(program, "#!/bin/sh\n" + script + "exit 0\n");
             std::filesystem::permissions(program, std::filesystem::perms::owner_all);
             EXPECT_FALSE(list_agent_models(program, Provider::Codex, 20s));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        c.run(test::setsid_leftover_script(dir.path()));
        for (const int pid : test::leftover_pids(dir.path()))
            EXPECT_TRUE(test::leftover_gone(pid)) << pid << " lives on";
    }
}

class ProviderDaemons : public ::testing::TestWithParam<test::DaemonShape> {};

// Every kind of child of the provider setup and its probes (an install, an MCP command, a command on
// a terminal, the model probe) leaves a daemon behind and ends by itself: whichever way the daemon
// left, it is gone and reaped once the call returns.
TEST_P(ProviderDaemons, no_daemon_outlives_a_setup_child_or_probe) {
    ASSERT_TRUE(become_child_subreaper());
    McpLimits limits;
    limits.poll = 20ms;
    limits.drain = 500ms;
    // An agent program whose every command leaves the daemon and then does `rest`.
    const auto program = [](const test::TempDir& dir, const std::string& commands, const std::string& rest) {
        const auto path = dir.path() / "codex";
        test::write_file(path, "#!/bin/sh\n" + commands + rest + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    };
    struct Kind {
        const char* name;
        std::function<void(const test::TempDir& dir, const std::string& commands)> run;
    };
    const std::vector<Kind> kinds = {
        {"install",
         [](const test::TempDir&, const std::string& commands) {
             EXPECT_TRUE(run_setup_command(nullptr, "main", Provider::Codex, SetupStage::Install,
                                           shell(commands + "echo installed"), short_limits()));
         }},
        {"MCP command",
         [&](const test::TempDir& dir, const std::string& commands) {
             EXPECT_EQ(list_codex_mcp_servers(program(dir, commands, "echo '[]'"), limits), std::vector<Json>{});
         }},
        {"command on a terminal",
         [&](const test::TempDir&, const std::string& commands) {
             auto run = run_cli_in_terminal("/bin/sh", {"-c", commands + "echo done"}, {}, 20s, limits);
             ASSERT_TRUE(run) << run.error();
             EXPECT_TRUE(run->output.status.success());
         }},
        {"model probe",
         [&](const test::TempDir& dir, const std::string& commands) {
             EXPECT_FALSE(list_agent_models(program(dir, commands, "exit 0"), Provider::Codex, 20s));
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        test::TempDir dir;
        const auto pid_file = dir.path() / "daemon";
        kind.run(dir, test::daemon_commands(GetParam(), pid_file));
        EXPECT_TRUE(test::daemon_gone(pid_file));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ProviderDaemons, ::testing::ValuesIn(test::daemon_shapes()), test::CaseName{});

// ---- a supervisor stopped or killed by what its program started --------------------------------

// What the program does to its supervisor, and what it does after that.
struct FateCase {
    std::string name;
    test::SupervisorFate fate;
    std::string then;
};

void PrintTo(const FateCase& fate, std::ostream* out) { *out << fate.name; }

const FateCase kFates[] = {
    {"supervisor stopped, program ends", test::SupervisorFate::Stopped, "exit 0"},
    {"supervisor stopped, program runs on", test::SupervisorFate::Stopped, "exec /bin/sleep 300"},
    // The program does not outlive its supervisor: what follows never runs.
    {"supervisor killed", test::SupervisorFate::Killed, "exec /bin/sleep 300"},
};

// A child of the provider setup or of its probes.
struct SetupKind {
    std::string name;
    // Runs the child as the kind does, with `script` as the program and `limit` as the kind's own
    // time limit, and answers what came of it.
    std::function<std::string(const test::TempDir& dir, const std::string& script, std::chrono::milliseconds limit)>
        run;
    // What comes of it at its time limit.
    std::string timed_out;
    // What comes of it once its supervisor was killed.
    std::string lost;
};

void PrintTo(const SetupKind& kind, std::ostream* out) { *out << kind.name; }

// An agent program that runs `script`.
std::filesystem::path codex_program(const test::TempDir& dir, const std::string& script) {
    const auto path = dir.path() / "codex";
    test::write_file(path, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::string setup_outcome(const Status& result) { return result ? "done" : result.error(); }

std::string cli_outcome(const Result<CliRun>& run) {
    if (!run) return run.error();
    return run->timed_out ? "timed out" : "exited";
}

McpLimits mcp_limits() {
    McpLimits limits;
    limits.poll = 20ms;
    limits.drain = 500ms;
    return limits;
}

const std::vector<SetupKind>& setup_kinds() {
    static const std::string lost = supervisor_lost_text(ExitStatus{std::nullopt, SIGKILL});
    static const std::vector<SetupKind> kinds = {
        {"install",
         [](const test::TempDir&, const std::string& script, std::chrono::milliseconds limit) {
             ProviderSetupLimits limits = short_limits();
             limits.install_timeout = limit;
             return setup_outcome(
                 run_setup_command(nullptr, "main", Provider::Codex, SetupStage::Install, shell(script), limits));
         },
         "Codex tog för lång tid och avbröts", lost},
        {"sign-in",
         [](const test::TempDir&, const std::string& script, std::chrono::milliseconds limit) {
             ProviderSetupLimits limits = short_limits();
             limits.sign_in_timeout = limit;
             return setup_outcome(
                 run_setup_command(nullptr, "main", Provider::Claude, SetupStage::SignIn, shell(script), limits));
         },
         "Claude Code tog för lång tid och avbröts", lost},
        {"MCP command",
         [](const test::TempDir&, const std::string& script, std::chrono::milliseconds limit) {
             return cli_outcome(run_cli_with_deadline(shell(script), limit, mcp_limits()));
         },
         "timed out", lost},
        {"MCP command on a terminal",
         [](const test::TempDir&, const std::string& script, std::chrono::milliseconds limit) {
             return cli_outcome(run_cli_in_terminal("/bin/sh", {"-c", script}, {}, limit, mcp_limits()));
         },
         "timed out", lost},
        {"model probe",
         [](const test::TempDir& dir, const std::string& script, std::chrono::milliseconds limit) {
             return std::string(list_agent_models(codex_program(dir, script), Provider::Codex, limit) ? "models"
                                                                                                      : "none");
         },
         "none", "none"},
    };
    return kinds;
}

class ProviderSupervisorFates : public ::testing::TestWithParam<std::tuple<SetupKind, FateCase>> {};

// A program of the setup or of a probe that stops its supervisor, or kills it, as anything it
// started may. Stopped, the supervisor reports no end: the call comes back at its own limit, and
// its stop continues the supervisor, which ends what it holds at once. Killed, the call fails as
// soon as it looks, long before its limit; the supervisor is reaped and the program's group ended.
TEST_P(ProviderSupervisorFates, every_setup_child_and_probe_ends_within_its_limit_and_leaves_nothing) {
    ASSERT_TRUE(become_child_subreaper());
    const auto& [kind, fate] = GetParam();
    test::TempDir dir;
    const bool stopped = fate.fate == test::SupervisorFate::Stopped;
    // Long enough for the program to get to its supervisor first, even on a loaded machine; a killed
    // supervisor must not make the call wait for it.
    const std::chrono::milliseconds limit = stopped ? 1500ms : 15s;
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = kind.run(dir, test::supervisor_fate_commands(fate.fate, dir.path()) + fate.then, limit);
    const double took = test::seconds_since(started);
    EXPECT_EQ(outcome, stopped ? kind.timed_out : kind.lost);
    if (stopped) {
        // Continued by the stop, the supervisor ended when told, without the outright kill after
        // its grace.
        EXPECT_LT(took, std::chrono::duration<double>(limit + CHILD_END_GRACE).count());
    } else {
        EXPECT_LT(took, 3.0) << "the call waited for its limit";
    }
    EXPECT_TRUE(test::supervised_child_gone(fate.fate, dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Table, ProviderSupervisorFates,
                         ::testing::Combine(::testing::ValuesIn(setup_kinds()), ::testing::ValuesIn(kFates)),
                         [](const auto& info) {
                             return test::case_name(std::get<0>(info.param).name + " " + std::get<1>(info.param).name);
                         });

// A sign-in opens the user's browser, which may be a process of its own that the program started
// in a session of its own: it stays once the sign-in is over. What stayed in the program's group
// goes with it.
TEST(ProviderChildren, a_sign_in_ends_its_group_but_leaves_what_it_opened_in_a_session_of_its_own) {
    ASSERT_TRUE(become_child_subreaper());
    test::TempDir dir;
    EXPECT_TRUE(run_setup_command(nullptr, "main", Provider::Claude, SetupStage::SignIn,
                                  shell(test::setsid_leftover_script(dir.path()) + "echo signed in"), short_limits()));
    const std::vector<int> left = test::leftover_pids(dir.path());
    EXPECT_TRUE(test::leftover_gone(left[0])) << "the helper in the group lives on";
    EXPECT_EQ(::kill(left[1], 0), 0) << "the process in a session of its own was ended";
    ::kill(left[1], SIGKILL);
}

}  // namespace
}  // namespace zelk
