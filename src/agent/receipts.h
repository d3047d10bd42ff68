// Action receipts: the small, redacted record each finished tool call of a run leaves, kept on the
// run and sent to the page inside the run's "receipt" events.
#pragma once

#include <optional>
#include <string>

#include "agent/receipt_tiers.h"
#include "agent/run.h"
#include "agent/run_records.h"
#include "agent/tool_event.h"
#include "agent/types.h"
#include "base/json.h"

namespace zelk {

struct AgentContext;

// What a caller hands to `record_receipt`.
struct ToolCallOutcome {
    std::string call_id;
    std::string action;
    std::optional<std::string> server;
    std::optional<std::string> result_status;
    Json result;
    std::optional<bool> success;
    ReceiptTier tier = ReceiptTier::operate;
    ReceiptState state = ReceiptState::unknown;
};

// The receipt of one outcome of the run, stamped with the current time. Its evidence is the
// sanitised result when that is an object, else an object whose "result" holds it. Thread-safe.
ActionReceipt build_action_receipt(const RunControl& run, const ToolCallOutcome& outcome);

// Builds the receipt, replaces the run's receipt of the same call id in place (or appends it) and
// emits a "receipt" event for the run to its window. Never fails. Thread-safe; the run keeps the
// receipt before the event goes out.
void record_receipt(AgentContext& agent, RunControl& run, const ToolCallOutcome& outcome);
void record_receipt(AgentContext& agent, RunControl& run, const ToolEvent& event);
void record_receipt(AgentContext& agent, RunControl& run, ToolEvent&& event);

}  // namespace zelk
