// What the Claude stream protocol decodes about tool use: a tool call or its result, and a
// tool-permission question. The stream reader keeps begun calls in its run's driver (cli_run.h), records
// receipts from them and queues the permission questions as approvals.
#pragma once

#include <optional>
#include <string>

#include "agent/receipt_tiers.h"
#include "base/json.h"

namespace zelk {

// A tool call (the program asked for it) or a tool result (the tool answered). A result is matched
// to its call by `call_id`.
struct ToolEvent {
    std::string call_id;
    // The tool's full name as the program gives it ("unknown_tool" on a result until it is
    // matched to its call).
    std::string tool_name;
    // The MCP server that offers the tool.
    std::optional<std::string> server;
    // "pending" for a call; the result's status otherwise.
    std::string status;
    // The call's input, or the result.
    Json data;
    // The program marked the result as an error.
    bool is_error = false;
    // Absent for a call that has not finished.
    std::optional<bool> success;
    ReceiptTier tier = ReceiptTier::operate;
    ReceiptState state = ReceiptState::pending;

    bool operator==(const ToolEvent&) const = default;
};

// One tool-permission question ("can_use_tool") of the Claude program. The answer must echo
// `tool_use_id` and the unchanged `input`, so the request travels with the approval built from it.
struct ClaudePermissionRequest {
    std::string request_id;
    std::string tool_name;
    std::string tool_use_id;
    Json input;
    std::optional<std::string> title;
    std::optional<std::string> display_name;
    std::optional<std::string> description;
    std::optional<std::string> decision_reason;
    bool requires_user_interaction = false;

    // Two requests are the same request when every member is equal (the input as JSON values).
    bool operator==(const ClaudePermissionRequest&) const = default;
};

}  // namespace zelk
