// Claude runs started from the page with the real `claude` program: every permission mode from the
// start to the run's final event, the profile check against the program's own MCP status, and tool
// approvals answered by the page.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/claude_control.h"
#include "local_agent/approval_answer.h"
#include "run_peer_fixture.h"

namespace zelk::test {
namespace {

constexpr const char* CLAUDE_REPLY = "Klart, sammanfattningen är skriven";

// The tool results the model got back, in order: the "tool_result" blocks of the turn requests,
// each taken from the last request that carries it.
std::vector<Json> tool_results(const FakeModelApi& api) {
    std::vector<Json> out;
    const auto requests = RunPeer::turn_requests(api);
    if (requests.empty()) return out;
    for (const Json& message : requests.back()["messages"]) {
        if (!message["content"].is_array()) continue;
        for (const Json& block : message["content"]) {
            if (block.is_object() && block.value("type", "") == "tool_result") out.push_back(block);
        }
    }
    return out;
}

// The text of a tool result's content, whether a text or a list of text blocks.
std::string result_text(const Json& result) {
    const Json& content = result["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
        for (const Json& block : content) {
            if (block.is_object() && block["text"].is_string()) text += block["text"].get<std::string>();
        }
    }
    return text;
}

class ClaudeRunPeer : public RunPeer {
protected:
    // The peers of every Claude run, with the model scripted by `script_json`.
    void use_claude(const std::string& script_json) {
        const auto found = find_peer(Peer::Claude);
        if (!found.path) {
            if (peers_required()) FAIL() << found.reason;
            GTEST_SKIP() << found.reason;
        }
        claude_ = *found.path;
        api_ = std::make_unique<FakeModelApi>(CLAUDE_REPLY, script_json);
        ASSERT_FALSE(api_->base_url().empty()) << "the fake model API did not start";
        ASSERT_TRUE(maker_.started()) << "the fake maker's MCP server did not start";
        use_peers(claude_, *api_, maker_);
    }

    // Starts the run and waits for its final event; answers the run id.
    std::string run_to_the_end(LocalAgentRequest request) {
        auto answer = start(std::move(request));
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return {};
        const std::string run_id = (*answer)["runId"];
        EXPECT_TRUE(wait_for_end(run_id)) << "the run did not end";
        return run_id;
    }

    // The run ended with the model's last answer, and every line the program wrote was one the run
    // knows.
    void expect_answered(const std::string& run_id) {
        const auto final = final_event(run_id);
        ASSERT_TRUE(final);
        EXPECT_EQ((*final)["kind"], "done") << (*final)["text"];
        const auto events = run_events(run_id);
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front()["kind"], "started");
        EXPECT_EQ(events[events.size() - 2]["kind"], "message");
        EXPECT_EQ(events[events.size() - 2]["text"], CLAUDE_REPLY);
        const auto unexpected = unexpected_stream_lines();
        EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    }

    std::filesystem::path claude_;
    std::unique_ptr<FakeModelApi> api_;
    FakeMakerMcp maker_;
};

struct ModeCase {
    std::string name;
    PermissionMode mode;
    // The tool the model calls, which this mode lets run without asking: its name and input, given
    // the agent folder.
    std::string tool;
    std::function<Json(const std::filesystem::path&)> input;
    // What the tool left behind: the file and its content, or the text its result must hold.
    std::string file;
    std::string content;
};

const std::vector<ModeCase> MODE_CASES = {
    {"ask reads a file of its folder", PermissionMode::Ask, "Read",
     [](const std::filesystem::path& folder) {
         return Json{{"file_path", (folder / "kapitel.txt").string()}};
     },
     "", "Alfa är den första bokstaven"},
    {"edits writes a file without asking", PermissionMode::Edits, "Write",
     [](const std::filesystem::path& folder) {
         return Json{{"file_path", (folder / "utkast.txt").string()}, {"content", "Ett utkast"}};
     },
     "utkast.txt", "Ett utkast"},
    {"bypass runs a command without asking", PermissionMode::Bypass, "Bash",
     [](const std::filesystem::path&) {
         return Json{{"command", "printf 'utan fråga' > kommando.txt"}};
     },
     "kommando.txt", "utan fråga"},
};

class ClaudeModePeer : public ClaudeRunPeer, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ClaudeModePeer, runs_from_the_start_to_the_models_answer) {
    const ModeCase& c = GetParam();
    const auto folder = agent_folder();
    write_file(folder / "kapitel.txt", "Alfa är den första bokstaven\n");
    const Json script = Json::array({{{"tool", c.tool}, {"input", c.input(folder)}}, {{"text", CLAUDE_REPLY}}});
    use_claude(script.dump());
    if (HasFatalFailure() || IsSkipped()) return;
    // The program refuses its bypass mode to root, so as root that mode runs as an unprivileged user.
    if (c.mode == PermissionMode::Bypass && ::geteuid() == 0) {
        run_unprivileged(claude_);
        if (HasFatalFailure()) return;
    }

    const std::string run_id = run_to_the_end(request(Provider::Claude, c.mode));
    ASSERT_FALSE(run_id.empty());
    expect_answered(run_id);
    EXPECT_EQ(profile_reason(), "verified_vaskor_profile");
    for (const auto& kind : kinds(run_id)) EXPECT_NE(kind, "approval") << "this mode asks nothing";

    const auto results = tool_results(*api_);
    ASSERT_EQ(results.size(), 1u) << "the tool's result reached the model";
    EXPECT_NE(results[0].value("is_error", false), true) << result_text(results[0]);
    if (c.file.empty()) {
        EXPECT_NE(result_text(results[0]).find(c.content), std::string::npos) << result_text(results[0]);
    } else {
        EXPECT_EQ(read_file(folder / c.file), c.content);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClaudeModePeer, ::testing::ValuesIn(MODE_CASES), CaseName{});

TEST_F(ClaudeRunPeer, as_root_the_bypass_refusal_reaches_the_page_as_the_runs_error) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the program refuses its bypass mode only to root, and this test does not run as root";
    }
    use_claude("[]");
    if (HasFatalFailure() || IsSkipped()) return;

    const std::string run_id = run_to_the_end(request(Provider::Claude, PermissionMode::Bypass));
    ASSERT_FALSE(run_id.empty());
    const auto final = final_event(run_id);
    ASSERT_TRUE(final);
    EXPECT_EQ((*final)["kind"], "error");
    const std::string text = (*final)["text"].is_string() ? (*final)["text"].get<std::string>() : "";
    EXPECT_NE(text.find("root"), std::string::npos) << text;
    EXPECT_TRUE(turn_requests(*api_).empty()) << "no turn reached the model";
}

TEST_F(ClaudeRunPeer, lists_the_runs_endpoint_and_the_makers_server_as_connected_before_the_first_turn) {
    use_claude("[]");
    if (HasFatalFailure() || IsSkipped()) return;

    const std::string run_id = run_to_the_end(request(Provider::Claude));
    ASSERT_FALSE(run_id.empty());
    expect_answered(run_id);
    EXPECT_EQ(profile_reason(), "verified_vaskor_profile");

    // The program's own account of its session: the two servers, connected, and their tools.
    std::optional<Json> init;
    for (const auto& line : lines_of(stream_log())) {
        auto value = parse_json(line);
        if (value && (*value)["type"] == "system" && (*value)["subtype"] == "init") init = *value;
    }
    ASSERT_TRUE(init) << "the program wrote no session start";
    std::map<std::string, std::string> servers;
    for (const Json& server : (*init)["mcp_servers"]) servers[server["name"]] = server["status"];
    EXPECT_EQ(servers,
              (std::map<std::string, std::string>{{"zelk-mirt", "connected"}, {"zelk-vaskor-files", "connected"}}));
    std::set<std::string> tools;
    for (const Json& tool : (*init)["tools"]) tools.insert(tool.get<std::string>());
    EXPECT_TRUE(tools.count("mcp__zelk-vaskor-files__zelk_upload_local_file"));
    EXPECT_TRUE(tools.count("mcp__zelk-mirt__zelk_observe"));

    const auto methods = maker_.methods();
    EXPECT_NE(std::find(methods.begin(), methods.end(), "initialize"), methods.end());
    EXPECT_NE(std::find(methods.begin(), methods.end(), "tools/list"), methods.end());
    EXPECT_FALSE(maker_.saw_authorization()) << "the endpoint's token went to the maker's server";

    // The program's status answers echo its MCP configuration with the endpoint's token in it; the
    // token reaches neither the page nor the diagnostics.
    auto endpoint = ensure_local_upload_server(servers_, services_.upload, request(Provider::Claude));
    ASSERT_TRUE(endpoint) << endpoint.error();
    const std::string token = (*endpoint)->token();
    ASSERT_FALSE(token.empty());
    for (const auto& event : page_events_.events()) EXPECT_EQ(event.detail.dump().find(token), std::string::npos);
    EXPECT_EQ(read_file(dir_.path() / "data" / DIAGNOSTICS_FILE_NAME).find(token), std::string::npos);
}

struct ApprovalCase {
    std::string name;
    bool allowed;
};

class ClaudeApprovalPeer : public ClaudeRunPeer, public ::testing::WithParamInterface<ApprovalCase> {};

TEST_P(ClaudeApprovalPeer, the_pages_answer_reaches_the_model_as_the_tools_result) {
    const bool allowed = GetParam().allowed;
    const auto target = agent_folder() / "godkänd.txt";
    const Json script =
        Json::array({{{"tool", "Write"}, {"input", {{"file_path", target.string()}, {"content", "Godkänt innehåll"}}}},
                     {{"text", CLAUDE_REPLY}}});
    use_claude(script.dump());
    if (HasFatalFailure() || IsSkipped()) return;

    auto answer = start(request(Provider::Claude, PermissionMode::Ask));
    ASSERT_TRUE(answer) << answer.error();
    const std::string run_id = (*answer)["runId"];
    std::optional<Json> approval;
    ASSERT_TRUE(until(
        [&] {
            for (const Json& event : run_events(run_id)) {
                if (event["kind"] == "approval") approval = event["approval"];
            }
            return approval.has_value() || final_event(run_id).has_value();
        },
        RUN_LIMIT));
    ASSERT_TRUE(approval) << "the run ended without asking: " << final_event(run_id)->dump();
    EXPECT_NE(approval->dump().find("godkänd.txt"), std::string::npos) << approval->dump();

    // The user confirms what the page allowed; a page's denial asks the user nothing.
    if (allowed) desktop_.dialogs.queue_prompt_answer(true);
    auto next = local_agent_respond_approval(agent_, run_id, (*approval)["requestId"], allowed, std::nullopt);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->is_null()) << "nothing else waits";
    EXPECT_EQ(desktop_.dialogs.prompts().size(), allowed ? 1u : 0u);

    ASSERT_TRUE(wait_for_end(run_id)) << "the run did not end";
    expect_answered(run_id);
    const auto results = tool_results(*api_);
    ASSERT_EQ(results.size(), 1u);
    if (allowed) {
        EXPECT_NE(results[0].value("is_error", false), true) << result_text(results[0]);
        EXPECT_EQ(read_file(target), "Godkänt innehåll");
    } else {
        EXPECT_EQ(results[0].value("is_error", false), true);
        EXPECT_NE(result_text(results[0]).find(CLAUDE_DENIED_BY_USER_TEXT), std::string::npos)
            << result_text(results[0]);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ClaudeApprovalPeer,
                         ::testing::Values(ApprovalCase{"allowed", true}, ApprovalCase{"denied", false}), CaseName{});

}  // namespace
}  // namespace zelk::test
