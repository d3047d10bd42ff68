// Everything a local agent run tells the page passes through `emit_agent_event`: the event is
// redacted, folded into the run's record in the run history, and raised in the run's window as the
// page event "zelk:local-agent-event". Beside it: the developer's diagnostics file of the agent
// runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/run.h"
#include "agent/run_registry.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

struct AgentContext;

inline constexpr std::string_view LOCAL_AGENT_EVENT_NAME = "zelk:local-agent-event";
inline constexpr std::string_view DIAGNOSTICS_FILE_NAME = "local-agent-diagnostics.jsonl";

// The activity line of a run that did not get the smaller Vaskor profile.
inline constexpr std::string_view STANDARD_CONTEXT_TEXT_SV =
    "Din CLI använder vanlig kontext. Den mindre Vaskor-profilen kunde inte verifieras.";
inline constexpr std::string_view STANDARD_CONTEXT_TEXT_EN =
    "Your CLI uses standard context. The smaller Vaskor profile could not be verified.";

// What a run event says; the final kinds are Done, Error and Cancelled.
enum class AgentEventKind {
    Started,
    Delta,
    Message,
    Activity,
    Approval,
    ApprovalCancelled,
    Receipt,
    Done,
    Error,
    Cancelled,
};

// The kind's name in the page event and the run history: "started", "delta", "message", "activity",
// "approval", "approval_cancelled", "receipt", "done", "error" or "cancelled".
std::string_view agent_event_kind_name(AgentEventKind kind);
// The kind of that name, or none.
std::optional<AgentEventKind> agent_event_kind_from_name(std::string_view name);

// One event of a run before folding.
struct LocalAgentEvent {
    std::string run_id;
    Provider provider = Provider::Claude;
    std::string workspace_key;
    AgentEventKind kind = AgentEventKind::Activity;
    std::optional<std::string> text;
    std::optional<std::string> session_id;
    std::optional<PendingApproval> approval;
    std::optional<ActionReceipt> receipt;
};

// The event as a JSON object (keys sorted): runId, provider, workspaceKey, kind, text and sessionId
// (null when absent), approval and receipt only when present. The text is not redacted here.
Json local_agent_event_json(const LocalAgentEvent& event);

// Folds the event (already written as JSON, text redacted) into its record when the record is
// still running: the revision grows, texts are clipped to RUN_TEXT_LIMIT_CHARS, receipts replace
// those of the same call and keep MAX_RUN_RECEIPTS. A record that is no longer running is left as
// it is. Pure.
void fold_agent_event(AgentRun& record, const Json& event, std::uint64_t now_ms);
// The same, moving the members it keeps out of the event.
void fold_agent_event(AgentRun& record, Json&& event, std::uint64_t now_ms);

// Redacts the event's text, folds it into the first matching record of the run history, and raises
// it in the window `window_label` when that window shows a Vaskor page. The page detail carries the
// record's actorId and revision when a record matched. Never fails and never waits for the main
// thread. Thread-safe; holds only the run-history lock, and hands the event to the page-event sink
// while holding it, so that the events of a run reach the page in the order of their revisions.
void emit_agent_event(AgentContext& agent, const std::string& window_label, LocalAgentEvent event);

// As `emit_agent_event` for an event of the run without approval or receipt, taking the run's
// identity from `run` instead of copies of it.
void emit_run_event(AgentContext& agent, const RunControl& run, Provider provider, AgentEventKind kind,
                    std::optional<std::string> text, const std::optional<std::string>& session_id);

// As `emit_agent_event` for the "receipt" event of the run carrying `receipt` (as
// `action_receipt_json` writes it), whose strict compact JSON text is `receipt_text`, so that it is
// not written twice; null when the receipt has no faithful JSON form, and then only the record
// gets it.
void emit_receipt_event(AgentContext& agent, const RunControl& run, const std::string* receipt_text, Json receipt);

// Emits an "approval" event of a Claude run carrying the approval, without text or session.
// Thread-safe.
void emit_approval(AgentContext& agent, const RunControl& run, const PendingApproval& approval);

// The application data folder (not created here), or why it cannot be had. Thread-safe.
const Result<std::filesystem::path>& resolve_app_data_dir(const AgentContext& agent);

// Appends one line {elapsedMillis, event, provider, runId, timestampMillis, workspaceKey} to the
// diagnostics file, creating the data folder when missing. Failures are dropped: diagnostics never
// hold up a run. Thread-safe; a line is appended with one write, so concurrent lines never mix.
void append_diagnostics(const AgentContext& agent, Provider provider, std::string_view workspace_key,
                        std::string_view event_name, const std::optional<std::string>& run_id,
                        std::optional<std::uint64_t> elapsed_millis);

// Which context profile a run got, and why.
struct ContextProfile {
    bool focused = false;  // the run got the smaller Vaskor profile
    std::string reason;    // e.g. "verified_vaskor_profile", "cli_version_unsupported"
};

// Appends the run's "context_profile" line to the diagnostics file (without creating the folder)
// and, when the profile is not focused, tells the page through an "activity" event: in Swedish
// when `locale` is exactly "sv", in English otherwise. Thread-safe.
void record_context_profile(AgentContext& agent, const std::string& window_label, Provider provider,
                            std::string_view workspace_key, const std::optional<std::string>& locale,
                            std::string_view run_id, const ContextProfile& profile);

}  // namespace zelk
