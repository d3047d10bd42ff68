#include "agent/receipts.h"

#include <algorithm>
#include <mutex>

#include "agent/redaction.h"
#include "agent/run_events.h"
#include "base/clock.h"

namespace zelk {

namespace {

// The outcome a tool call or result of the stream readers stands for: the action is the tool name,
// the result status the event's status text, the result its data.
ToolCallOutcome tool_call_outcome(ToolEvent&& event) {
    ToolCallOutcome outcome;
    outcome.call_id = std::move(event.call_id);
    outcome.action = std::move(event.tool_name);
    outcome.server = std::move(event.server);
    outcome.result_status = std::move(event.status);
    outcome.result = std::move(event.data);
    outcome.success = event.success;
    outcome.tier = event.tier;
    outcome.state = event.state;
    return outcome;
}

ToolCallOutcome tool_call_outcome(const ToolEvent& event) {
    return tool_call_outcome(ToolEvent(event));
}

}  // namespace

Json action_receipt_json(ActionReceipt&& receipt) {
    Json value = Json::object();
    value["version"] = receipt.version;
    value["receipt_id"] = std::move(receipt.receipt_id);
    value["call_id"] = std::move(receipt.call_id);
    value["source"] = std::string(provider_name(receipt.source));
    value["source_run_id"] = std::move(receipt.source_run_id);
    value["workspace_key"] = std::move(receipt.workspace_key);
    value["action"] = std::move(receipt.action);
    if (receipt.server) value["server"] = std::move(*receipt.server);
    value["tier"] = std::string(receipt_tier_text(receipt.tier));
    value["state"] = std::string(receipt_state_text(receipt.state));
    value["success"] = receipt.success ? Json(*receipt.success) : Json(nullptr);
    if (receipt.result_status) value["result_status"] = std::move(*receipt.result_status);
    value["evidence"] = std::move(receipt.evidence);
    value["created_at"] = std::move(receipt.created_at);
    return value;
}

Json action_receipt_json(const ActionReceipt& receipt) {
    return action_receipt_json(ActionReceipt(receipt));
}

void serialize_receipt_member(Json& object, const ActionReceipt& receipt) {
    object["receipt"] = action_receipt_json(receipt);
}

ActionReceipt build_action_receipt(const RunControl& run, const ToolCallOutcome& outcome) {
    ActionReceipt receipt;
    receipt.receipt_id = "receipt-" + run.run_id + "-" + outcome.call_id + "-" + std::to_string(now_millis());
    receipt.call_id = outcome.call_id;
    receipt.source = run.provider;
    receipt.source_run_id = run.run_id;
    receipt.workspace_key = run.workspace_key;
    receipt.action = outcome.action;
    receipt.server = outcome.server;
    receipt.tier = outcome.tier;
    receipt.state = outcome.state;
    receipt.success = outcome.success;
    receipt.result_status = outcome.result_status;
    Json evidence = sanitize_json_value(outcome.result, 0);
    receipt.evidence = evidence.is_object() ? std::move(evidence) : Json{{"result", std::move(evidence)}};
    receipt.created_at = std::to_string(unix_time_seconds());
    return receipt;
}

void record_receipt(AgentContext& agent, RunControl& run, const ToolCallOutcome& outcome) {
    // The receipt is written as JSON once: the run keeps its text, the page event carries the same
    // text and the record the value.
    Json value = action_receipt_json(build_action_receipt(run, outcome));
    std::optional<std::string> strict = dump_compact_strict(value);
    std::string text = strict ? *strict : dump_compact(value);
    {
        std::lock_guard lock(run.run_receipts_mutex);
        // The index keeps the replacement of a call's receipt constant-time however long the run.
        const auto [it, inserted] = run.run_receipt_index.try_emplace(outcome.call_id, run.run_receipts.size());
        if (inserted) {
            run.run_receipts.push_back(std::move(text));
        } else {
            run.run_receipts[it->second] = std::move(text);
        }
    }
    emit_receipt_event(agent, run, strict ? &*strict : nullptr, std::move(value));
}

void record_receipt(AgentContext& agent, RunControl& run, const ToolEvent& event) {
    record_receipt(agent, run, tool_call_outcome(event));
}

void record_receipt(AgentContext& agent, RunControl& run, ToolEvent&& event) {
    record_receipt(agent, run, tool_call_outcome(std::move(event)));
}

}  // namespace zelk
