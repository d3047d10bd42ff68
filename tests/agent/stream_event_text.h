// Stream events as short texts ("session:th-1", "failed:…"), so a test can compare what a decoder
// produced with a table of expected events.
#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/stream_event.h"

namespace zelk::test {

// The name of an event's alternative, with its text or id where it has one.
inline std::string describe(const AgentStreamEvent& event) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, AgentStreamEvent::SessionStarted>) return "session:" + value.session_id;
            if constexpr (std::is_same_v<T, AgentStreamEvent::TextDelta>) return "delta:" + value.text;
            if constexpr (std::is_same_v<T, AgentStreamEvent::AssistantText>) return "text:" + value.text;
            if constexpr (std::is_same_v<T, AgentStreamEvent::Progress>) return "progress:" + value.text;
            if constexpr (std::is_same_v<T, AgentStreamEvent::Activity>) return "activity:" + value.text;
            if constexpr (std::is_same_v<T, AgentStreamEvent::PermissionRequest>)
                return "permission:" + value.request.request_id;
            if constexpr (std::is_same_v<T, AgentStreamEvent::PermissionCancelled>) return "cancel:" + value.request_id;
            if constexpr (std::is_same_v<T, AgentStreamEvent::ToolCall>) return "call:" + value.tool.call_id;
            if constexpr (std::is_same_v<T, AgentStreamEvent::ToolResult>) return "result:" + value.tool.call_id;
            if constexpr (std::is_same_v<T, AgentStreamEvent::Failed>) return "failed:" + value.text;
            if constexpr (std::is_same_v<T, AgentStreamEvent::Completed>)
                return "completed:" + value.text.value_or("-");
        },
        event.value);
}

inline std::vector<std::string> describe_all(const std::vector<AgentStreamEvent>& events) {
    std::vector<std::string> out;
    for (const AgentStreamEvent& event : events) out.push_back(describe(event));
    return out;
}

}  // namespace zelk::test
