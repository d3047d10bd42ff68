/*
 * Follows deep links from their text to the window that shows them. The mapping is tested alone
 * first: a link gives either an address on the Vaskor origin or nothing. The fixture then makes
 * the test's thread the main thread, so that link events, second launches and launches relayed
 * before setup can be delivered by direct calls, and the windows show the outcome.
 */
#include <gtest/gtest.h>

#include "platform/headless/headless.h"
#include "shell/app.h"
#include "shell/startup.h"
#include "shell/vaskor_links.h"
#include "services/vaskor_origin.h"
#include "shell/vaskor_windows.h"

namespace zelk {
namespace {

std::string origin() { return serialize_origin(vaskor_url().origin()); }

TEST(DeepLinks, map_the_path_parameter_or_the_links_own_path) {
    // An empty url means that the link is refused. "%2F%2Fevil.example%2F" decodes to
    // "//evil.example/", which a URL parser reads as another host, and a backslash counts as a
    // slash in web addresses. With two path parameters the first one wins, so the link with /a and
    // /b opens /a.
    struct Case {
        const char* link;
        std::optional<std::string> url;
    } cases[] = {
        {"zelkvaskor://open?path=%2Fcontent%2Fcourses", origin() + "/content/courses"},
        {"zelkvaskor://open/content/courses", origin() + "/content/courses"},
        {"zelkvaskor://open?path=%2Fa&path=%2Fb", origin() + "/a"},
        {"zelkvaskor://open?path=%2Fpages%2Fedit%3Fdraft_session_id%3D0c8e6a2e-5d2f-4e0b-9d3c-3f4a1b2c3d4e",
         origin() + "/pages/edit?draft_session_id=0c8e6a2e-5d2f-4e0b-9d3c-3f4a1b2c3d4e"},
        {"zelkvaskor://anyhost?path=%2Fx#frag", origin() + "/x"},
        {"zelkvaskor://open", std::nullopt},
        {"zelkvaskor://open?path=%2F%2Fevil.example%2F", std::nullopt},
        {"zelkvaskor://open?path=%2Fa%5Cb", std::nullopt},
        // A tab or line feed after the first slash is dropped by the URL parser, which would turn
        // the path into another host: the resolved address must still be on the Vaskor origin.
        {"zelkvaskor://open?path=%2F%09%2Fevil.example%2F", std::nullopt},
        {"zelkvaskor://open?path=%2F%0A%2Fevil.example%2F", std::nullopt},
        {"zelkvaskor://open?path=content", std::nullopt},
        {"ZELKVASKOR://open?path=%2Fx", origin() + "/x"},  // the parser lowers the scheme
        {"https://open?path=%2Fx", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = vaskor_url_from_deep_link(c.link);
        EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, c.url) << c.link;
    }
}

struct LinkFixture : testing::Test {
    HeadlessPlatform desktop;
    Application app{desktop.platform(), "k", *build_compiled_context()};
    LinkFixture() { desktop.loop.adopt_current_thread(); }
};

TEST_F(LinkFixture, the_first_link_that_maps_opens_and_the_rest_are_ignored) {
    // The first link decodes to "//bad" and maps to nothing, so the second one opens and the third
    // is never used.
    open_deep_links(app, {"zelkvaskor://open?path=%2F%2Fbad", "zelkvaskor://open?path=%2Fsecond",
                          "zelkvaskor://open?path=%2Fthird"});
    ASSERT_EQ(desktop.windows.labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(desktop.windows.current_url("main"), origin() + "/second");
    // With a Vaskor window open it is navigated, shown and focused.
    desktop.windows.set_visible("main", false);
    desktop.windows.clear_focus();
    handle_deep_link_event(app, R"(["zelkvaskor://open?path=%2Fthird"])");
    EXPECT_EQ(desktop.windows.labels().size(), 1u);
    EXPECT_EQ(desktop.windows.current_url("main"), origin() + "/third");
    EXPECT_TRUE(desktop.windows.is_visible("main"));
    EXPECT_EQ(desktop.windows.focused_label(), "main");
    handle_deep_link_event(app, "not json");
    handle_deep_link_event(app, R"({"a":1})");
    // The count is one after the navigation to /third, so neither malformed payload made the page
    // load again.
    EXPECT_EQ(desktop.windows.window("main")->loads, 1);
}

TEST_F(LinkFixture, a_second_launch_brings_a_window_forward_or_opens_one) {
    on_second_instance(app, {}, "/");
    EXPECT_EQ(desktop.windows.labels(), std::vector<std::string>{"main"});
    desktop.windows.set_url("main", origin() + "/somewhere");
    desktop.windows.clear_focus();
    // Arguments without a link only bring the window forward: the page the user was on must stay,
    // as the unchanged address below shows.
    on_second_instance(app, {"--flag"}, "/tmp");
    EXPECT_EQ(desktop.windows.labels().size(), 1u);
    EXPECT_EQ(desktop.windows.focused_label(), "main");
    EXPECT_EQ(desktop.windows.current_url("main"), origin() + "/somewhere");
}

TEST_F(LinkFixture, launches_handed_over_before_setup_wait_and_arrive_in_order) {
    LaunchRelay relay;
    desktop.platform().later_launches = &relay;
    desktop.platform().launch_arguments = {"zelkvaskor://open?path=%2Ffirst"};
    // Delivered before setup, when no window exists yet, so the relay has to keep it.
    relay.deliver({"zelkvaskor://open?path=%2Fsecond"}, "/");
    ASSERT_TRUE(setup_app(app));
    EXPECT_EQ(desktop.windows.current_url("main"), origin() + "/first");
    // Setup itself opens the launch's own link. The relayed one is a pending task that runs only
    // now and navigates the same window, which keeps the two in order.
    desktop.loop.run_pending();
    EXPECT_EQ(desktop.windows.current_url("main"), origin() + "/second");
    EXPECT_EQ(desktop.windows.labels().size(), 1u);
}

}  // namespace
}  // namespace zelk
