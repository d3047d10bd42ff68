// The stream-json protocol of a Claude Code run, as far as this application uses it: the one line
// that carries a user turn into the program, and the decoding of every line the program writes
// into an `AgentStreamEvent`. The same event type carries the events of a Codex exec run, which
// its reader maps itself.
//
// Everything here is a pure function of its input: no state, no locks, no input or output. Nothing
// is clipped or redacted here; the stream reader does that before anything reaches the page.
// Every function is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tool_event.h"
#include "base/json.h"

namespace zelk {

// Shown while the assistant works without saying anything (a thinking block, for instance).
inline constexpr std::string_view CLAUDE_ACTIVITY_TEXT = "Arbetar med Zelk\u2026";
// The failure text of a failed result that names no error of its own.
inline constexpr std::string_view CLAUDE_FAILURE_TEXT = "Claude-körningen misslyckades";
// Of a failed result's `errors`, at most this many are joined into its failure text.
inline constexpr std::size_t CLAUDE_MAX_ERROR_TEXTS = 8;

// One decoded line of an agent program's output.
struct AgentStreamEvent {
    // The program's session began (the id a later run resumes).
    struct SessionStarted {
        std::string session_id;
        bool operator==(const SessionStarted&) const = default;
    };
    // A piece of the answer while it is being written.
    struct TextDelta {
        std::string text;
        bool operator==(const TextDelta&) const = default;
    };
    // A whole assistant message (a candidate for the final answer).
    struct AssistantText {
        std::string text;
        bool operator==(const AssistantText&) const = default;
    };
    // A commentary line; only Codex runs produce it.
    struct Progress {
        std::string text;
        bool operator==(const Progress&) const = default;
    };
    // The assistant is busy without a tool call or a text.
    struct Activity {
        std::string text;
        bool operator==(const Activity&) const = default;
    };
    // The program asks whether it may use a tool.
    struct PermissionRequest {
        ClaudePermissionRequest request;
        bool operator==(const PermissionRequest&) const = default;
    };
    // The program withdrew an earlier permission question.
    struct PermissionCancelled {
        std::string request_id;
        bool operator==(const PermissionCancelled&) const = default;
    };
    // A tool call began.
    struct ToolCall {
        ToolEvent tool;
        bool operator==(const ToolCall&) const = default;
    };
    // A tool answered.
    struct ToolResult {
        ToolEvent tool;
        bool operator==(const ToolResult&) const = default;
    };
    // The run failed, with the text to show.
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    // The run finished, with its result text when the program gave one.
    struct Completed {
        std::optional<std::string> text;
        bool operator==(const Completed&) const = default;
    };

    using Variant = std::variant<SessionStarted, TextDelta, AssistantText, Progress, Activity, PermissionRequest,
                                 PermissionCancelled, ToolCall, ToolResult, Failed, Completed>;
    Variant value;

    bool operator==(const AgentStreamEvent&) const = default;
};

// Decodes one line of the program's standard output (without its line end). Lines that are not a
// JSON object with a string "type", and lines that carry nothing of interest, give no event.
std::optional<AgentStreamEvent> parse_claude_line(std::string_view line);
// The same for a line already parsed.
std::optional<AgentStreamEvent> parse_claude_value(const Json& line);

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

// The error text of a failed "result" line: its `result` when that is a non-blank text, else the
// first CLAUDE_MAX_ERROR_TEXTS non-blank texts of its `errors` joined by line feeds, else none.
std::optional<std::string> claude_error_text(const Json& line);

// `claude_error_text`, or CLAUDE_FAILURE_TEXT when there is none.
std::string claude_failure_text(const Json& line);

// A TextDelta of the text; none without a text.
std::optional<AgentStreamEvent> text_delta_event(const std::optional<std::string>& text);

// A PermissionCancelled of the request id; none without an id.
std::optional<AgentStreamEvent> permission_cancelled_event(const std::optional<std::string>& request_id);

// The texts of the items that are objects of type "text" with a string `text`, in item order.
std::vector<std::string> collect_text_blocks(const Json& items);

// The member `text` of a content item when it is a string.
std::optional<std::string> content_item_text(const Json& item);

}  // namespace zelk
