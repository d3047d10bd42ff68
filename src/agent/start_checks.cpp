/*
 * Validates a run request and builds the lookup keys for its approvals, working only on the
 * arguments and keeping no state between calls. check_start_request tests one field after another
 * and returns at the first failure, so a request with several faults reports just the earliest.
 * Helpers answer yes or no, and the public checks turn that answer into a text for the page. A
 * missing actor passes check_start_request unless materials are attached; require_actor is the
 * separate check that insists on one.
 */
#include "agent/start_checks.h"

#include <algorithm>
#include <set>

#include "agent/prompt.h"
#include "base/utf8.h"

namespace zelk {

namespace {

// Explicit ranges keep the answer independent of the locale and refuse every byte of a multi-byte
// UTF-8 character such as "å".
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_material_id(std::string_view id) {
    return !id.empty() && id.size() <= MAX_MATERIAL_ID_BYTES &&
           std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Whether the model may run with the provider: default always; codex_astra and codex_sol only with
// Codex; claude_opus only with Claude; a custom id with either when `is_valid_model_id`. No model
// fits every provider.
bool model_fits_provider(const std::optional<ModelChoice>& model, Provider provider) {
    if (!model) return true;
    switch (model->kind) {
        case ModelChoice::Kind::Default: return true;
        case ModelChoice::Kind::CodexAstra:
        case ModelChoice::Kind::CodexSol: return provider == Provider::Codex;
        case ModelChoice::Kind::ClaudeOpus: return provider == Provider::Claude;
        case ModelChoice::Kind::Custom: return is_valid_model_id(model->custom_id);
    }
    // Reached only when kind holds a value outside the enumerators; such a model is refused.
    return false;
}

// 1 to 512 bytes, beginning with "/" and not with "//".
bool is_valid_route(std::string_view route) {
    // The empty test must come first, because front() on an empty view is undefined.
    return !route.empty() && route.size() <= MAX_ROUTE_BYTES && route.front() == '/' && !route.starts_with("//");
}

// The start's page-facing failure showing `text` unchanged.
tl::unexpected<std::string> start_failure_message(std::string_view text) { return fail(std::string(text)); }

}  // namespace

bool is_agent_identifier(std::string_view text) {
    return !text.empty() && text.size() <= MAX_IDENTIFIER_BYTES && std::all_of(text.begin(), text.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

bool is_valid_model_id(std::string_view model_id) {
    if (model_id.empty() || model_id.size() > MAX_MODEL_ID_BYTES || model_id.front() == '-') return false;
    return std::all_of(model_id.begin(), model_id.end(), [](char c) {
        return is_ascii_alnum(c) || std::string_view("-_.:/@[]").find(c) != std::string_view::npos;
    });
}

bool check_material_ids(const std::vector<SourceMaterial>& materials) {
    // Holds views into the ids of materials, which outlives the set, so no id is copied.
    std::set<std::string_view> seen;
    for (const SourceMaterial& material : materials) {
        if (!is_material_id(material.id)) return true;
        // insert reports false for an id already present. The comparison is bytewise: "a1" and
        // "A1" count as two ids.
        if (!seen.insert(material.id).second) return true;
        if (is_blank(material.filename) || utf8_count(material.filename) > MAX_MATERIAL_FILENAME_CHARS) return true;
        if (is_blank(material.text) || utf8_count(material.text) > MAX_MATERIAL_TEXT_CHARS) return true;
    }
    return false;
}

Status check_start_request(const LocalAgentRequest& request) {
    // An absent actor passes, but a present empty one is refused, since an identifier needs at
    // least one byte.
    if (request.actor_id && !is_agent_identifier(*request.actor_id)) return start_failure_message(INVALID_ACTOR_TEXT);
    if (!model_fits_provider(request.model, request.provider))
        return start_failure_message(MODEL_NOT_FOR_PROVIDER_TEXT);
    if (!is_agent_identifier(request.workspace_key)) return start_failure_message(INVALID_WORKSPACE_TEXT);
    if (is_blank(request.prompt)) return start_failure_message(EMPTY_PROMPT_TEXT);
    // Counts bytes, not characters: 8,000 "å" make 16,000 bytes and pass, 8,001 make 16,002 and
    // are refused.
    if (request.prompt.size() > PROMPT_LIMIT_BYTES) return start_failure_message(PROMPT_TOO_LONG_TEXT);
    const auto& materials = request.source_materials;
    if (!materials.empty()) {
        const bool has_actor = request.actor_id && !request.actor_id->empty();
        // The count is tested first, so the scans below never walk more than 12 materials.
        if (materials.size() > MAX_SOURCE_MATERIALS || !has_actor || check_material_ids(materials) ||
            source_materials_char_count(materials) > SOURCE_TEXT_LIMIT_CHARS) {
            return start_failure_message(SOURCE_MATERIALS_REFUSED_TEXT);
        }
    }
    if (request.route && !is_valid_route(*request.route)) return start_failure_message(INVALID_ROUTE_TEXT);
    return {};
}

Status require_actor(const LocalAgentRequest& request) {
    if (!request.actor_id) return start_failure_message(SIGN_IN_REQUIRED_TEXT);
    return {};
}

std::string start_approval_key(std::string_view provider_name, std::string_view workspace_key,
                               const std::optional<std::string>& actor_id) {
    // The NUL separators keep the parts apart: "ab" with "c" and "a" with "bc" give different
    // keys. Compare the key by its full length, as a C string it would end after the provider. An
    // absent actor and an empty one give the same key.
    std::string key(provider_name);
    key += '\0';
    key += workspace_key;
    key += '\0';
    if (actor_id) key += *actor_id;
    return key;
}

std::string executable_approval_key(std::string_view provider_name, std::string_view program_path) {
    std::string key(provider_name);
    key += '\0';
    key += program_path;
    return key;
}

}  // namespace zelk
