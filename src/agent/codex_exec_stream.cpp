/*
 * Works by dispatching on the line's "type" and then picking out the few members that type needs.
 * Finished items take one more step, where agent messages go to a classifier and tool items become
 * a `ToolEvent`. The started and finished paths share one test for tool items, so they agree on
 * which types count. Input that does not fit ends as an empty result instead of an error, so a
 * caller cannot tell a malformed line from one with nothing to report.
 */
#include "agent/codex_exec_stream.h"

#include <string>
#include <utility>

#include "agent/receipt_tiers.h"
#include "agent/run_records.h"
#include "base/ascii.h"

namespace zelk {

namespace {

bool is_codex_tool_item(std::string_view type) {
    return type == "mcp_tool_call" || type == "command_execution" || type == "file_change";
}

// The failure text of a Codex "error" or "turn.failed" line.
std::string codex_failure_text(const Json& line) {
    // A nested "error.message" wins over a top-level "message", which is looked up only when the
    // nested one is absent. A message that is found but is not a string gives the fixed text.
    const Json* error = find_member(line, "error");
    const Json* text = error != nullptr ? find_member(*error, "message") : nullptr;
    if (text == nullptr) text = find_member(line, "message");
    if (text != nullptr && text->is_string()) return text->get<std::string>();
    return std::string(CODEX_FAILURE_TEXT);
}

std::optional<AgentStreamEvent> codex_item_completed(const Json& line) {
    const Json* item = find_member(line, "item");
    if (item == nullptr || !item->is_object()) return std::nullopt;
    const std::optional<std::string> type = string_member(*item, "type");
    if (!type) return std::nullopt;
    if (*type == "agent_message") {
        // The text may be absent; the classifier gets the optional as it is, and its empty answer
        // means no event.
        const std::optional<CodexAgentMessage> message =
            classify_codex_agent_message(string_member(*item, "text"), *item);
        if (!message) return std::nullopt;
        if (message->kind == CodexAgentMessage::Kind::Progress) {
            return AgentStreamEvent{AgentStreamEvent::Progress{message->text}};
        }
        return AgentStreamEvent{AgentStreamEvent::AssistantText{message->text}};
    }
    if (is_codex_tool_item(*type)) {
        return AgentStreamEvent{AgentStreamEvent::ToolResult{codex_tool_item_result(*item)}};
    }
    return std::nullopt;
}

}  // namespace

ToolEvent codex_tool_item_result(const Json& item) {
    ToolEvent tool;
    const Json* id = find_member(item, "id");
    // Items without a string id all share this placeholder, so `call_id` does not tell them apart.
    tool.call_id = id != nullptr && id->is_string() ? id->get<std::string>() : "legacy-tool";
    const Json* name = find_member(item, "tool");
    if (name == nullptr) name = find_member(item, "name");
    tool.tool_name = name != nullptr && name->is_string() ? name->get<std::string>() : "local_tool";
    const Json* arguments = find_member(item, "arguments");
    std::optional<std::string> action;
    if (arguments != nullptr && arguments->is_object()) action = string_member(*arguments, "action");
    // Without a string "action" the tool name stands in for it, so an item that names no tool is
    // rated as "local_tool" for both arguments.
    tool.tier = tool_risk_tier(tool.tool_name, action ? std::string_view(*action) : std::string_view(tool.tool_name));
    // A missing status counts as completed. Lowercasing comes before the comparisons, so "FAILED"
    // sets `is_error`, clears `success` and gives the failed state.
    tool.status = ascii_lowercase(string_member(item, "status").value_or("completed"));
    tool.server = string_member(item, "server");
    tool.is_error = tool.status == "error" || tool.status == "failed" || tool.status == "cancelled";
    tool.success = !tool.is_error;
    tool.state = tool.is_error ? ReceiptState::failed : ReceiptState::accepted;
    const Json* result = find_member(item, "result");
    // Without a "result" the whole item is kept, so the details it carries itself are not lost.
    tool.data = result != nullptr ? *result : item;
    return tool;
}

std::optional<AgentStreamEvent> parse_codex_exec_line(std::string_view line) {
    Result<Json> parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& value = *parsed;
    const std::optional<std::string> type = string_member(value, "type");
    if (!type) return std::nullopt;
    if (*type == "thread.started") {
        std::optional<std::string> thread_id = string_member(value, "thread_id");
        if (!thread_id) return std::nullopt;
        return AgentStreamEvent{AgentStreamEvent::SessionStarted{std::move(*thread_id)}};
    }
    if (*type == "turn.completed") return AgentStreamEvent{AgentStreamEvent::Completed{}};
    if (*type == "turn.failed" || *type == "error") {
        return AgentStreamEvent{AgentStreamEvent::Failed{codex_failure_text(value)}};
    }
    if (*type == "item.started") {
        const Json* item = find_member(value, "item");
        const std::optional<std::string> item_type = item != nullptr ? string_member(*item, "type") : std::nullopt;
        // The started item contributes only its type; its content is not read until it completes.
        if (item_type && (*item_type == "agent_message" || is_codex_tool_item(*item_type))) {
            return AgentStreamEvent{AgentStreamEvent::Progress{std::string(CODEX_ITEM_ACTIVITY_TEXT)}};
        }
        return std::nullopt;
    }
    if (*type == "item.completed") return codex_item_completed(value);
    return std::nullopt;
}

}  // namespace zelk
