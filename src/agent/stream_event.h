// The one event type both stream decoders produce: a line of a Claude stream-json run
// (claude_stream.h) or of a `codex exec --json` run (codex_exec_stream.h) decodes into it, and the
// stdout reader (output_readers.h) acts on it without knowing which program wrote the line.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "agent/tool_event.h"

namespace zelk {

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

}  // namespace zelk
