/*
 * Decides which pages and windows may call which bridge commands. The table is built once per call
 * of its builder, giving every bridge command a grant for the app's own content and one for pages
 * matching the configured web origin. A check first turns the caller into an origin, then lets
 * denials refuse it, and then collects the grants that fit both origin and window. Whatever cannot
 * be parsed or is not listed ends in a refusal. The origin pattern accepts only literal text, so
 * building the table fails on a source with wildcards.
 */
#include "config/access_table.h"

#include "zelk/build_settings.h"

namespace zelk {

namespace {

// Characters that carry meaning in the URL Pattern syntax. The table only ever needs literal
// origins, so a source holding any of them is outside what this builder understands.
constexpr std::string_view PATTERN_SYNTAX = "*(){}\\+?:@[]";

bool holds_pattern_syntax(std::string_view text, std::string_view allowed = {}) {
    for (const char c : text) {
        if (PATTERN_SYNTAX.find(c) != std::string_view::npos && allowed.find(c) == std::string_view::npos) return true;
    }
    return false;
}

bool is_scheme_text(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.') return false;
    }
    return true;
}

UrlPattern::Component literal(std::string text) { return UrlPattern::Component{false, std::move(text)}; }

// The address is filled in only for a remote call, so a local call carries none even if the caller
// passed one.
struct CallOrigin {
    bool local = false;
    std::optional<Url> url;  // the calling page's address for a remote call, when it parses
};

// Local and remote grants exclude each other: app content never passes through a remote grant, nor
// a remote page through a local one. A remote call without a parsed address, or a grant without a
// pattern, is not admitted.
bool context_admits(const GrantContext& context, const CallOrigin& origin) {
    if (context.kind == GrantContext::Kind::Local) return origin.local;
    if (origin.local || !origin.url || !context.remote || !context.remote->pattern) return false;
    return context.remote->pattern->matches(*origin.url);
}

bool any_pattern_matches(const std::vector<std::string>& patterns, std::string_view label) {
    for (const auto& pattern : patterns) {
        if (window_pattern_matches(pattern, label)) return true;
    }
    return false;
}

// Identifiers use hyphens where commands use underscores: `open_file` would give `open-file`.
std::string permission_suffix(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

// Gives each command an allow and a deny permission. For a command `open_file` the identifiers
// would be `allow-open-file` and `deny-open-file`, while the command lists inside keep the
// underscore. The access check reads the table's grants and not this manifest, so a change here
// alone does not alter who is admitted.
PermissionManifest build_app_manifest() {
    PermissionManifest manifest;
    for (const auto command : BRIDGE_COMMANDS) {
        const std::string suffix = permission_suffix(command);
        CommandPermission allow;
        allow.identifier = "allow-" + suffix;
        allow.allow_commands = {std::string(command)};
        manifest.permissions.emplace(allow.identifier, allow);
        CommandPermission deny;
        deny.identifier = "deny-" + suffix;
        deny.deny_commands = {std::string(command)};
        manifest.permissions.emplace(deny.identifier, deny);
    }
    return manifest;
}

}  // namespace

bool UrlPattern::matches(const Url& url) const {
    // All eight parts must match. A missing query or fragment is compared as empty text, so it
    // counts the same as one that is present but empty.
    return protocol.matches(url.scheme()) && username.matches(url.username()) && password.matches(url.password()) &&
           hostname.matches(url.hostname()) && port.matches(url.port()) && pathname.matches(url.pathname()) &&
           search.matches(url.query().value_or("")) && hash.matches(url.fragment().value_or(""));
}

// Text that does not parse as a URL matches nothing.
bool UrlPattern::matches(std::string_view url_text) const {
    const auto url = parse_url(url_text);
    return url && matches(*url);
}

// Splits the source by hand to reject what lies outside the literal subset, then takes the values
// from the parsed URL. The hand-made pieces only decide which parts get a literal; parts that get
// none keep the default of `UrlPattern`.
Result<RemotePagePattern> build_remote_page_pattern(std::string_view source) {
    const auto scheme_end = source.find("://");
    if (scheme_end == std::string_view::npos || !is_scheme_text(source.substr(0, scheme_end))) {
        return fail("unsupported URL pattern: " + std::string(source));
    }
    std::string_view rest = source.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    // The authority is a host with an optional port of digits; credentials and address literals
    // are outside the subset.
    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    // Splitting at the last colon also turns away address literals and credentials. `[::1]` leaves
    // `1]` as the port, which is not all digits; `[::1]:80` has a valid port, but its host holds
    // brackets and fails the next check. An authority ending in a colon fails on the empty port.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
        if (port_text->empty() || port_text->find_first_not_of("0123456789") != std::string_view::npos) {
            return fail("unsupported URL pattern: " + std::string(source));
        }
    }
    if (host.empty() || holds_pattern_syntax(host)) return fail("unsupported URL pattern: " + std::string(source));

    std::string_view path = rest;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
    // The fragment must be cut off before the query, because a question mark after `#` belongs to
    // the fragment. `/a#b?c` gives the path `/a` and the fragment `b?c`, which is then refused for
    // its question mark.
    if (const auto hash_at = path.find('#'); hash_at != std::string_view::npos) {
        fragment = path.substr(hash_at + 1);
        path = path.substr(0, hash_at);
    }
    if (const auto query_at = path.find('?'); query_at != std::string_view::npos) {
        query = path.substr(query_at + 1);
        path = path.substr(0, query_at);
    }
    if (holds_pattern_syntax(path) || (query && holds_pattern_syntax(*query)) ||
        (fragment && holds_pattern_syntax(*fragment))) {
        return fail("unsupported URL pattern: " + std::string(source));
    }

    // The URL parser gives the literal parts their canonical form (lower-case scheme and host,
    // IDNA, percent-encoding, no default port), the form a page's URL is compared in.
    const auto url = parse_url(source);
    if (!url || !url->has_host()) return fail("unsupported URL pattern: " + std::string(source));

    auto pattern = std::make_shared<UrlPattern>();
    pattern->protocol = literal(url->scheme());
    pattern->hostname = literal(url->hostname());
    pattern->port = literal(url->port());
    // An origin with or without a final slash names no particular path, so both leave the path
    // part at its default.
    if (!path.empty() && path != "/") pattern->pathname = literal(url->pathname());
    if (query && !query->empty()) pattern->search = literal(url->query().value_or(""));
    if (fragment && !fragment->empty()) pattern->hash = literal(url->fragment().value_or(""));
    return RemotePagePattern{std::move(pattern), std::string(source)};
}

Result<RemotePagePattern> build_vaskor_url_scope() { return build_remote_page_pattern(build::VASKOR_WEB_ORIGIN); }

// The whole label must match, and `*` may stand for no characters. With `vaskor-*` and
// `vaskor-12`, seven characters match directly, the star is noted at label position 7, and each of
// the two mismatches after it gives the star one more character until the label ends. `vaskor-`
// matches too, since a trailing star is skipped after the loop. `main` does not match `main2`, as
// there is no star to fall back on.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    // Greedy matching with a single back-track point: on a mismatch after a '*', let that star
    // take one more character and try again.
    std::size_t p = 0;
    std::size_t l = 0;
    std::optional<std::size_t> star;
    std::size_t star_label = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_label = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star) {
            p = *star + 1;
            l = ++star_label;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The first pattern that cannot be built fails the whole table, so no caller receives one with
// only some of the commands. No denials are entered here; commands are limited by what the grants
// admit.
Result<std::shared_ptr<const AccessTable>> build_access_table() {
    auto table = std::make_shared<AccessTable>();
    table->manifests.emplace(std::string(APP_ACL_MANIFEST), build_app_manifest());

    for (const auto command : BRIDGE_COMMANDS) {
        CommandGrant local;
        local.context.kind = GrantContext::Kind::Local;
        local.window_patterns = {"main", "vaskor-*"};

        // Each remote grant holds a pattern of its own, built afresh for each command.
        auto scope = build_vaskor_url_scope();
        if (!scope) return fail("the Vaskor URL pattern: " + scope.error());
        CommandGrant remote;
        remote.context.kind = GrantContext::Kind::Remote;
        remote.context.remote = std::move(*scope);
        remote.window_patterns = {"main", "vaskor-*"};

        // The lookup in the check uses the command name as it stands, with underscores, unlike the
        // permission identifiers.
        table->allowed_commands.emplace(std::string(command), std::vector<CommandGrant>{local, remote});
    }
    return std::shared_ptr<const AccessTable>(std::move(table));
}

std::string access_refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

// Returns the grants that admitted the call, so a success holds at least one.
Result<std::vector<CommandGrant>> check_bridge_access(const AccessTable& table, std::string_view command,
                                                      std::string_view window_label,
                                                      const std::optional<std::string>& page_url, PageSource source) {
    CallOrigin origin;
    origin.local = source == PageSource::AppContent;
    if (!origin.local && page_url) {
        // An address that fails to parse leaves the origin without a URL. No remote grant admits
        // such a call, so it ends in the same refusal as an unknown page.
        if (auto url = parse_url(*page_url)) origin.url = std::move(*url);
    }

    // Denials come before the allowed grants and win over them. They are decided by origin alone:
    // the window label is not consulted, so a denied origin is refused in every window.
    if (const auto denied = table.denied_commands.find(command); denied != table.denied_commands.end()) {
        for (const auto& grant : denied->second) {
            if (context_admits(grant.context, origin)) return fail(access_refusal_text(command));
        }
    }

    const auto allowed = table.allowed_commands.find(command);
    if (allowed == table.allowed_commands.end()) return fail(access_refusal_text(command));
    std::vector<CommandGrant> selected;
    for (const auto& grant : allowed->second) {
        if (!context_admits(grant.context, origin)) continue;
        // Each window holds one webview, which carries the window's label.
        if (any_pattern_matches(grant.webview_patterns, window_label) ||
            any_pattern_matches(grant.window_patterns, window_label)) {
            selected.push_back(grant);
        }
    }
    // Every refusal carries the same text, whether the command is unknown, denied, or not granted
    // to this origin or window.
    if (selected.empty()) return fail(access_refusal_text(command));
    return selected;
}

}  // namespace zelk
