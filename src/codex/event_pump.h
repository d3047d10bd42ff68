// What the events of a Codex connection become for the run it serves: page events, the run's
// approval queue, its receipts, and at the end of the turn the final event, a diagnostics line and
// the run's removal from the active runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/receipts.h"
#include "agent/run_events.h"
#include "agent/state.h"
#include "codex/connection.h"

namespace zelk {

inline constexpr std::string_view CODEX_INTERRUPTED_TEXT =
    "Codex-körningen avbröts. Delresultat finns kvar. Kontrollera sparade ändringar innan du fortsätter.";
inline constexpr std::string_view CODEX_RUN_FAILED_TEXT = "Den lokala Codex-körningen misslyckades";

// What the pump uses of the application. Empty members do nothing.
struct CodexPumpContext {
    // Raises a run event in the run's window (folding it into the run history).
    std::function<void(const std::string& window_label, LocalAgentEvent event)> emit_event;
    // Stores the receipt on the run and raises its "receipt" event.
    std::function<void(RunControl& run, const ToolCallOutcome& outcome)> record_receipt;
    // Appends a line to the diagnostics file of the agent runs.
    std::function<void(Provider provider, std::string_view workspace_key, std::string_view event_name,
                       const std::optional<std::string>& run_id, std::optional<std::uint64_t> elapsed_millis)>
        append_diagnostics;
};

// The run a sink serves: the connection's thread key; the state is held weakly.
struct CodexSinkState {
    std::string key;
    std::weak_ptr<LocalAgentState> state;
};

// Hands one event to the run of the connection `serial` under the sink's key; an event whose run is
// gone (or belongs to an older connection) is dropped. Called under the connection's
// `notification_mutex`; takes one state lock at a time and emits with none held.
void pump_codex_run_events(const CodexPumpContext& context, const CodexSinkState& sink, std::uint64_t serial,
                           CodexSessionEvent event);

// The factory of `CodexRunContext::make_event_sink`: a sink that runs the pump.
std::function<CodexEventSink(const std::string& key, std::weak_ptr<LocalAgentState> state)> codex_event_pump(
    std::shared_ptr<const CodexPumpContext> context);

// The final kind ("done", "error" or "cancelled") and text of a finished turn.
std::pair<std::string, std::optional<std::string>> codex_final_status(bool cancelled, std::string_view status,
                                                                      const std::optional<std::string>& error);

// The approval questions of a Codex question, with the texts the page sees redacted.
std::vector<ApprovalQuestion> build_codex_questions(const std::vector<CodexQuestion>& questions);

}  // namespace zelk
