// The small rules the run records and the run events share: how a receipt replaces an earlier one
// of the same call, how an event finds its record, how members of an event are written, how texts
// for approval dialogs are cleaned, and which Codex agent message counts as the final answer.
// Every function is pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run_registry.h"
#include "agent/types.h"
#include "base/json.h"

namespace zelk {

// Characters kept of a text shown in an approval (server name, tool title, message).
inline constexpr std::size_t DISPLAY_TEXT_LIMIT_CHARS = 600;
// Receipts a run record keeps; older ones are dropped and counted.
inline constexpr std::size_t MAX_RUN_RECEIPTS = 50;

// True when the two receipts' "call_id" members are not equal as JSON values. A receipt that is no
// object, or has no "call_id", counts as having the call id null.
bool call_id_differs(const Json& a, const Json& b);

// Removes in place, keeping the order of the rest, every receipt that shares the new receipt's call
// id. The caller then appends the new receipt.
void remove_receipts_by_call_id(std::vector<Json>& receipts, const Json& new_receipt);

// The record when the event's "runId", "workspaceKey" and "provider" members are strings equal,
// byte for byte, to the record's; otherwise null.
AgentRun* match_run_record(const Json& event, AgentRun& record);

// Adds the member `name` with the value "claude" or "codex".
void write_provider_value(Json& object, std::string_view name, Provider provider);

// The text cleaned for an approval dialog: terminal escape sequences and control characters other
// than tab, line feed and carriage return removed, cut to its first DISPLAY_TEXT_LIMIT_CHARS
// remaining characters, then redacted. Bytes that are not valid UTF-8 are kept as they are and
// count as one character each.
std::string clip_display_text(std::string_view text);

// What an agent message of a Codex run is for the page.
struct CodexAgentMessage {
    enum class Kind {
        FinalAnswer,  // a candidate for the run's final answer
        Progress,     // a commentary line, shown as progress
    };
    Kind kind = Kind::FinalAnswer;
    std::string text;
};

// Nothing without a text; progress when the item is an object whose "phase" is a string other than
// "final_answer"; a final-answer candidate otherwise.
std::optional<CodexAgentMessage> classify_codex_agent_message(const std::optional<std::string>& text, const Json& item);

// The slot becomes the text when the phase is absent or "final_answer" and the text is not blank;
// otherwise the slot is emptied. So the last qualifying message of a turn is its answer.
void set_final_answer(std::optional<std::string>& slot, std::string_view text, const std::optional<std::string>& phase);

// The value form of an approval inside a page event: members in sorted order, "questions" only
// when the approval has questions.
Json pending_approval_value(const PendingApproval& approval);

// The JSON form of a receipt: members in sorted order; "server" and "result_status" left out when
// absent; "success" null when absent. Thread-safe.
Json action_receipt_json(const ActionReceipt& receipt);
Json action_receipt_json(ActionReceipt&& receipt);
// The strict compact JSON text of `action_receipt_json(receipt)`, written without building the
// value; none when the receipt has no faithful JSON form (a text that is not UTF-8).
std::optional<std::string> action_receipt_text(const ActionReceipt& receipt);

// Inserts the member "receipt" into an event object under construction.
void serialize_receipt_member(Json& object, const ActionReceipt& receipt);

// Inserts the member "approval" (value form) into an event object under construction.
void serialize_approval_member(Json& object, const PendingApproval& approval);

}  // namespace zelk
