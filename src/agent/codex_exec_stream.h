// The JSON lines of `codex exec --json`, as far as a command-line Codex run uses them: each line
// decodes into at most one `AgentStreamEvent` (stream_event.h), which the stdout reader acts on
// exactly as on the events of a Claude run.
//
// Everything here is a pure function of its input: no state, no locks, no input or output. Every
// function is thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "agent/stream_event.h"
#include "agent/tool_event.h"
#include "base/json.h"

namespace zelk {

// The activity text of a Codex item that started.
inline constexpr std::string_view CODEX_ITEM_ACTIVITY_TEXT = "Arbetar med Zelk\u2026";
// The failure text of a Codex line that carries no message of its own.
inline constexpr std::string_view CODEX_FAILURE_TEXT = "Den lokala Codex-körningen misslyckades";

// The event of one line of `codex exec --json`: "thread.started", "turn.completed",
// "turn.failed", "error", "item.started" and "item.completed" lines are mapped; anything else,
// and a line that is not a JSON object with a string "type", gives none. Pure; thread-safe.
std::optional<AgentStreamEvent> parse_codex_exec_line(std::string_view line);

// The tool result of a finished Codex tool item ("mcp_tool_call", "command_execution",
// "file_change"). Pure; thread-safe.
ToolEvent codex_tool_item_result(const Json& item);

}  // namespace zelk
