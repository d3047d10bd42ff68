// The page's answer to the approval a running agent waits for. A Claude run gets a control answer
// on its input, after a native confirmation of the tool when the page allowed it; a Codex
// app-server run gets the answer to its pending interaction, after a native confirmation when that
// interaction carries one; a `codex exec` run has no interactive approvals.
#pragma once

#include <optional>
#include <string>

#include "agent/context.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"
#include "codex/interactions.h"
#include "services/locale_prompts.h"

namespace zelk {

inline constexpr std::string_view RUN_ALREADY_ENDED_TEXT = "Körningen är redan avslutad";
inline constexpr std::string_view NO_INTERACTIVE_APPROVALS_TEXT = "Den här agenten använder inte interaktiva godkännanden";
inline constexpr std::string_view CLAUDE_ANSWERS_REFUSED_TEXT = "Claude-godkännandet tar Tillåt eller Neka, inte formulärsvar";
inline constexpr std::string_view CLAUDE_NOT_WAITING_TEXT = "Claude väntar inte längre på det här godkännandet";
inline constexpr std::string_view CLAUDE_APPROVAL_NOT_ACTIVE_TEXT = "Det här Claude-godkännandet är inte längre aktivt";
inline constexpr std::string_view CLAUDE_INPUT_CLOSED_TEXT = "Claude-körningen tar inte längre emot godkännanden";
inline constexpr std::string_view CLAUDE_WRITE_FAILED_PREFIX = "Kunde inte svara Claude: ";
inline constexpr std::string_view CODEX_CONNECTION_GONE_TEXT = "Codex app-server är redan avslutad";
inline constexpr std::string_view CODEX_APPROVAL_GONE_TEXT = "Godkännandet finns inte längre";
inline constexpr std::string_view APPROVAL_JOB_FAILED_PREFIX = "Kunde inte svara på godkännandet: ";

// The native confirmation of a Claude tool the page allowed: the action by the tool's name (a
// command for "Bash", a file change for the editing tools, else the named tool) with its detail.
PromptAction claude_tool_action(std::string_view tool_name, const Json& input);

// Answers the approval `request_id` of the run `run_id` and returns the approval the run waits for
// next, or none. Blocks while a native confirmation is open: call it on a worker thread. Thread-safe.
Result<std::optional<PendingApproval>> local_agent_respond_approval_blocking(
    AgentContext& agent, const std::string& run_id, const std::string& request_id, bool approved,
    const std::optional<InteractionAnswers>& answers);

// The page's command: the next approval in its JSON form, or null. Thread-safe.
Result<OrderedJson> local_agent_respond_approval(AgentContext& agent, const std::string& run_id,
                                                 const std::string& request_id, bool approved,
                                                 const std::optional<InteractionAnswers>& answers);

}  // namespace zelk
