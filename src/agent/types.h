// Plain types shared by the agent runs, the bridge and the Codex client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/receipt_tiers.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

enum class Provider { Codex, Claude };

// "codex" / "claude": the program name and the JSON text.
std::string_view provider_name(Provider provider);
// "Codex" / "Claude Code".
std::string_view provider_display_name(Provider provider);
std::optional<Provider> parse_provider(std::string_view text);
// The provider of a variant name, or "unknown variant `X`, expected `codex` or `claude`".
Result<Provider> provider_from_name(std::string_view text);

// A run's model: one of the named choices, or a custom model id.
struct ModelChoice {
    enum class Kind { Default, CodexAstra, CodexSol, ClaudeOpus, Custom };
    Kind kind = Kind::Default;
    std::string custom_id;  // set for Kind::Custom only

    bool operator==(const ModelChoice&) const = default;
};

// "default", "codex_astra", "codex_sol" and "claude_opus" (exact case) give the named choices; any
// other text, the empty one included, is a custom model id holding the text unchanged.
ModelChoice model_choice_from_text(std::string_view text);
// The text form: the name of a named choice, or the custom id itself.
std::string model_alias_name(const ModelChoice& model);

enum class Effort { Default, Low, Medium, High, XHigh, Max, Ultra };
std::string_view effort_name(Effort effort);
std::optional<Effort> parse_effort(std::string_view text);
// The effort of one of the seven names, or an "unknown variant" error naming the accepted names.
Result<Effort> effort_from_name(std::string_view text);

enum class PermissionMode { Ask, Edits, Bypass };
std::string_view permission_mode_name(PermissionMode mode);
std::optional<PermissionMode> parse_permission_mode(std::string_view text);
// The mode of one of the three names, or an "unknown variant" error naming the accepted names.
Result<PermissionMode> permission_mode_from_name(std::string_view text);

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

// The page's answers to an approval's questions: question id to answer texts.
using InteractionAnswers = std::map<std::string, std::vector<std::string>>;

// The receipt of one tool call: what was done, how risky it was and how it ended. It travels
// towards the page and into the run record as its JSON form (receipts.h).
struct ActionReceipt {
    std::uint8_t version = 1;
    std::string receipt_id;  // "receipt-<runId>-<call id>-<UNIX milliseconds>"
    std::string call_id;
    Provider source = Provider::Claude;
    std::string source_run_id;
    std::string workspace_key;
    std::string action;
    std::optional<std::string> server;
    ReceiptTier tier = ReceiptTier::operate;
    ReceiptState state = ReceiptState::unknown;
    std::optional<bool> success;
    std::optional<std::string> result_status;
    Json evidence = Json::object();
    std::string created_at;  // UNIX seconds as decimal text
};

// A resumable agent thread: the latest session of one (provider, workspaceKey, actorId) triple.
// Members in the order of the thread files.
struct StoredThread {
    std::optional<std::string> actor_id;
    Provider provider = Provider::Claude;
    std::string workspace_key;
    std::string session_id;
    std::uint64_t updated_at = 0;  // UNIX seconds
    std::optional<ModelChoice> model;
    std::optional<Effort> effort;

    bool operator==(const StoredThread&) const = default;
};

}  // namespace zelk
