// The stream-json protocol of a Claude Code run, as far as this application uses it: the one line
// that carries a user turn into the program, and the decoding of every line the program writes
// into an `AgentStreamEvent` (stream_event.h).
//
// Everything here is a pure function of its input: no state, no locks, no input or output. Nothing
// is clipped or redacted here; the stream reader does that before anything reaches the page.
// Every function is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/stream_event.h"
#include "agent/tool_event.h"
#include "base/json.h"

namespace zelk {

// Shown while the assistant works without saying anything (a thinking block, for instance).
inline constexpr std::string_view CLAUDE_ACTIVITY_TEXT = "Arbetar med Zelk\u2026";
// The failure text of a failed result that names no error of its own.
inline constexpr std::string_view CLAUDE_FAILURE_TEXT = "Claude-körningen misslyckades";
// Of a failed result's `errors`, at most this many are joined into its failure text.
inline constexpr std::size_t CLAUDE_MAX_ERROR_TEXTS = 8;

// Decodes one line of the program's standard output (without its line end). Lines that are not a
// JSON object with a string "type", and lines that carry nothing of interest, give no event.
std::optional<AgentStreamEvent> parse_claude_line(std::string_view line);
// The same for a line already parsed.
std::optional<AgentStreamEvent> parse_claude_value(const Json& line);
// The same, moving what the event keeps (a tool's input or result) out of the line.
std::optional<AgentStreamEvent> parse_claude_value(Json&& line);

// Reads the tool-permission question of a "control_request" line: none unless the request's
// subtype is "can_use_tool" and the line has its `request_id`, `tool_name`, `tool_use_id` and
// `input`.
std::optional<ClaudePermissionRequest> parse_permission_request(const Json& line);

// The line that carries a user turn to the program: compact JSON with sorted keys, non-ASCII
// characters written as UTF-8, followed by a line feed.
std::string claude_user_message(std::string_view text);

// The text when there is one that is not empty after trimming white space; the text itself stays
// untrimmed.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);

}  // namespace zelk
