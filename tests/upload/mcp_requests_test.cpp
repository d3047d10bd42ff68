// The endpoint's JSON-RPC answers, without HTTP, and the small helpers around it.
#include "upload/local_upload_mcp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/command.h"
#include "agent/run_registry.h"

namespace zelk {
namespace {

// A tool handler that records its calls and answers a fixed structured content.
struct RecordingTool {
    // The default is a finished upload, so a test that sets nothing gets a success. A test that
    // wants another outcome assigns this before sending its message.
    Json answer = Json{{"complete", true}, {"state", "uploaded"}};
    // Arguments in the order they were received. An empty list is how the tests prove that a
    // message was answered without running the tool.
    std::vector<Arguments> calls;

    // The returned handler keeps a pointer to this object, so the RecordingTool must outlive it
    // and stay in place. It reads `answer` when it is called, not when it is made.
    UploadToolHandler handler() {
        return [this](const Arguments& arguments) {
            calls.push_back(arguments);
            return answer;
        };
    }
};

// Sends one message straight to the request function, with no HTTP and so no token involved.
// std::nullopt means that no reply is due, which differs from a reply holding an error. The
// message must be well-formed JSON, because parsing happens here and not in the code under test.
// Each call makes a new handler, but the calls add up in the same `tool`.
std::optional<Json> answer(const std::string& message, RecordingTool& tool) {
    return handle_upload_mcp_request(Json::parse(message), tool.handler());
}

// The id comes back with its own type: the number 1, the string "a-7", and even null, since a null
// id that is present still asks for a reply. The second case also shows that a request without the
// "jsonrpc" member is answered. The client's "1999-01-01" is not echoed: initialize answers with
// the endpoint's own protocol version.
TEST(UploadMcpRequests, answer_the_offered_methods_with_the_id_unchanged) {
    RecordingTool tool;
    const struct {
        std::string message;
        std::string response;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a-7","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
         R"({"id":"a-7","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
         R"("serverInfo":{"name":"zelk-vaskor-files","version":"1"}}})"},
    };
    for (const auto& c : cases) {
        const auto response = answer(c.message, tool);
        ASSERT_TRUE(response) << c.message;
        // Comparing the dumped text checks the whole reply at once, so an extra member would fail
        // too. The expected strings list their keys in alphabetical order, as the dump writes
        // them.
        EXPECT_EQ(dump_compact(*response), c.response);
    }

    // The list is compared with the descriptor function itself, so rewording the tool's
    // description does not break this test, while adding a second tool does.
    const auto listed = answer(R"({"id":2,"method":"tools/list"})", tool);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at("result"), (Json{{"tools", Json::array({upload_tool_descriptor()})}}));
    EXPECT_TRUE(tool.calls.empty());
}

// The first message has no id, which makes it a notification. The array is not unpacked: its entry
// has an id and a known method, yet nothing is answered. A string, a number and null are not
// requests at all.
TEST(UploadMcpRequests, give_no_reply_to_notifications_batches_and_other_values) {
    RecordingTool tool;
    for (const char* message : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                R"([{"id":1,"method":"ping"}])", R"("ping")", "7", "null"}) {
        EXPECT_EQ(answer(message, tool), std::nullopt) << message;
    }
}

// Each message has an id, so silence would leave the client waiting. The last three carry
// acceptable arguments, which leaves the tool name (missing, not a string, or another tool's) as
// the only reason to refuse. A wrong shape of `params` gets the same -32601 as an unknown method,
// not a code of its own.
TEST(UploadMcpRequests, answer_anything_else_with_the_unknown_method_error) {
    RecordingTool tool;
    for (const char* message : {
             R"({"id":1})",
             R"({"id":1,"method":7})",
             R"({"id":1,"method":"resources/list"})",
             R"({"id":1,"method":"tools/call"})",
             R"({"id":1,"method":"tools/call","params":["zelk_upload_local_file"]})",
             R"({"id":1,"method":"tools/call","params":{"arguments":{"idempotency_key":"k"}}})",
             R"({"id":1,"method":"tools/call","params":{"name":3,"arguments":{"idempotency_key":"k"}}})",
             R"({"id":1,"method":"tools/call","params":{"name":"zelk_start","arguments":{"idempotency_key":"k"}}})",
         }) {
        const auto response = answer(message, tool);
        ASSERT_TRUE(response) << message;
        EXPECT_EQ(dump_compact(*response),
                  R"({"error":{"code":-32601,"message":"Unknown local file tool method"},"id":1,"jsonrpc":"2.0"})")
            << message;
    }
    EXPECT_TRUE(tool.calls.empty());
}

// The tool's answer is returned twice: as an object in structuredContent and as its compact dump
// in a text item, which is why the quotes are escaped there. Both must be built from the same
// value.
TEST(UploadMcpRequests, hand_valid_arguments_to_the_tool_and_wrap_its_answer) {
    RecordingTool tool;
    tool.answer = Json{{"complete", true}, {"state", "uploaded"}, {"url", "https://cdn.example/x.png"}};
    const auto response = answer(R"({"id":5,"method":"tools/call","params":{"name":"zelk_upload_local_file",)"
                                 R"("arguments":{"idempotency_key":"logo-1","path_hint":"/home/ada/logo.png"}}})",
                                 tool);
    // This has to stop the test on failure, since the next lines read calls[0].
    ASSERT_EQ(tool.calls.size(), 1u);
    EXPECT_EQ(tool.calls[0].idempotency_key, "logo-1");
    EXPECT_EQ(tool.calls[0].path_hint, std::optional<std::string>("/home/ada/logo.png"));
    ASSERT_TRUE(response);
    EXPECT_EQ(
        dump_compact(*response),
        R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":)"
        R"("{\"complete\":true,\"state\":\"uploaded\",\"url\":\"https://cdn.example/x.png\"}","type":"text"}],)"
        R"("isError":false,"structuredContent":{"complete":true,"state":"uploaded","url":"https://cdn.example/x.png"}}})");
}

// isError is false only for a `complete` that is the boolean true. The string "true", a missing
// member and an answer that is not even an object count as errors, so the member must not be
// looked up before the type is known.
TEST(UploadMcpRequests, count_any_answer_without_a_true_complete_as_an_error) {
    const Json answers[] = {
        Json{{"code", "upload_session_inactive"}, {"complete", false}, {"state", "refused"}},
        Json{{"complete", "true"}, {"state", "uploaded"}},
        Json{{"state", "uploaded"}},
        Json::array(),
    };
    for (const Json& tool_answer : answers) {
        RecordingTool tool;
        tool.answer = tool_answer;
        const auto response = answer(
            R"({"id":1,"method":"tools/call","params":{"name":"zelk_upload_local_file","arguments":{"idempotency_key":"k"}}})",
            tool);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->at("result").at("isError"), true) << tool_answer;
        // The answer is passed on unchanged even when it counts as an error, including the bare
        // array.
        EXPECT_EQ(response->at("result").at("structuredContent"), tool_answer);
    }
}

// Here the tool is named correctly, so the fault is reported inside a normal result with isError
// set, not as a JSON-RPC error. The cases are no arguments, an unknown member, a key that is not a
// string, and a path hint that is not absolute.
TEST(UploadMcpRequests, refuse_unreadable_or_unchecked_arguments_as_a_result_without_running_the_tool) {
    RecordingTool tool;
    for (const char* params : {
             R"({"name":"zelk_upload_local_file"})",
             R"({"name":"zelk_upload_local_file","arguments":{"idempotency_key":"k","extra":1}})",
             R"({"name":"zelk_upload_local_file","arguments":{"idempotency_key":42}})",
             R"({"name":"zelk_upload_local_file","arguments":{"idempotency_key":"k","path_hint":"relative/x"}})",
         }) {
        const auto response = answer(std::string(R"({"id":9,"method":"tools/call","params":)") + params + "}", tool);
        ASSERT_TRUE(response) << params;
        // All four cases give the same text, so the reply does not tell the client which argument
        // was refused.
        EXPECT_EQ(
            dump_compact(response->at("result")),
            R"({"content":[{"text":"{\"code\":\"invalid_upload_arguments\",\"complete\":false,\"state\":\"refused\"}",)"
            R"("type":"text"}],"isError":true,"structuredContent":{"code":"invalid_upload_arguments",)"
            R"("complete":false,"state":"refused"}})")
            << params;
    }
    EXPECT_TRUE(tool.calls.empty());
}

// The groups must be 8-4-4-4-12 lowercase hex digits with nothing around them. The sixth text has
// only 11 digits in its last group, and the fifth shows that a leading space is not trimmed.
TEST(CanonicalUuid, is_only_the_lowercase_hyphenated_form) {
    EXPECT_TRUE(is_canonical_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"));
    for (const char* text : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                             "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                             " 67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c", ""}) {
        EXPECT_FALSE(is_canonical_uuid(text)) << text;
    }
}

TEST(CodexUploadServerArgs, registers_the_endpoint_and_passes_the_token_only_by_environment) {
    const UploadServer server("http://127.0.0.1:40123/mcp", std::string(64, 'a'), nullptr);
    AgentCommand command;
    command.args = {"exec", "--json"};
    codex_upload_server_args(server, command);
    // The whole list is compared, which proves two things: the new option goes after the arguments
    // already there, and the token's value is in none of them. Only the variable's name appears,
    // since other processes can often read a command line.
    EXPECT_EQ(command.args,
              (std::vector<std::string>{"exec", "--json", "-c",
                                        R"(mcp_servers.zelk-vaskor-files={url="http://127.0.0.1:40123/mcp", )"
                                        R"(bearer_token_env_var="ZELK_VASKOR_FILE_TOKEN", )"
                                        R"(default_tools_approval_mode="approve", tool_timeout_sec=600})"}));
    EXPECT_EQ(command.env, (std::map<std::string, std::string>{{"ZELK_VASKOR_FILE_TOKEN", std::string(64, 'a')}}));
}

TEST(FindActiveRunId, finds_the_live_run_of_the_same_provider_actor_and_workspace) {
    const std::string actor = "11111111-2222-4333-8444-555555555555";
    const std::string workspace = "66666666-7777-4888-9999-aaaaaaaaaaaa";
    auto state = std::make_shared<RunRegistry>();
    // Adds a run that differs from the others only in the fields that the search looks at.
    auto add_run = [&](const std::string& id, Provider provider, std::optional<std::string> run_actor,
                       const std::string& run_workspace, bool cancelled) {
        auto run = std::make_shared<RunControl>();
        run->run_id = id;
        run->provider = provider;
        run->actor_id = std::move(run_actor);
        run->workspace_key = run_workspace;
        run->cancelled = cancelled;
        state->add_run(run);
    };
    // Each of these four runs misses exactly one condition of a search for Claude, `actor` and
    // `workspace`. If the search dropped one of its checks, the matching run would be returned
    // instead of nothing.
    add_run("local-1-1", Provider::Claude, actor, workspace, true);           // cancelled
    add_run("local-1-2", Provider::Codex, actor, workspace, false);           // other provider
    add_run("local-1-3", Provider::Claude, std::nullopt, workspace, false);   // no actor
    add_run("local-1-4", Provider::Claude, actor, "other-workspace", false);  // other workspace
    const std::weak_ptr<RunRegistry> weak = state;

    EXPECT_EQ(find_active_run_id(weak, Provider::Claude, actor, workspace), std::nullopt);
    EXPECT_EQ(find_active_run_id(weak, Provider::Codex, actor, workspace), std::optional<std::string>("local-1-2"));
    add_run("local-1-5", Provider::Claude, actor, workspace, false);
    EXPECT_EQ(find_active_run_id(weak, Provider::Claude, actor, workspace), std::optional<std::string>("local-1-5"));

    // The lambda holds `state` by reference, so this drops the test's only owning pointer. A
    // search through the expired weak pointer must report no run instead of touching the registry.
    state.reset();
    EXPECT_EQ(find_active_run_id(weak, Provider::Claude, actor, workspace), std::nullopt);
}

}  // namespace
}  // namespace zelk
