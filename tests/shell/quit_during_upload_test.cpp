// Quitting while uploads wait, on the headless desktop: an agent's tool call on its loopback
// endpoint and the page's own upload on the blocking pool, both waiting on a keychain that never
// answers (a locked one whose unlock prompt nobody answers) or on the maker's services, which have
// stopped answering. The application is gone within two seconds of the quit, and each call
// answered its error. The sanitizer build runs this under AddressSanitizer, where a call that
// touched the application after it was destroyed fails the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/native_trust.h"
#include "agent/request.h"
#include "agent/start_checks.h"
#include "base/interrupt.h"
#include "local_agent/start.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/startup.h"
#include "support/test_support.h"
#include "upload/http_client.h"
#include "upload/session_token.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// The application quits within this of the exit request, whatever its uploads wait for.
constexpr auto QUIT_BOUND = 2s;

// A keychain that never answers: each call waits until its caller cancels it, or, should nothing
// cancel it, for a minute.
class UnansweringKeychain final : public Keychain {
public:
    Result<std::optional<std::string>> get(const std::string&, const std::string&,
                                           const Interrupt* cancel = nullptr) override {
        wait(cancel);
        return fail("The keyring is locked");
    }
    Status set(const std::string&, const std::string&, const std::string&, const Interrupt* cancel = nullptr) override {
        wait(cancel);
        return fail("The keyring is locked");
    }
    Result<bool> remove(const std::string&, const std::string&, const Interrupt* cancel = nullptr) override {
        wait(cancel);
        return fail("The keyring is locked");
    }
    // How many calls have begun to wait.
    int waiting() const { return waiting_.load(); }

private:
    void wait(const Interrupt* cancel) {
        ++waiting_;
        if (cancel != nullptr) {
            (void)cancel->pause(60s);
            return;
        }
        std::unique_lock lock(mutex_);
        (void)never_.wait_for(lock, 60s);
    }

    std::atomic<int> waiting_{0};
    std::mutex mutex_;
    std::condition_variable never_;
};

// An HTTP proxy that takes every connection and never answers: a request through it waits until
// its time limit. It counts the connections it took.
class UnansweringProxy {
public:
    UnansweringProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no proxy";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd entry{listener_, POLLIN, 0};
                if (::poll(&entry, 1, 50) != 1) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::lock_guard lock(mutex_);
                taken_.push_back(fd);
            }
        });
    }
    ~UnansweringProxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const int fd : taken_) ::close(fd);
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t taken() const {
        std::lock_guard lock(mutex_);
        return taken_.size();
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<int> taken_;
};

enum class UploadWait { Keychain, Network };

struct UploadQuitCase {
    std::string name;
    UploadWait waits;
    // What both calls answer.
    std::string code;
};

class QuitDuringUpload : public ::testing::TestWithParam<UploadQuitCase> {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        if (GetParam().waits == UploadWait::Keychain) {
            desktop.platform().keychain = &keychain;
        } else {
            // A session that is good for another hour; every request of the upload goes to the
            // maker's address through the proxy, which never answers.
            const auto now =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            Json claims = test::good_claims();
            claims["exp"] = now + 3600;
            ASSERT_TRUE(desktop.keychain.set(test::KEYCHAIN_SERVICE, "zelk_token", test::session_token(claims)));
            for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
                ::unsetenv(name);
            }
            ::setenv("https_proxy", proxy.url().c_str(), 1);
        }
        app = std::make_unique<Application>(desktop.platform(), make_ipc_key(), *build_compiled_context());
        loop = std::thread([this] {
            app->loop().run([this] { return setup_app(*app); },
                            [this](const RunEvent& event) { on_run_event(*app, event); });
        });
        std::promise<void> set_up;
        desktop.loop.post([&] { set_up.set_value(); });
        set_up.get_future().wait();
    }
    void TearDown() override {
        if (loop.joinable()) quit();
        ::unsetenv("https_proxy");
    }

    // As the desktop quits: the exit request, the end of the loop, the application's end.
    void quit() {
        desktop.loop.request_exit(0);
        loop.join();
        app.reset();
    }

    // Starts a Claude run of the test's actor and workspace whose program keeps working on its
    // turn until it is stopped, so that the run's upload endpoint serves tool calls.
    std::shared_ptr<UploadServer> start_run_with_endpoint() {
        const auto claude = dir.path() / "claude";
        test::write_file(claude, "#!/usr/bin/env python3\nDIR = " + Json(dir.path().string()).dump() +
                                     "\nSCENARIO = {\"linger\": True}\n" +
                                     test::read_file(test::test_fake("fake_claude_run.py")));
        ::chmod(claude.c_str(), 0755);
        RunStartServices services = app->agent_services().run_start;
        services.find_program = [claude](Provider) -> std::optional<std::string> { return claude.string(); };
        services.probe_version = [](const std::string&) -> std::optional<std::string> { return "0.0.1"; };
        LocalAgentRequest request;
        request.provider = Provider::Claude;
        request.prompt = "Ladda upp anteckningarna";
        request.workspace_key = test::WORKSPACE;
        request.actor_id = test::ACTOR;
        app->agent().trust->approve(start_approval_key("claude", test::WORKSPACE, request.actor_id));
        auto started = local_agent_start(services, "main", request);
        EXPECT_TRUE(started) << started.error();
        // The program has its turn: the run is the endpoint's current session.
        EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir.path() / "turns"); }));
        auto server = ensure_local_upload_server(app->upload_servers(), services.upload, request);
        EXPECT_TRUE(server) << server.error();
        return server ? *server : nullptr;
    }

    test::TempDir dir;
    HeadlessPlatform desktop{dir.path() / "data"};
    UnansweringKeychain keychain;
    UnansweringProxy proxy;
    std::unique_ptr<Application> app;
    std::thread loop;
};

// The structured result of a tool result {"content", "isError", "structuredContent"}.
Json structured_error(const Json& tool_result) {
    EXPECT_EQ(tool_result.value("isError", false), true) << tool_result.dump();
    return tool_result.value("structuredContent", Json::object());
}

TEST_P(QuitDuringUpload, the_application_ends_within_two_seconds_and_both_calls_answer_their_error) {
    const UploadQuitCase& c = GetParam();
    const auto server = start_run_with_endpoint();
    ASSERT_TRUE(server);

    // The agent's call, on the endpoint's thread.
    std::promise<Result<HttpResponse>> endpoint_answer;
    std::thread agent([&, url = server->url(), token = server->token()] {
        const std::string body = dump_compact(
            Json{{"id", 7},
                 {"jsonrpc", "2.0"},
                 {"method", "tools/call"},
                 {"params", {{"arguments", {{"idempotency_key", "agent-key"}}}, {"name", "zelk_upload_local_file"}}}});
        HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        request.body = body;
        endpoint_answer.set_value(
            HttpClient(HttpClientOptions{.request_timeout = 60s, .proxy = ""}).send(request, 1 << 20));
    });
    // The page's call, on the blocking pool.
    std::promise<std::string> page_answer;
    desktop.loop.post([&] {
        const OrderedJson message = {{"cmd", "local_agent_upload_file"},
                                     {"args",
                                      {{"actorId", test::ACTOR},
                                       {"workspaceId", test::WORKSPACE},
                                       {"workspaceLabel", "Kursrummet"},
                                       {"locale", "sv"},
                                       {"arguments", {{"idempotency_key", "page-key"}}}}},
                                     {"key", app->ipc_key()}};
        handle_bridge_message(*app, "main", std::nullopt, PageSource::AppContent, dump_compact(message),
                              [&](std::string reply) { page_answer.set_value(std::move(reply)); });
    });
    const bool both_waiting = test::wait_until(
        [&] { return c.waits == UploadWait::Keychain ? keychain.waiting() >= 2 : proxy.taken() >= 2; });

    const auto quit_at = std::chrono::steady_clock::now();
    quit();
    const auto quit_took = std::chrono::steady_clock::now() - quit_at;
    agent.join();
    std::cout << "the application ended " << std::chrono::duration_cast<std::chrono::milliseconds>(quit_took).count()
              << " ms after the quit\n";

    ASSERT_TRUE(both_waiting) << "the calls never reached what they wait for";
    EXPECT_LT(quit_took, QUIT_BOUND);
    auto endpoint_reply = endpoint_answer.get_future().get();
    ASSERT_TRUE(endpoint_reply) << endpoint_reply.error();
    EXPECT_EQ(endpoint_reply->status, 200);
    const Json agent_result = parse_json(endpoint_reply->body).value_or(Json())["result"];
    const Json agent_error = structured_error(agent_result);
    EXPECT_EQ(agent_error["code"], c.code);
    EXPECT_EQ(agent_error["complete"], false);
    auto page_future = page_answer.get_future();
    ASSERT_EQ(page_future.wait_for(0s), std::future_status::ready) << "the page's call was never answered";
    const Json page_error = structured_error(parse_json(page_future.get()).value_or(Json())["ok"]);
    EXPECT_EQ(page_error["code"], c.code);
    EXPECT_EQ(page_error["complete"], false);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitDuringUpload,
                         ::testing::Values(UploadQuitCase{"keychain", UploadWait::Keychain, "session_required"},
                                           UploadQuitCase{"network", UploadWait::Network, "http_result_unknown"}),
                         test::CaseName{});

}  // namespace
}  // namespace zelk
