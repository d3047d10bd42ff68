/*
 * Checks how one line of `codex exec` JSON output turns into at most one agent event, and how a
 * tool item turns into a tool event. The first test feeds lines to parse_codex_exec_line and
 * compares the text that describe makes of the event, so kind and content are checked together.
 * The second calls codex_tool_item_result directly to see what that text does not show, such as
 * status, tier and data.
 */
#include "agent/codex_exec_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stream_event_text.h"

namespace zelk {
namespace {

using test::describe;

TEST(CodexExecLine, maps_the_line_types) {
    struct Case {
        std::string line;
        // No value means that the line gives no event, which differs from an event with empty
        // content such as `failed:`.
        std::optional<std::string> event;
    };
    // For `error` lines a text message is passed on even when empty, while a number or a missing
    // field gives the fixed Swedish sentence. The phase of an agent message decides its kind:
    // `commentary` becomes progress, `final_answer` or no phase becomes text. A top-level array
    // and JSON cut off in the middle give no event and do not throw.
    const std::vector<Case> cases = {
        {R"({"type":"thread.started","thread_id":"th-1"})", "session:th-1"},
        {R"({"type":"thread.started","thread_id":7})", std::nullopt},
        {R"({"type":"turn.completed","usage":{}})", "completed:-"},
        {R"({"type":"turn.failed","error":{"message":"kvoten slut"}})", "failed:kvoten slut"},
        {R"({"type":"error","message":"Reconnecting... 2/5"})", "failed:Reconnecting... 2/5"},
        {R"({"type":"error","message":""})", "failed:"},
        {R"({"type":"error","message":42})", "failed:Den lokala Codex-körningen misslyckades"},
        {R"({"type":"error"})", "failed:Den lokala Codex-körningen misslyckades"},
        {R"({"type":"item.started","item":{"type":"command_execution"}})", "progress:Arbetar med Zelk\u2026"},
        {R"({"type":"item.started","item":{"type":"reasoning"}})", std::nullopt},
        {R"({"type":"item.completed","item":{"type":"agent_message","text":"Svar"}})", "text:Svar"},
        {R"({"type":"item.completed","item":{"type":"agent_message","text":"Svar","phase":"final_answer"}})",
         "text:Svar"},
        {R"({"type":"item.completed","item":{"type":"agent_message","text":"Tänker","phase":"commentary"}})",
         "progress:Tänker"},
        {R"({"type":"item.completed","item":{"type":"agent_message"}})", std::nullopt},
        {R"({"type":"item.completed","item":{"type":"reasoning","text":"x"}})", std::nullopt},
        {R"({"type":"item.completed","item":{"type":"mcp_tool_call","id":"m1"}})", "result:m1"},
        {R"({"type":"turn.started"})", std::nullopt},
        {R"({"type":5})", std::nullopt},
        {R"(["type"])", std::nullopt},
        {"{\"type\":\"turn.completed\"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<AgentStreamEvent> event = parse_codex_exec_line(c.line);
        EXPECT_EQ(event ? std::optional<std::string>(describe(*event)) : std::nullopt, c.event) << c.line;
    }
}

TEST(CodexExecLine, tool_items_become_results_with_status_tier_and_data) {
    // The status comes back in lower case, and a failed one sets the error flag, success and state
    // together.
    const ToolEvent failed = codex_tool_item_result(
        Json::parse(R"({"type":"command_execution","id":"x1","name":"shell","status":"Failed","result":null})"));
    EXPECT_EQ(failed.call_id, "x1");
    EXPECT_EQ(failed.tool_name, "shell");
    EXPECT_EQ(failed.status, "failed");
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.success, false);
    EXPECT_EQ(failed.state, ReceiptState::failed);
    EXPECT_EQ(failed.data, Json(nullptr));  // a present null result is the data

    // With no id, name or status the fallbacks apply, and the missing status counts as completed
    // and successful.
    const Json item = Json::parse(R"({"type":"command_execution","command":"ls"})");
    const ToolEvent plain = codex_tool_item_result(item);
    EXPECT_EQ(plain.call_id, "legacy-tool");
    EXPECT_EQ(plain.tool_name, "local_tool");
    EXPECT_EQ(plain.status, "completed");
    EXPECT_EQ(plain.success, true);
    EXPECT_EQ(plain.state, ReceiptState::accepted);
    EXPECT_EQ(plain.data, item);  // without a result the whole item

    // An empty id is still text and is kept, unlike the missing one above. `tool` wins over
    // `name`, and this write tool called with `delete_page` gets the irreversible tier.
    const ToolEvent mcp = codex_tool_item_result(
        Json::parse(R"({"type":"mcp_tool_call","id":"","tool":"zelk_api_write","name":"ignored","server":"zelk-mirt",)"
                    R"("arguments":{"action":"delete_page"},"status":"completed","result":{"ok":1}})"));
    EXPECT_EQ(mcp.call_id, "");
    EXPECT_EQ(mcp.tool_name, "zelk_api_write");
    EXPECT_EQ(mcp.server, "zelk-mirt");
    EXPECT_EQ(mcp.tier, ReceiptTier::irreversible);
    EXPECT_EQ(mcp.data, Json::parse(R"({"ok":1})"));

    // A `tool` that is no text is not replaced by `name`.
    EXPECT_EQ(codex_tool_item_result(Json::parse(R"({"tool":3,"name":"n"})")).tool_name, "local_tool");
}

}  // namespace
}  // namespace zelk
