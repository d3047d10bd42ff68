// The loopback upload endpoint as an agent program meets it: real HTTP over 127.0.0.1 to an
// endpoint made by ensure_local_upload_server, through a small client that writes raw bytes (so a
// test controls every header and when the body is sent) and reads answers with Beast's parser.
#include "upload/local_upload_mcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/request.h"
#include "agent/run_registry.h"
#include "upload/connection_flood.h"

namespace zelk {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto WAIT = 5s;
const std::string ENDPOINT_ACTOR = "0b1e2f3a-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
const std::string ENDPOINT_WORKSPACE = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";

struct RawReply {
    int status = 0;
    std::string body;
    std::string content_type;
    bool keep_alive = false;
};

// What a read that gets nothing within WAIT means.
enum class LateAnswer { FailsTheTest, IsCounted };

// One client connection with raw writes and a deadline on every read.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, LateAnswer late = LateAnswer::FailsTheTest) : late_(late) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    void send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "send failed";
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The next answer, or none when the server closes the connection first. Fails the test when
    // nothing comes within WAIT.
    std::optional<RawReply> read_reply() {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        for (;;) {
            if (!pending_.empty()) {
                boost::beast::error_code ec;
                const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
                pending_.erase(0, used);
                if (!ec && parser.is_done()) {
                    const auto& message = parser.get();
                    return RawReply{static_cast<int>(message.result_int()), message.body(),
                                    std::string(message[http::field::content_type]), message.keep_alive()};
                }
                if (ec && ec != http::error::need_more) {
                    ADD_FAILURE() << "unreadable answer: " << ec.message();
                    return std::nullopt;
                }
                if (!ec && used > 0) continue;
            }
            if (!receive_more()) return std::nullopt;
        }
    }

    // True when the server has closed the connection and nothing more comes.
    bool closed_by_server() {
        while (receive_more()) {}
        return closed_;
    }

private:
    bool receive_more() {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(WAIT).count())) != 1) {
            if (late_ == LateAnswer::FailsTheTest) ADD_FAILURE() << "no answer within the deadline";
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    LateAnswer late_;
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string pending_;
};

struct RawRequest {
    std::string method = "POST";
    std::string target = "/mcp";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Replaces the first header of that name, or adds it.
    RawRequest& set(const std::string& name, const std::string& value) {
        for (auto& header : headers) {
            if (header.first == name) {
                header.second = value;
                return *this;
            }
        }
        headers.emplace_back(name, value);
        return *this;
    }
    RawRequest& remove(const std::string& name) {
        std::erase_if(headers, [&](const auto& header) { return header.first == name; });
        return *this;
    }
    std::string head() const {
        std::string text = method + " " + target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
        return text + "\r\n";
    }
    std::string text() const { return head() + body; }
};

std::uint16_t port_of(const UploadServer& server) {
    std::smatch match;
    const std::string& url = server.url();
    if (!std::regex_match(url, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/mcp)"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(match[1]));
}

class LoopbackEndpoint : public testing::Test {
protected:
    void TearDown() override {
        servers_.reset();
        // Every endpoint a test made must end once nobody holds it.
        for (auto& finished : finished_) {
            EXPECT_EQ(finished.wait_for(WAIT), std::future_status::ready) << "an endpoint thread did not end";
        }
    }

    UploadContext context() {
        UploadContext context;
        context.agent_state = state_;
        context.endpoint_limits = limits_;
        context.make_tool_handler = [this](const UploadEndpointIdentity& identity) {
            std::lock_guard lock(mutex_);
            identities_.push_back(identity);
            return [this](const Arguments& arguments) {
                {
                    std::lock_guard lock(mutex_);
                    calls_.push_back(arguments);
                    call_threads_.push_back(std::this_thread::get_id());
                }
                return tool_body_(arguments);
            };
        };
        return context;
    }

    static LocalAgentRequest request(Provider provider = Provider::Claude) {
        LocalAgentRequest request;
        request.provider = provider;
        request.actor_id = ENDPOINT_ACTOR;
        request.workspace_key = ENDPOINT_WORKSPACE;
        return request;
    }

    Result<std::shared_ptr<UploadServer>> ensure(const LocalAgentRequest& request) {
        auto server = ensure_local_upload_server(*servers_, context(), request);
        if (server) finished_.push_back((*server)->finished());
        return server;
    }

    std::shared_ptr<UploadServer> start(Provider provider = Provider::Claude) {
        auto server = ensure(request(provider));
        EXPECT_TRUE(server) << server.error();
        return server ? *server : nullptr;
    }

    // A request that passes every check: POST /mcp with the token, the literal host and a body.
    static RawRequest good_request(const UploadServer& server, std::string body) {
        RawRequest request;
        request.set("Host", "127.0.0.1:" + std::to_string(port_of(server)))
            .set("Authorization", "Bearer " + server.token())
            .set("Content-Type", "application/json")
            .set("Content-Length", std::to_string(body.size()));
        request.body = std::move(body);
        return request;
    }

    static RawReply exchange(const UploadServer& server, const RawRequest& request) {
        RawClient client(port_of(server));
        EXPECT_TRUE(client.connected());
        client.send(request.text());
        auto reply = client.read_reply();
        EXPECT_TRUE(reply) << "the endpoint closed the connection without an answer";
        return reply.value_or(RawReply{});
    }

    std::shared_ptr<RunRegistry> state_ = std::make_shared<RunRegistry>();
    UploadEndpointLimits limits_;
    std::unique_ptr<UploadServers> servers_ = std::make_unique<UploadServers>();
    std::vector<std::shared_future<void>> finished_;

    std::mutex mutex_;
    std::vector<UploadEndpointIdentity> identities_;
    std::vector<Arguments> calls_;
    std::vector<std::thread::id> call_threads_;
    std::function<Json(const Arguments&)> tool_body_ = [](const Arguments&) {
        return Json{{"complete", true}, {"state", "uploaded"}};
    };
};

constexpr const char* PING = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* PONG = R"({"id":1,"jsonrpc":"2.0","result":{}})";
constexpr const char* TOOL_CALL =
    R"({"id":2,"method":"tools/call","params":{"name":"zelk_upload_local_file","arguments":{"idempotency_key":"k1"}}})";

// A tool call that waits, once it has begun, until the test lets it return (at the latest when the
// test ends, so that a failed test never leaves the endpoint's thread waiting).
class HeldTool {
public:
    explicit HeldTool(std::function<Json(const Arguments&)>& body) {
        body = [state = state_](const Arguments&) {
            state->entered.set_value();
            state->may_return.wait();
            return Json{{"complete", true}, {"state", "uploaded"}};
        };
    }
    ~HeldTool() { release(); }
    HeldTool(const HeldTool&) = delete;
    HeldTool& operator=(const HeldTool&) = delete;

    bool entered() { return state_->entered.get_future().wait_for(WAIT) == std::future_status::ready; }
    void release() {
        if (std::exchange(state_->released, true)) return;
        state_->go_on.set_value();
    }

private:
    struct State {
        std::promise<void> entered;
        std::promise<void> go_on;
        std::shared_future<void> may_return = go_on.get_future().share();
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---------------------------------------------------------------------------------------------
// Making and reusing endpoints

TEST_F(LoopbackEndpoint, serves_one_endpoint_per_provider_workspace_and_actor) {
    const auto claude = start(Provider::Claude);
    const auto again = start(Provider::Claude);
    const auto codex = start(Provider::Codex);
    ASSERT_TRUE(claude && again && codex);

    EXPECT_EQ(claude, again);
    EXPECT_NE(port_of(*claude), 0) << claude->url();
    EXPECT_TRUE(std::regex_match(claude->token(), std::regex("[0-9a-f]{64}")));
    EXPECT_NE(codex->url(), claude->url());
    EXPECT_NE(codex->token(), claude->token());
    EXPECT_EQ(servers_->size(), 2u);
    EXPECT_EQ(identities_.size(), 2u) << "a reused endpoint builds no new tool";

    // Both answer on their own port with their own token only.
    EXPECT_EQ(exchange(*claude, good_request(*claude, PING)).body, PONG);
    EXPECT_EQ(exchange(*codex, good_request(*codex, PING)).body, PONG);
}

TEST_F(LoopbackEndpoint, keeps_the_label_and_locale_of_the_run_that_made_it) {
    LocalAgentRequest first = request();
    ASSERT_TRUE(ensure(first));
    LocalAgentRequest later = request();
    later.workspace_label = "Kursrummet";
    later.locale = "sv";
    ASSERT_TRUE(ensure(later));
    LocalAgentRequest labelled = request(Provider::Codex);
    labelled.workspace_label = "Kursrummet";
    labelled.locale = "sv";
    ASSERT_TRUE(ensure(labelled));

    ASSERT_EQ(identities_.size(), 2u);
    EXPECT_EQ(identities_[0].actor, ENDPOINT_ACTOR);
    EXPECT_EQ(identities_[0].workspace, ENDPOINT_WORKSPACE);
    EXPECT_EQ(identities_[0].workspace_label, ENDPOINT_WORKSPACE);
    EXPECT_EQ(identities_[0].locale, "en");
    EXPECT_EQ(identities_[1].workspace_label, "Kursrummet");
    EXPECT_EQ(identities_[1].locale, "sv");
}

TEST_F(LoopbackEndpoint, tells_its_tool_the_live_run_of_its_own_combination) {
    ASSERT_TRUE(start(Provider::Codex));
    ASSERT_EQ(identities_.size(), 1u);
    const auto& active_run_id = identities_[0].active_run_id;
    EXPECT_EQ(active_run_id(), std::nullopt);

    auto run = std::make_shared<RunControl>();
    run->run_id = "local-1-1";
    run->provider = Provider::Codex;
    run->actor_id = ENDPOINT_ACTOR;
    run->workspace_key = ENDPOINT_WORKSPACE;
    state_->add_run(run);
    EXPECT_EQ(active_run_id(), std::optional<std::string>("local-1-1"));

    state_.reset();
    EXPECT_EQ(active_run_id(), std::nullopt) << "the tool must not keep the agent state alive";
}

TEST_F(LoopbackEndpoint, refuses_to_start_without_a_canonical_actor_and_workspace) {
    const struct {
        std::optional<std::string> actor;
        std::string workspace;
        std::string text;
    } cases[] = {
        {std::nullopt, ENDPOINT_WORKSPACE, "Vaskor actor is required for local uploads"},
        {"0B1E2F3A-4C5D-4E6F-8A7B-9C0D1E2F3A4B", ENDPOINT_WORKSPACE,
         "A current Vaskor actor and workspace are required for file selection."},
        {ENDPOINT_ACTOR, "{5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d}",
         "A current Vaskor actor and workspace are required for file selection."},
        {ENDPOINT_ACTOR, "", "A current Vaskor actor and workspace are required for file selection."},
    };
    for (const auto& c : cases) {
        LocalAgentRequest refused = request();
        refused.actor_id = c.actor;
        refused.workspace_key = c.workspace;
        const auto server = ensure(refused);
        ASSERT_FALSE(server);
        EXPECT_EQ(server.error(), c.text);
    }
    EXPECT_EQ(servers_->size(), 0u);
    EXPECT_TRUE(identities_.empty()) << "nothing may be built for a refused start";
}

// ---------------------------------------------------------------------------------------------
// The checks of a request, in their order

struct HeadCase {
    std::string name;
    // Turns a good request head (with a Content-Length but no body sent) into the one to test.
    std::function<void(RawRequest&, const UploadServer& self, const UploadServer& other)> change;
    int status;

    friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};

class RequestChecks : public LoopbackEndpoint, public testing::WithParamInterface<HeadCase> {};

// Only the head is sent: an answer that comes at all shows that the body was never waited for.
TEST_P(RequestChecks, refuse_on_the_head_alone_with_an_empty_body_and_close_the_connection) {
    const auto self = start(Provider::Claude);
    const auto other = start(Provider::Codex);
    ASSERT_TRUE(self && other);
    RawRequest request = good_request(*self, "");
    request.set("Content-Length", "100");
    GetParam().change(request, *self, *other);

    RawClient client(port_of(*self));
    ASSERT_TRUE(client.connected());
    client.send(request.head());
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, GetParam().status);
    EXPECT_EQ(reply->body, "");
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(calls_.empty());
}

std::string bearer(const UploadServer& server) { return "Bearer " + server.token(); }
std::string host(const UploadServer& server) { return "127.0.0.1:" + std::to_string(port_of(server)); }

INSTANTIATE_TEST_SUITE_P(
    InOrder, RequestChecks,
    testing::Values(
        HeadCase{"no_authorization", [](RawRequest& r, auto&, auto&) { r.remove("Authorization"); }, 403},
        HeadCase{"lower_case_scheme",
                 [](RawRequest& r, auto& self, auto&) { r.set("Authorization", "bearer " + self.token()); }, 403},
        HeadCase{"token_without_scheme", [](RawRequest& r, auto& self, auto&) { r.set("Authorization", self.token()); },
                 403},
        HeadCase{"token_of_another_endpoint",
                 [](RawRequest& r, auto&, auto& other) { r.set("Authorization", bearer(other)); }, 403},
        HeadCase{"text_after_the_token",
                 [](RawRequest& r, auto& self, auto&) { r.set("Authorization", bearer(self) + "0"); }, 403},
        HeadCase{"token_cut_short",
                 [](RawRequest& r, auto& self, auto&) { r.set("Authorization", bearer(self).substr(0, 70)); }, 403},
        HeadCase{"only_the_first_authorization_counts",
                 [](RawRequest& r, auto& self, auto& other) {
                     r.set("Authorization", bearer(other));
                     r.headers.emplace_back("Authorization", bearer(self));
                 },
                 403},
        HeadCase{"wrong_token_comes_before_a_wrong_method",
                 [](RawRequest& r, auto&, auto& other) {
                     r.set("Authorization", bearer(other));
                     r.method = "GET";
                 },
                 403},
        HeadCase{"no_host", [](RawRequest& r, auto&, auto&) { r.remove("Host"); }, 403},
        HeadCase{"localhost_with_the_right_port",
                 [](RawRequest& r, auto& self, auto&) { r.set("Host", "localhost:" + std::to_string(port_of(self))); },
                 403},
        HeadCase{"host_without_port", [](RawRequest& r, auto&, auto&) { r.set("Host", "127.0.0.1"); }, 403},
        HeadCase{"host_of_another_endpoint", [](RawRequest& r, auto&, auto& other) { r.set("Host", host(other)); },
                 403},
        HeadCase{"wrong_host_comes_before_an_oversized_body",
                 [](RawRequest& r, auto&, auto&) {
                     r.set("Host", "localhost");
                     r.set("Content-Length", "99999");
                 },
                 403},
        HeadCase{"origin_of_the_endpoint_itself",
                 [](RawRequest& r, auto& self, auto&) { r.set("Origin", "http://" + host(self)); }, 403},
        HeadCase{"origin_null", [](RawRequest& r, auto&, auto&) { r.set("Origin", "null"); }, 403},
        HeadCase{"origin_comes_before_a_wrong_path",
                 [](RawRequest& r, auto&, auto&) {
                     r.set("Origin", "https://example.com");
                     r.target = "/";
                 },
                 403},
        HeadCase{"get", [](RawRequest& r, auto&, auto&) { r.method = "GET"; }, 405},
        HeadCase{"lower_case_post", [](RawRequest& r, auto&, auto&) { r.method = "post"; }, 405},
        HeadCase{"trailing_slash", [](RawRequest& r, auto&, auto&) { r.target = "/mcp/"; }, 405},
        HeadCase{"query", [](RawRequest& r, auto&, auto&) { r.target = "/mcp?session=1"; }, 405},
        HeadCase{"root_path", [](RawRequest& r, auto&, auto&) { r.target = "/"; }, 405},
        HeadCase{"wrong_method_comes_before_an_oversized_body",
                 [](RawRequest& r, auto&, auto&) {
                     r.method = "PUT";
                     r.set("Content-Length", "99999");
                 },
                 405},
        HeadCase{"content_length_16385", [](RawRequest& r, auto&, auto&) { r.set("Content-Length", "16385"); }, 413}),
    [](const testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

TEST_F(LoopbackEndpoint, compares_header_names_without_regard_to_case) {
    const auto server = start();
    ASSERT_TRUE(server);
    RawRequest request;
    request.set("host", host(*server)).set("AUTHORIZATION", bearer(*server)).set("content-length", "40");
    request.body = PING;
    const RawReply reply = exchange(*server, request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, PONG);
}

// ---------------------------------------------------------------------------------------------
// Bodies

std::string ping_padded_to(std::size_t size) {
    std::string body = PING;
    body.resize(size, ' ');
    return body;
}

std::string chunked(const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST_F(LoopbackEndpoint, reads_bodies_up_to_the_limit_and_refuses_the_rest_with_400) {
    const auto server = start();
    ASSERT_TRUE(server);
    const struct {
        std::string name;
        RawRequest request;
        int status;
    } cases[] = {
        {"16384_bytes_with_length", good_request(*server, ping_padded_to(16384)), 200},
        {"chunked_within_the_limit",
         good_request(*server, "").remove("Content-Length").set("Transfer-Encoding", "chunked"), 200},
        {"chunked_past_the_limit",
         good_request(*server, "").remove("Content-Length").set("Transfer-Encoding", "chunked"), 400},
        {"16385_bytes_with_length_sent_at_once", good_request(*server, ping_padded_to(16385)), 413},
        {"not_json", good_request(*server, R"({"id":1,"method":)"), 400},
        {"json_then_a_nul_byte_and_more", good_request(*server, std::string(PING) + std::string("\0{}", 3)), 400},
        {"empty", good_request(*server, ""), 400},
        {"no_body_at_all", good_request(*server, "").remove("Content-Length"), 400},
    };
    for (auto c : cases) {
        if (c.name == "chunked_within_the_limit") c.request.body = chunked(ping_padded_to(16384));
        if (c.name == "chunked_past_the_limit") c.request.body = chunked(ping_padded_to(16385));
        const RawReply reply = exchange(*server, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.status == 200 ? PONG : "") << c.name;
    }
}

TEST_F(LoopbackEndpoint, invites_the_body_of_a_client_that_waits_for_100_continue_only_after_the_checks) {
    const auto server = start();
    const auto other = start(Provider::Codex);
    ASSERT_TRUE(server && other);

    RawRequest waiting = good_request(*server, PING);
    waiting.set("Expect", "100-continue");
    RawClient client(port_of(*server));
    ASSERT_TRUE(client.connected());
    client.send(waiting.head());
    const auto interim = client.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.send(waiting.body);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, PONG);

    RawRequest refused = waiting;
    refused.set("Authorization", bearer(*other));
    RawClient refused_client(port_of(*server));
    ASSERT_TRUE(refused_client.connected());
    refused_client.send(refused.head());
    const auto refusal = refused_client.read_reply();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 403);
}

TEST_F(LoopbackEndpoint, never_takes_the_body_of_a_refused_request_for_the_next_request) {
    const auto server = start();
    const auto other = start(Provider::Codex);
    ASSERT_TRUE(server && other);
    // The refused request's body is itself a complete, well-formed request to this endpoint.
    const std::string smuggled = good_request(*server, PING).text();
    RawRequest refused = good_request(*server, smuggled);
    refused.set("Authorization", bearer(*other));

    RawClient client(port_of(*server));
    ASSERT_TRUE(client.connected());
    client.send(refused.text());
    const auto first = client.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 403);
    EXPECT_FALSE(first->keep_alive);
    EXPECT_TRUE(client.closed_by_server());

    EXPECT_EQ(exchange(*server, good_request(*server, PING)).body, PONG);
}

// ---------------------------------------------------------------------------------------------
// Methods

TEST_F(LoopbackEndpoint, answers_each_method_and_notifications_on_one_kept_connection) {
    const auto server = start();
    ASSERT_TRUE(server);
    RawClient client(port_of(*server));
    ASSERT_TRUE(client.connected());
    const struct {
        std::string body;
        int status;
        std::string reply;
    } exchanges[] = {
        {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})",
         200,
         R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
         R"("serverInfo":{"name":"zelk-vaskor-files","version":"1"}}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
        {R"([{"jsonrpc":"2.0","id":4,"method":"ping"}])", 202, ""},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 200,
         dump_compact(
             Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"tools", Json::array({upload_tool_descriptor()})}}}})},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zelk_upload_local_file","arguments":{"idempotency_key":"k1"}}})",
         200,
         R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"complete\":true,\"state\":\"uploaded\"}","type":"text"}],)"
         R"("isError":false,"structuredContent":{"complete":true,"state":"uploaded"}}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zelk_upload_local_file","arguments":{"idempotency_key":"k1","x":1}}})",
         200,
         R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"code\":\"invalid_upload_arguments\",\"complete\":false,)"
         R"(\"state\":\"refused\"}","type":"text"}],"isError":true,"structuredContent":{"code":"invalid_upload_arguments",)"
         R"("complete":false,"state":"refused"}}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"other_tool","arguments":{}}})", 200,
         R"({"error":{"code":-32601,"message":"Unknown local file tool method"},"id":5,"jsonrpc":"2.0"})"},
    };
    for (const auto& e : exchanges) {
        client.send(good_request(*server, e.body).text());
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply) << e.body;
        EXPECT_EQ(reply->status, e.status) << e.body;
        EXPECT_EQ(reply->body, e.reply) << e.body;
        EXPECT_EQ(reply->content_type, e.status == 200 ? "application/json" : "") << e.body;
        EXPECT_TRUE(reply->keep_alive) << e.body;
    }
    std::lock_guard lock(mutex_);
    ASSERT_EQ(calls_.size(), 1u) << "only the valid call reaches the tool";
    EXPECT_EQ(calls_[0].idempotency_key, "k1");
    EXPECT_NE(call_threads_[0], std::this_thread::get_id());
}

TEST_F(LoopbackEndpoint, answers_500_when_the_tool_throws_and_keeps_serving) {
    tool_body_ = [](const Arguments&) -> Json { throw std::runtime_error("picker gone"); };
    const auto server = start();
    ASSERT_TRUE(server);
    const RawReply failed = exchange(
        *server, good_request(*server, R"({"id":2,"method":"tools/call","params":{"name":"zelk_upload_local_file",)"
                                       R"("arguments":{"idempotency_key":"k1"}}})"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(exchange(*server, good_request(*server, PING)).body, PONG);
}

// ---------------------------------------------------------------------------------------------
// The end of an endpoint

TEST_F(LoopbackEndpoint, ends_its_thread_and_closes_its_port_when_the_last_holder_lets_go) {
    // The tool runs on the endpoint's own thread; its system thread id tells which thread to watch.
    std::atomic<pid_t> endpoint_thread{0};
    tool_body_ = [&](const Arguments&) {
        endpoint_thread = static_cast<pid_t>(::syscall(SYS_gettid));
        return Json{{"complete", true}, {"state", "uploaded"}};
    };
    auto server = start();
    ASSERT_TRUE(server);
    const std::uint16_t port = port_of(*server);
    EXPECT_EQ(
        exchange(*server,
                 good_request(*server, R"({"id":2,"method":"tools/call","params":)"
                                       R"({"name":"zelk_upload_local_file","arguments":{"idempotency_key":"k1"}}})"))
            .status,
        200);
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(endpoint_thread.load());
    ASSERT_NE(endpoint_thread.load(), 0);
    ASSERT_TRUE(std::filesystem::exists(task));
    // Neither a kept connection nor one that has sent nothing may hold the end back.
    const std::string ping = good_request(*server, PING).text();
    RawClient kept(port);
    ASSERT_TRUE(kept.connected());
    kept.send(ping);
    ASSERT_EQ(kept.read_reply().value_or(RawReply{}).body, PONG);
    RawClient silent(port);
    ASSERT_TRUE(silent.connected());
    const auto finished = server->finished();

    // Out of the registry, as after a failed run start: a holder keeps it up until it lets go.
    forget_local_upload_server(*servers_, upload_server_key(Provider::Claude, ENDPOINT_WORKSPACE, ENDPOINT_ACTOR),
                               server);
    EXPECT_EQ(servers_->size(), 0u);
    EXPECT_EQ(exchange(*server, good_request(*server, PING)).body, PONG) << "a holder keeps the endpoint up";
    server.reset();

    // Letting go waits for the thread.
    ASSERT_EQ(finished.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(kept.closed_by_server());
    // The system held the silent one back for the endpoint, which never took it: its first write
    // finds nobody there.
    silent.send(ping);
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_FALSE(RawClient(port).connected());
    // The thread has finished its work; the system removes it a moment later.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(std::filesystem::exists(task)) << "the endpoint's thread is still there";
}

TEST_F(LoopbackEndpoint, delivers_the_answer_of_a_tool_call_that_runs_while_it_is_let_go) {
    HeldTool tool(tool_body_);
    auto server = start();
    ASSERT_TRUE(server);
    RawClient client(port_of(*server));
    ASSERT_TRUE(client.connected());
    client.send(good_request(*server, TOOL_CALL).text());
    ASSERT_TRUE(tool.entered());

    const auto finished = server->finished();
    // The last holder waits for the endpoint's thread, which answers the call in progress first.
    auto let_go = std::async(std::launch::async, [&] {
        server.reset();
        servers_.reset();
    });
    EXPECT_EQ(let_go.wait_for(0s), std::future_status::timeout) << "the call in progress is finished first";
    tool.release();

    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(parse_json(reply->body)->at("result").at("isError"), false);
    ASSERT_EQ(let_go.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(finished.wait_for(0s), std::future_status::ready) << "letting go returned before the thread ended";
    EXPECT_TRUE(client.closed_by_server());
}

// The tool handler uses what the application owns (the desktop, the keychain), which goes after
// the registry: the registry's end stops and joins every endpoint thread, even one a run holds.
TEST_F(LoopbackEndpoint, the_end_of_the_registry_joins_every_endpoint_thread_even_one_a_run_still_holds) {
    HeldTool tool(tool_body_);
    const auto held_by_a_run = start();
    const auto other = start(Provider::Codex);
    ASSERT_TRUE(held_by_a_run && other);
    RawClient client(port_of(*held_by_a_run));
    ASSERT_TRUE(client.connected());
    client.send(good_request(*held_by_a_run, TOOL_CALL).text());
    ASSERT_TRUE(tool.entered());

    auto registry_ends = std::async(std::launch::async, [&] { servers_.reset(); });
    EXPECT_EQ(registry_ends.wait_for(0s), std::future_status::timeout) << "the end did not wait for the tool call";
    tool.release();
    ASSERT_EQ(registry_ends.wait_for(WAIT), std::future_status::ready);

    for (const auto& server : {held_by_a_run, other}) {
        EXPECT_EQ(server->finished().wait_for(0s), std::future_status::ready) << "a thread outlived the registry";
        EXPECT_FALSE(RawClient(port_of(*server)).connected());
    }
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << "the call in progress was not answered";
    EXPECT_EQ(reply->status, 200);
}

// ---------------------------------------------------------------------------------------------
// Idle clients

TEST_F(LoopbackEndpoint, closes_a_connection_whose_client_keeps_it_waiting_past_a_deadline) {
    limits_.first_head = 200ms;
    limits_.idle = 200ms;
    limits_.body = 200ms;
    const auto server = start();
    ASSERT_TRUE(server);
    const struct {
        std::string name;
        std::function<void(RawClient&)> act;
        // The answer that comes before the close, if any.
        std::optional<int> status;
    } cases[] = {
        {"nothing_sent", [](RawClient&) {}, std::nullopt},
        {"one_byte_of_a_head", [](RawClient& c) { c.send("P"); }, std::nullopt},
        {"a_head_without_its_end",
         [&](RawClient& c) { c.send("POST /mcp HTTP/1.1\r\nHost: " + host(*server) + "\r\n"); }, std::nullopt},
        {"a_body_cut_short",
         [&](RawClient& c) {
             RawRequest request = good_request(*server, "");
             request.set("Content-Length", "100");
             c.send(request.head() + R"({"id":1,)");
         },
         400},
        {"a_kept_connection_left_idle",
         [&](RawClient& c) {
             c.send(good_request(*server, PING).text());
             const auto reply = c.read_reply();
             ASSERT_TRUE(reply);
             EXPECT_EQ(reply->body, PONG);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Before the connection exists, so that no deadline can have started earlier.
        const auto waited_from = std::chrono::steady_clock::now();
        RawClient client(port_of(*server));
        ASSERT_TRUE(client.connected()) << c.name;
        c.act(client);
        if (c.status) {
            const auto reply = client.read_reply();
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->status, *c.status) << c.name;
        }
        EXPECT_TRUE(client.closed_by_server()) << c.name;
        EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 200ms) << c.name << ": closed before its deadline";
    }
    EXPECT_EQ(exchange(*server, good_request(*server, PING)).body, PONG);
}

// The endpoint reads nothing while a tool call runs; a client that waited meanwhile still has its
// whole time once the call is over.
TEST_F(LoopbackEndpoint, the_time_of_a_tool_call_does_not_count_against_another_clients_deadline) {
    limits_.idle = 1s;
    // Longer than the deadline: time has to pass for the deadline to matter.
    tool_body_ = [](const Arguments&) {
        std::this_thread::sleep_for(2500ms);
        return Json{{"complete", true}, {"state", "uploaded"}};
    };
    const auto server = start();
    ASSERT_TRUE(server);
    RawClient waiting(port_of(*server));
    ASSERT_TRUE(waiting.connected());
    waiting.send(good_request(*server, PING).text());
    ASSERT_EQ(waiting.read_reply().value_or(RawReply{}).body, PONG);

    const RawReply call = exchange(
        *server, good_request(*server, R"({"id":2,"method":"tools/call","params":)"
                                       R"({"name":"zelk_upload_local_file","arguments":{"idempotency_key":"k1"}}})"));
    EXPECT_EQ(call.status, 200);
    waiting.send(good_request(*server, PING).text());
    const auto reply = waiting.read_reply();
    ASSERT_TRUE(reply) << "the waiting client was cut off during the tool call";
    EXPECT_EQ(reply->body, PONG);
}

// A connection that has sent nothing takes no place: the system holds it back until its client
// writes. Connections with a whole request are held up to twice the cap, however many wait for a
// head; past that a new one with a request waits, unread, instead of being closed: what its client
// sent is taken once one of them is answered and kept idle, which then makes room.
TEST_F(LoopbackEndpoint, over_the_cap_a_new_request_waits_while_all_are_busy_and_takes_the_place_of_a_kept_one) {
    limits_.connections = 2;
    const auto server = start();
    ASSERT_TRUE(server);
    // A connection in the middle of a request: its head passed and the body is invited.
    const auto busy = [&](RawClient& client) {
        ASSERT_TRUE(client.connected());
        client.send(good_request(*server, PING).set("Expect", "100-continue").head());
        ASSERT_EQ(client.read_reply().value_or(RawReply{}).status, 100);
    };

    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<RawClient>(port_of(*server)));
        ASSERT_TRUE(silent.back()->connected());
    }
    RawClient first(port_of(*server));
    busy(first);
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<RawClient>(port_of(*server)));
        busy(*others.back());
    }

    RawClient waiting(port_of(*server));
    ASSERT_TRUE(waiting.connected());
    waiting.send(good_request(*server, PING).text());
    first.send(PING);
    EXPECT_EQ(first.read_reply().value_or(RawReply{}).body, PONG);
    const auto reply = waiting.read_reply();
    ASSERT_TRUE(reply) << "the new connection was closed instead of waiting for room";
    EXPECT_EQ(reply->body, PONG);
    EXPECT_TRUE(first.closed_by_server()) << "the connection kept idle after its answer makes room";
    for (auto& other : others) {
        other->send(PING);
        EXPECT_EQ(other->read_reply().value_or(RawReply{}).body, PONG);
    }
    // None of the silent ones was closed for the others: each is served once its client writes.
    for (auto& client : silent) {
        client->send(good_request(*server, PING).text());
        EXPECT_EQ(client->read_reply().value_or(RawReply{}).body, PONG);
    }
}

// A connection that sent a part of a head and stopped is closed for another only once its write
// grace has passed, counted from when it was made; a kept connection is not closed for one without
// a whole request. Meanwhile the new connection waits, unread.
TEST_F(LoopbackEndpoint, over_the_cap_a_connection_that_sent_part_of_a_head_goes_only_once_its_grace_has_passed) {
    limits_.connections = 2;
    const auto server = start();
    ASSERT_TRUE(server);
    const auto made = std::chrono::steady_clock::now();
    RawClient stalled(port_of(*server));
    ASSERT_TRUE(stalled.connected());
    stalled.send("P");
    RawClient kept(port_of(*server));
    ASSERT_TRUE(kept.connected());
    kept.send(good_request(*server, PING).text());
    ASSERT_EQ(kept.read_reply().value_or(RawReply{}).body, PONG);

    const std::string request = good_request(*server, PING).text();
    const std::size_t first_line = request.find("\r\n") + 2;
    RawClient newest(port_of(*server));
    ASSERT_TRUE(newest.connected());
    newest.send(request.substr(0, first_line));
    EXPECT_TRUE(stalled.closed_by_server());
    EXPECT_GE(std::chrono::steady_clock::now() - made, limits_.write_grace) << "closed within its grace";
    newest.send(request.substr(first_line));
    EXPECT_EQ(newest.read_reply().value_or(RawReply{}).body, PONG);
    kept.send(good_request(*server, PING).text());
    EXPECT_EQ(kept.read_reply().value_or(RawReply{}).body, PONG);
}

// Many clients that each open a fresh connection for every request keep the endpoint over its cap
// (a small one here, so that it has to choose at every new connection), with whole requests that
// have arrived but are not read yet on its connections. None of those is ever the one closed to
// make room: every request is answered.
TEST_F(LoopbackEndpoint, answers_every_request_of_many_clients_that_open_a_connection_for_each) {
    limits_.connections = 2;
    const auto server = start();
    ASSERT_TRUE(server);
    constexpr std::size_t CLIENTS = 50;
    constexpr std::size_t REQUESTS_EACH = 20;
    const std::string ping = good_request(*server, PING).text();
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&] {
            for (std::size_t i = 0; i < REQUESTS_EACH; ++i) {
                RawClient client(port_of(*server), LateAnswer::IsCounted);
                if (!client.connected()) continue;
                client.send(ping);
                const auto reply = client.read_reply();
                if (reply && reply->body == PONG) ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), CLIENTS * REQUESTS_EACH);
}

// Any local user can open connections without the token. However many they hold, and even with
// the process's descriptors nearly all in use, the agent's request is served: the endpoint holds
// few connections, and those that never sent a request that passed the checks make room first.
TEST_F(LoopbackEndpoint, serves_the_agent_while_idle_connections_are_held_up_to_the_descriptor_limit) {
    const auto server = start();
    ASSERT_TRUE(server);
    constexpr std::size_t ATTACKERS = 300;
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Room for the attackers' own sockets, the endpoint's cap and the agent's one connection (its
    // two ends), and a little more for the test's own needs; nothing more for idle connections.
    rlimit lowered = before;
    lowered.rlim_cur = open_now + ATTACKERS + limits_.connections + 8;
    ASSERT_LE(lowered.rlim_cur, before.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    std::vector<std::unique_ptr<RawClient>> attackers;
    for (std::size_t i = 0; i < ATTACKERS; ++i) {
        auto attacker = std::make_unique<RawClient>(port_of(*server));
        if (!attacker->connected()) break;
        attacker->send("P");
        attackers.push_back(std::move(attacker));
    }
    const std::size_t held = attackers.size();
    const RawReply reply = exchange(*server, good_request(*server, PING));
    attackers.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    EXPECT_EQ(held, ATTACKERS) << "the endpoint's connections used up the descriptors";
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, PONG);
}

// The descriptor limit of this process lowered for the life of the object.
class LoweredFileLimit {
public:
    explicit LoweredFileLimit(rlim_t limit) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0 && limit <= before_.rlim_max;
        rlimit lowered = before_;
        lowered.rlim_cur = limit;
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredFileLimit() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &before_);
    }
    LoweredFileLimit(const LoweredFileLimit&) = delete;
    LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit before_{};
    bool ok_ = false;
};

// When the agent's client writes its request once it has connected.
enum class AgentWrites {
    AtOnce,
    // Once the flood has had as many connections closed as the cap holds: as a busy client's write
    // may come, while the endpoint churns through the flood.
    AfterTheChurn,
    // After a pause of 0.5 to 0.9 s, as a client held up by a busy machine; still well within a
    // second of its connect.
    AfterAPause,
};

struct FloodCase {
    std::string name;
    // The flood's connections and what each sends.
    std::size_t flood;
    test::FloodSends sends;
    AgentWrites writes;
    // Agents at a time, each with one fresh connection per request.
    std::size_t agents;
    std::size_t requests_each;
    // The most that 99 in 100 answered requests may take, from the agent's write to the answer.
    std::chrono::milliseconds p99;
    // The most requests in 1,000 that may go unanswered within WAIT.
    std::size_t unanswered_per_1000;

    friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};

class AgentUnderAFlood : public LoopbackEndpoint, public testing::WithParamInterface<FloodCase> {
protected:
    // Runs the agents' requests, each on a fresh connection, `agents` at a time, from this one
    // thread: as many threads as agents would take the processor from the endpoint's thread on a
    // busy machine, which one agent program does not. Answers the time each answered request took
    // from its write to the answer's last byte, shortest first; a request that gets no answer
    // within WAIT, or whose connection is closed first, is not in it.
    std::vector<std::chrono::steady_clock::duration> run_agents(const FloodCase& c, std::uint16_t port,
                                                                const std::string& request,
                                                                const test::ConnectionFlood& flood) {
        using Clock = std::chrono::steady_clock;
        struct Agent {
            int fd = -1;
            std::size_t started = 0;
            bool connected = false;
            bool sent = false;
            Clock::time_point made;
            Clock::time_point write_at;
            std::size_t write_after_reopened = 0;
            Clock::time_point sent_at;
            std::string received;
        };
        std::vector<Agent> agents(c.agents);
        std::vector<Clock::duration> waits;
        std::size_t running = 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Ends the agent's request, answered or not, and starts its next one.
        const auto next_request = [&](std::size_t index) {
            Agent& agent = agents[index];
            if (agent.fd >= 0) {
                ::close(agent.fd);
                --running;
            }
            while (agent.started < c.requests_each) {
                const std::size_t i = agent.started;
                agent = Agent{};
                agent.started = i + 1;
                agent.made = agent.write_at = Clock::now();
                if (c.writes == AgentWrites::AfterAPause) {
                    agent.write_at += 500ms + std::chrono::milliseconds((index * 37 + i * 101) % 400);
                }
                agent.write_after_reopened = flood.reopened() + limits_.connections;
                agent.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (agent.fd >= 0 && (::connect(agent.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                                      errno == EINPROGRESS)) {
                    ++running;
                    return;
                }
                if (agent.fd >= 0) ::close(agent.fd);
                agent.fd = -1;  // lost: the next one
            }
            agent.fd = -1;
        };
        for (std::size_t a = 0; a < agents.size(); ++a) next_request(a);
        std::vector<pollfd> watched;
        std::vector<std::size_t> owners;
        while (running > 0) {
            const auto now = Clock::now();
            watched.clear();
            owners.clear();
            for (std::size_t a = 0; a < agents.size(); ++a) {
                Agent& agent = agents[a];
                if (agent.fd < 0) continue;
                if (agent.sent ? now - agent.sent_at > WAIT : now - agent.made > 2 * WAIT) {
                    next_request(a);  // no answer in time
                    continue;
                }
                if (agent.connected && !agent.sent && now >= agent.write_at &&
                    (c.writes != AgentWrites::AfterTheChurn || flood.reopened() >= agent.write_after_reopened ||
                     now - agent.made > WAIT)) {
                    if (::send(agent.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(request.size())) {
                        next_request(a);
                        continue;
                    }
                    agent.sent = true;
                    agent.sent_at = now;
                }
                if (!agent.connected || agent.sent) {
                    watched.push_back({agent.fd, static_cast<short>(agent.connected ? POLLIN : POLLOUT), 0});
                    owners.push_back(a);
                }
            }
            if (watched.empty()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (::poll(watched.data(), watched.size(), 2) <= 0) continue;
            for (std::size_t w = 0; w < watched.size(); ++w) {
                if (watched[w].revents == 0) continue;
                const std::size_t a = owners[w];
                Agent& agent = agents[a];
                if (!agent.connected) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(agent.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error != 0) {
                        next_request(a);
                    } else {
                        agent.connected = true;
                    }
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(agent.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0 && errno == EAGAIN) continue;
                if (n <= 0) {
                    next_request(a);  // closed without a whole answer
                    continue;
                }
                agent.received.append(buffer, static_cast<std::size_t>(n));
                const std::string_view received = agent.received;
                if (received.size() < std::strlen(PONG) || !received.ends_with(PONG)) continue;
                if (received.starts_with("HTTP/1.1 200")) waits.push_back(Clock::now() - agent.sent_at);
                next_request(a);
            }
        }
        std::sort(waits.begin(), waits.end());
        return waits;
    }
};

// Another local process, with no token, holds many connections to the endpoint and opens a new one
// for each that the endpoint closes, while this process may hold no more than 1,024 descriptors.
// The agent's requests on fresh connections are answered, within a bound that does not grow with
// the number of connections the flood holds.
TEST_P(AgentUnderAFlood, is_served_on_fresh_connections_while_another_process_floods_the_endpoint) {
    const FloodCase& c = GetParam();
    const auto server = start();
    ASSERT_TRUE(server);
    const LoweredFileLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    test::ConnectionFlood flood(port_of(*server), c.flood, c.sends);
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(flood.wait_until_open(c.flood, 20s)) << flood.open() << " of " << c.flood << " open";

    const std::string ping = good_request(*server, PING).text();
    const std::vector<std::chrono::steady_clock::duration> waits = run_agents(c, port_of(*server), ping, flood);
    const std::size_t unanswered = c.agents * c.requests_each - waits.size();

    const std::size_t requests = c.agents * c.requests_each;
    EXPECT_EQ(flood.lost(), 0u) << "the flood could not open a connection";
    EXPECT_GE(flood.open() + flood.reopened(), c.flood) << "the flood let go of its connections";
    if (c.sends == test::FloodSends::OneByte) {
        EXPECT_GE(flood.reopened(), c.requests_each * limits_.connections) << "the flood did not churn through the cap";
    }
    EXPECT_LE(unanswered * 1000, requests * c.unanswered_per_1000)
        << unanswered << " of " << requests << " requests went unanswered";
    ASSERT_FALSE(waits.empty());
    const auto p99 = waits[(waits.size() * 99 + 99) / 100 - 1];
    EXPECT_LE(p99, c.p99) << "p99 " << std::chrono::duration_cast<std::chrono::milliseconds>(p99).count() << " ms, p50 "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(waits[waits.size() / 2]).count()
                          << " ms";
}

// Many agents at a time keep the tests short: a request may wait about a write grace.
INSTANTIATE_TEST_SUITE_P(
    Floods, AgentUnderAFlood,
    testing::Values(
        // The system holds them all back: the endpoint never sees them.
        FloodCase{"silent_1100", 1100, test::FloodSends::Nothing, AgentWrites::AtOnce, 20, 50, 1s, 0},
        // More than the system's queue of connections being made holds: it hands the rest over at once
        // (SYN cookies), silent and new, and each has its grace, like the agent's.
        FloodCase{"silent_5000", 5000, test::FloodSends::Nothing, AgentWrites::AtOnce, 250, 4, 2s, 1},
        // Agents held up between their connect and their write, whose connections the endpoint may
        // have taken silent: none is closed for another.
        FloodCase{"silent_5000_agents_that_pause", 5000, test::FloodSends::Nothing, AgentWrites::AfterAPause, 200, 1,
                  2s, 0},
        // A byte each passes the system's hold: the endpoint takes every one, and closes it once its
        // grace has passed.
        FloodCase{"one_byte_1100", 1100, test::FloodSends::OneByte, AgentWrites::AtOnce, 250, 4, WAIT, 1},
        FloodCase{"one_byte_1100_agents_that_write_after_the_churn", 1100, test::FloodSends::OneByte,
                  AgentWrites::AfterTheChurn, 250, 4, WAIT, 1}),
    [](const testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelk
