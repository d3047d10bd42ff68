// How a tool call of an agent run is judged for its receipt: the risk tier of the call from its
// tool name and action, and the operation status, failure and success read from the tool's JSON
// result. The Claude stream reader, the Codex exec reader and the Codex app-server client all
// apply these same rules. Every function is pure and thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zelk {

// The risk of a call, from least to most.
enum class ReceiptTier {
    observe,       // a Vaskor read tool, or an action that starts with "get_" or "list_"
    draft,         // an action that names a draft or starts with "create_", "edit_" or "update_"
    operate,       // any other call
    irreversible,  // an action that contains "delete", "remove" or "send_"
};

// The state of a call's receipt.
enum class ReceiptState {
    pending,       // the call has begun
    observed,      // an observe call whose result succeeded
    drafted,       // the result confirms a saved draft
    accepted,      // a result that neither failed nor proved more
    verified,      // the result's status is "verified"
    needs_review,  // the result's status is "needs_review"
    failed,        // the result failed
    unknown,
};

// The names written into receipts: "observe", "draft", "operate", "irreversible".
std::string_view receipt_tier_text(ReceiptTier tier);
// "pending", "observed", "drafted", "accepted", "verified", "needs_review", "failed", "unknown".
std::string_view receipt_state_text(ReceiptState state);

// The read tools of the remote Vaskor MCP server.
inline constexpr std::array<std::string_view, 11> VASKOR_READ_TOOLS = {
    "zelk_start",         "zelk_observe",           "zelk_project",           "zelk_projects",
    "zelk_api_read",      "zelk_operation",         "zelk_workspaces",        "zelk_capabilities",
    "zelk_find_endpoint", "zelk_describe_endpoint", "zelk_operation_registry"};

// The tier of a call. `action` is the call input's "action" member when that is a text, otherwise
// the tool name. Letter case does not matter.
ReceiptTier tool_risk_tier(std::string_view tool_name, std::string_view action);

// True when the tool, by the part of its name after the last "__", is one of `VASKOR_READ_TOOLS`,
// or when the action starts with "get_" or "list_" (letter case aside).
bool is_vaskor_read_tool(std::string_view tool_name, std::string_view action);

// The body of an HTTP envelope ({"status": non-negative integer, "body": object, "truncated" not
// true}), or the value itself when it is not one.
const Json& unwrap_http_envelope(const Json& value);

// The lowercased operation status a tool result reports, or none (always none for a truncated
// result). Failure statuses win over others; a failed verification reads "needs_review"; a
// completed operation whose every step proved verified reads "verified".
std::optional<std::string> tool_operation_status(const Json& result);

// True when the result is marked as failed: an HTTP status of 400 or more, or "success" false at
// the top, in the envelope's body, or under the body's "data".
bool tool_result_is_failure(const Json& result);

// `tool_result_is_failure`, or a status of "error", "failed", "rejected" or "cancelled".
bool tool_result_failed(const Json& result);

// True when the result is not a failure and is an object whose "status" is the integer 200 or
// whose "success" is true.
bool tool_result_succeeded(const Json& result);

// True when the value (an envelope's body) confirms a saved draft: "success" true and, under
// "data", "saved_draft" true, text "page_id", "collaboration_generation_id" and "operation_id",
// and a non-negative integer "collaboration_head_sequence".
bool is_saved_draft_receipt(const Json& value);

// True when every step is an object whose "status" and "operation_status" are exactly
// "verified"; true for no steps.
bool all_steps_verified(const std::vector<Json>& steps);

}  // namespace zelk
