#include "agent/types.h"

namespace zelk {

std::string_view provider_name(Provider provider) {
    return provider == Provider::Codex ? "codex" : "claude";
}

std::string_view provider_display_name(Provider provider) {
    return provider == Provider::Codex ? "Codex" : "Claude Code";
}

std::optional<Provider> parse_provider(std::string_view text) {
    if (text == "codex") return Provider::Codex;
    if (text == "claude") return Provider::Claude;
    return std::nullopt;
}

namespace {
constexpr std::string_view EFFORT_NAMES[] = {"default", "low", "medium", "high", "xhigh", "max", "ultra"};
constexpr std::string_view MODE_NAMES[] = {"ask", "edits", "bypass"};
}  // namespace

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
