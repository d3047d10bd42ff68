// A real agent program uploads a file. The real `claude`, started with the command line and the MCP
// configuration a Claude run gets, and with the fake model API scripted to call the upload tool,
// reaches the tool through the run's loopback endpoint; the scripted chooser answers on the main
// loop, and the file lands in the local fake media library, verified. The model then sees the
// verification as the tool's result.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/claude_stream.h"
#include "agent/command.h"
#include "agent/request.h"
#include "agent/run_registry.h"
#include "agent/workspace.h"
#include "base/digest.h"
#include "base/json.h"
#include "support/peers.h"
#include "support/test_support.h"
#include "upload/local_upload_mcp.h"
#include "upload/upload_desktop.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* REPLY = "Filen är uppladdad";

// Reads the run's output until its result line (or the limit): whether the run completed.
bool read_until_result(int fd, std::chrono::seconds limit, std::string& transcript) {
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 200) <= 0) continue;
        char chunk[8192];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            transcript += line + "\n";
            auto event = parse_claude_line(line);
            if (!event) continue;
            if (std::holds_alternative<AgentStreamEvent::Completed>(event->value)) return true;
            if (std::holds_alternative<AgentStreamEvent::Failed>(event->value)) return false;
        }
    }
    return false;
}

class ClaudeUploadPeer : public ::testing::Test, protected UploadDesktop {
protected:
    // The run's endpoint, made as a run start makes it, with the real tool behind it.
    std::shared_ptr<UploadServer> start_endpoint() {
        UploadContext context;
        context.agent_state = state_;
        context.make_tool_handler = [this](const UploadEndpointIdentity&) -> UploadToolHandler {
            auto tool = this->context("en");
            return [tool](const Arguments& arguments) { return call_upload_tool(*tool, arguments); };
        };
        LocalAgentRequest request;
        request.provider = Provider::Claude;
        request.actor_id = ACTOR;
        request.workspace_key = WORKSPACE;
        auto server = ensure_local_upload_server(servers_, context, request);
        EXPECT_TRUE(server) << (server ? "" : server.error());
        return server ? *server : nullptr;
    }

    std::shared_ptr<RunRegistry> state_ = std::make_shared<RunRegistry>();
    UploadServers servers_;
    TempDir home_;
    TempDir work_;
};

TEST_F(ClaudeUploadPeer, the_real_program_calls_the_upload_tool_and_the_picked_file_lands_in_the_library) {
    ZELK_REQUIRE_PEER(claude, Peer::Claude);
    const std::string content = "%PDF-1.4 kursplan för hösten";
    const auto source = file("kursplan.pdf", content);
    pick(source);
    const auto server = start_endpoint();
    ASSERT_TRUE(server);

    // The program offers the tools of MCP servers only by name at first; the model loads the
    // upload tool through its tool search before it calls it, as a real model does.
    const std::string full_name = "mcp__" + std::string(UPLOAD_SERVER_NAME) + "__" + std::string(UPLOAD_TOOL_NAME);
    const Json script = Json::array({
        {{"tool", "ToolSearch"}, {"input", {{"query", "select:" + full_name}, {"max_results", 1}}}},
        {{"tool", std::string(UPLOAD_TOOL_NAME)},
         {"input", {{"idempotency_key", "kursplan-1"}, {"path_hint", source.string()}}}},
    });
    FakeModelApi api(REPLY, dump_compact(script));
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";

    auto config = write_claude_mcp_config(Provider::Claude, dir_.path() / "agent", server->url(), WORKSPACE);
    ASSERT_TRUE(config && *config) << (config ? "" : config.error());
    AgentCommandParams params;
    params.working_folder = work_.path();
    params.session_name = "Zelk · Kursrummet";
    params.mcp_config_path = **config;
    AgentCommand command = build_agent_command(claude, Provider::Claude, params);
    SpawnOptions options = command.to_spawn_options();
    auto env = peer_environment(home_.path());
    for (const auto& [key, value] : command.env) env[key] = value;
    env["ANTHROPIC_BASE_URL"] = api.base_url();
    env["ANTHROPIC_API_KEY"] = "test-key";
    env[std::string(UPLOAD_TOKEN_ENV)] = server->token();
    options.environment = env;
    options.stdin_mode = StdioMode::Pipe;
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Null;
    PeerProcess run(options);
    ASSERT_TRUE(run.started()) << run.start_error();
    UniqueFd input = run.child().take_stdin();
    const std::string turn = claude_user_message("Ladda upp kursplanen");
    ASSERT_EQ(::write(input.get(), turn.data(), turn.size()), static_cast<ssize_t>(turn.size()));
    UniqueFd output = run.child().take_stdout();

    // The chooser answers on this thread's main loop while the program runs.
    std::string transcript;
    const bool completed = on_worker([&] { return read_until_result(output.get(), 150s, transcript); });
    ASSERT_TRUE(completed) << transcript;

    // The chooser was shown once, in the hinted folder, and the file's bytes reached the store.
    std::string offered;
    for (const auto& line : api.requests()) {
        const auto logged = parse_json(line);
        if (logged && (*logged)["body"].is_object()) {
            for (const auto& tool : (*logged)["body"].value("tools", Json::array()))
                offered += tool.value("name", "") + " ";
            offered += " | ";
        }
    }
    ASSERT_EQ(dialogs_.open_panels().size(), 1u) << "offered: " << offered << "\n" << transcript;
    EXPECT_EQ(dialogs_.open_panels()[0].initial_folder, source.parent_path().string());
    int puts = 0;
    for (const auto& request : library_.requests()) {
        if (request.method != "PUT") continue;
        ++puts;
        EXPECT_EQ(request.body, content);
    }
    EXPECT_EQ(puts, 1);

    // The model got the verification as the tool's result.
    bool verified = false;
    for (const auto& line : api.requests()) {
        const auto logged = parse_json(line);
        if (!logged || !(*logged)["body"].is_object()) continue;
        for (const auto& message : (*logged)["body"].value("messages", Json::array())) {
            if (!message.contains("content") || !message["content"].is_array()) continue;
            for (const auto& block : message["content"]) {
                if (block.value("type", "") != "tool_result") continue;
                const std::string text = block.dump();
                verified =
                    verified || (text.find("authenticated_library_readback_and_public_download") != std::string::npos &&
                                 text.find(sha256_hex(content)) != std::string::npos);
            }
        }
    }
    EXPECT_TRUE(verified) << transcript;
}

}  // namespace
}  // namespace zelk::test
