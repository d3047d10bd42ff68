/*
 * Turns providers, efforts, permission modes and model choices into their text names and back.
 * Each parse function answers none for an unknown name, and the matching from_name function turns
 * that none into an error text listing the accepted names. Efforts and modes go through tables
 * indexed by the enumerator's value, so table order and enum order must stay equal. Models are
 * handled differently: no text is refused, because an unlisted one becomes a custom id.
 */
#include "agent/types.h"

namespace zelk {

std::string_view provider_name(Provider provider) { return provider == Provider::Codex ? "codex" : "claude"; }

std::string_view provider_display_name(Provider provider) {
    return provider == Provider::Codex ? "Codex" : "Claude Code";
}

std::optional<Provider> parse_provider(std::string_view text) {
    if (text == "codex") return Provider::Codex;
    if (text == "claude") return Provider::Claude;
    return std::nullopt;
}

namespace {
// A new effort needs its entry at the enumerator's own position and a higher loop bound in
// parse_effort. For example, Effort::XHigh has the value 4, and entry 4 is "xhigh".
constexpr std::string_view EFFORT_NAMES[] = {"default", "low", "medium", "high", "xhigh", "max", "ultra"};
constexpr std::string_view MODE_NAMES[] = {"ask", "edits", "bypass"};

// The reader's refusal of a name outside an enumeration, naming what it accepts.
template <std::size_t N>
std::string unknown_variant(std::string_view text, const std::string_view (&names)[N]) {
    std::string out = "unknown variant `" + std::string(text) + "`, expected ";
    // Two names are joined by "or"; the three modes instead give "expected one of `ask`, `edits`,
    // `bypass`".
    if (N == 2) {
        return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    out += "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

constexpr std::string_view PROVIDER_NAMES[] = {"codex", "claude"};
}  // namespace

Result<Provider> provider_from_name(std::string_view text) {
    if (auto provider = parse_provider(text)) return *provider;
    return fail(unknown_variant(text, PROVIDER_NAMES));
}

ModelChoice model_choice_from_text(std::string_view text) {
    if (text == "default") return {ModelChoice::Kind::Default, {}};
    if (text == "codex_astra") return {ModelChoice::Kind::CodexAstra, {}};
    if (text == "codex_sol") return {ModelChoice::Kind::CodexSol, {}};
    if (text == "claude_opus") return {ModelChoice::Kind::ClaudeOpus, {}};
    return {ModelChoice::Kind::Custom, std::string(text)};
}

// Undoes model_choice_from_text: "codex_sol" becomes CodexSol and comes back as "codex_sol", while
// "Codex_Sol" matches no name and comes back unchanged as a custom id.
std::string model_alias_name(const ModelChoice& model) {
    switch (model.kind) {
        case ModelChoice::Kind::Default: return "default";
        case ModelChoice::Kind::CodexAstra: return "codex_astra";
        case ModelChoice::Kind::CodexSol: return "codex_sol";
        case ModelChoice::Kind::ClaudeOpus: return "claude_opus";
        case ModelChoice::Kind::Custom: return model.custom_id;
    }
    // Reached only when kind holds a value outside the enumerators, since every case above
    // returns.
    return model.custom_id;
}

Result<Effort> effort_from_name(std::string_view text) {
    if (auto effort = parse_effort(text)) return *effort;
    return fail(unknown_variant(text, EFFORT_NAMES));
}

Result<PermissionMode> permission_mode_from_name(std::string_view text) {
    if (auto mode = parse_permission_mode(text)) return *mode;
    return fail(unknown_variant(text, MODE_NAMES));
}

std::string_view effort_name(Effort effort) { return EFFORT_NAMES[static_cast<int>(effort)]; }

std::optional<Effort> parse_effort(std::string_view text) {
    for (int i = 0; i < 7; ++i) {
        if (EFFORT_NAMES[i] == text) return static_cast<Effort>(i);
    }
    return std::nullopt;
}

std::string_view permission_mode_name(PermissionMode mode) { return MODE_NAMES[static_cast<int>(mode)]; }

std::optional<PermissionMode> parse_permission_mode(std::string_view text) {
    for (int i = 0; i < 3; ++i) {
        if (MODE_NAMES[i] == text) return static_cast<PermissionMode>(i);
    }
    return std::nullopt;
}

}  // namespace zelk
