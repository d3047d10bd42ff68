#include "agent/receipts.h"

#include <algorithm>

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

ToolCallOutcome tool_call_outcome(const ToolEvent& event) { return tool_call_outcome(ToolEvent(event)); }

}  // namespace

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
    ActionReceipt receipt = build_action_receipt(run, outcome);
    std::optional<std::string> strict = action_receipt_text(receipt);
    Json value = action_receipt_json(std::move(receipt));
    std::string text = strict ? *strict : dump_compact(value);
    run.keep_receipt(outcome.call_id, std::move(text));
    emit_receipt_event(agent, run, strict ? &*strict : nullptr, std::move(value));
}

void record_receipt(AgentContext& agent, RunControl& run, const ToolEvent& event) {
    record_receipt(agent, run, tool_call_outcome(event));
}

void record_receipt(AgentContext& agent, RunControl& run, ToolEvent&& event) {
    record_receipt(agent, run, tool_call_outcome(std::move(event)));
}

}  // namespace zelk
