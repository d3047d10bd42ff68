/*
 * Drives the application menu on a headless platform and checks what each choice leaves behind.
 * The fixture installs the real menu bar with the real event handler, so a chosen id travels from
 * the bar through handle_menu_event to the windows, dialogs or loop, which record the effect. Work
 * posted to the main loop runs only when the fixture drains it, so a choice is always followed by
 * a drain before anything is read. Close and quit questions would run on threads of their own;
 * here their bodies wait in a queue until a test runs them, which makes the order fixed.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include "platform/headless/headless.h"
#include "services/locale_prompts.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/app_menu.h"
#include "shell/startup.h"
#include "shell/vaskor_windows.h"
#include "support/locale_override_guard.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// Walks the tree depth first and appends to ids, so the caller starts with an empty vector when it
// wants a count. Submenu ids are left out, and an entry that is neither an item nor a submenu adds
// nothing.
void collect_ids(const std::vector<MenuEntry>& entries, std::vector<std::string>& ids) {
    for (const auto& entry : entries) {
        if (entry.kind == MenuEntryKind::Item) ids.push_back(entry.id);
        if (entry.kind == MenuEntryKind::Submenu) collect_ids(entry.children, ids);
    }
}

// Members are built from top to bottom and destroyed in reverse. The application takes its
// platform from desktop, so desktop has to stand above it and outlive it.
struct MenuFixture : testing::Test {
    test::LocaleOverrideGuard locale;
    HeadlessPlatform desktop;
    Application app{desktop.platform(), "k", *build_compiled_context()};
    std::deque<std::function<void()>> guard_threads;
    std::string main;
    std::string page = vaskor_url().href() + "courses/7";

    MenuFixture() {
        desktop.loop.adopt_current_thread();
        set_locale_override("en");
        // With no time to wait, a page that gives no answer counts as silent as soon as the
        // guard's body runs.
        app.close_guard()->answer_wait = std::chrono::nanoseconds(0);
        // Keeps the body instead of starting a thread, so a test can look at the state between the
        // request to close and the decision.
        app.close_guard()->start_thread = [this](std::function<void()> body) {
            guard_threads.push_back(std::move(body));
        };
        EXPECT_TRUE(desktop.windows.set_menu_bar(build_app_menu(app),
                                                 [this](const std::string& id) { handle_menu_event(app, id); }));
        // The window opens at the root and is then put on a course page. An item that navigates to
        // the root therefore shows a change of address.
        main = open_vaskor_window(app, vaskor_url().href(), std::nullopt).value_or("");
        desktop.windows.set_url(main, page);
    }

    // Takes each body out of the queue before it is called, because a body may queue another one,
    // and the loop then runs that too. The bodies can leave work for the main loop, so it is
    // drained last.
    void run_guard_threads() {
        while (!guard_threads.empty()) {
            auto body = std::move(guard_threads.front());
            guard_threads.pop_front();
            body();
        }
        desktop.loop.run_pending();
    }

    // Fails when the bar has no such item and names the id, which matters to callers that loop
    // over many ids.
    void choose(const std::string& id) {
        EXPECT_TRUE(desktop.windows.choose_menu_item(id)) << id;
        desktop.loop.run_pending();
    }
    // An unknown label gives a default window, so a wrong label shows up as a failed comparison
    // and not as access to an empty optional.
    HeadlessWindow window(const std::string& label) { return desktop.windows.window(label).value_or(HeadlessWindow{}); }
};

TEST_F(MenuFixture, the_bar_has_seven_submenus_and_unique_ids) {
    const auto bar = desktop.windows.menu_bar();
    ASSERT_TRUE(bar);
    std::vector<std::string> titles;
    for (const auto& submenu : bar->submenus) titles.push_back(submenu.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Zelk Vaskor", "File", "Edit", "View", "Go", "Window", "Help"}));
    std::vector<std::string> ids;
    collect_ids(bar->submenus, ids);
    // The number covers items at every depth, so adding or removing one anywhere in the bar means
    // changing it here.
    EXPECT_EQ(ids.size(), 43u);
    // A set drops repeats, so equal sizes mean no id occurs twice. The handler receives nothing
    // but the id and could not tell two such items apart.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(bar->version, "1.4.47");
    EXPECT_FALSE(desktop.windows.choose_menu_item("not-an-item"));
    handle_menu_event(app, "not-an-item");  // an id of no item changes nothing
    EXPECT_EQ(desktop.windows.labels().size(), 1u);
}

TEST_F(MenuFixture, items_act_on_the_focused_vaskor_window) {
    const std::string root = vaskor_url().href();
    // The check receives the fixture and reads its main label when called, since the loop below
    // opens a new window for each case.
    struct Case {
        const char* id;
        std::function<bool(MenuFixture&)> happened;
    };
    // Lists are compared whole, so one script or tab action too many fails as well. Zoom moves
    // from 1.0 by 0.1 and is compared with a tolerance, as these doubles need not be exact.
    const Case cases[] = {
        {"settings", [&](MenuFixture& f) { return f.window(f.main).url == root + "settings"; }},
        {"go-today", [&](MenuFixture& f) { return f.window(f.main).url == root; }},
        {"go-orders", [&](MenuFixture& f) { return f.window(f.main).url == root + "manage/orders"; }},
        {"vaskor-home", [&](MenuFixture& f) { return f.window(f.main).url == root; }},
        {"reload", [&](MenuFixture& f) { return f.window(f.main).plain_reloads == 1; }},
        {"reload-without-cache", [&](MenuFixture& f) { return f.window(f.main).reloads == 1; }},
        {"zoom-in", [&](MenuFixture& f) { return std::abs(f.window(f.main).zoom - 1.1) < 1e-9; }},
        {"zoom-out", [&](MenuFixture& f) { return std::abs(f.window(f.main).zoom - 0.9) < 1e-9; }},
        {"back",
         [&](MenuFixture& f) { return f.window(f.main).scripts == std::vector<std::string>{"history.back()"}; }},
        {"search-vaskor",
         [&](MenuFixture& f) {
             return f.window(f.main).scripts == std::vector<std::string>{std::string(SEARCH_SCRIPT)};
         }},
        {"open-local-agent",
         [&](MenuFixture& f) {
             return f.window(f.main).scripts == std::vector<std::string>{std::string(LOCAL_AGENT_SCRIPT)};
         }},
        {"tile-left",
         [&](MenuFixture& f) {
             return f.window(f.main).frame == Rect{0, 0, 960, 1080};
         }},
        {"bottom-right",
         [&](MenuFixture& f) {
             // Read as x, y, width and height, the frame ends at 960 + 960 = 1920 and 520 + 560 =
             // 1080, the same bottom edge as the left tile above.
             return f.window(f.main).frame == Rect{960, 520, 960, 560};
         }},
        {"toggle-tab-bar",
         [&](MenuFixture& f) {
             return f.window(f.main).tab_actions == std::vector<TabAction>{TabAction::ToggleTabBar};
         }},
        {"open-browser",
         [&](MenuFixture& f) { return f.desktop.desktop.opened() == std::vector<std::string>{f.page}; }},
        {"copy-vaskor-link", [&](MenuFixture& f) { return f.desktop.desktop.copied_texts().size() == 1; }},
        {"duplicate",
         [&](MenuFixture& f) {
             // The size is tested first, so the second label is read only when it exists.
             const auto labels = f.desktop.windows.labels();
             return labels.size() == 2 && f.window(labels[1]).url == f.page &&
                    f.window(labels[1]).tab_group == f.window(f.main).tab_group;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A fresh window for each item, focused and on a Vaskor page.
        for (const auto& label : desktop.windows.labels()) (void)desktop.windows.destroy(label);
        // Remembered zoom and frames must not reach the next case: zoom-out follows zoom-in and
        // expects 0.9, which is one step from 1.0 and not from 1.1.
        app.window_state()->zoom_factors.clear();
        app.window_state()->saved_frames.clear();
        main = open_vaskor_window(app, page, std::nullopt).value_or("");
        desktop.windows.set_url(main, page);
        choose(c.id);
        EXPECT_TRUE(c.happened(*this));
    }
}

// The Vaskor window stays open behind a focused window of another kind, so an item that fell back
// to any open Vaskor window would be caught.
TEST_F(MenuFixture, without_a_focused_vaskor_window_window_actions_do_nothing) {
    WindowOptions preview;
    preview.label = "member-preview-1";
    preview.url = "https://portal.example.se/";
    ASSERT_TRUE(desktop.windows.open_window(preview));
    ASSERT_TRUE(desktop.windows.set_focus("member-preview-1"));
    for (const char* id :
         {"settings", "go-courses", "vaskor-home", "duplicate", "open-browser", "copy-vaskor-link", "back", "reload",
          "reload-without-cache", "zoom-in", "fill", "next-tab", "search-vaskor", "show-shortcuts"}) {
        choose(id);
    }
    const HeadlessWindow untouched = window(main);
    EXPECT_EQ(untouched.url, page);
    EXPECT_TRUE(untouched.scripts.empty());
    EXPECT_EQ(untouched.reloads + untouched.plain_reloads, 0);
    EXPECT_EQ(untouched.zoom, 1.0);
    EXPECT_TRUE(untouched.tab_actions.empty());
    EXPECT_TRUE(desktop.desktop.opened().empty());
    EXPECT_TRUE(desktop.desktop.copied_texts().empty());
    // The main window and the preview are all there is, so duplicate opened nothing.
    EXPECT_EQ(desktop.windows.labels().size(), 2u);

    // New window and new tab still work; the tab has no parent to join.
    choose("new-window");
    choose("new-tab");
    EXPECT_EQ(desktop.windows.labels().size(), 4u);

    // Close Window closes the focused preview at once, without asking its page.
    ASSERT_TRUE(desktop.windows.set_focus("member-preview-1"));
    choose("close-window");
    EXPECT_FALSE(desktop.windows.exists("member-preview-1"));
    // An empty queue shows that the close never went to the guard.
    EXPECT_TRUE(guard_threads.empty());
}

TEST_F(MenuFixture, page_scripts_need_a_vaskor_page_but_history_does_not) {
    desktop.windows.set_url(main, "zelk-vaskor://localhost/index.html");
    choose("search-vaskor");
    choose("show-shortcuts");
    choose("forward");
    // One entry proves two things: the search and shortcut items ran no script on this page, and
    // the history item did.
    EXPECT_EQ(window(main).scripts, std::vector<std::string>{"history.forward()"});
}

TEST_F(MenuFixture, close_window_and_quit_pass_the_guard) {
    choose("close-window");
    // The window is still there because the guard's decision is waiting in the queue.
    EXPECT_TRUE(desktop.windows.exists(main));
    ASSERT_EQ(guard_threads.size(), 1u);
    run_guard_threads();  // the page is silent: from the menu, a clean close still asks
    ASSERT_EQ(desktop.dialogs.prompts().size(), 1u);
    EXPECT_EQ(desktop.dialogs.prompts()[0].message, "Close this window?");

    // Destroying the windows directly passes the guard by, so quit finds no page to ask.
    for (const auto& label : desktop.windows.labels()) (void)desktop.windows.destroy(label);
    // The answer has to be queued before the guard's body runs, because that is when the prompt is
    // shown.
    desktop.dialogs.queue_prompt_answer(true);
    choose("quit");
    run_guard_threads();
    ASSERT_EQ(desktop.dialogs.prompts().size(), 2u);
    EXPECT_EQ(desktop.dialogs.prompts()[1].message, "Quit Zelk Vaskor?");
    EXPECT_EQ(desktop.loop.requested_exit_code(), 0);
}

}  // namespace
}  // namespace zelk
