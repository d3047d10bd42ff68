// Plain types shared by the agent runs, the bridge and the Codex client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zelk {

enum class Provider { Codex, Claude };

// "codex" / "claude": the program name and the JSON text.
std::string_view provider_name(Provider provider);
// "Codex" / "Claude Code".
std::string_view provider_display_name(Provider provider);
std::optional<Provider> parse_provider(std::string_view text);

// A run's model: one of the named choices, or a custom model id.
struct ModelChoice {
    enum class Kind { Default, CodexAstra, CodexSol, ClaudeOpus, Custom };
    Kind kind = Kind::Default;
    std::string custom_id;  // set for Kind::Custom only
};

enum class Effort { Default, Low, Medium, High, XHigh, Max, Ultra };
std::string_view effort_name(Effort effort);
std::optional<Effort> parse_effort(std::string_view text);

enum class PermissionMode { Ask, Edits, Bypass };
std::string_view permission_mode_name(PermissionMode mode);
std::optional<PermissionMode> parse_permission_mode(std::string_view text);

struct ApprovalOption {
    std::string label;
    std::string description;
};

struct ApprovalQuestion {
    std::string id;
    std::string header;
    std::string question;
    std::vector<ApprovalOption> options;
    bool is_secret = false;
};

// An approval a run waits for.
struct PendingApproval {
    std::string request_id;
    std::string server_name;
    std::string tool_title;
    std::string message;
    Json arguments;
    std::optional<std::vector<ApprovalQuestion>> questions;
};

// The receipt of one tool call; carried towards the page as its JSON form.
struct ActionReceipt {
    Json value;
};

// A resumable agent thread, kept per provider, workspace and actor.
struct StoredThread {
    Provider provider = Provider::Claude;
    std::string workspace_key;
    std::string session_id;
    std::uint64_t updated_at = 0;  // UNIX seconds
    std::optional<std::string> actor_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
};

}  // namespace zelk
