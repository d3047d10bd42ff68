/*
 * Checks which URLs and window labels count as Vaskor's, and that page events reach a window only
 * when both fit. dispatch() merely queues an event; run_pending() delivers it and looks at the
 * window's URL at that moment, so the tests change the URL between the two. The last test covers a
 * caller that asks for work on a loop that has already ended.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/headless/headless.h"
#include "platform/main_thread.h"
#include "services/page_events.h"
#include "services/vaskor_origin.h"
#include "zelk/build_settings.h"

namespace zelk {
namespace {

// Set during static initialization, so vaskor_url() must work before main() starts.
const std::string HOST = vaskor_url().host();

TEST(VaskorOrigin, the_constant_is_an_https_origin_with_the_root_path) {
    // The slash is added here, so the build setting must hold the origin without a trailing one.
    EXPECT_EQ(vaskor_url().href(), std::string(build::VASKOR_WEB_ORIGIN) + "/");
    EXPECT_EQ(vaskor_url().scheme(), "https");
}

TEST(VaskorOrigin, only_the_exact_tuple_is_the_vaskor_origin) {
    // Scheme, host and port must match, while user info, path, query and fragment do not count.
    // Port 443 equals no port for https, but a host with a trailing dot is another host. A blob
    // URL is judged by the URL inside it.
    struct Case {
        std::string url;
        bool on;
    } cases[] = {
        {"https://" + HOST + "/courses?x#y", true},
        {"https://" + HOST + ":443/", true},
        {"https://user:pw@" + HOST + "/", true},
        {"HTTPS://" +
             [] {
                 std::string h = HOST;
                 for (auto& c : h) c = static_cast<char>(std::toupper(c));
                 return h;
             }() +
             "/",
         true},
        {"blob:https://" + HOST + "/0c8e6a2e-5d2f-4e0b-9d3c-3f4a1b2c3d4e", true},
        {"http://" + HOST + "/", false},
        {"https://" + HOST + ":8443/", false},
        {"https://" + HOST + "./", false},
        {"https://sub." + HOST + "/", false},
        {"blob:https://other.example/uuid", false},
        {"blob:garbage", false},
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"zelk-vaskor://localhost/index.html", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_vaskor_origin(c.url), c.on) << c.url;
}

TEST(VaskorOrigin, vaskor_window_labels_are_main_or_start_with_vaskor) {
    // The hyphen is required but nothing need follow it: "vaskor-" passes and "vaskor" does not.
    // Case and stray spaces count.
    for (const char* label : {"main", "vaskor-", "vaskor-1", "vaskor-42"})
        EXPECT_TRUE(is_vaskor_window_label(label)) << label;
    for (const char* label : {"Main", "main2", "vaskor", "Vaskor-1", "member-preview-1", "", " main"}) {
        EXPECT_FALSE(is_vaskor_window_label(label)) << label;
    }
}

// Both windows open on the Vaskor origin, so "member-preview-1" can be turned down only for its
// label. desktop must stay above events, which is built from its loop and windows.
struct PageFixture : testing::Test {
    HeadlessPlatform desktop;
    WindowPageEvents events{desktop.loop, desktop.windows};
    PageFixture() {
        desktop.loop.adopt_current_thread();
        for (const char* label : {"main", "member-preview-1"}) {
            WindowOptions options;
            options.label = label;
            options.url = vaskor_url().href();
            EXPECT_TRUE(desktop.windows.open_window(options));
        }
    }
};

TEST_F(PageFixture, an_event_for_a_page_off_the_origin_is_dropped_and_the_next_one_arrives) {
    desktop.windows.set_url("main", "https://elsewhere.example/");
    events.dispatch("main", "zelk:app-update", OrderedJson{{"state", "checking"}});
    desktop.loop.run_pending();
    EXPECT_TRUE(desktop.windows.scripts("main").empty());
    desktop.windows.set_url("main", vaskor_url().href() + "x");
    // The quotes are escaped as JSON, while the apostrophe and U+2028 pass through unchanged.
    events.dispatch("main", "zelk:app-update", OrderedJson{{"text", "it's \u2028 \"quoted\""}});
    desktop.loop.run_pending();
    // Stops the test before the element access below if nothing arrived.
    ASSERT_EQ(desktop.windows.scripts("main").size(), 1u);
    EXPECT_EQ(desktop.windows.scripts("main")[0],
              "window.dispatchEvent(new CustomEvent('zelk:app-update', { detail: {\"text\":\"it's \u2028 "
              "\\\"quoted\\\"\"} }))");
}

TEST_F(PageFixture, the_origin_is_checked_when_the_event_is_delivered_not_when_it_is_raised) {
    events.dispatch("main", "zelk:x", OrderedJson::object());
    desktop.windows.set_url("main", "https://elsewhere.example/");  // navigates before delivery
    desktop.loop.run_pending();
    EXPECT_TRUE(desktop.windows.scripts("main").empty());
}

TEST_F(PageFixture, a_payload_that_is_not_valid_text_sends_nothing) {
    // The byte 0xFF never occurs in valid UTF-8. The window is on the origin, so the payload is
    // the only reason for it to be left out.
    events.dispatch("main", "zelk:x", Json{{"text", "bad \xFF byte"}});
    desktop.loop.run_pending();
    EXPECT_TRUE(desktop.windows.scripts("main").empty());
}

TEST_F(PageFixture, focused_vaskor_window_ignores_other_windows) {
    EXPECT_FALSE(focused_vaskor_window(desktop.loop, desktop.windows));
    // This window has the focus and the right URL, yet it must not be reported, because its label
    // does not fit.
    ASSERT_TRUE(desktop.windows.set_focus("member-preview-1"));
    EXPECT_FALSE(focused_vaskor_window(desktop.loop, desktop.windows));
    ASSERT_TRUE(desktop.windows.set_focus("main"));
    EXPECT_EQ(focused_vaskor_window(desktop.loop, desktop.windows), "main");
    EXPECT_TRUE(is_vaskor_window_on_vaskor(desktop.loop, desktop.windows, "main"));
    EXPECT_FALSE(is_vaskor_window_on_vaskor(desktop.loop, desktop.windows, "member-preview-1"));
    // A label with no window gives a plain false.
    EXPECT_FALSE(is_vaskor_page(desktop.loop, desktop.windows, "gone"));
}

TEST(MainThread, a_waiter_is_told_when_the_loop_has_ended) {
    HeadlessEventLoop loop;
    std::thread runner([&] { loop.run([] { return Status{}; }, [](const RunEvent&) {}); });
    // This may come before the runner has entered run(), so the loop has to remember an early
    // request or the join would not end.
    loop.request_exit(0);
    runner.join();
    // No thread serves the loop any more, so the call must return an error instead of waiting for
    // its turn.
    auto answer = run_on_main_thread(loop, [] { return 1; });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), MAIN_THREAD_GONE);
}

}  // namespace
}  // namespace zelk
