/*
 * Checks who may call the bridge commands, from the parts of the access table up to the final
 * decision. The first tests read the built table and the one carried by the application context,
 * the next ones try the URL pattern and the window label pattern that its grants rest on, and the
 * last ones ask check_bridge_access itself. Table lookups go through table(), which builds the
 * table once, so no test may depend on changing it. The expected host is taken from the build
 * settings, while the counts 42 and 21 are written out and must change together with
 * BRIDGE_COMMANDS.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "config/access_table.h"
#include "config/app_context.h"
#include "platform/windows.h"
#include "zelk/build_settings.h"

namespace zelk {
namespace {

// Taken from the configured origin rather than written out, so the expected URLs below follow the
// build setting.
std::string vaskor_host() { return parse_url(build::VASKOR_WEB_ORIGIN)->hostname(); }
std::string https_page(const std::string& rest = "/") { return "https://" + vaskor_host() + rest; }

// The static is built at the first call and then shared. The first star opens the build result and
// the second the pointer it holds, so the build must have succeeded.
const AccessTable& table() {
    static const auto built = build_access_table();
    return **built;
}

// Reduces the answer to yes or no. The source defaults to Web, so a caller has to claim the
// application's own content explicitly.
bool admitted(std::string_view command, std::string_view label, const std::optional<std::string>& url,
              PageSource source = PageSource::Web) {
    return check_bridge_access(table(), command, label, url, source).has_value();
}

TEST(AccessTable, carries_the_app_manifest_with_an_allow_and_a_deny_permission_per_command) {
    ASSERT_EQ(table().manifests.size(), 1u);
    const PermissionManifest& manifest = table().manifests.at("__app-acl__");
    EXPECT_FALSE(manifest.default_set);
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.scope_schema);
    // Two permissions for each of the 21 commands. Together with the names looked up in the loop
    // below, this count leaves no room for a permission that belongs to no command.
    ASSERT_EQ(manifest.permissions.size(), 42u);

    // Two samples are read in full, one of each sort, to show that a permission fills its own list
    // and leaves the opposite one empty. The loop below looks only at names.
    const CommandPermission& allow = manifest.permissions.at("allow-local-agent-start");
    EXPECT_EQ(allow.allow_commands, std::vector<std::string>{"local_agent_start"});
    EXPECT_TRUE(allow.deny_commands.empty());
    const CommandPermission& deny = manifest.permissions.at("deny-keychain-get");
    EXPECT_EQ(deny.deny_commands, std::vector<std::string>{"keychain_get"});
    EXPECT_TRUE(deny.allow_commands.empty());
    for (const auto command : BRIDGE_COMMANDS) {
        std::string suffix(command);
        // Permission names have hyphens where command names have underscores: keychain_get must be
        // found as allow-keychain-get and deny-keychain-get.
        for (char& c : suffix) c = c == '_' ? '-' : c;
        EXPECT_TRUE(manifest.permissions.contains("allow-" + suffix)) << command;
        EXPECT_TRUE(manifest.permissions.contains("deny-" + suffix)) << command;
    }
}

TEST(AccessTable, grants_each_command_a_local_and_a_remote_grant_with_its_own_pattern) {
    ASSERT_EQ(table().allowed_commands.size(), 21u);
    EXPECT_TRUE(table().denied_commands.empty());
    EXPECT_TRUE(table().command_scopes.empty());
    EXPECT_TRUE(table().global_scopes.empty());
    // Collects addresses, not pattern contents. The patterns all come from the same origin, so
    // only the pointers can show that no two commands share one object.
    std::set<const UrlPattern*> patterns;
    for (const auto command : BRIDGE_COMMANDS) {
        const auto& grants = table().allowed_commands.find(command)->second;
        ASSERT_EQ(grants.size(), 2u) << command;
        // The order within the list is part of what is checked: the local grant first, then the
        // remote one, whose fields are read next.
        EXPECT_EQ(grants[0].context.kind, GrantContext::Kind::Local);
        EXPECT_EQ(grants[1].context.kind, GrantContext::Kind::Remote);
        ASSERT_TRUE(grants[1].context.remote);
        EXPECT_EQ(grants[1].context.remote->source, build::VASKOR_WEB_ORIGIN);
        patterns.insert(grants[1].context.remote->pattern.get());
        for (const auto& grant : grants) {
            // The extra parentheses keep the comma inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ(grant.window_patterns, (std::vector<std::string>{"main", "vaskor-*"}));
            EXPECT_TRUE(grant.webview_patterns.empty());
            EXPECT_FALSE(grant.scope_id);
        }
    }
    EXPECT_EQ(patterns.size(), 21u);
}

// Reaches the table by way of build_app_context, so a context that left it out fails here even
// when build_access_table works by itself.
TEST(AccessTable, the_application_context_carries_the_table) {
    auto context = build_app_context(compiled_assets());
    ASSERT_TRUE(context) << context.error();
    ASSERT_TRUE((*context)->access_table);
    EXPECT_EQ((*context)->access_table->allowed_commands.size(), 21u);
}

TEST(VaskorUrlScope, has_the_literal_scheme_and_host_the_empty_port_and_any_other_part) {
    auto scope = build_vaskor_url_scope();
    ASSERT_TRUE(scope) << scope.error();
    const UrlPattern& p = *scope->pattern;
    EXPECT_EQ(p.protocol.literal, "https");
    EXPECT_FALSE(p.protocol.any);
    EXPECT_EQ(p.hostname.literal, vaskor_host());
    // An empty literal with any unset means no port, which is not the same as any port. URL
    // parsing drops 443 from an https address, so an explicit :443 still fits while :8443 does
    // not.
    EXPECT_FALSE(p.port.any);
    EXPECT_EQ(p.port.literal, "");
    // Parts left open do not influence the match, which is why an address with user:secret@ in
    // front of the host is expected to match in the next test.
    for (const auto* any : {&p.username, &p.password, &p.pathname, &p.search, &p.hash}) EXPECT_TRUE(any->any);
}

TEST(VaskorUrlScope, matches_pages_of_the_vaskor_host_at_the_default_https_port_only) {
    const auto scope = build_vaskor_url_scope();
    ASSERT_TRUE(scope);
    const std::string host = vaskor_host();
    std::string upper_host = host;
    // The cast to unsigned char is required because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The refused addresses are near misses: "sub." shows that a matching end of the host is not
    // enough, ".evil.example" that a matching start is not, and "./" that a trailing dot makes
    // another host. Port 80 is the default of http, not https, so it stays in the URL and fails.
    // Text that is no URL gives false.
    struct Case {
        std::string url;
        bool matches;
    } cases[] = {
        {"https://" + host, true},
        {"https://" + host + "/kurser/7?tab=1#del-2", true},
        {"https://" + host + ":443/x", true},
        {"https://user:secret@" + host + "/", true},
        {"HTTPS://" + upper_host + "/", true},
        {"http://" + host + "/", false},
        {"https://" + host + ":8443/", false},
        {"https://" + host + ":80/", false},
        {"https://" + host + "./", false},
        {"https://sub." + host + "/", false},
        {"https://" + host + ".evil.example/", false},
        {"wss://" + host + "/", false},
        {"not a url", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope->pattern->matches(c.url), c.matches) << c.url;
}

TEST(VaskorUrlScope, the_builder_canonicalises_literals_and_refuses_what_it_cannot_read) {
    auto upper = build_remote_page_pattern("HTTPS://Example.COM/");
    ASSERT_TRUE(upper) << upper.error();
    EXPECT_EQ(upper->pattern->protocol.literal, "https");
    EXPECT_EQ(upper->pattern->hostname.literal, "example.com");
    // A bare "/" is widened to any path, unlike the longer path in the next example, which stays
    // literal.
    EXPECT_TRUE(upper->pattern->pathname.any);
    // The source keeps the text as given, while the literals above are lower-cased.
    EXPECT_EQ(upper->source, "HTTPS://Example.COM/");

    // Here the port and path are literals: /other fails on the path, and the address without a
    // port fails because its port is empty, not 8443. The fragment stays open, so #anything
    // matches.
    auto with_path = build_remote_page_pattern("https://example.com:8443/app?x=1");
    ASSERT_TRUE(with_path);
    EXPECT_EQ(with_path->pattern->port.literal, "8443");
    EXPECT_TRUE(with_path->pattern->matches("https://example.com:8443/app?x=1#anything"));
    EXPECT_FALSE(with_path->pattern->matches("https://example.com:8443/other?x=1"));
    EXPECT_FALSE(with_path->pattern->matches("https://example.com/app?x=1"));

    // Wildcards, a user name, a named group, a missing scheme, an empty host and a port that is no
    // number each give an error, not a looser pattern.
    for (const char* bad : {"*://example.com", "https://*.example.com", "https://user@example.com",
                            "https://example.com/:id", "example.com", "https://", "https://example.com:x"}) {
        EXPECT_FALSE(build_remote_page_pattern(bad)) << bad;
    }
}

TEST(WindowPattern, matches_the_whole_label_with_stars_for_any_run) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    } cases[] = {
        {"main", "main", true},        {"main", "Main", false},          {"main", "main2", false},
        {"main", "", false},           {"vaskor-*", "vaskor-", true},    {"vaskor-*", "vaskor-12", true},
        {"vaskor-*", "vaskor", false}, {"vaskor-*", "xvaskor-1", false}, {"*", "", true},
        {"a*b*c", "aXbYbZc", true},    {"a*b*c", "aXbYc-", false},       {"*-1", "member-preview-1", true},
    };
    // A star may take nothing, so "vaskor-*" fits "vaskor-" but not "vaskor", which lacks the
    // hyphen. In "aXbYbZc" the two stars have to share out "X", "Y", "Z" and one spare b. "aXbYc-"
    // fails because the pattern ends with c and the label does not.
    for (const auto& c : cases) {
        EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
    }
}

TEST(BridgeAccess, admits_every_command_only_in_vaskor_windows_on_the_own_content_or_the_vaskor_origin) {
    const std::string host = vaskor_host();
    struct Page {
        std::optional<std::string> url;
        PageSource source;
        bool trusted;
    };
    const Page pages[] = {
        {https_page("/"), PageSource::Web, true},
        {https_page("/kurs/1?x=2#y"), PageSource::Web, true},
        {"https://" + host + ":443/", PageSource::Web, true},
        {std::string(APP_SPLASH_URL), PageSource::AppContent, true},
        {"http://" + host + "/", PageSource::Web, false},
        {"https://" + host + ":8443/", PageSource::Web, false},
        {"https://sub." + host + "/", PageSource::Web, false},
        {"https://other.example/", PageSource::Web, false},
        {"about:blank", PageSource::Web, false},
        {std::nullopt, PageSource::Web, false},
        // A page of the application's own scheme that the shell does not vouch for is not local.
        {std::string(APP_SPLASH_URL), PageSource::Web, false},
    };
    const struct {
        const char* label;
        bool vaskor;
    } labels[] = {
        {"main", true},   {"vaskor-", true}, {"vaskor-3", true},          {"Main", false},
        {"main2", false}, {"vaskor", false}, {"member-preview-1", false}, {"", false},
    };
    // Tries each command on 11 pages in 8 windows. Four pages and three labels qualify, so 12 of
    // the 88 combinations per command are admitted.
    for (const auto command : BRIDGE_COMMANDS) {
        for (const auto& page : pages) {
            for (const auto& label : labels) {
                const auto answer = check_bridge_access(table(), command, label.label, page.url, page.source);
                const bool expected = page.trusted && label.vaskor;
                // An assertion that stops the test, because the branches below read the value or
                // the error and only one of them exists.
                ASSERT_EQ(answer.has_value(), expected)
                    << command << " in " << label.label << " from " << page.url.value_or("<none>");
                if (expected) {
                    // Of the command's two grants only the one that fits comes back: the local one
                    // for the application's content, the remote one for a web page.
                    ASSERT_EQ(answer->size(), 1u);
                    EXPECT_EQ((*answer)[0].context.kind, page.source == PageSource::AppContent
                                                             ? GrantContext::Kind::Local
                                                             : GrantContext::Kind::Remote);
                } else {
                    // The text is the same whether the window or the page was the reason.
                    EXPECT_EQ(answer.error(), "Command " + std::string(command) + " not allowed by ACL");
                }
            }
        }
    }
}

TEST(BridgeAccess, refuses_names_outside_the_bridge_commands_everywhere_naming_them_as_sent) {
    // Names are compared exactly: another case, a trailing space, or the hyphens of the permission
    // names make a different, unknown command.
    for (const char* name : {"check", "plugin:updater|check", "plugin:window|close", "Keychain_get", "keychain_get ",
                             "keychain-get", "", "keychain_get\u00e9"}) {
        for (const PageSource source : {PageSource::Web, PageSource::AppContent}) {
            const auto answer = check_bridge_access(table(), name, "main", https_page(), source);
            ASSERT_FALSE(answer) << name;
            // The name is echoed unchanged, so "keychain_get " leaves two spaces before "not".
            EXPECT_EQ(answer.error(), "Command " + std::string(name) + " not allowed by ACL");
        }
    }
}

TEST(BridgeAccess, tells_the_applications_own_content_by_its_scheme) {
    EXPECT_TRUE(is_app_content_url(APP_SPLASH_URL));
    // The scheme is recognised in any letter case, and the path does not have to be the splash
    // page's.
    EXPECT_TRUE(is_app_content_url("ZELK-VASKOR://localhost/zelk-logo.png"));
    EXPECT_FALSE(is_app_content_url(https_page()));
    // The deep link scheme has no hyphen, so a link that opens the application does not count as
    // its content.
    EXPECT_FALSE(is_app_content_url("zelkvaskor://open?path=/"));
    EXPECT_FALSE(is_app_content_url("not a url"));
    EXPECT_TRUE(admitted("keychain_get", "main", std::string(APP_SPLASH_URL), PageSource::AppContent));
}

}  // namespace
}  // namespace zelk
