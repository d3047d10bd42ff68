// The page's request for a local agent run, and its strict reader.
//
// Reading checks only the shape and member types of the request; lengths, character sets, counts
// and combinations are checked afterwards by the start (agent/start_checks.h) with texts of their
// own. Reader errors follow one form so the bridge can pass them on inside its "invalid args" text:
//   missing field `prompt`
//   duplicate field `prompt`
//   invalid type: null, expected a string
//   unknown field `extra`, expected one of `id`, `filename`, `text`
//   unknown variant `High`, expected one of `default`, `low`, ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "base/language.h"
#include "base/result.h"

namespace zelk {

// One source document the user picked: exactly these three members, all required.
struct SourceMaterial {
    std::string id;
    std::string filename;
    std::string text;

    bool operator==(const SourceMaterial&) const = default;
};

// The thread the user just put aside; no member is required.
struct PreviousThread {
    std::string title;
    std::optional<std::string> ended_at;
    std::optional<std::string> page;
    std::vector<std::string> requests;
    std::optional<std::string> outcome;

    bool operator==(const PreviousThread&) const = default;
};

// The argument `request` of `local_agent_start`, members in their declared order.
struct LocalAgentRequest {
    Provider provider = Provider::Claude;
    std::optional<ModelChoice> model;
    std::optional<Effort> effort;
    PermissionMode permission_mode = PermissionMode::Ask;
    std::string prompt;
    std::vector<SourceMaterial> source_materials;
    std::optional<std::string> actor_id;
    std::string workspace_key;
    std::optional<std::string> workspace_label;
    std::optional<std::string> route;
    std::optional<Json> context;  // any JSON value but null
    bool new_thread = false;
    std::optional<std::string> resume_session;
    std::optional<PreviousThread> previous_thread;
    std::optional<std::string> locale;
};

// The language of a run's own texts (its prompt's language line, its limit texts, the notice of a
// standard context), from the request's `locale`: Swedish exactly when it is "sv". Pure.
inline Language run_language(const std::optional<std::string>& locale) {
    return locale == std::optional<std::string>("sv") ? Language::Swedish : Language::English;
}

// Reads the request from the JSON value of the `request` argument. The value must come from a
// parse that refuses duplicated members (`parse_json_strict(text, DuplicateMembers::Refuse)`): a
// lenient parse has already dropped the first of two equal members, which nothing here can see.
// Members the request does not know are ignored. Thread-safe.
Result<LocalAgentRequest> read_local_agent_request(const OrderedJson& value);

// Reads the request from the raw JSON text of the `request` value, refusing a member that occurs
// twice in one object with "duplicate field `NAME`". Thread-safe.
Result<LocalAgentRequest> read_local_agent_request_text(std::string_view request_json);

// The readers of the parts, for callers that carry them on their own (errors as above).
Result<SourceMaterial> read_source_material(const OrderedJson& value);
Result<PreviousThread> read_previous_thread(const OrderedJson& value);

// The reader's "invalid type" text: "invalid type: <what was found>, expected <expected>", where
// what was found reads like `integer `5``, `string "x"`, `null`, `map` or `sequence`.
std::string invalid_type_text(const OrderedJson& found, std::string_view expected);

}  // namespace zelk
