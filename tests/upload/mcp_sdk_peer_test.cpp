// The loopback upload endpoint as the real MCP TypeScript SDK meets it: the SDK's own client
// (tests/fakes/mcp_sdk_client.cjs) connects over streamable HTTP with the bearer header, lists the
// tools and calls the upload tool with an argument it does not know; and an SDK client that calls
// it with valid arguments (tests/fakes/mcp_sdk_upload_client.cjs) gets a picked file uploaded.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/request.h"
#include "agent/run_registry.h"
#include "base/digest.h"
#include "base/json.h"
#include "support/peers.h"
#include "support/test_support.h"
#include "upload/local_upload_mcp.h"
#include "upload/upload_desktop.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// Puts a stub tool behind a real endpoint, so that these tests cover connecting, listing and
// refusing without a file chooser or a media library.
class McpSdkPeer : public ::testing::Test {
protected:
    // Returns null when the endpoint does not start. The failure is recorded here with EXPECT,
    // because ASSERT cannot be used in a function that returns a value, so callers must check the
    // pointer.
    std::shared_ptr<UploadServer> start_endpoint() {
        UploadContext context;
        context.agent_state = state_;
        // There are two layers: the endpoint calls the outer function to make a handler for an
        // identity, and the inner one runs for a tool call. Both capture the fixture to reach the
        // counter.
        context.make_tool_handler = [this](const UploadEndpointIdentity&) -> UploadToolHandler {
            return [this](const Arguments&) {
                ++handler_calls_;
                return Json{{"complete", true}};
            };
        };
        LocalAgentRequest request;
        request.provider = Provider::Claude;
        request.actor_id = "0b1e2f3a-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
        request.workspace_key = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
        auto server = ensure_local_upload_server(servers_, context, request);
        EXPECT_TRUE(server) << (server ? "" : server.error());
        return server ? *server : nullptr;
    }

    // Runs the SDK client against `url`, with `token` in its environment when given.
    PeerProcess::Finished run_client(const std::filesystem::path& node, const std::filesystem::path& sdk,
                                     const std::string& url, const std::optional<std::string>& token) {
        SpawnOptions options;
        options.program = node.string();
        // The script reads its arguments by position: the SDK's path, then the endpoint's address.
        // The token goes by environment instead.
        options.args = {test_fake("mcp_sdk_client.cjs").string(), sdk.string(), url};
        auto env = peer_environment(home_.path());
        if (token) env["ZELK_TEST_MCP_TOKEN"] = *token;
        options.environment = env;
        options.stdin_mode = StdioMode::Pipe;
        options.stdout_mode = StdioMode::Pipe;
        options.stderr_mode = StdioMode::Pipe;
        PeerProcess client(options);
        EXPECT_TRUE(client.started()) << client.start_error();
        // The exit status may be missing if the client does not end in time, so tests look at
        // `status` before using its value.
        return client.finish(60s);
    }

    // The tests of this fixture add no run to the registry, so what they check does not depend on
    // an active run.
    std::shared_ptr<RunRegistry> state_ = std::make_shared<RunRegistry>();
    UploadServers servers_;
    // Atomic, so that a handler running on another thread can count while the test reads.
    std::atomic<int> handler_calls_{0};
    TempDir home_;
};

TEST_F(McpSdkPeer, the_sdk_client_lists_the_upload_tool_and_gets_the_argument_error_for_an_unknown_argument) {
    // The macro also declares its first argument: `node` and `sdk` are the paths passed to
    // run_client below.
    ZELK_REQUIRE_PEER(node, Peer::Node);
    ZELK_REQUIRE_PEER(sdk, Peer::McpSdk);
    auto server = start_endpoint();
    ASSERT_TRUE(server);

    const auto run = run_client(node, sdk, server->url(), server->token());
    ASSERT_TRUE(run.status && run.status->success()) << run.err;
    const auto seen = parse_json(run.out);
    // The client reports everything it saw as one JSON document on stdout, so any other output
    // there would make this fail.
    ASSERT_TRUE(seen) << run.out;

    EXPECT_EQ((*seen)["server"]["name"], std::string(UPLOAD_SERVER_NAME));
    EXPECT_EQ((*seen)["protocolVersion"], std::string(UPLOAD_MCP_PROTOCOL_VERSION));
    const Json& tools = (*seen)["tools"];
    ASSERT_EQ(tools.size(), 1u) << tools.dump();
    EXPECT_EQ(tools[0]["name"], std::string(UPLOAD_TOOL_NAME));
    EXPECT_EQ(tools[0]["inputSchema"]["type"], "object");

    // The refusal reaches the SDK as an ordinary tool result with isError set, so the client can
    // read the code and still exit with success. The count of 0 below shows that the arguments
    // were refused before the handler ran.
    const Json& call = (*seen)["unknownArgument"];
    EXPECT_EQ(call["isError"], true) << call.dump();
    EXPECT_EQ(call["structuredContent"]["code"], std::string(INVALID_UPLOAD_ARGUMENTS)) << call.dump();
    EXPECT_EQ(call["structuredContent"]["state"], "refused");
    EXPECT_EQ(handler_calls_.load(), 0);
}

// The first round sets no token variable at all, the second sets 64 characters that did not come
// from server->token(). Both must fail in the same way, with status 403.
TEST_F(McpSdkPeer, the_sdk_client_without_the_bearer_token_cannot_connect) {
    ZELK_REQUIRE_PEER(node, Peer::Node);
    ZELK_REQUIRE_PEER(sdk, Peer::McpSdk);
    auto server = start_endpoint();
    ASSERT_TRUE(server);

    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(std::string(64, '0'))}) {
        const auto run = run_client(node, sdk, server->url(), token);
        // A client that hangs has no status and must not pass for one that was turned away.
        ASSERT_TRUE(run.status) << "the client did not end";
        EXPECT_FALSE(run.status->success()) << run.out;
        // Nothing on stdout means that the client got no server name and no tool list before it
        // failed.
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.err.find("HTTP status 403"), std::string::npos) << run.err;
    }
    EXPECT_EQ(handler_calls_.load(), 0);
}

// The same endpoint with the real tool behind it, against the local fake media library.
class McpSdkUploadPeer : public ::testing::Test, protected UploadDesktop {
protected:
    // The home directory given to the client process, kept for both of its runs.
    TempDir home_;
};

// Runs the client twice with the key "schema-1" and compares the reports. The counts of choosers
// and PUT requests cover both runs together, so they must still be 1 after the second.
TEST_F(McpSdkUploadPeer, the_sdk_client_uploads_the_picked_file_and_a_repeated_key_only_reads_it_back) {
    ZELK_REQUIRE_PEER(node, Peer::Node);
    ZELK_REQUIRE_PEER(sdk, Peer::McpSdk);
    // The "ä" takes more than one byte in UTF-8, so the digest below also notices a change of
    // encoding on the way.
    const std::string content = "datum,ämne\n2026-09-01,intro\n";
    const auto source = file("schema.csv", content);
    // The choice must be set before the client starts, since the chooser opens in the middle of
    // the tool call.
    pick(source);
    auto state = std::make_shared<RunRegistry>();
    UploadServers servers;
    UploadContext upload;
    upload.agent_state = state;
    upload.make_tool_handler = [this](const UploadEndpointIdentity&) -> UploadToolHandler {
        // The inner lambda runs after this function has returned, so it captures `tool` by value;
        // a reference would dangle.
        auto tool = context("en");
        return [tool](const Arguments& arguments) { return call_upload_tool(*tool, arguments); };
    };
    LocalAgentRequest request;
    request.provider = Provider::Codex;
    request.actor_id = ACTOR;
    request.workspace_key = WORKSPACE;
    auto server = ensure_local_upload_server(servers, upload, request);
    ASSERT_TRUE(server) << server.error();

    // Starts a new client process each time, so the second call shares nothing with the first but
    // the endpoint, the key and the file.
    const auto call = [&] {
        SpawnOptions options;
        options.program = node.string();
        options.args = {test_fake("mcp_sdk_upload_client.cjs").string(), sdk.string(), (*server)->url(), "schema-1",
                        source.string()};
        auto env = peer_environment(home_.path());
        env["ZELK_TEST_MCP_TOKEN"] = (*server)->token();
        options.environment = env;
        options.stdin_mode = StdioMode::Pipe;
        options.stdout_mode = StdioMode::Pipe;
        options.stderr_mode = StdioMode::Pipe;
        // Started on this thread but waited for on a worker: waiting here would block the main
        // loop, and the tool call could not get its file.
        PeerProcess client(options);
        EXPECT_TRUE(client.started()) << client.start_error();
        // The chooser answers on this thread's main loop while the client waits.
        return on_worker([&] { return client.finish(90s); });
    };

    const auto first = call();
    ASSERT_TRUE(first.status && first.status->success()) << first.err;
    const auto result = parse_json(first.out);
    ASSERT_TRUE(result) << first.out;
    EXPECT_EQ((*result)["isError"], false) << first.out;
    // A reference into `result`, which must stay alive until the comparison with the second run.
    const Json& verified = (*result)["structuredContent"];
    EXPECT_EQ(verified["state"], "complete") << first.out;
    EXPECT_EQ(verified["source_sha256"], sha256_hex(content));
    EXPECT_EQ(verified["byte_identical"], true);
    EXPECT_EQ(library_.count("PUT", "/bucket/ingest/"), 1);

    // The same key again: no chooser, no second upload, the same verification.
    const auto again = call();
    ASSERT_TRUE(again.status && again.status->success()) << again.err;
    const auto repeated = parse_json(again.out);
    ASSERT_TRUE(repeated) << again.out;
    // Comparing the whole object shows that the repeated key gives the full verification again,
    // not a shorter notice.
    EXPECT_EQ((*repeated)["structuredContent"], verified);
    EXPECT_EQ(dialogs_.open_panels().size(), 1u);
    EXPECT_EQ(library_.count("PUT", "/bucket/ingest/"), 1);
}

}  // namespace
}  // namespace zelk::test
