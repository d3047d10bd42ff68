#include "agent/claude_stream.h"

#include <utility>

#include "base/utf8.h"

namespace zelk {

namespace {

// The member `name` of an object, or nullptr when the value is no object or lacks it.
bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

bool has_type(const Json& item, std::string_view type) {
    std::optional<std::string> found = string_member(item, "type");
    return found.has_value() && *found == type;
}

// The error text of a failed "result" line: its `result` when that is a non-blank text, else the
// first CLAUDE_MAX_ERROR_TEXTS non-blank texts of its `errors` joined by line feeds, else none.
std::optional<std::string> claude_error_text(const Json& line) {
    if (std::optional<std::string> result = non_blank_text(string_member(line, "result"))) {
        return result;
    }
    const Json* errors = find_member(line, "errors");
    if (errors == nullptr || !errors->is_array()) {
        return std::nullopt;
    }
    std::string joined;
    std::size_t taken = 0;
    for (const Json& error : *errors) {
        if (taken == CLAUDE_MAX_ERROR_TEXTS) {
            break;
        }
        if (!error.is_string()) {
            continue;
        }
        std::optional<std::string> text = non_blank_text(error.get<std::string>());
        if (!text) {
            continue;
        }
        if (taken > 0) {
            joined += '\n';
        }
        joined += *text;
        ++taken;
    }
    if (taken == 0) {
        return std::nullopt;
    }
    return joined;
}

// `claude_error_text`, or CLAUDE_FAILURE_TEXT when there is none.
std::string claude_failure_text(const Json& line) {
    std::optional<std::string> text = claude_error_text(line);
    return text ? std::move(*text) : std::string(CLAUDE_FAILURE_TEXT);
}

// A TextDelta of the text; none without a text.
std::optional<AgentStreamEvent> text_delta_event(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return AgentStreamEvent{AgentStreamEvent::TextDelta{*text}};
}

// A PermissionCancelled of the request id; none without an id.
std::optional<AgentStreamEvent> permission_cancelled_event(const std::optional<std::string>& request_id) {
    if (!request_id) {
        return std::nullopt;
    }
    return AgentStreamEvent{AgentStreamEvent::PermissionCancelled{*request_id}};
}

// The member `text` of a content item when it is a string.
std::optional<std::string> content_item_text(const Json& item) { return string_member(item, "text"); }

// The texts of the items that are objects of type "text" with a string `text`, in item order.
std::vector<std::string> collect_text_blocks(const Json& items) {
    std::vector<std::string> texts;
    if (!items.is_array()) {
        return texts;
    }
    for (const Json& item : items) {
        if (!item.is_object() || !has_type(item, "text")) {
            continue;
        }
        if (std::optional<std::string> text = content_item_text(item)) {
            texts.push_back(std::move(*text));
        }
    }
    return texts;
}

// The MCP server of a tool name of the form "mcp__<server>__<tool>"; the rest of the name when it
// has no second "__". Other tools have no server.
std::optional<std::string> mcp_server_of(std::string_view tool_name) {
    constexpr std::string_view prefix = "mcp__";
    if (tool_name.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    std::string_view rest = tool_name.substr(prefix.size());
    return std::string(rest.substr(0, rest.find("__")));
}

std::optional<AgentStreamEvent> system_event(const Json& line) {
    std::optional<std::string> subtype = string_member(line, "subtype");
    std::optional<std::string> session_id = string_member(line, "session_id");
    if (subtype != "init" || !session_id) {
        return std::nullopt;
    }
    return AgentStreamEvent{AgentStreamEvent::SessionStarted{std::move(*session_id)}};
}

std::optional<AgentStreamEvent> stream_event(const Json& line) {
    const Json* event = find_member(line, "event");
    if (event == nullptr || string_member(*event, "type") != "content_block_delta") {
        return std::nullopt;
    }
    const Json* delta = find_member(*event, "delta");
    if (delta == nullptr || string_member(*delta, "type") != "text_delta") {
        return std::nullopt;
    }
    return text_delta_event(string_member(*delta, "text"));
}

const Json* message_content(const Json& line) {
    const Json* message = find_member(line, "message");
    return message == nullptr ? nullptr : find_member(*message, "content");
}

// The value itself when the decoder owns the line it is part of (then the line is not const and is
// not looked at again), else a copy: a tool's input is moved out of its line instead of copied.
Json take_member(const Json& value, bool owned) {
    return owned ? Json(std::move(const_cast<Json&>(value))) : Json(value);
}

std::optional<AgentStreamEvent> tool_call_event(const Json& item, bool owned) {
    std::optional<std::string> id = string_member(item, "id");
    std::optional<std::string> name = string_member(item, "name");
    if (!id || !name) {
        return std::nullopt;
    }
    const Json* input = find_member(item, "input");
    ToolEvent tool;
    tool.call_id = std::move(*id);
    tool.server = mcp_server_of(*name);
    tool.status = "pending";
    tool.data = input != nullptr ? take_member(*input, owned) : Json(nullptr);
    tool.is_error = false;
    tool.success = std::nullopt;
    tool.state = ReceiptState::pending;
    std::optional<std::string> action = string_member(tool.data, "action");
    tool.tier = tool_risk_tier(*name, action ? std::string_view(*action) : std::string_view(*name));
    tool.tool_name = std::move(*name);
    return AgentStreamEvent{AgentStreamEvent::ToolCall{std::move(tool)}};
}

std::optional<AgentStreamEvent> assistant_event(const Json& line, bool owned) {
    const Json* content = message_content(line);
    const Json* items = content != nullptr && content->is_array() ? content : nullptr;
    if (items != nullptr) {
        // Only the first tool_use item counts: an incomplete one makes the line a text line even
        // when a later tool_use item is complete.
        for (const Json& item : *items) {
            if (item.is_object() && has_type(item, "tool_use")) {
                if (std::optional<AgentStreamEvent> call = tool_call_event(item, owned)) {
                    return call;
                }
                break;
            }
        }
        std::string joined;
        bool first = true;
        for (const std::string& text : collect_text_blocks(*items)) {
            if (!first) {
                joined += '\n';
            }
            joined += text;
            first = false;
        }
        std::string_view trimmed = utf8_trim(joined);
        if (!trimmed.empty()) {
            return AgentStreamEvent{AgentStreamEvent::AssistantText{std::string(trimmed)}};
        }
    }
    return AgentStreamEvent{AgentStreamEvent::Activity{std::string(CLAUDE_ACTIVITY_TEXT)}};
}

// The tool result read from a tool_result item's content: the object itself, a text holding JSON,
// or a single text block holding JSON.
std::optional<Json> parsed_tool_result(const Json& raw, bool owned) {
    if (raw.is_object()) {
        return take_member(raw, owned);
    }
    if (raw.is_string()) {
        Result<Json> parsed = parse_json(raw.get_ref<const std::string&>());
        return parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt;
    }
    if (raw.is_array() && raw.size() == 1) {
        if (std::optional<std::string> text = string_member(raw.front(), "text")) {
            Result<Json> parsed = parse_json(*text);
            return parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<AgentStreamEvent> tool_result_event(const Json& line, bool owned) {
    const Json* items = message_content(line);
    if (items == nullptr || !items->is_array()) {
        return std::nullopt;
    }
    const Json* item = nullptr;
    for (const Json& candidate : *items) {
        if (candidate.is_object() && has_type(candidate, "tool_result")) {
            item = &candidate;
            break;
        }
    }
    if (item == nullptr) {
        return std::nullopt;
    }
    static const Json null_value(nullptr);
    const Json* content = find_member(*item, "content");
    const Json& raw = content != nullptr ? *content : null_value;
    std::optional<Json> parsed = parsed_tool_result(raw, owned);
    // The result is judged on the parsed value; raw content that is not JSON is judged as null.
    const Json& value = parsed ? *parsed : null_value;

    std::optional<std::string> status = tool_operation_status(value);
    bool is_error = is_true(find_member(*item, "is_error"));
    bool failed = is_error || tool_result_failed(value);

    std::optional<std::string> call_id = string_member(*item, "tool_use_id");
    if (!call_id) {
        return std::nullopt;
    }

    ToolEvent tool;
    tool.call_id = std::move(*call_id);
    tool.tool_name = "unknown_tool";
    tool.server = std::nullopt;
    tool.status = status ? std::move(*status) : (failed ? "failed" : "accepted");
    tool.is_error = is_error;
    tool.success = !failed;
    tool.tier = ReceiptTier::operate;
    if (failed) {
        tool.state = ReceiptState::failed;
    } else if (is_saved_draft_receipt(unwrap_http_envelope(value))) {
        tool.state = ReceiptState::drafted;
    } else if (tool.status == "verified") {
        tool.state = ReceiptState::verified;
    } else if (tool.status == "needs_review") {
        tool.state = ReceiptState::needs_review;
    } else {
        tool.state = ReceiptState::accepted;
    }
    // Last: until here `value` may be the parsed result itself.
    tool.data = parsed ? std::move(*parsed) : take_member(raw, owned);
    return AgentStreamEvent{AgentStreamEvent::ToolResult{std::move(tool)}};
}

std::optional<AgentStreamEvent> result_event(const Json& line) {
    std::optional<std::string> subtype = string_member(line, "subtype");
    bool failed = is_true(find_member(line, "is_error")) || (subtype && *subtype != "success");
    if (failed) {
        return AgentStreamEvent{AgentStreamEvent::Failed{claude_failure_text(line)}};
    }
    return AgentStreamEvent{AgentStreamEvent::Completed{string_member(line, "result")}};
}

}  // namespace

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
    if (!text || utf8_trim(*text).empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<ClaudePermissionRequest> parse_permission_request(const Json& line) {
    const Json* request = find_member(line, "request");
    if (request == nullptr || !request->is_object() || string_member(*request, "subtype") != "can_use_tool") {
        return std::nullopt;
    }
    std::optional<std::string> request_id = string_member(line, "request_id");
    std::optional<std::string> tool_name = string_member(*request, "tool_name");
    std::optional<std::string> tool_use_id = string_member(*request, "tool_use_id");
    const Json* input = find_member(*request, "input");
    if (!request_id || !tool_name || !tool_use_id || input == nullptr) {
        return std::nullopt;
    }
    ClaudePermissionRequest parsed;
    parsed.request_id = std::move(*request_id);
    parsed.tool_name = std::move(*tool_name);
    parsed.tool_use_id = std::move(*tool_use_id);
    parsed.input = *input;
    parsed.title = string_member(*request, "title");
    parsed.display_name = string_member(*request, "display_name");
    parsed.description = string_member(*request, "description");
    parsed.decision_reason = string_member(*request, "decision_reason");
    parsed.requires_user_interaction = is_true(find_member(*request, "requires_user_interaction"));
    return parsed;
}

std::optional<AgentStreamEvent> parse_claude_line(std::string_view line) {
    Result<Json> parsed = parse_json(line);
    if (!parsed) {
        return std::nullopt;
    }
    return parse_claude_value(std::move(*parsed));
}

namespace {

// `owned`: the line is the caller's to give up, so that members the event keeps are moved out.
std::optional<AgentStreamEvent> decode_claude_value(const Json& value, bool owned) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    std::optional<std::string> type = string_member(value, "type");
    if (!type) {
        return std::nullopt;
    }
    if (*type == "system") {
        return system_event(value);
    }
    if (*type == "stream_event") {
        return stream_event(value);
    }
    if (*type == "assistant") {
        return assistant_event(value, owned);
    }
    if (*type == "user") {
        return tool_result_event(value, owned);
    }
    if (*type == "result") {
        return result_event(value);
    }
    if (*type == "control_request") {
        std::optional<ClaudePermissionRequest> request = parse_permission_request(value);
        if (!request) {
            return std::nullopt;
        }
        return AgentStreamEvent{AgentStreamEvent::PermissionRequest{std::move(*request)}};
    }
    if (*type == "control_cancel_request") {
        return permission_cancelled_event(string_member(value, "request_id"));
    }
    return std::nullopt;
}

}  // namespace

std::optional<AgentStreamEvent> parse_claude_value(const Json& value) { return decode_claude_value(value, false); }

std::optional<AgentStreamEvent> parse_claude_value(Json&& value) { return decode_claude_value(value, true); }

std::string claude_user_message(std::string_view text) {
    Json content_item = {{"text", std::string(text)}, {"type", "text"}};
    Json message = {{"content", Json::array({content_item})}, {"role", "user"}};
    Json line = {
        {"message", std::move(message)},
        {"parent_tool_use_id", nullptr},
        {"session_id", ""},
        {"type", "user"},
    };
    return dump_compact(line) + "\n";
}

}  // namespace zelk
