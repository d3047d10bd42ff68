// Codex runs as the page drives them, against the real `codex app-server`: started with
// `local_agent_start`, approvals answered with `local_agent_respond_approval`, stopped with
// `local_agent_cancel`, and followed through the page events to the final one. The model is the
// fake model API on 127.0.0.1, scripted to call the tools a real model would.
//
// The runs are started without the Vaskor profile: it needs the maker's remote MCP server, which a
// test without the network cannot reach.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_agent/status.h"
#include "agent/native_trust.h"
#include "agent/receipts.h"
#include "agent/run_events.h"
#include "agent/start_checks.h"
#include "codex/event_pump.h"
#include "local_agent/approval_answer.h"
#include "local_agent/cancel.h"
#include "local_agent/start.h"
#include "platform/headless/headless.h"
#include "services/locale_prompts.h"
#include "services/vaskor_origin.h"
#include "support/agent_context.h"
#include "support/agent_desktop.h"
#include "support/codex_peer.h"
#include "support/peers.h"
#include "support/recording_page_events.h"
#include "support/test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* WORKSPACE = "0b7f3c52-1d6e-4a8b-9c3d-2e5f6a7b8c9d";
// The n-th actor (0 to 9): each actor's runs make a Codex thread of their own.
std::string actor(int n) { return "67e55044-10b1-426f-9247-bb680e5fe0c" + std::to_string(n); }
constexpr const char* APP_SERVER_REPLY = "Klart från modellen";
// Older than the profile needs, so the runs start without it.
constexpr const char* VERSION_WITHOUT_PROFILE = "codex-cli 0.150.0";

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// `{"tool": "exec_command", ...}`: the model runs `cmd` in a shell; with `escalate` it asks to run
// it outside the sandbox, which the user must allow.
Json exec_step(const std::string& cmd, bool escalate) {
    Json input = {{"cmd", cmd}};
    if (escalate) {
        input["sandbox_permissions"] = "require_escalated";
        input["justification"] = "Skriver en fil åt testet";
    }
    return {{"tool", "exec_command"}, {"input", input}};
}

class CodexRunPeer : public test::AgentDesktopTest {
protected:
    void TearDown() override {
        agent_.registry->stop_all();
        sessions_->close_all();
        sessions_->join_threads();
    }

    // The services of the bridge's run start, with the real program behind copies of its lines.
    void use_real_codex(const std::filesystem::path& codex, const FakeModelApi& api) {
        const auto codex_home = home_.path() / ".codex";
        write_fake_codex_config(codex_home, api);
        AgentContext* agent = &agent_;
        services_.agent = agent;
        services_.upload_servers = &servers_;
        services_.upload.agent_state = agent_.registry;
        services_.find_program = [codex](Provider) -> std::optional<std::string> { return codex.string(); };
        services_.probe_version = [](const std::string&) -> std::optional<std::string> {
            return VERSION_WITHOUT_PROFILE;
        };
        auto environment = std::make_shared<CodexEnvironment>();
        environment->request_timeout = 60s;
        environment->turn_start_timeout = 60s;
        services_.codex.agent = agent;
        services_.codex.sessions = sessions_;
        services_.codex.environment = std::move(environment);
        services_.codex.spawn = real_codex_spawn(home_.path(), codex_home, wire_);
    }

    // Starts a run of `actor` as the page does, its start already approved; answers the run id.
    std::string start(const std::string& actor) {
        LocalAgentRequest request;
        request.provider = Provider::Codex;
        request.prompt = "Gör en kurs om alfa";
        request.workspace_key = WORKSPACE;
        request.actor_id = actor;
        request.locale = "sv";
        agent_.trust->approve(start_approval_key("codex", WORKSPACE, actor));
        auto answer = local_agent_start(services_, "main", request);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        if (!answer) return "";
        EXPECT_EQ((*answer)["resumed"], false);
        return (*answer)["runId"].get<std::string>();
    }

    // The page events of the run, in order.
    std::vector<Json> events(const std::string& run_id) const {
        std::vector<Json> out;
        for (const Json& detail : page_events_.details(LOCAL_AGENT_EVENT_NAME)) {
            if (detail.value("runId", "") == run_id) out.push_back(detail);
        }
        return out;
    }
    std::vector<Json> events(const std::string& run_id, const std::string& kind) const {
        std::vector<Json> out;
        for (const Json& event : events(run_id)) {
            if (event["kind"] == kind) out.push_back(event);
        }
        return out;
    }
    // Waits for the run's final event and answers it (null when none came).
    Json final_event(const std::string& run_id) const {
        Json found;
        eventually([&] {
            for (const Json& event : events(run_id)) {
                const std::string kind = event["kind"];
                if (kind == "done" || kind == "error" || kind == "cancelled") found = event;
            }
            return !found.is_null();
        });
        return found;
    }
    // Waits for the run's approval event and answers it (null when none came).
    Json approval_event(const std::string& run_id) const {
        Json found;
        eventually([&] {
            auto approvals = events(run_id, "approval");
            if (!approvals.empty()) found = approvals.front();
            return !found.is_null() || !final_event_now(run_id).is_null();
        });
        return found;
    }
    Json final_event_now(const std::string& run_id) const {
        for (const Json& event : events(run_id)) {
            const std::string kind = event["kind"];
            if (kind == "done" || kind == "error" || kind == "cancelled") return event;
        }
        return nullptr;
    }

    bool active(const std::string& run_id) { return agent_.registry->find_run(run_id) != nullptr; }

    // The answer the page gives to the run's current approval.
    Result<OrderedJson> answer(const std::string& run_id, const Json& approval, bool allow) {
        return local_agent_respond_approval(agent_, run_id, approval["approval"]["requestId"].get<std::string>(), allow,
                                            std::nullopt);
    }

    BuildTempDir home_;
    UploadServers servers_;
    RunStartServices services_;
    std::shared_ptr<CodexSessions> sessions_ = std::make_shared<CodexSessions>();
    CodexWireCopies wire_{home_.path()};
};

TEST_F(CodexRunPeer, a_run_started_from_the_page_ends_done_with_the_models_answer) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(APP_SERVER_REPLY);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);

    const std::string run_id = start(actor(1));
    ASSERT_FALSE(run_id.empty());
    Json done = final_event(run_id);
    ASSERT_FALSE(done.is_null()) << "the run did not end";
    EXPECT_EQ(done["kind"], "done") << done.dump();
    EXPECT_EQ(done["provider"], "codex");
    auto messages = events(run_id, "message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["text"], APP_SERVER_REPLY);
    EXPECT_EQ(events(run_id).front()["kind"], "started");
    // Gone from the active runs before the page heard the end, and recorded as done.
    EXPECT_FALSE(active(run_id));
    const auto records = agent_.registry->run_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(run_status_text(records.back().status), "done");
    EXPECT_EQ(records.back().final_text, APP_SERVER_REPLY);
}

TEST_F(CodexRunPeer, a_failing_model_api_ends_the_run_with_the_apis_own_error_text_on_the_page) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    // A refused request (400): the program passes the API's message on as it is.
    FakeModelApi api(APP_SERVER_REPLY, 400);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);

    const std::string run_id = start(actor(1));
    ASSERT_FALSE(run_id.empty());
    Json end = final_event(run_id);
    ASSERT_FALSE(end.is_null()) << "the run did not end";
    EXPECT_EQ(end["kind"], "error");
    ASSERT_TRUE(end["text"].is_string()) << end.dump();
    EXPECT_NE(end["text"].get<std::string>().find(FakeModelApi::ERROR_TEXT), std::string::npos) << end.dump();
    EXPECT_FALSE(active(run_id));
}

TEST_F(CodexRunPeer, a_profiled_start_reads_the_programs_settings_and_starts_no_turn_without_the_makers_server) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(APP_SERVER_REPLY);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);
    // The installed program is new enough for the profile: the start reads the program's settings
    // and skills, starts the thread with the profile's configuration and then finds the maker's
    // MCP server, which this test has no network for, not connected.
    services_.probe_version = [](const std::string&) -> std::optional<std::string> { return "codex-cli 0.177.3"; };
    LocalAgentRequest request;
    request.provider = Provider::Codex;
    request.prompt = "Gör en kurs om alfa";
    request.workspace_key = WORKSPACE;
    request.actor_id = actor(1);
    agent_.trust->approve(start_approval_key("codex", WORKSPACE, request.actor_id));
    auto answer = local_agent_start(services_, "main", request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ZELK_MCP_NOT_READY_TEXT);

    for (const auto& sent : api.requests()) EXPECT_EQ(sent.find("/responses"), std::string::npos) << "a model turn ran";
    { EXPECT_EQ(sessions_->size(), 0u) << "the app server of the refused start was kept"; }
    expect_codex_wire_matches_the_schema(codex, home_.path(), wire_, 6);
}

TEST_F(CodexRunPeer, a_command_that_asks_runs_only_when_the_page_and_the_user_allow_it) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    struct Case {
        std::string name;
        bool page_allows;
        bool user_allows;  // in the native confirmation that an allow from the page brings up
    };
    int next_actor = 0;
    for (const Case& c : std::vector<Case>{
             {"allowed", true, true}, {"denied-by-the-page", false, false}, {"refused-in-the-prompt", true, false}}) {
        const std::string actor_id = actor(next_actor++);
        SCOPED_TRACE(c.name);
        const auto marker = home_.path() / ("kommando-" + c.name + ".txt");
        FakeModelApi api(APP_SERVER_REPLY,
                         dump_compact(Json::array({exec_step("echo hej > " + marker.string(), true)})));
        ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
        use_real_codex(codex, api);
        const std::size_t prompts_before = desktop_.dialogs.prompts().size();

        // Each case is a run of its own actor: a thread of its own, so the script starts over.
        const std::string run_id = start(actor_id);
        ASSERT_FALSE(run_id.empty());
        Json asked = approval_event(run_id);
        ASSERT_FALSE(asked.is_null()) << "no approval reached the page; final: " << final_event_now(run_id).dump();
        EXPECT_EQ(asked["provider"], "codex");
        EXPECT_EQ(asked["approval"]["serverName"], "Codex på den här datorn");
        EXPECT_EQ(asked["approval"]["toolTitle"], "Kör ett lokalt kommando");
        EXPECT_EQ(asked["approval"]["message"], "Skriver en fil åt testet");
        // The status the page reads while the run waits shows the same approval.
        const auto waiting = agent_.registry->workspace_active_runs(WORKSPACE, actor_id);
        ASSERT_EQ(waiting.size(), 1u);
        ASSERT_TRUE(waiting[0].approval);
        EXPECT_EQ(waiting[0].approval->request_id, asked["approval"]["requestId"].get<std::string>());

        desktop_.dialogs.queue_prompt_answer(c.user_allows);
        auto answered = answer(run_id, asked, c.page_allows);
        ASSERT_TRUE(answered) << answered.error();

        Json end = final_event(run_id);
        ASSERT_FALSE(end.is_null()) << "the run did not end";
        EXPECT_EQ(end["kind"], "done") << end.dump();
        EXPECT_EQ(std::filesystem::exists(marker), c.page_allows && c.user_allows);
        // The server's withdrawal of the answered request cleared the approval on the page.
        EXPECT_FALSE(events(run_id, "approval_cancelled").empty());
        // Only an allow from the page asks the user, and the question names the command.
        const auto prompts = desktop_.dialogs.prompts();
        ASSERT_EQ(prompts.size(), prompts_before + (c.page_allows ? 1 : 0));
        if (c.page_allows) {
            EXPECT_NE(prompts.back().informative.find(marker.string()), std::string::npos)
                << prompts.back().informative;
        }
        auto receipts = events(run_id, "receipt");
        ASSERT_FALSE(receipts.empty());
        EXPECT_EQ(receipts.back()["receipt"]["state"], c.page_allows && c.user_allows ? "accepted" : "failed")
            << receipts.back().dump();
    }
    expect_codex_wire_matches_the_schema(codex, home_.path(), wire_, 3, 3);
}

TEST_F(CodexRunPeer, a_file_change_outside_the_agent_folder_waits_for_the_pages_allow) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    // The program takes an `apply_patch` command for a file change of its own; one outside the
    // run's folder leaves the sandbox, so it asks first.
    const auto changed = home_.path() / "utanfor.txt";
    const std::string patch =
        "apply_patch <<'PATCH'\n*** Begin Patch\n*** Add File: " + changed.string() + "\n+hej\n*** End Patch\nPATCH\n";
    FakeModelApi api(APP_SERVER_REPLY, dump_compact(Json::array({exec_step(patch, false)})));
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);

    const std::string run_id = start(actor(1));
    ASSERT_FALSE(run_id.empty());
    Json asked = approval_event(run_id);
    ASSERT_FALSE(asked.is_null()) << "no approval reached the page; final: " << final_event_now(run_id).dump();
    EXPECT_EQ(asked["approval"]["toolTitle"], "Ändra lokala filer");
    EXPECT_FALSE(std::filesystem::exists(changed));

    desktop_.dialogs.queue_prompt_answer(true);
    auto answered = answer(run_id, asked, true);
    ASSERT_TRUE(answered) << answered.error();
    // The confirmation named the file, as the program announced it before asking.
    const auto prompts = desktop_.dialogs.prompts();
    ASSERT_FALSE(prompts.empty());
    EXPECT_NE(prompts.back().informative.find(changed.string()), std::string::npos) << prompts.back().informative;

    Json end = final_event(run_id);
    ASSERT_FALSE(end.is_null()) << "the run did not end";
    EXPECT_EQ(end["kind"], "done") << end.dump();
    EXPECT_EQ(read_file(changed), "hej\n");
    auto receipts = events(run_id, "receipt");
    ASSERT_FALSE(receipts.empty());
    EXPECT_EQ(receipts.back()["receipt"]["state"], "accepted") << receipts.back().dump();
    expect_codex_wire_matches_the_schema(codex, home_.path(), wire_, 3, 1);
}

TEST_F(CodexRunPeer, a_call_of_the_runs_own_upload_tool_with_an_unknown_argument_is_a_failed_receipt) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(
        APP_SERVER_REPLY,
        dump_compact(Json::array({Json{{"tool", "zelk_upload_local_file"}, {"input", {{"okand", "värde"}}}}})));
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);

    const std::string run_id = start(actor(1));
    ASSERT_FALSE(run_id.empty());
    Json end = final_event(run_id);
    ASSERT_FALSE(end.is_null()) << "the run did not end";
    EXPECT_EQ(end["kind"], "done") << end.dump();

    auto receipts = events(run_id, "receipt");
    ASSERT_EQ(receipts.size(), 1u) << "the model's call never reached the endpoint";
    const Json& receipt = receipts[0]["receipt"];
    EXPECT_EQ(receipt["state"], "failed") << receipt.dump();
    EXPECT_NE(receipt.dump().find("invalid_upload_arguments"), std::string::npos) << receipt.dump();
    // The endpoint's refusal went back to the model as the tool's output.
    bool refusal_seen = false;
    for (const auto& request : api.requests()) {
        refusal_seen = refusal_seen || request.find("invalid_upload_arguments") != std::string::npos;
    }
    EXPECT_TRUE(refusal_seen);
}

TEST_F(CodexRunPeer, a_cancel_from_the_page_interrupts_the_turn_and_ends_the_run_cancelled) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(APP_SERVER_REPLY, FakeModelApi::HOLD);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    use_real_codex(codex, api);

    const std::string run_id = start(actor(1));
    ASSERT_FALSE(run_id.empty());
    ASSERT_TRUE(eventually([&] { return !api.requests().empty(); })) << "the model was never asked";
    auto cancelled = local_agent_cancel_run(agent_, run_id);
    ASSERT_TRUE(cancelled) << cancelled.error();

    Json end = final_event(run_id);
    ASSERT_FALSE(end.is_null()) << "the run did not end";
    EXPECT_EQ(end["kind"], "cancelled") << end.dump();
    EXPECT_FALSE(active(run_id));
    EXPECT_TRUE(events(run_id, "message").empty());
}

}  // namespace
}  // namespace zelk::test
