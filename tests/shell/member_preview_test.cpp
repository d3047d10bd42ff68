/*
 * Checks the window in which Vaskor shows a member portal as a member sees it, using a headless
 * platform. Opening goes through a fixed row of checks on the calling window and the address, and
 * the helpers for host, token and user agent are also tested by themselves. Once the preview is
 * open, each navigation is allowed, refused, sent to the browser or, for a Vaskor link, carried
 * over to the Vaskor window. That last step closes the preview from a task on the main loop, so
 * those tests have to run the pending tasks before they look at the windows.
 */
#include <gtest/gtest.h>

#include "platform/headless/headless.h"
#include "services/locale_prompts.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/member_preview.h"
#include "shell/startup.h"
#include "shell/vaskor_windows.h"
#include "support/locale_override_guard.h"

namespace zelk {
namespace {

// Passes each opening check: https, a domain name, no port or credentials, and a token with a
// value.
const std::string PORTAL = "https://portal.example.se/members?impersonate_token=abc";

struct PreviewFixture : testing::Test {
    test::LocaleOverrideGuard locale;
    HeadlessPlatform desktop;
    // A key with a recognisable text, so that a search for it in the preview's options means
    // something.
    Application app{desktop.platform(), "secret-ipc-key", *build_compiled_context()};
    std::string main;

    PreviewFixture() {
        desktop.loop.adopt_current_thread();
        set_locale_override("en");
        main = open_vaskor_window(app, vaskor_url().href(), std::nullopt).value_or("");
        // open_member_preview looks at the page its caller shows, so main has to be on the Vaskor
        // origin before a preview can be opened.
        desktop.windows.set_url(main, vaskor_url().href() + "members");
    }

    // open_member_preview returns only a status, so the new label is read from the window list:
    // one more than before, with the new window taken to be the last.
    std::string open_preview(const std::optional<std::string>& user_agent = std::nullopt) {
        const auto before = desktop.windows.labels();
        EXPECT_TRUE(open_member_preview(app, main, PORTAL, user_agent));
        const auto after = desktop.windows.labels();
        EXPECT_EQ(after.size(), before.size() + 1);
        return after.back();
    }
};

TEST_F(PreviewFixture, the_checks_refuse_in_their_order) {
    struct Case {
        std::string caller_url;
        std::string url;
        const char* error;
    };
    const std::string vaskor = vaskor_url().href();
    // From the third row on, each address breaks one rule and keeps the others, so the message
    // tells which check refused it. The first row has a faultless address and fails on the caller
    // alone.
    const Case cases[] = {
        {"zelk-vaskor://localhost/index.html", PORTAL, "only Vaskor can open a member preview"},
        {vaskor, "not a url", "invalid member preview URL"},
        {vaskor, "http://portal.example.se/?impersonate_token=a", "the member preview must use https"},
        {vaskor, "https://user:pw@portal.example.se/?impersonate_token=a",
         "the member preview URL must not carry credentials or a port"},
        {vaskor, "https://portal.example.se:8443/?impersonate_token=a",
         "the member preview URL must not carry credentials or a port"},
        {vaskor, "https://192.168.1.10/?impersonate_token=a", "the member preview needs a domain name"},
        {vaskor, "https://[::1]/?impersonate_token=a", "the member preview needs a domain name"},
        {vaskor, "https://localhost/?impersonate_token=a", "the member preview needs a domain name"},
        {vaskor, vaskor + "x?impersonate_token=a", "Vaskor is not a member portal"},
        {vaskor, "https://portal.example.se/?impersonate_token=&x=1",
         "the member preview needs an impersonation token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The caller is passed as a label; what decides is the address its window shows at that
        // moment.
        desktop.windows.set_url(main, c.caller_url);
        const Status status = open_member_preview(app, main, c.url, std::nullopt);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
    }
    // Only main is left, so no refused request had opened a window before its check failed.
    EXPECT_EQ(desktop.windows.labels().size(), 1u);
}

TEST(MemberPreviewHost, domain_names_only) {
    const std::string long_label(64, 'a');
    // Every label here keeps to the 63 characters DNS allows, but the whole is 3 * 63 + 62 + 3
    // dots + 3 for ".se" = 257, above the limit of 253. long_label fails the other way, by one
    // character in a single label.
    const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                  std::string(62, 'd') + ".se";
    struct Case {
        std::string host;
        bool ok;
    };
    // A digit may stand inside a name, as in c9, but not in the last label, as in s3. An empty
    // label is refused in the middle and at the end, so the trailing dot of a fully qualified name
    // does not pass.
    const Case cases[] = {
        {"portal.example.se", true}, {"a-b.c9.com", true},     {"localhost", false}, {"portal.example.s3", false},
        {"-a.example.se", false},    {"a-.example.se", false}, {"a..se", false},     {"a.se.", false},
        {long_label + ".se", false}, {long_host, false},       {"Portal.se", false}, {"a_b.se", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_member_preview_host(c.host), c.ok) << c.host;
}

TEST(MemberPreviewToken, form_encoded_names_count_and_empty_values_do_not) {
    // Names are compared after decoding: %5F is the underscore.
    EXPECT_TRUE(has_impersonate_token(*parse_url("https://p.se/?impersonate%5Ftoken=x")));
    // One value that is not empty is enough, so the search must go on past an empty first one.
    EXPECT_TRUE(has_impersonate_token(*parse_url("https://p.se/?impersonate_token=&impersonate_token=y")));
    EXPECT_FALSE(has_impersonate_token(*parse_url("https://p.se/?impersonate_token=")));
    // The fragment is not part of the query and is not sent to the server, so a token there does
    // not count.
    EXPECT_FALSE(has_impersonate_token(*parse_url("https://p.se/#impersonate_token=x")));
}

TEST(MemberPreviewUserAgent, only_short_printable_ascii_is_taken) {
    EXPECT_EQ(member_preview_user_agent("Mozilla/5.0 Member"), "Mozilla/5.0 Member");
    EXPECT_EQ(member_preview_user_agent(std::string(512, 'a')), std::string(512, 'a'));
    // One character over the limit gives no user agent at all, not one cut to 512.
    EXPECT_FALSE(member_preview_user_agent(std::string(513, 'a')));
    EXPECT_FALSE(member_preview_user_agent(""));
    // A tab is ASCII but not printable.
    EXPECT_FALSE(member_preview_user_agent("a\tb"));
    EXPECT_FALSE(member_preview_user_agent("Mozilla \xc3\xa5"));
}

TEST_F(PreviewFixture, the_preview_gets_no_page_script_and_is_focused) {
    const std::string label = open_preview("Member/1.0");
    // A search from the end that may only match at position 0, which makes it a test for the
    // prefix.
    EXPECT_EQ(label.rfind("member-preview-", 0), 0u);
    const auto window = desktop.windows.window(label);
    ASSERT_TRUE(window);
    // The preview shows another site, so it gets no start script and with it no IPC key.
    EXPECT_TRUE(window->options.init_script.empty());
    EXPECT_EQ(window->options.init_script.find(app.ipc_key()), std::string::npos);
    EXPECT_EQ(window->options.title, "View as member");
    EXPECT_EQ(window->options.user_agent, "Member/1.0");
    EXPECT_EQ(window->options.width, 1280);
    EXPECT_EQ(window->options.min_height, 520);
    EXPECT_EQ(desktop.windows.focused_label(), label);
    // The label has to stay outside the Vaskor windows, or code that goes by the label would take
    // the portal for one of them.
    EXPECT_FALSE(is_vaskor_window_label(label));
}

TEST_F(PreviewFixture, navigation_stays_on_the_preview_host_and_sends_the_rest_away) {
    const std::string label = open_preview();
    struct Case {
        std::string url;
        FrameMarker marker;
        bool allowed;
        bool opened_outside;
    };
    // The host must match exactly and on the default port: a subdomain, the parent domain, port
    // 444 and plain http all go to the browser. Without a frame marker the same http link is
    // refused and opens nothing. A sub-frame may load another host, since content embedded in the
    // portal is not a way out of it.
    const Case cases[] = {
        {"https://portal.example.se/other#x", FrameMarker::MainFrame, true, false},
        {"https://portal.example.se:444/", FrameMarker::MainFrame, false, true},
        {"https://sub.portal.example.se/", FrameMarker::MainFrame, false, true},
        {"https://example.se/", FrameMarker::MainFrame, false, true},
        {"http://portal.example.se/", FrameMarker::MainFrame, false, true},
        {"http://portal.example.se/", FrameMarker::None, false, false},
        {"mailto:a@b.se", FrameMarker::MainFrame, false, true},
        {"about:blank", FrameMarker::MainFrame, true, false},
        {"data:text/html,x", FrameMarker::MainFrame, false, false},
        {"https://other.example/", FrameMarker::SubFrame, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t before = desktop.desktop.opened().size();
        EXPECT_EQ(member_preview_navigation(app, label, "portal.example.se", *parse_url(c.url), c.marker), c.allowed);
        EXPECT_EQ(desktop.desktop.opened().size() - before, c.opened_outside ? 1u : 0u);
    }
    // A close would be a task on the loop, so the tasks have to run before the window's presence
    // proves anything.
    desktop.loop.run_pending();
    EXPECT_TRUE(desktop.windows.exists(label));
}

TEST_F(PreviewFixture, a_vaskor_link_closes_the_preview_and_shows_the_page_in_the_vaskor_window) {
    const std::string label = open_preview();
    const std::string page = vaskor_url().href() + "courses/7";
    EXPECT_FALSE(member_preview_navigation(app, label, "portal.example.se", *parse_url(page), FrameMarker::MainFrame));
    EXPECT_TRUE(desktop.windows.exists(label));  // changed outside the navigation callback
    // Runs the task that closes the preview, moves main to the page and gives it the focus.
    desktop.loop.run_pending();
    EXPECT_FALSE(desktop.windows.exists(label));
    EXPECT_EQ(desktop.windows.current_url(main), page);
    EXPECT_EQ(desktop.windows.focused_label(), main);

    // A deep link that names no Vaskor page closes the preview and changes nothing else.
    const std::string second = open_preview();
    // A path that begins with two slashes resolves to another host, so it is not taken as a Vaskor
    // page.
    EXPECT_FALSE(member_preview_navigation(app, second, "portal.example.se", *parse_url("zelkvaskor://open?path=//x"),
                                           FrameMarker::MainFrame));
    desktop.loop.run_pending();
    EXPECT_FALSE(desktop.windows.exists(second));
    EXPECT_EQ(desktop.windows.current_url(main), page);
}

TEST_F(PreviewFixture, new_windows_are_refused_and_web_links_go_to_the_browser) {
    // Even a Vaskor address goes to the browser when it asks for a new window; only a navigation
    // in the preview itself leads back to the Vaskor window.
    EXPECT_EQ(member_preview_new_window(app, *parse_url(vaskor_url().href())), PolicyAnswer::Deny);
    EXPECT_EQ(member_preview_new_window(app, *parse_url("javascript:alert(1)")), PolicyAnswer::Deny);
    EXPECT_EQ(member_preview_new_window(app, *parse_url("data:text/html,x")), PolicyAnswer::Deny);
    // One entry in total: the script and data addresses were refused without reaching the desktop.
    EXPECT_EQ(desktop.desktop.opened(), std::vector<std::string>{vaskor_url().href()});
}

}  // namespace
}  // namespace zelk
