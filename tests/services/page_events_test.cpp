// The application's page-event delivery: events raised while the delivery task waits for the main
// thread reach each page as one script, in order and unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/headless/headless.h"
#include "services/page_events.h"
#include "services/vaskor_origin.h"

namespace zelk {
namespace {

// Windows "main" and "vaskor-1" on a Vaskor page, "preview" elsewhere.
struct Desktop {
    HeadlessPlatform desktop;
    WindowPageEvents events{desktop.loop, desktop.windows};
    Desktop() {
        desktop.loop.adopt_current_thread();
        for (const char* label : {"main", "vaskor-1", "preview"}) {
            WindowOptions options;
            options.label = label;
            options.url = std::string(label) == "preview" ? "https://elsewhere.example/" : vaskor_url().href();
            EXPECT_TRUE(desktop.windows.open_window(options));
        }
    }
};

// A mix of every kind of event, with texts that need escaping and one that cannot be sent.
std::vector<std::function<void(PageEventSink&)>> event_mix() {
    return {
        [](PageEventSink& e) {
            e.dispatch("main", "zelk:local-agent-event", Json{{"kind", "delta"}, {"text", "första \"delen\"\n"}});
        },
        [](PageEventSink& e) { e.dispatch_script("main", NATIVE_AUTH_CHANGED_SCRIPT); },
        [](PageEventSink& e) {
            e.dispatch_everywhere("zelk:app-update", OrderedJson{{"state", "checking"}, {"a", 1}},
                                  std::string("vaskor-1"));
        },
        [](PageEventSink& e) {
            e.dispatch("vaskor-1", "zelk:x", OrderedJson{{"n", 2}});
        },
        [](PageEventSink& e) {
            e.dispatch("main", "zelk:local-agent-event", Json{{"kind", "delta"}, {"text", "bad \xFF byte"}});
        },
        [](PageEventSink& e) { e.dispatch_script_everywhere("window.dispatchEvent(new Event('zelk:y'))"); },
        [](PageEventSink& e) {
            e.dispatch("main", "zelk:local-agent-event", Json{{"kind", "done"}, {"text", nullptr}});
        },
    };
}

TEST(PageEventBatches, events_raised_before_the_main_thread_turn_arrive_as_one_script_per_window_in_order) {
    // Reference: every event delivered on its own.
    Desktop one_by_one;
    for (const auto& raise : event_mix()) {
        raise(one_by_one.events);
        one_by_one.desktop.loop.run_pending();
    }
    const std::vector<std::string> main_alone = one_by_one.desktop.windows.scripts("main");
    const std::vector<std::string> vaskor_alone = one_by_one.desktop.windows.scripts("vaskor-1");
    ASSERT_EQ(main_alone.size(), 5u);
    ASSERT_EQ(vaskor_alone.size(), 2u);

    // The same events raised from another thread before the main thread gets to them.
    Desktop batched;
    std::thread raiser([&] {
        for (const auto& raise : event_mix()) raise(batched.events);
    });
    raiser.join();
    EXPECT_EQ(batched.desktop.loop.run_pending(), 1u);  // one task delivers them all
    const std::vector<std::string> main_batch = batched.desktop.windows.scripts("main");
    const std::vector<std::string> vaskor_batch = batched.desktop.windows.scripts("vaskor-1");
    ASSERT_EQ(main_batch.size(), 1u);
    ASSERT_EQ(vaskor_batch.size(), 1u);
    EXPECT_TRUE(batched.desktop.windows.scripts("preview").empty());

    // Each script is the one-by-one script, whole and in its place, as a statement of its own.
    std::vector<std::string_view> main_parts(main_alone.begin(), main_alone.end());
    EXPECT_EQ(main_batch[0], page_event_batch_script(main_parts));
    std::vector<std::string_view> vaskor_parts(vaskor_alone.begin(), vaskor_alone.end());
    EXPECT_EQ(vaskor_batch[0], page_event_batch_script(vaskor_parts));
    std::string expected;
    for (const std::string& script : main_alone) expected += "try{\n" + script + "\n}catch(_){}\n";
    EXPECT_EQ(main_batch[0], expected);
}

TEST(PageEventBatches, a_lone_event_keeps_its_own_script_and_a_later_event_starts_a_new_batch) {
    Desktop d;
    d.events.dispatch("main", "zelk:x", Json{{"n", 1}});
    d.desktop.loop.run_pending();
    d.events.dispatch("main", "zelk:x", Json{{"n", 2}});
    d.desktop.loop.run_pending();
    EXPECT_EQ(d.desktop.windows.scripts("main"), (std::vector<std::string>{page_event_script("zelk:x", R"({"n":1})"),
                                                                           page_event_script("zelk:x", R"({"n":2})")}));
}

TEST(PageEventBatches, a_long_batch_is_handed_over_in_pieces_that_keep_the_order) {
    Desktop d;
    const std::string text(PAGE_EVENT_BATCH_MAX_BYTES / 3, 'x');
    for (int i = 0; i < 7; ++i) d.events.dispatch("main", "zelk:x", Json{{"i", i}, {"text", text}});
    d.desktop.loop.run_pending();
    const auto scripts = d.desktop.windows.scripts("main");
    ASSERT_GE(scripts.size(), 3u);
    std::size_t next = 0;
    for (const std::string& script : scripts) {
        EXPECT_LE(script.size(), PAGE_EVENT_BATCH_MAX_BYTES + 7 * 32);
        for (std::size_t at = script.find("{\"i\":"); at != std::string::npos; at = script.find("{\"i\":", at + 1)) {
            EXPECT_EQ(script.substr(at + 5, 1), std::to_string(next));
            ++next;
        }
    }
    EXPECT_EQ(next, 7u);
}

}  // namespace
}  // namespace zelk
