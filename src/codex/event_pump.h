// What the events of a Codex connection become for the run it serves: page events, the run's
// approval queue, its receipts, and at the end of the turn the final event, a diagnostics line and
// the run's removal from the active runs; all of it through the agent context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context.h"
#include "agent/receipts.h"
#include "agent/run_events.h"
#include "codex/connection.h"

namespace zelk {

inline constexpr std::string_view CODEX_INTERRUPTED_TEXT =
    "Codex-körningen avbröts. Delresultat finns kvar. Kontrollera sparade ändringar innan du fortsätter.";
inline constexpr std::string_view CODEX_RUN_FAILED_TEXT = "Den lokala Codex-körningen misslyckades";

// Hands one event to the run of the connection `serial` under the thread key `key`: page events,
// the run's approvals and receipts, and at the end of the turn the diagnostics line and the run's
// removal, all through the agent context. An event whose run is gone (or belongs to an older
// connection) is dropped. Called inside the connection's `serialized`; takes one registry lock at a
// time and emits with none held.
void pump_codex_run_events(AgentContext& agent, const std::string& key, std::uint64_t serial, CodexSessionEvent event);

// The event sink of a connection kept under `key`: the pump into `agent`, which must outlive the
// connection.
CodexEventSink codex_event_pump(AgentContext& agent, std::string key);

// The final kind ("done", "error" or "cancelled") and text of a finished turn.
std::pair<std::string, std::optional<std::string>> codex_final_status(bool cancelled, std::string_view status,
                                                                      const std::optional<std::string>& error);

// The approval questions of a Codex question, with the texts the page sees redacted.
std::vector<ApprovalQuestion> build_codex_questions(const std::vector<CodexQuestion>& questions);

}  // namespace zelk
