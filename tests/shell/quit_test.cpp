// Quitting while an agent run is supervised and a Codex app-server connection is open, or while a
// course proposal runs, on the headless desktop with fake agent programs started through the
// application's own services: the application is gone only once the run's supervisor and readers,
// the connection's threads and the proposal's worker have ended, and no program is left behind. The sanitizer build
// runs this under AddressSanitizer, where a thread that touched the application after it was destroyed fails the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/native_trust.h"
#include "agent/start_checks.h"
#include "platform/headless/headless.h"
#include "proposal/job.h"
#include "proposal/start.h"
#include "shell/app.h"
#include "shell/startup.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

constexpr const char* QUIT_WORKSPACE = "2f1e0d9c-8b7a-4c6d-9e5f-4a3b2c1d0e9f";
constexpr const char* QUIT_ACTOR = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// True once no process, not even a zombie, has the pid: its parent has collected its exit.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<std::string> quit_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The application on the headless desktop with its loop running on a thread of its own, set up as
// at launch; `quit` asks the loop to exit as the desktop does, waits for it and destroys the
// application.
class Quit : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        app = std::make_unique<Application>(desktop.platform(), make_ipc_key(), *build_compiled_context());
        loop = std::thread([this] {
            app->loop().run([this] { return setup_app(*app); },
                            [this](const RunEvent& event) { on_run_event(*app, event); });
        });
        // Setup has run once a task posted now has.
        std::promise<void> set_up;
        desktop.loop.post([&] { set_up.set_value(); });
        set_up.get_future().wait();
    }
    void TearDown() override {
        if (loop.joinable()) quit();
    }

    void quit() {
        desktop.loop.request_exit(0);
        loop.join();
        app.reset();
    }

    test::TempDir dir;
    HeadlessPlatform desktop{dir.path() / "data"};
    std::unique_ptr<Application> app;
    std::thread loop;
};

TEST_F(Quit, ends_after_the_supervised_run_and_the_codex_connection_have_stopped_with_nothing_left_behind) {
    // A `claude` that takes its turn and keeps working on it until it is stopped.
    const auto claude = dir.path() / "claude";
    test::write_file(claude, "#!/usr/bin/env python3\nDIR = " + Json(dir.path().string()).dump() +
                                 "\nSCENARIO = {\"linger\": True}\n" +
                                 test::read_file(test::test_fake("fake_claude_run.py")));
    ::chmod(claude.c_str(), 0755);
    // A Codex app server whose turn starts, writes a little and stays open.
    const auto script = dir.path() / "codex-script.json";
    const auto codex_log = dir.path() / "codex-log.jsonl";
    const Json delta = {
        {"method", "item/agentMessage/delta"},
        {"params", {{"threadId", "thr-1"}, {"turnId", "turn-1"}, {"itemId", "m"}, {"delta", "Arbetar"}}}};
    test::write_file(
        script,
        dump_compact(Json{{"auto",
                           {{"initialize", Json::object()},
                            {"thread/start", {{"thread", {{"id", "thr-1"}}}}},
                            {"thread/read", {{"thread", {{"id", "thr-1"}, {"status", {{"type", "active"}}}}}}}}},
                          {"steps", Json::array({{{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "turn-1"}}}}}},
                                                 {{"send", delta}}})}}));

    RunStartServices services = app->agent_services().run_start;
    services.find_program = [&](Provider provider) -> std::optional<std::string> {
        return provider == Provider::Claude ? claude.string() : std::string("/opt/codex/bin/codex");
    };
    // Too old for the smaller profile: no profile check before the first turn.
    services.probe_version = [](const std::string&) -> std::optional<std::string> { return "0.0.1"; };
    services.codex.spawn = [&](const SpawnOptions& original) {
        SpawnOptions options = original;
        options.program = "/usr/bin/python3";
        options.args = {test::test_fake("fake_codex_app_server.py").string(), script.string(), codex_log.string()};
        options.args.insert(options.args.end(), original.args.begin(), original.args.end());
        return spawn_process(options);
    };
    const auto start = [&](Provider provider) {
        LocalAgentRequest request;
        request.provider = provider;
        request.prompt = "Skriv en sammanfattning";
        request.workspace_key = QUIT_WORKSPACE;
        request.actor_id = QUIT_ACTOR;
        app->agent().trust->approve(start_approval_key(provider_name(provider), QUIT_WORKSPACE, request.actor_id));
        return local_agent_start(services, "main", std::move(request));
    };

    auto claude_run = start(Provider::Claude);
    ASSERT_TRUE(claude_run) << claude_run.error();
    auto codex_run = start(Provider::Codex);
    ASSERT_TRUE(codex_run) << codex_run.error();
    // Both run: the Claude program has its turn, the Codex turn has begun writing.
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir.path() / "turns"); }));
    ASSERT_TRUE(test::wait_until([&] { return quit_lines(codex_log).size() >= 4; }));
    EXPECT_EQ(app->agent_state()->active_run_count(), 2u);
    EXPECT_EQ(app->codex_sessions()->size(), 1u);
    const pid_t claude_pid = std::stoi(quit_lines(dir.path() / "pids").at(0));
    const pid_t codex_pid = Json::parse(quit_lines(codex_log).at(0))["start"]["pid"].get<pid_t>();

    quit();

    // Whoever collects the programs' exits (the run's supervisor, the connection's close) has done
    // so before the application was gone.
    EXPECT_TRUE(reaped(claude_pid)) << "the Claude program is still there or was not collected";
    EXPECT_TRUE(reaped(codex_pid)) << "the Codex app server is still there or was not collected";
}

TEST_F(Quit, ends_after_every_course_proposal_worker_has_stored_its_final_status) {
    // An agent program that notes its pid and then works on until it is stopped.
    const auto program = dir.path() / "agent";
    const auto pid_file = dir.path() / "agent-pid";
    test::write_file(program, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".part'\nmv '" + pid_file.string() +
                                  ".part' '" + pid_file.string() + "'\nexec sleep 300\n");
    ::chmod(program.c_str(), 0755);
    ProposalContext context = app->proposals();
    context.find_program = [&](Provider) -> std::optional<std::string> { return program.string(); };
    ProposalRequest request;
    request.id = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
    request.provider = Provider::Claude;
    request.workspace_id = QUIT_WORKSPACE;
    request.actor_id = QUIT_ACTOR;
    request.locale = "sv";
    request.input = Json::parse(R"({"brief":"En kort kurs om alfa.",
                                    "sources":[{"id":"src-a","filename":"alfa.txt","text":"Alfa är A."}]})");
    auto started = local_course_proposal_start(context, request);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }));
    const pid_t agent_pid = std::stoi(test::read_file(pid_file));

    quit();

    // The worker was joined before the application was gone: its job is stored as failed, and the
    // program's exit has been collected.
    const auto path =
        resolve_proposal_job_path(dir.path() / "data", request.workspace_id, request.actor_id, request.id);
    ASSERT_TRUE(path) << path.error();
    const auto record = read_proposal_job(*path);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->status, "failed");
    EXPECT_TRUE(reaped(agent_pid)) << "the agent program is still there or was not collected";
}

}  // namespace
}  // namespace zelk
