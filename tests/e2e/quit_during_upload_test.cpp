// Quitting while uploads wait on a Secret Service that never answers (a locked keyring waiting on
// its unlock prompt looks the same to the application): an agent's tool call on its loopback
// endpoint and the page's own upload, both inside the keychain read of their session check. The
// process is gone within two seconds of the quit, and the agent's call answered its error.
//
// The test runs itself again as a child (told apart by ZELK_QUIT_UPLOAD_HOME, the child's home
// folder) on the same display and session bus: the child runs the application with the libsecret
// keychain and quits it, noting the moment of the exit request; the parent sees when the child
// process is gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "agent/native_trust.h"
#include "agent/request.h"
#include "agent/start_checks.h"
#include "child/spawn.h"
#include "e2e_session.h"
#include "keyring_daemon.h"
#include "local_agent/start.h"
#include "platform/windows.h"
#include "platform/secret/secret_keychain.h"
#include "support/test_support.h"
#include "upload/http_client.h"

extern char** environ;

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* HOME_VARIABLE = "ZELK_QUIT_UPLOAD_HOME";
const std::string ACTOR = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string WORKSPACE = "9b2c1a4e-5d6f-4a7b-8c9d-0e1f2a3b4c5d";

// The keychain of the application, counting the calls that reach it.
class CountingKeychain final : public Keychain {
public:
    explicit CountingKeychain(Keychain& inner) : inner_(inner) {}
    Result<std::optional<std::string>> get(const std::string& service, const std::string& account,
                                           const Interrupt* cancel = nullptr) override {
        ++calls_;
        return inner_.get(service, account, cancel);
    }
    Status set(const std::string& service, const std::string& account, const std::string& value,
               const Interrupt* cancel = nullptr) override {
        ++calls_;
        return inner_.set(service, account, value, cancel);
    }
    Result<bool> remove(const std::string& service, const std::string& account,
                        const Interrupt* cancel = nullptr) override {
        ++calls_;
        return inner_.remove(service, account, cancel);
    }
    int calls() const { return calls_.load(); }

private:
    Keychain& inner_;
    std::atomic<int> calls_{0};
};

std::int64_t steady_nanoseconds(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

TEST(QuitDuringUpload, the_process_is_gone_within_two_seconds_of_a_quit_while_uploads_wait_on_the_keychain) {
    if (std::getenv(HOME_VARIABLE) != nullptr) GTEST_SKIP() << "the child's own run";
    test::TempDir home;
    SpawnOptions options;
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.args = {"--gtest_filter=QuitDuringUploadChild.*"};
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment[HOME_VARIABLE] = home.path().string();
    options.environment = std::move(environment);
    options.stdin_mode = StdioMode::Null;
    options.new_process_group = true;
    // Without a supervisor, whose end would wait for the group's leftovers too: the time is the
    // application's process alone.
    options.descendants = DescendantReach::Nothing;
    auto child = spawn_result_or_error(spawn_process(options));
    ASSERT_TRUE(child) << child.error();
    const pid_t group = child->pid();
    std::optional<ExitStatus> status;
    const bool ended = test::wait_until(
        [&] {
            auto polled = child->try_wait();
            if (polled && *polled) status = *polled;
            return !polled || *polled;
        },
        std::chrono::seconds(120));
    const auto gone_at = std::chrono::steady_clock::now();
    // What the child left in its group (the web engine's processes, which end on their own soon
    // after the program that started them) goes with the test.
    ::kill(-group, SIGKILL);
    if (!ended || !status) {
        (void)child->wait();
        FAIL() << "the child did not end, or could not be waited for";
    }

    EXPECT_TRUE(status->success()) << "the child's run failed";
    const auto since_quit = [&](std::int64_t at) {
        const std::string noted = test::read_file(home.path() / "quit-at");
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(at - (noted.empty() ? at : std::stoll(noted))));
    };
    ASSERT_FALSE(test::read_file(home.path() / "quit-at").empty()) << "the child never quit";
    const auto took = since_quit(steady_nanoseconds(gone_at));
    for (const char* phase : {"loop-ended-at", "application-ended-at"}) {
        const std::string noted = test::read_file(home.path() / phase);
        if (!noted.empty()) std::cout << phase << " " << since_quit(std::stoll(noted)).count() << " ms, ";
    }
    std::cout << "process gone " << took.count() << " ms after the quit\n";
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(QuitDuringUploadChild, both_calls_wait_on_the_keychain_until_the_quit_and_then_answer_their_error) {
    const char* home_text = std::getenv(HOME_VARIABLE);
    if (home_text == nullptr) GTEST_SKIP() << "runs only as the child of the test above";
    const fs::path home = home_text;
    auto silent = SilentSecretService::start();
    ASSERT_TRUE(silent) << silent.error();
    SecretKeychain secret_service;  // the application's own limit: far beyond the quit's bound
    CountingKeychain keychain(secret_service);

    std::promise<Result<HttpResponse>> agent_answer;
    std::thread agent;
    bool both_waiting = false;
    {
        Session session(home, 0, nullptr, &keychain);
        session.run([&](Session& s) {
            Application& app = s.app();
            const bool splash =
                s.wait_until([&] { return app.windows().current_url("main") == std::string(APP_SPLASH_URL); });
            // A Claude run whose program keeps working on its turn: the endpoint's current session.
            const auto claude = home / "claude";
            test::write_file(claude, "#!/usr/bin/env python3\nDIR = " + Json(home.string()).dump() +
                                         "\nSCENARIO = {\"linger\": True}\n" +
                                         test::read_file(test::test_fake("fake_claude_run.py")));
            ::chmod(claude.c_str(), 0755);
            RunStartServices services = app.agent_services().run_start;
            services.find_program = [claude](Provider) -> std::optional<std::string> { return claude.string(); };
            services.probe_version = [](const std::string&) -> std::optional<std::string> { return "0.0.1"; };
            LocalAgentRequest request;
            request.provider = Provider::Claude;
            request.prompt = "Ladda upp anteckningarna";
            request.workspace_key = WORKSPACE;
            request.actor_id = ACTOR;
            app.agent().trust->approve(start_approval_key("claude", WORKSPACE, request.actor_id));
            const bool started = splash && local_agent_start(services, "main", request) &&
                                 poll_until([&] { return fs::exists(home / "turns"); });
            auto server = started ? ensure_local_upload_server(app.upload_servers(), services.upload, request)
                                  : Result<std::shared_ptr<UploadServer>>(fail("the run did not start"));
            if (server) {
                agent = std::thread([&agent_answer, url = (*server)->url(), token = (*server)->token()] {
                    const std::string body = dump_compact(Json{
                        {"id", 7},
                        {"jsonrpc", "2.0"},
                        {"method", "tools/call"},
                        {"params",
                         {{"arguments", {{"idempotency_key", "agent-key"}}}, {"name", "zelk_upload_local_file"}}}});
                    HttpRequest call;
                    call.method = "POST";
                    call.url = url;
                    call.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
                    call.body = body;
                    agent_answer.set_value(
                        HttpClient(HttpClientOptions{.request_timeout = std::chrono::seconds(60), .proxy = ""})
                            .send(call, 1 << 20));
                });
                (void)s.eval("main", "window.__ZELK_VASKOR_NATIVE__.invoke('local_agent_upload_file', {actorId: '" +
                                         ACTOR + "', workspaceId: '" + WORKSPACE +
                                         "', workspaceLabel: 'Kursrummet', locale: 'sv', arguments: "
                                         "{idempotency_key: 'page-key'}}).then(function () {}, function () {});");
                // One call waits for the service's answer, the other for its turn.
                both_waiting = poll_until([&] { return keychain.calls() >= 2 && (*silent)->calls_dropped() > 0; });
            }
            test::write_file(home / "quit-at", std::to_string(steady_nanoseconds(std::chrono::steady_clock::now())));
            app.loop().request_exit(0);
        });
        test::write_file(home / "loop-ended-at", std::to_string(steady_nanoseconds(std::chrono::steady_clock::now())));
    }
    test::write_file(home / "application-ended-at",
                     std::to_string(steady_nanoseconds(std::chrono::steady_clock::now())));
    const bool agent_called = agent.joinable();
    if (agent_called) agent.join();
    ASSERT_TRUE(both_waiting) << "the calls never reached the keychain";
    ASSERT_TRUE(agent_called);
    auto answer = agent_answer.get_future().get();
    ASSERT_TRUE(answer) << answer.error();
    const Json result = parse_json(answer->body).value_or(Json())["result"];
    EXPECT_EQ(result["isError"], true) << answer->body;
    // A keychain that gave no token: as when the user is not signed in.
    EXPECT_EQ(result["structuredContent"]["code"], "session_required");
    EXPECT_EQ(result["structuredContent"]["complete"], false);
}

}  // namespace
}  // namespace zelk::e2e
