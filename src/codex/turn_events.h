// The notifications of a running Codex turn: what reaches the run as session events, the final
// answer candidate, the receipts of finished tool calls, the file paths of file changes, and how a
// turn ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codex/connection.h"

namespace zelk {

inline constexpr std::string_view TURN_FAILED_DEFAULT_TEXT = "Codex-körningen misslyckades. Delresultat finns kvar.";
inline constexpr std::string_view COMPLETED_WITHOUT_ANSWER_TEXT =
    "Codex avslutade turen utan ett slutsvar. Delresultat och kvitton finns kvar; uppdraget är inte bekräftat färdigt.";
inline constexpr std::string_view TOOL_ACTIVITY_TEXT = "Arbetar med Zelk…";

// Handles one notification of the app server (params null when the message had none), inside the
// connection's `serialized`. Until the running turn knows its id, notifications of its thread are
// only held back. Thread-safe.
void handle_codex_notification(CodexConnection& connection, const std::string& method, const Json& params);
// The same inside a `serialized` body of the caller's.
void handle_codex_notification(CodexConnection& connection, const CodexConnection::Hold& hold,
                               const std::string& method, const Json& params);

// True when params name the running turn: its thread id and its (known) turn id, the latter from
// `turnId`, or from "/turn/id" only when there is no `turnId` member.
bool is_current_turn_event(CodexConnection& connection, const Json& params);

// Ends the running turn when params (of a turn/completed form) name it: pending interactions are
// dropped, the final answer is chosen, and `Message` (when there is one) and `TurnFinished` are
// sent.
void complete_codex_turn(CodexConnection& connection, const CodexConnection::Hold& hold, const Json& params);

// Closes the connection and ends the running turn as failed with `message`, when the turn has these
// ids, inside the connection's `serialized`. Thread-safe.
void fail_codex_turn(CodexConnection& connection, const std::string& thread_id, const std::string& turn_id,
                     const std::string& message);

// The params of a failed turn: {threadId, turn: {id, status: "failed", error: {message}}}.
Json failed_turn_params(const std::string& thread_id, const std::string& turn_id, const std::string& message);

// The final-answer rule for one completed item.
void track_final_answer(std::optional<std::string>& candidate, const Json& item);

// True for the item types that count as actions of the agent.
bool is_action_item_type(std::string_view type);

// The receipt of a completed tool item, or none for items that give no receipt.
std::optional<CodexSessionEvent::Receipt> receipt_from_codex_item(const Json& item);

// Remembers the paths of a fileChange item under its id for the approval prompt.
void record_file_change_paths(CodexConnection& connection, const Json& params);

}  // namespace zelk
