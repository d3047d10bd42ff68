// Codex runs started from the page with the real `codex` program in its `exec` mode, the way a run
// goes when no app server can be had: a run, and a second start that resumes its session.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_peer_fixture.h"

namespace zelk::test {
namespace {

// Looked for twice: as the text of the run's message, and in the resumed turn's request as part of
// the earlier conversation.
constexpr const char* EXEC_REPLY = "Hej från Codex";

// Gives the program a temporary home, so that its settings and sessions are the test's own. Call
// use_codex_home() once the fake API has started, because its address is written into the config,
// and before the first start().
class CodexExecPeer : public RunPeer {
protected:
    // A Codex home whose only model provider is the fake model API.
    void use_codex_home(const FakeModelApi& api) {
        // The stream is a temporary, so the file is complete and closed when this statement ends.
        // Both retry counts are 0 so that a failing request is not repeated, and a turn's requests
        // can be counted exactly.
        std::ofstream(codex_home_.path() / "config.toml") << "model = \"gpt-test\"\n"
                                                          << "model_provider = \"fake\"\n"
                                                          << "check_for_update_on_startup = false\n"
                                                          << "[analytics]\nenabled = false\n"
                                                          << "[features]\nplugins = false\n"
                                                          << "[model_providers.fake]\n"
                                                          << "name = \"Fake\"\n"
                                                          << "base_url = \"" << api.base_url() << "/v1\"\n"
                                                          << "wire_api = \"responses\"\n"
                                                          << "env_key = \"ZELK_TEST_MODEL_KEY\"\n"
                                                          << "request_max_retries = 0\n"
                                                          << "stream_max_retries = 0\n";
        extra_env_["CODEX_HOME"] = codex_home_.path().string();
        // The config's env_key names this variable as the place to find the provider's key.
        extra_env_["ZELK_TEST_MODEL_KEY"] = "test-key";
    }

    // The bodies of the model requests of the runs' turns.
    static std::vector<std::string> turns(const FakeModelApi& api) {
        std::vector<std::string> out;
        for (const auto& line : api.requests()) {
            const Json request = Json::parse(line);
            // The config's base URL ends in /v1, so a turn is posted to /v1/responses. Other
            // requests to the fake API are left out of the count.
            if (request["method"] == "POST" &&
                request["path"].get<std::string>().find("/responses") != std::string::npos) {
                out.push_back(request["body"].dump());
            }
        }
        return out;
    }

    // Shared by both starts of the resume test: Codex keeps its sessions under its home, and the
    // second start needs the first one's.
    BuildTempDir codex_home_;
};

TEST_F(CodexExecPeer, an_exec_run_answers_and_a_second_start_resumes_its_session) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(EXEC_REPLY);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    FakeMakerMcp maker;
    ASSERT_TRUE(maker.started()) << "the fake maker's MCP server did not start";
    use_peers(codex, api, maker);
    use_codex_home(api);

    auto first = start(request(Provider::Codex));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["resumed"], false);
    const std::string first_id = (*first)["runId"];
    ASSERT_TRUE(wait_for_end(first_id)) << "the first run did not end";
    ASSERT_EQ(final_event(first_id)->value("kind", ""), "done") << final_event(first_id)->dump();
    const auto first_events = run_events(first_id);
    EXPECT_EQ(first_events.front()["kind"], "started");
    // The final event is last, so the reply is the one before it: with three events, index 1.
    EXPECT_EQ(first_events[first_events.size() - 2]["text"], EXEC_REPLY);
    // Shows that the run really took the exec path, without an app server.
    EXPECT_EQ(profile_reason(), "app_server_unavailable");
    ASSERT_EQ(turns(api).size(), 1u);

    // The session the program named in its stream.
    std::optional<std::string> thread_id;
    // Read before the second start, so that the id can only come from the first run.
    for (const auto& line : lines_of(stream_log())) {
        auto value = parse_json(line);
        if (value && (*value)["type"] == "thread.started") thread_id = (*value)["thread_id"].get<std::string>();
    }
    ASSERT_TRUE(thread_id) << "the program named no session";

    // Only the prompt is changed. The test passes no session id, so the application has to find
    // the session to resume by itself.
    LocalAgentRequest next = request(Provider::Codex);
    next.prompt = "Fortsätt med nästa del";
    auto second = start(next);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["resumed"], true);
    const std::string second_id = (*second)["runId"];
    // The resumed run's first event must already carry the session id that the first run's stream
    // named.
    EXPECT_EQ(run_events(second_id).at(0)["sessionId"], *thread_id);
    ASSERT_TRUE(wait_for_end(second_id)) << "the resumed run did not end";
    EXPECT_EQ(final_event(second_id)->value("kind", ""), "done") << final_event(second_id)->dump();

    // The resumed turn carries the first turn's conversation to the model.
    const auto bodies = turns(api);
    // One request from each run, so index 1 is the resumed turn.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[1].find("Skriv en sammanfattning"), std::string::npos);
    // dump() leaves non-ASCII letters as UTF-8 instead of escaping them, so the Swedish texts can
    // be searched for as written.
    EXPECT_NE(bodies[1].find(EXEC_REPLY), std::string::npos);
    EXPECT_NE(bodies[1].find("Fortsätt med nästa del"), std::string::npos);
}

TEST_F(CodexExecPeer, a_failing_model_api_ends_the_run_with_the_reason_the_stream_gave) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(EXEC_REPLY, 500);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    FakeMakerMcp maker;
    ASSERT_TRUE(maker.started()) << "the fake maker's MCP server did not start";
    use_peers(codex, api, maker);
    use_codex_home(api);

    auto started = start(request(Provider::Codex));
    ASSERT_TRUE(started) << started.error();
    const std::string run_id = (*started)["runId"];
    ASSERT_TRUE(wait_for_end(run_id)) << "the run did not end";
    // The dereference relies on wait_for_end() having just succeeded.
    const Json final = *final_event(run_id);
    ASSERT_EQ(final["kind"], "error");
    // A missing or non-text reason becomes an empty string, which fails the next assertion instead
    // of throwing here.
    const std::string text = final["text"].is_string() ? final["text"].get<std::string>() : "";
    ASSERT_FALSE(text.empty());

    // The page shows what the program's own stream said went wrong, not a log line of its errors.
    std::vector<std::string> stream_reasons;
    for (const auto& line : lines_of(stream_log())) {
        auto value = parse_json(line);
        // Looking up a key in an array or a plain value would throw, so lines that are not JSON
        // objects are skipped.
        if (!value || !value->is_object()) continue;
        if ((*value)["type"] == "error" && (*value)["message"].is_string())
            stream_reasons.push_back((*value)["message"]);
        // The stream gives reasons in two shapes: "error" has its message at the top level, while
        // "turn.failed" holds it inside an "error" object. Both are collected, as either may be
        // the one shown.
        if ((*value)["type"] == "turn.failed" && (*value)["error"].is_object()) {
            stream_reasons.push_back((*value)["error"].value("message", ""));
        }
    }
    ASSERT_FALSE(stream_reasons.empty()) << "the stream gave no reason";
    // The text must equal one of the reasons in full, so a reason with anything added or cut off
    // fails.
    EXPECT_NE(std::find(stream_reasons.begin(), stream_reasons.end(), text), stream_reasons.end()) << text;
}

}  // namespace
}  // namespace zelk::test
