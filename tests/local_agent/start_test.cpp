/*
 * Runs local_agent_start against real child processes and checks its answer, its refusal texts and
 * what it leaves behind. A generated script plays the agent program and logs its arguments,
 * requests, turns and process ids as files in a temporary folder, which the tests read back next
 * to the diagnostics log and the page events. The fixture holds the services a start calls, so a
 * test swaps the program, its version, the profile check or the Codex starter before it starts.
 * Runs and files outlive a single start, so tests that start more than once first wait for the
 * last run to end and remove old logs.
 */
#include "local_agent/start.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "child/child_process.h"
#include "child/children.h"
#include "local_agent/cancel.h"
#include "agent/native_trust.h"
#include "agent/run_events.h"
#include "agent/start_checks.h"
#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "support/agent_desktop.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using test::read_file;
using test::TempDir;
using test::test_fake;
using test::wait_until;
using test::write_file;

// Part of the approval key, the stored thread key and the start guard, so a test that builds one
// of these by hand must use the same value as request().
constexpr const char* WORKSPACE = "0b7f3c52-1d6e-4a8b-9c3d-2e5f6a7b8c9d";
constexpr const char* ACTOR = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Server entries in the form the fake program reports them. The profile is accepted once this one
// and the maker entry below are both connected and nothing else is listed.
const Json UPLOAD_CONNECTED = {{"name", "zelk-vaskor-files"}, {"status", "connected"}};
const Json MAKER_CONNECTED = {{"name", "zelk-mirt"}, {"status", "connected"}};

// A file that does not exist yet gives an empty list, not an error, so a caller can poll for lines
// while the child is still starting.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Fixture for a start with real children. Its services point into the fixture's own members, so a
// change to program_ or version_ after SetUp takes effect at the next start.
class RunStart : public test::AgentDesktopTest {
protected:
    void SetUp() override {
        AgentDesktopTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function; without this line
        // the setup would go on with a desktop that is half made.
        if (HasFatalFailure()) return;
        services_.agent = &agent_;
        services_.upload_servers = &servers_;
        services_.upload.agent_state = agent_.registry;
        services_.codex.agent = &agent_;
        services_.codex.sessions = sessions_;
        // Reads program_ at the time of the call, so fake_program() may run after SetUp and an
        // empty value stands for a program that is not installed.
        services_.find_program = [this](Provider) { return program_; };
        services_.probe_version = [this](const std::string&) { return version_; };
        // The real check runs here, only without its pause between polls, so a scenario with
        // several pending answers takes no extra time.
        services_.verify_profile = [](UniqueFd input, UniqueFd output, ProfileVerdictSender sender) {
            ProfileCheckOptions options;
            options.pause = [] {};
            verify_vaskor_profile(std::move(input), std::move(output), std::move(sender), options);
        };
        // By default the app server is unavailable, which sends a Codex start down its exec
        // fallback. Tests of other outcomes replace this.
        services_.start_codex = [](const CodexRunContext&, const CodexRunInputs&) {
            return tl::expected<CodexRunStarted, CodexStartFailure>(
                tl::unexpected(CodexStartFailure{CodexStartFailure::Kind::AppServerUnavailable, "no server"}));
        };
    }

    void TearDown() override {
        // Whatever a test left running is stopped through the start's own cancel.
        for (const auto& run : agent_.registry->active_runs()) (void)local_agent_cancel_run(agent_, run->run_id);
        // Cancelling does not by itself prove that a run has ended, so the registry is polled
        // until it is empty before the processes are checked.
        EXPECT_TRUE(wait_until([&] { return active_runs() == 0; }));
        EXPECT_TRUE(no_child_left());
    }

    // Writes the fake program for this scenario and makes it the one the start finds.
    void fake_program(const Json& scenario) {
        const auto path = dir_.path() / "fake-agent";
        // The scenario is dumped twice: first to JSON text, then to a quoted string that Python
        // reads as a literal. {"linger":true} arrives as "{\"linger\":true}" and goes through
        // json.loads; pasted in directly, true would be an unknown name in Python.
        write_file(path, "#!/usr/bin/env python3\nimport json\nDIR = " + Json(dir_.path().string()).dump() +
                             "\nSCENARIO = json.loads(" + Json(scenario.dump()).dump() + ")\n" +
                             read_file(test_fake("fake_claude_run.py")));
        ::chmod(path.c_str(), 0755);
        program_ = path.string();
    }

    // A request that is accepted as it stands. Tests change single fields of it, so a refusal can
    // be traced to the one field that was changed.
    LocalAgentRequest request(Provider provider = Provider::Claude) {
        LocalAgentRequest request;
        request.provider = provider;
        request.prompt = "Skriv en sammanfattning";
        request.workspace_key = WORKSPACE;
        request.actor_id = ACTOR;
        request.locale = "sv";
        return request;
    }

    // The key is built from the request's own provider, workspace and actor, so an approval covers
    // that combination and must be given again when one of them changes.
    void approve(const LocalAgentRequest& request) {
        agent_.trust->approve(
            start_approval_key(provider_name(request.provider), request.workspace_key, request.actor_id));
    }

    // Approves the request as it is passed, after a test's changes, so a refusal never comes from
    // a missing approval. The approval has to come first because the request is moved into the
    // start.
    Result<OrderedJson> start(LocalAgentRequest request) {
        approve(request);
        return local_agent_start(services_, "main", std::move(request));
    }

    std::size_t active_runs() { return agent_.registry->active_run_count(); }

    // Signal 0 delivers nothing and only asks whether the process id exists. An ended child that
    // nobody has waited for still counts as existing, so this also requires that children are
    // reaped. The pid log grows over a test's starts, and a missing log means nothing was
    // launched.
    bool no_child_left() {
        for (const auto& pid : lines_of(dir_.path() / "pids")) {
            if (!wait_until([&] { return ::kill(std::stoi(pid), 0) != 0; })) return false;
        }
        return true;
    }

    // The log holds one JSON value per line, in the order the events were written, so tests may
    // rely on positions such as the first line.
    std::vector<Json> diagnostics() {
        std::vector<Json> out;
        for (const auto& line : lines_of(dir_.path() / "data" / DIAGNOSTICS_FILE_NAME))
            out.push_back(Json::parse(line));
        return out;
    }

    // Gives the first profile decision in the log, not the latest. A test that starts several
    // times must remove the log before the start it asks about.
    std::optional<std::string> profile_reason() {
        for (const Json& line : diagnostics()) {
            if (line["event"] == "context_profile") return line["reason"].get<std::string>();
        }
        return std::nullopt;
    }

    // Looks at starts that are still preparing; runs already under way are counted by
    // active_runs(). A start that returns, with either result, must have let go of this guard.
    bool guard_free() { return agent_.registry->starts_in_progress().empty(); }

public:
    // Public because the case tables change these members through a RunStart&. The body of a
    // TEST_F is a derived class, which may not reach protected members through a reference to its
    // base.
    UploadServers servers_;
    RunStartServices services_;
    std::shared_ptr<CodexSessions> sessions_ = std::make_shared<CodexSessions>();
    std::optional<std::string> program_;
    // New enough for the profile; 2.1.0, by contrast, is turned down as cli_version_unsupported.
    // Codex tests must set a version of their own.
    std::optional<std::string> version_ = "2.1.300 (Claude Code)";
};

TEST_F(RunStart, starts_a_profiled_claude_run_once_both_servers_are_connected) {
    const Json pending = {{"name", "zelk-vaskor-files"}, {"status", "pending"}};
    // One inner list answers one poll: first upload is pending, then the maker server is missing,
    // and only the third shows both connected, in the other order. That makes three polls, mcp-0
    // to mcp-2, after the single init request.
    fake_program({{"statuses", {{pending, MAKER_CONNECTED}, {pending}, {MAKER_CONNECTED, UPLOAD_CONNECTED}}}});
    auto answer = start(request());
    ASSERT_TRUE(answer) << answer.error();
    // Compares the whole text, so an extra field or another key order fails too; the run id is
    // taken from the answer because it differs from run to run.
    EXPECT_EQ(answer->dump(), R"({"runId":")" + (*answer)["runId"].get<std::string>() + R"(","resumed":false})");
    EXPECT_EQ(lines_of(dir_.path() / "requests"),
              (std::vector<std::string>{"zelk-profile-init", "zelk-profile-mcp-0", "zelk-profile-mcp-1",
                                        "zelk-profile-mcp-2"}));
    // The first turn reaches the child after the start has answered, so its file has to be waited
    // for.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.path() / "turns"); }));
    EXPECT_EQ(profile_reason(), "verified_vaskor_profile");
    // The token reaches the program only through its environment, and the endpoint stays for later runs.
    EXPECT_EQ(lines_of(dir_.path() / "token").at(0).size(), 64u);
    EXPECT_EQ(servers_.size(), 1u);
    EXPECT_TRUE(guard_free());
    const auto lines = diagnostics();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["event"], "start_requested");
    bool started = false;
    // Other events may lie between the request and the start, so the log is searched for a started
    // line with the answer's own run id.
    for (const Json& line : lines)
        started = started || (line["event"] == "started" && line["runId"] == Json((*answer)["runId"]));
    EXPECT_TRUE(started);
    EXPECT_EQ(page_events_.events().at(0).detail["kind"], "started");
}

// In these cases the start still succeeds: the child with the profile is given up and a second one
// is launched without it. The reason in the log is the same for the four causes.
TEST_F(RunStart, starts_again_without_the_profile_when_its_metadata_is_unavailable) {
    struct Case {
        std::string name;
        Json scenario;
        std::chrono::milliseconds timeout;
    };
    const Json third = {{"name", "other"}, {"status", "connected"}};
    for (const Case& c : std::vector<Case>{
             {"a third server", {{"statuses", {{UPLOAD_CONNECTED, MAKER_CONNECTED, third}}}}, PROFILE_CHECK_TIMEOUT},
             {"slash commands", {{"commands", {"review"}}}, PROFILE_CHECK_TIMEOUT},
             {"output ending during the check", {{"exit_at_init", true}}, PROFILE_CHECK_TIMEOUT},
             {"no verdict in time", {{"statuses", {Json::array()}}}, std::chrono::milliseconds(1000)},
         }) {
        SCOPED_TRACE(c.name);
        // Both logs would otherwise carry over from the case before: the argument log would hold
        // more than two lines, and profile_reason() would find the old decision.
        std::filesystem::remove(dir_.path() / "args");
        std::filesystem::remove(dir_.path() / "data" / DIAGNOSTICS_FILE_NAME);
        fake_program(c.scenario);
        services_.profile_timeout = c.timeout;
        // This replacement stays in place for the rest of the test, so the case has to remain the
        // last one in the table.
        if (c.name == "no verdict in time") {
            // The check keeps polling an undecided answer far past the start's short wait.
            services_.verify_profile = [](UniqueFd input, UniqueFd output, ProfileVerdictSender sender) {
                ProfileCheckOptions options;
                // A million polls with 5 ms between them last at least 5,000 seconds, against a
                // start that waits 1,000 ms. So it is the start's limit that ends the check, not
                // the number of attempts.
                options.attempts = 1'000'000;
                options.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
                verify_vaskor_profile(std::move(input), std::move(output), std::move(sender), options);
            };
        }
        auto answer = start(request());
        ASSERT_TRUE(answer) << answer.error();
        // A first child stopped at the deadline may not have got as far as logging its arguments.
        if (c.name != "no verdict in time") {
            // One line per launched child: the first with the profile, the second without.
            ASSERT_TRUE(wait_until([&] { return lines_of(dir_.path() / "args").size() == 2; }));
            const auto args = lines_of(dir_.path() / "args");
            EXPECT_NE(args[0], args[1]) << "the second child runs without the profile";
        }
        EXPECT_EQ(profile_reason(), "profile_metadata_unavailable");
        // A run that is still active holds the workspace, and the next case would be refused for
        // that instead of testing its own scenario.
        ASSERT_TRUE(wait_until([&] { return active_runs() == 0; }));
        EXPECT_TRUE(no_child_left());
    }
}

// Unlike missing metadata, a server that is not ready gives no second try without the profile: the
// start fails with a text that tells which server was at fault.
TEST_F(RunStart, a_readiness_failure_ends_the_start_and_leaves_nothing_behind) {
    const Json failed_upload = {{"name", "zelk-vaskor-files"}, {"status", "failed"}};
    const Json failed_maker = {{"name", "zelk-mirt"}, {"status", "needs-auth"}};
    struct Case {
        std::string name;
        Json statuses;
        std::size_t attempts;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"upload server failed",
              {{failed_upload, MAKER_CONNECTED}},
              40,
              std::string(PROFILE_FILE_TOOL_NOT_CONNECTED_TEXT)},
             {"maker server failed",
              {{UPLOAD_CONNECTED, failed_maker}},
              40,
              std::string(PROFILE_ZELK_MCP_NOT_READY_TEXT)},
             {"never listed", Json::array({Json::array()}), 3, std::string(PROFILE_ZELK_MCP_NOT_READY_TEXT)},
         }) {
        SCOPED_TRACE(c.name);
        // Removed so that the last request read below belongs to this case.
        std::filesystem::remove(dir_.path() / "requests");
        fake_program({{"statuses", c.statuses}});
        // The number of attempts is copied into the callback, which the services keep after this
        // statement is done.
        services_.verify_profile = [attempts = c.attempts](UniqueFd input, UniqueFd output,
                                                           ProfileVerdictSender sender) {
            ProfileCheckOptions options;
            options.attempts = attempts;
            options.pause = [] {};
            verify_vaskor_profile(std::move(input), std::move(output), std::move(sender), options);
        };
        auto answer = start(request());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.text);
        EXPECT_EQ(active_runs(), 0u);
        EXPECT_TRUE(guard_free());
        EXPECT_EQ(servers_.size(), 0u) << "the endpoint this start made is gone again";
        EXPECT_TRUE(no_child_left());
        // Three attempts are numbered from 0, so the last request is mcp-2. The empty list never
        // turns into a verdict by itself; running out of attempts does, with the maker server's
        // text.
        if (c.name == "never listed") {
            EXPECT_EQ(lines_of(dir_.path() / "requests").back(), "zelk-profile-mcp-2");
        }
    }
}

// A profile check that ends without a start stops the child with everything it started: here a
// helper in its group that put a process in a session of its own.
TEST_F(RunStart, a_failed_profile_check_leaves_nothing_the_child_started) {
    // Orphans become this process's children, as in the application.
    ASSERT_TRUE(become_child_subreaper());
    const auto leftovers = dir_.path() / "leftovers";
    std::filesystem::create_directories(leftovers);
    const auto path = dir_.path() / "leaving-agent";
    // exec puts sleep in the shell's place under the same process id, so the child stays alive
    // until the start stops it and cannot pass the test by ending on its own.
    write_file(path, "#!/bin/sh\n" + test::setsid_leftover_script(leftovers) + "exec /bin/sleep 300\n");
    ::chmod(path.c_str(), 0755);
    program_ = path.string();
    // Stands in for the check and ignores the child's output, since this program speaks no
    // protocol. Waiting for the leftover file first makes sure there is something to clean up when
    // the failure arrives.
    services_.verify_profile = [leftovers](UniqueFd, UniqueFd, ProfileVerdictSender sender) {
        // The verdict comes once the child has left its processes behind.
        (void)test::wait_until([&] { return std::filesystem::exists(leftovers / "leftover"); });
        sender.send(tl::unexpected(std::string(PROFILE_FILE_TOOL_NOT_CONNECTED_TEXT)));
    };
    auto answer = start(request());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), PROFILE_FILE_TOOL_NOT_CONNECTED_TEXT);
    for (const int pid : test::leftover_pids(leftovers)) EXPECT_TRUE(test::leftover_gone(pid)) << pid << " lives on";
}

// The program of a start stops its supervisor, or kills it, during the profile check, as anything
// it started may (only the first program does; the start's second one runs on). Stopped, the
// supervisor reports nothing and the check gets no answer: at the check's limit the start stops the
// program, continuing its supervisor, and starts again without the profile. Killed, the start fails
// with the supervisor's loss as soon as it looks, long before the check's limit, although a helper
// still holds the program's output. Either way nothing of the first program is left.
TEST_F(RunStart, a_start_whose_supervisor_is_stopped_or_killed_during_the_profile_check_ends_within_its_bound) {
    // The supervisor's processes are orphaned when it dies; as subreaper this process becomes
    // their parent and can reap them.
    ASSERT_TRUE(become_child_subreaper());
    struct Case {
        std::string name;
        test::SupervisorFate fate;
        std::chrono::milliseconds check_limit;
        bool started;  // else the start fails with the supervisor's loss
        double bound;  // seconds
    };
    // No exit code but a signal: the status of a supervisor ended by SIGKILL, from which the
    // expected error text is made.
    const std::string lost = supervisor_lost_text(ExitStatus{std::nullopt, SIGKILL});
    // The stopped case may use its full 1.5 s check limit plus the grace for ending a child. The
    // killed case keeps the normal check limit but must return within 3 s, which shows that the
    // loss itself ended the wait.
    const Case cases[] = {
        {"stopped", test::SupervisorFate::Stopped, std::chrono::milliseconds(1500), true,
         std::chrono::duration<double>(std::chrono::milliseconds(1500) + CHILD_END_GRACE).count()},
        {"killed", test::SupervisorFate::Killed, PROFILE_CHECK_TIMEOUT, false, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir_.path() / c.name;
        std::filesystem::create_directories(folder);
        const auto path = folder / "agent";
        // The file "first" tells the two launches apart. The first program creates it and then
        // acts on its supervisor; a second one finds it, skips that part and just sleeps.
        write_file(path, "#!/bin/sh\nif [ ! -e '" + (folder / "first").string() + "' ]; then\n: > '" +
                             (folder / "first").string() + "'\n" + test::supervisor_fate_commands(c.fate, folder) +
                             "fi\nexec /bin/sleep 300\n");
        ::chmod(path.c_str(), 0755);
        program_ = path.string();
        services_.profile_timeout = c.check_limit;
        const auto started = std::chrono::steady_clock::now();
        auto answer = start(request());
        EXPECT_LT(test::seconds_since(started), c.bound);
        if (c.started) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(profile_reason(), "profile_metadata_unavailable");
            (void)local_agent_cancel_run(agent_, (*answer)["runId"].get<std::string>());
            EXPECT_TRUE(wait_until([&] { return active_runs() == 0; }));
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), lost);
            EXPECT_EQ(active_runs(), 0u);
        }
        EXPECT_TRUE(guard_free());
        EXPECT_TRUE(test::supervised_child_gone(c.fate, folder));
    }
}

// Each refusal must come before a process is launched, and must still be logged and release the
// guard.
TEST_F(RunStart, refuses_before_launching_with_the_checks_texts) {
    struct Case {
        std::string name;
        std::function<void(LocalAgentRequest&, RunStart&)> change;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a blank prompt", [](LocalAgentRequest& r, RunStart&) { r.prompt = " \n\t "; }, "Skriv något till din AI"},
        {"a prompt of 16,001 bytes", [](LocalAgentRequest& r, RunStart&) { r.prompt = std::string(16'001, 'a'); },
         "Meddelandet är för långt för den lokala bryggan"},
        {"no program", [](LocalAgentRequest&, RunStart& t) { t.program_.reset(); },
         "Claude Code hittades inte på den här datorn"},
        {"an unknown resumeSession",
         [](LocalAgentRequest& r, RunStart&) {
             r.resume_session = "session-that-never-was";
             r.new_thread = true;
         },
         "Den tidigare tråden finns inte längre på den här datorn. Inget arbete startades."},
        {"no actor after the approval", [](LocalAgentRequest& r, RunStart&) { r.actor_id.reset(); },
         "Logga in i Vaskor för att använda din AI"},
        {"astra on an older codex",
         [](LocalAgentRequest& r, RunStart& t) {
             r.provider = Provider::Codex;
             r.model = ModelChoice{ModelChoice::Kind::CodexAstra, ""};
             t.version_ = "codex-cli 0.153.3";
         },
         "Astra kräver en nyare Codex-installation. Uppdatera Codex eller välj en annan modell. Ingen körning har "
         "startats."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the program again for each case, because the "no program" case clears it; the
        // version below is reset for the same reason.
        fake_program({});
        version_ = "2.1.300";
        std::filesystem::remove(dir_.path() / "data" / DIAGNOSTICS_FILE_NAME);
        LocalAgentRequest r = request();
        // The change comes before start() gives its approval, so the case without an actor is
        // approved without one too and is refused for the missing actor alone.
        c.change(r, *this);
        auto answer = start(r);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.text);
        EXPECT_TRUE(guard_free());
        // The pid log is not removed between cases, so its absence shows that no case so far has
        // launched a child.
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pids"));
        const auto lines = diagnostics();
        // Two lines and no more: the request and its failure. A refused start has no run id yet,
        // but its elapsed time is still recorded.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1]["event"], "start_failed");
        EXPECT_TRUE(lines[1]["runId"].is_null());
        EXPECT_TRUE(lines[1]["elapsedMillis"].is_number());
    }
}

TEST_F(RunStart, a_second_start_in_the_workspace_is_refused_while_one_prepares_or_runs) {
    // Takes the guard directly, which keeps the workspace in the preparing state for as long as
    // the test needs without timing a real start.
    auto held = agent_.registry->begin_start(Provider::Claude, WORKSPACE);
    ASSERT_TRUE(held);
    fake_program({});
    auto preparing = start(request());
    ASSERT_FALSE(preparing);
    EXPECT_EQ(preparing.error(), START_IN_PROGRESS_TEXT);
    // The other provider in the same workspace is not held up.
    version_ = "codex-cli 0.153.4";
    auto codex = start(request(Provider::Codex));
    EXPECT_TRUE(codex) << codex.error();
    // Must come before the next Claude start, which would otherwise be refused as still preparing.
    held->release();
    ASSERT_TRUE(wait_until([&] { return active_runs() == 0; }));

    // A run that waits (its fake keeps running until stopped) holds the workspace.
    fake_program({{"linger", true}});
    // The Codex start above also wrote to this log; without the removal profile_reason() might
    // answer for that run.
    std::filesystem::remove(dir_.path() / "data" / DIAGNOSTICS_FILE_NAME);
    version_ = "2.1.0";
    auto first = start(request());
    ASSERT_TRUE(first) << first.error();
    auto second = start(request());
    ASSERT_FALSE(second);
    // A different text from the one for a start in preparation: here the first start has returned,
    // and it is its run that holds the workspace.
    EXPECT_EQ(second.error(), RUN_IN_PROGRESS_TEXT);
    EXPECT_EQ(profile_reason(), "cli_version_unsupported");
}

TEST_F(RunStart, continues_the_stored_session_unless_a_new_thread_is_asked_for) {
    StoredThread stored;
    stored.provider = Provider::Claude;
    stored.workspace_key = WORKSPACE;
    stored.actor_id = ACTOR;
    stored.session_id = "sess-7";
    // Stored under the same provider, workspace and actor as request() uses; with another key the
    // start would not find the session.
    agent_.registry->threads().set_stored_threads(
        {{thread_key(Provider::Claude, WORKSPACE, std::string(ACTOR)), stored}});
    fake_program({});
    version_ = "2.0.0";
    auto resumed = start(request());
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ((*resumed)["resumed"], true);
    EXPECT_EQ(page_events_.events().at(0).detail["sessionId"], "sess-7");
    // The resumed run has to end first, or the fresh start would be refused because the workspace
    // is taken.
    ASSERT_TRUE(wait_until([&] { return active_runs() == 0; }));

    LocalAgentRequest fresh = request();
    fresh.new_thread = true;
    auto started = start(fresh);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["resumed"], false);
}

TEST_F(RunStart, codex_falls_back_to_exec_and_gives_the_profile_up_only_once) {
    version_ = "codex-cli 0.160.0";
    fake_program({});
    auto fallback = start(request(Provider::Codex));
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(profile_reason(), "app_server_unavailable");
    ASSERT_TRUE(wait_until([&] { return active_runs() == 0; }));

    std::vector<bool> profiles;
    // Records whether each attempt asked for the profile and fails each with missing metadata. The
    // expected true, false shows one retry without the profile; a second failure of that kind ends
    // the start instead of looping.
    services_.start_codex = [&](const CodexRunContext&, const CodexRunInputs& inputs) {
        profiles.push_back(inputs.profile);
        return tl::expected<CodexRunStarted, CodexStartFailure>(tl::unexpected(CodexStartFailure{
            CodexStartFailure::Kind::ProfileMetadataUnavailable, "Vaskor profile metadata unavailable"}));
    };
    auto twice = start(request(Provider::Codex));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), PROFILE_METADATA_UNAVAILABLE_TEXT);
    EXPECT_EQ(profiles, (std::vector<bool>{true, false}));
    EXPECT_TRUE(guard_free());

    // A plain failure is neither retried nor sent to the exec fallback: its own message becomes
    // the error of the start.
    services_.start_codex = [&](const CodexRunContext&, const CodexRunInputs&) {
        return tl::expected<CodexRunStarted, CodexStartFailure>(tl::unexpected(
            CodexStartFailure{CodexStartFailure::Kind::Failed, "Codex app-server startade inget arbete"}));
    };
    auto failed = start(request(Provider::Codex));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Codex app-server startade inget arbete");
}

TEST_F(RunStart, reads_the_childs_output_while_a_long_first_turn_is_written) {
    // The child writes far more than a pipe holds before it reads anything; the turn is larger
    // than a pipe holds too. Only readers that run before the write let both finish.
    fake_program({{"flood", 1'000'000}});
    version_ = "2.0.0";
    LocalAgentRequest r = request();
    for (int i = 0; i < 3; ++i) {
        r.source_materials.push_back(
            SourceMaterial{"m" + std::to_string(i), "kapitel-" + std::to_string(i) + ".txt", std::string(25'000, 'k')});
    }
    auto answer = start(r);
    ASSERT_TRUE(answer) << answer.error();
    // The file shows that the child got past its own output and received the turn, which an answer
    // from the start alone would not prove.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.path() / "turns"); }));
}

}  // namespace
}  // namespace zelk
