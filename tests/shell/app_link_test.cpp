/*
 * Checks how a page URL becomes an app link, which draft session ids such a link may carry, and
 * how the focused window's link is copied. The first two parts work on plain texts, while the last
 * opens a window through an Application on the headless platform and reads back the copied texts.
 */
#include <gtest/gtest.h>

#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/app_link.h"
#include "shell/startup.h"
#include "shell/vaskor_windows.h"

namespace zelk {
namespace {

// The id is in upper case on purpose: the link keeps the path's spelling, while a draft session id
// is turned into lower case.
const std::string PAGE = "/content/pages/0A1B2C3D-4E5F-6789-ABCD-EF0123456789/edit";
const std::string DRAFT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Built from the host name without a port, so that a row can add its own, as ":8443/a b" does.
std::string host_url(std::string_view rest) { return "https://" + vaskor_url().hostname() + std::string(rest); }

TEST(AppLink, pages_map_to_their_app_link) {
    const std::string editor_link =
        "zelkvaskor://open?path=%2Fcontent%2Fpages%2F0A1B2C3D-4E5F-6789-ABCD-EF0123456789%2Fedit";
    struct Case {
        std::string url;
        std::optional<std::string> link;
    };
    // Parsing turns "/a b" into "/a%20b", and encoding that as a parameter gives %2Fa%2520b. The
    // port, the fragment and other query parameters are dropped. On the editor page a repeated or
    // malformed draft session id gives no link at all, rather than a link without the draft.
    const Case cases[] = {
        {host_url("/courses/7?tab=x#top"), "zelkvaskor://open?path=%2Fcourses%2F7"},
        {host_url(":8443/a b"), "zelkvaskor://open?path=%2Fa%2520b"},
        {host_url("/"), "zelkvaskor://open?path=%2F"},
        {"http://" + vaskor_url().hostname() + "/courses", std::nullopt},
        {"https://evil.example/courses", std::nullopt},
        {host_url(PAGE), editor_link},
        {host_url(PAGE + "?x=1&draft_session_id=" + DRAFT),
         editor_link + "%3Fdraft_session_id%3D3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
        {host_url(PAGE + "?draft_session_id=3F2504E0-4F89-41D3-9A0C-0305E82C3301"),
         editor_link + "%3Fdraft_session_id%3D3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
        {host_url(PAGE + "?draft%5Fsession%5Fid=" + DRAFT),
         editor_link + "%3Fdraft_session_id%3D3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
        {host_url(PAGE + "?draft_session_id=" + DRAFT + "&draft_session_id=" + DRAFT), std::nullopt},
        {host_url(PAGE + "?draft_session_id=3f2504e0-4f89-61d3-9a0c-0305e82c3301"), std::nullopt},
        {host_url(PAGE + "?draft_session_id=3f2504e0-4f89-41d3-ca0c-0305e82c3301"), std::nullopt},
        // Not the editor: a draft session in the query is not carried.
        {host_url(PAGE + "/?draft_session_id=" + DRAFT),
         "zelkvaskor://open?path=%2Fcontent%2Fpages%2F0A1B2C3D-4E5F-6789-ABCD-EF0123456789%2Fedit%2F"},
    };
    // The result of parse_url is dereferenced unchecked, so every row needs a URL that parses,
    // even those that expect no link.
    for (const Case& c : cases) EXPECT_EQ(vaskor_app_link(*parse_url(c.url)), c.link) << c.url;
}

TEST(AppLink, uuid_texts_and_draft_sessions) {
    EXPECT_TRUE(is_uuid_text("0A1B2C3D-4E5F-6789-ABCD-EF0123456789"));
    // Still 36 characters, but with a hyphen moved to the end, so length alone is not enough.
    EXPECT_FALSE(is_uuid_text("0A1B2C3D4E5F-6789-ABCD-EF0123456789-"));
    EXPECT_FALSE(is_uuid_text("0A1B2C3D-4E5F-6789-ABCD-EF012345678"));
    EXPECT_FALSE(is_uuid_text("0A1B2C3D-4E5F-6789-ABCD-EF012345678g"));
    EXPECT_TRUE(is_draft_session_id(DRAFT));
    // A draft session id is stricter than a UUID text: the digit that opens the third group may be
    // 4 or 5 but not 0 or 6, and the one that opens the fourth may be 9 or B but not 7 or c.
    EXPECT_TRUE(is_draft_session_id("3f2504e0-4f89-51d3-Ba0c-0305e82c3301"));
    EXPECT_FALSE(is_draft_session_id("3f2504e0-4f89-01d3-9a0c-0305e82c3301"));
    EXPECT_FALSE(is_draft_session_id("3f2504e0-4f89-41d3-7a0c-0305e82c3301"));
}

TEST(AppLink, the_focused_vaskor_page_is_copied_and_nothing_without_one) {
    HeadlessPlatform desktop;
    Application app{desktop.platform(), "k", *build_compiled_context()};
    desktop.loop.adopt_current_thread();
    // True does not mean that something was copied: with no window open the call still returns
    // true and the list stays empty.
    EXPECT_TRUE(copy_vaskor_link(app));
    EXPECT_TRUE(desktop.desktop.copied_texts().empty());
    // No focus is set by hand, so the test relies on the newly opened window being the focused
    // one.
    const auto main = open_vaskor_window(app, vaskor_url().href(), std::nullopt);
    ASSERT_TRUE(main);
    desktop.windows.set_url(*main, host_url("/courses/7"));
    EXPECT_TRUE(copy_vaskor_link(app));
    EXPECT_EQ(desktop.desktop.copied_texts(), std::vector<std::string>{"zelkvaskor://open?path=%2Fcourses%2F7"});
    desktop.windows.clear_focus();
    EXPECT_TRUE(copy_vaskor_link(app));
    // The count is still 1 from the earlier copy, so the call without a focused window added
    // nothing.
    EXPECT_EQ(desktop.desktop.copied_texts().size(), 1u);
}

}  // namespace
}  // namespace zelk
