// The compiled-in access table that decides which bridge commands a page may call: only the 21
// commands of the application, only from the windows "main" and "vaskor-*", and only from the
// application's own content or from https pages of the Vaskor web host at the default port.
// Built once with the application context and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"

namespace zelk {

// Name of the application's own permission manifest.
inline constexpr std::string_view APP_ACL_MANIFEST = "__app-acl__";

// The page's bridge commands, in the table's order.
inline constexpr std::array<std::string_view, 21> BRIDGE_COMMANDS = {
    "app_update_restart",
    "capture_feedback_screenshot",
    "keychain_delete",
    "keychain_get",
    "keychain_set",
    "local_agent_cancel",
    "local_agent_connect_zelk",
    "local_agent_install",
    "local_agent_provider_status",
    "local_agent_respond_approval",
    "local_agent_sign_in",
    "local_agent_start",
    "local_agent_status",
    "local_agent_upload_file",
    "local_course_proposal_read",
    "local_course_proposal_start",
    "open_external_url",
    "open_member_preview",
    "open_native_link",
    "set_dock_badge",
    "window_close_answer",
};

struct PermissionGroup {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct CommandPermission {
    std::string identifier;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    std::optional<Json> allow_scope;
    std::optional<Json> deny_scope;
    // None means every platform.
    std::optional<std::vector<std::string>> platforms;
};

struct PermissionManifest {
    std::optional<PermissionGroup> default_set;
    std::map<std::string, CommandPermission> permissions;
    std::map<std::string, PermissionGroup> permission_sets;
    std::optional<Json> scope_schema;
};

// A compiled URL pattern of the subset this table needs: every component is either "*" (any text,
// the empty text included) or a literal text compared with the URL's component exactly. The
// literal texts are kept in the URL parser's canonical form (lower-case scheme and host, no default
// port), so a URL is compared as the parser reads it.
struct UrlPattern {
    struct Component {
        bool any = true;
        std::string literal;
        bool matches(std::string_view text) const { return any || literal == text; }
    };
    Component protocol;  // the scheme, without ':'
    Component username;
    Component password;
    Component hostname;
    Component port;  // "" for no port (or the scheme's default port)
    Component pathname;
    Component search;  // without '?'
    Component hash;    // without '#'

    // True when every component of the parsed URL matches.
    bool matches(const Url& url) const;
    // Parses `url_text` as an absolute URL first; a text that does not parse matches nothing.
    bool matches(std::string_view url_text) const;
};

struct RemotePagePattern {
    std::shared_ptr<const UrlPattern> pattern;
    std::string source;
};

// Where a grant applies: the application's own content, or remote pages matching a pattern.
struct GrantContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::optional<RemotePagePattern> remote;  // set exactly when kind is Remote
};

struct CommandGrant {
    GrantContext context;
    std::vector<std::string> window_patterns;   // "*" stands for any run of characters
    std::vector<std::string> webview_patterns;  // empty here
    std::optional<std::uint64_t> scope_id;      // absent here
};

struct AccessTable {
    // Manifests by name (byte order); only the application's own manifest is carried, since the
    // desktop shell's commands are not callable from pages at all.
    std::map<std::string, PermissionManifest> manifests;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;  // empty
    std::map<std::uint64_t, Json> command_scopes;                                   // empty
    std::map<std::string, Json> global_scopes;                                      // empty
};

// Compiles the subset of the URL Pattern constructor-string syntax that a page origin needs:
// "scheme://host[:port][/path][?query][#fragment]" with literal characters only. A path that is
// absent, empty or "/", and a query or fragment that is absent or empty, become "*"; user name and
// password are "*"; a hostname without a port gets the empty port. Anything outside the subset
// (credentials, pattern syntax such as "*", ":name", "(", "{") is refused with an error text.
// Thread-safe.
Result<RemotePagePattern> build_remote_page_pattern(std::string_view source);

// The pattern of the Vaskor web origin: https, the Vaskor host, the empty port, "*" elsewhere.
// Its source text is the origin itself. Thread-safe.
Result<RemotePagePattern> build_vaskor_url_scope();

// True when the whole label matches the pattern ("*" for any run, everything else literal,
// case-sensitive). Thread-safe.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

// Builds the table: the "__app-acl__" manifest (an "allow-" and a "deny-" permission for each
// command) first, then for each command its local grant and its remote grant. Fails only on a
// programming error (a pattern that does not compile). Thread-safe.
Result<std::shared_ptr<const AccessTable>> build_access_table();

// Whether the calling page is the application's own content, as the desktop shell knows it.
enum class PageSource { Web, AppContent };

// The check of one bridge call. Everything here comes from the desktop shell, never from the page:
// the label of the window whose webview called, the webview's current URL as the shell reports it
// (none when the shell cannot say), and whether that page is the application's own content.
// Answers the grants that admit the call, or the refusal text
// "Command <name as sent> not allowed by ACL". Thread-safe (the table is read-only).
Result<std::vector<CommandGrant>> check_bridge_access(const AccessTable& table, std::string_view command,
                                                      std::string_view window_label,
                                                      const std::optional<std::string>& page_url, PageSource source);

// "Command <name> not allowed by ACL".
std::string access_refusal_text(std::string_view command);

}  // namespace zelk
