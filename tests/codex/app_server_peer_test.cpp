// The Codex client against the real `codex app-server`: the pinned program from the test peers,
// with a fresh CODEX_HOME whose only model provider is the fake model API on 127.0.0.1, so a turn
// runs end to end without the network. Everything the client writes to the server is kept and
// checked against the schema that the same program prints.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "codex/app_server.h"
#include "codex_fixture.h"
#include "support/codex_peer.h"
#include "support/peers.h"

namespace zelk::test {
namespace {

constexpr const char* REPLY = "Hej från modellen";

class CodexAppServerPeer : public ::testing::Test {
protected:
    // The run context of `f`, starting the real program behind a copy of its input.
    void use_real_codex(const std::filesystem::path& codex, const FakeModelApi& api) {
        const auto codex_home = home_.path() / ".codex";
        write_fake_codex_config(codex_home, api);
        f.context.environment = [this] {
            auto environment = std::make_shared<CodexEnvironment>(*f.context.environment);
            environment->request_timeout = std::chrono::seconds(60);
            environment->turn_start_timeout = std::chrono::seconds(60);
            return environment;
        }();
        f.inputs.program = codex;
        f.inputs.agent_folder = work_.path();
        f.context.spawn = real_codex_spawn(home_.path(), codex_home, wire_);
    }

    // Checks every message written so far against the program's own schema.
    void expect_sent_messages_match_the_schema(const std::filesystem::path& codex) {
        expect_codex_wire_matches_the_schema(codex, home_.path(), wire_, 3);
    }

    RunFixture f;
    BuildTempDir home_;
    TempDir work_;
    CodexWireCopies wire_{home_.path()};
};

TEST_F(CodexAppServerPeer, a_turn_on_the_real_app_server_ends_with_the_models_answer) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(REPLY);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);

    auto started = start_codex_run(f.context, f.inputs);
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_FALSE(started->resumed);
    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::TurnFinished>(1, std::chrono::seconds(120)))
        << "the turn did not finish";

    const auto finished = f.recorder.of<CodexSessionEvent::TurnFinished>();
    EXPECT_EQ(finished.at(0).status, "completed") << finished.at(0).error.value_or("");
    const auto messages = f.recorder.of<CodexSessionEvent::Message>();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, REPLY);
    EXPECT_TRUE(f.recorder.of<CodexSessionEvent::Error>().empty());

    // The prompt reached the model through the real program.
    bool prompt_seen = false;
    for (const auto& request : api.requests()) {
        if (request.find("Gör en kurs") != std::string::npos) prompt_seen = true;
    }
    EXPECT_TRUE(prompt_seen);

    // The thread is real: a later run that resumes it on a new app server is answered as resumed.
    const std::string thread_id = f.driver(started->run_id)->thread_id();
    f.context.sessions->close_all();
    for (const auto& run : f.agent.registry->active_runs()) f.agent.registry->remove_run(run->run_id);
    f.inputs.session_id = thread_id;
    auto resumed = start_codex_run(f.context, f.inputs);
    ASSERT_TRUE(resumed) << resumed.error().text;
    EXPECT_TRUE(resumed->resumed);
    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::TurnFinished>(2, std::chrono::seconds(120)));

    expect_sent_messages_match_the_schema(codex);
}

TEST_F(CodexAppServerPeer, a_failing_model_api_ends_the_turn_with_the_apis_own_error_text) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    // A refused request (400): the program passes the API's message on as it is, where for a server
    // error it would put a text of its own in its place.
    FakeModelApi api(REPLY, 400);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);

    auto started = start_codex_run(f.context, f.inputs);
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::TurnFinished>(1, std::chrono::seconds(120)))
        << "the turn did not finish";
    const auto finished = f.recorder.of<CodexSessionEvent::TurnFinished>().at(0);
    EXPECT_EQ(finished.status, "failed");
    ASSERT_TRUE(finished.error);
    EXPECT_NE(finished.error->find(FakeModelApi::ERROR_TEXT), std::string::npos) << *finished.error;
    EXPECT_TRUE(f.recorder.of<CodexSessionEvent::Message>().empty());
}

TEST_F(CodexAppServerPeer, a_cancel_interrupts_the_running_turn_of_the_real_app_server) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(REPLY, FakeModelApi::HOLD);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);

    auto started = start_codex_run(f.context, f.inputs);
    ASSERT_TRUE(started) << started.error().text;
    auto run = f.run(started->run_id);
    ASSERT_TRUE(run);
    // The turn is running once the model has been asked.
    ASSERT_TRUE(eventually([&] { return !api.requests().empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(run->driver_as<CodexAppServerDriver>()->turn_id());
    auto cancelled = run->driver()->cancel(*run);
    ASSERT_TRUE(cancelled) << cancelled.error();

    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::TurnFinished>(1, std::chrono::seconds(60)))
        << "the turn did not end after the interrupt";
    EXPECT_EQ(f.recorder.of<CodexSessionEvent::TurnFinished>().at(0).status, "interrupted");
    EXPECT_TRUE(f.recorder.of<CodexSessionEvent::Message>().empty());

    expect_sent_messages_match_the_schema(codex);
}

TEST_F(CodexAppServerPeer, the_real_app_server_lists_models_and_the_runs_mcp_servers) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(REPLY);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);

    auto connection = obtain_codex_connection(f.context, f.inputs);
    ASSERT_TRUE(connection) << connection.error();
    const auto timeout = std::chrono::seconds(60);

    auto models = (*connection)->send_request("model/list", Json::object(), timeout);
    ASSERT_TRUE(models) << models.error();
    EXPECT_TRUE((*models)["data"].is_array() && !(*models)["data"].empty()) << models->dump();

    auto thread = setup_codex_thread(**connection, std::nullopt, work_.path(), std::nullopt);
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_FALSE(thread->thread_id.empty());

    auto status =
        (*connection)
            ->send_request("mcpServerStatus/list",
                           Json{{"threadId", thread->thread_id}, {"detail", "toolsAndAuthOnly"}, {"limit", 100}},
                           timeout);
    ASSERT_TRUE(status) << status.error();
    std::vector<std::string> names;
    for (const auto& server : (*status)["data"]) names.push_back(server.value("name", ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"zelk-mirt", "zelk-vaskor-files"})) << status->dump();

    expect_sent_messages_match_the_schema(codex);
}

}  // namespace
}  // namespace zelk::test
