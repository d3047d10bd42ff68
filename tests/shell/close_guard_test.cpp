/*
 * Drives the guard that asks before a window closes or the application quits, on a headless
 * platform without real windows or dialogs. A click or a quit request sends a probe script to the
 * page; the tests then play the page by calling window_close_answer, and play the clock by running
 * the bodies queued in the fixture. What the user would press is queued in the fake dialogs, and
 * has to be there before run_threads brings the question up. One test runs the guard's real
 * threads instead, and the last two check the prompt texts and the probe script without a window.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/close_guard.h"
#include "shell/startup.h"
#include "shell/vaskor_windows.h"
#include "support/locale_override_guard.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// Counts the scripts sent to one window for one purpose, so that close and quit probes are told
// apart. The marker copies the probe's own spelling, single quotes included; a changed spelling
// there turns each count into 0.
std::size_t probes(const HeadlessWindowSystem& windows, const std::string& label, std::string_view purpose) {
    std::size_t count = 0;
    const std::string marker = "purpose: '" + std::string(purpose) + "'";
    for (const auto& script : windows.scripts(label)) {
        if (script.find(marker) != std::string::npos) ++count;
    }
    return count;
}

// The guard's waits and questions are queued instead of started, so each test decides when the
// answer time is over: running a queued wait is the moment its time ends.
struct CloseGuardFixture : testing::Test {
    // Members are built top down and destroyed bottom up: the application has to follow the
    // platform it is given, and bodies still queued in threads are dropped before the application
    // goes.
    test::LocaleOverrideGuard locale;
    HeadlessPlatform desktop;
    Application app{desktop.platform(), "k", *build_compiled_context()};
    std::deque<std::function<void()>> threads;

    CloseGuardFixture() {
        // The test's thread acts as the main thread, which is why run_threads can run the loop's
        // tasks itself.
        desktop.loop.adopt_current_thread();
        // The language is set to English both on the desktop and as override, because the tests
        // compare the prompt texts word for word.
        desktop.desktop.set_preferred_languages({"en-GB"});
        set_locale_override("en");
        // With no time to wait, a wait taken from the queue returns at once instead of holding up
        // the test.
        app.close_guard()->answer_wait = std::chrono::nanoseconds(0);
        app.close_guard()->start_thread = [this](std::function<void()> body) { threads.push_back(std::move(body)); };
        // The result is that of the click: true lets the window close at once, false keeps it open
        // while its page is asked.
        app.windows().set_close_handler([this](const std::string& label) { return guard_close_request(app, label); });
    }

    std::string open_on_vaskor() {
        auto label = open_vaskor_window(app, vaskor_url().href(), std::nullopt);
        EXPECT_TRUE(label) << label.error();
        // The guard goes by the page the window shows now, so the window needs a current address
        // on the Vaskor origin; on about:blank it would close without a probe.
        desktop.windows.set_url(*label, vaskor_url().href() + "courses");
        return *label;
    }

    // Runs every queued wait and question (and what they start) on this thread, then the main
    // thread's tasks.
    void run_threads() {
        // A body can queue further bodies, as a wait that ends in a question does, so the queue is
        // tested anew on each round.
        while (!threads.empty()) {
            auto body = std::move(threads.front());
            threads.pop_front();
            body();
            // Tasks that a body hands to the main thread take effect before the next body runs, as
            // they could between two real threads.
            desktop.loop.run_pending();
        }
        // Covers an empty queue, where the loop above ran no tasks at all.
        desktop.loop.run_pending();
    }
};

// While a close is pending, another click on the same window joins it: no second probe, no second
// wait and, in the end, one question.
TEST_F(CloseGuardFixture, two_clicks_send_one_probe_and_ask_one_question) {
    const std::string main = open_on_vaskor();
    // Keeps main from being the last window, so closing it leaves another one open.
    open_on_vaskor();
    EXPECT_FALSE(desktop.windows.click_close_button(main));
    EXPECT_FALSE(desktop.windows.click_close_button(main));
    EXPECT_EQ(probes(desktop.windows, main, "close"), 1u);
    EXPECT_EQ(threads.size(), 1u);  // one wait

    desktop.dialogs.queue_prompt_answer(false);
    window_close_answer(app, main, true, "close");
    run_threads();  // the question, then the wait of the settled close: it finds nothing
    ASSERT_EQ(desktop.dialogs.prompts().size(), 1u);
    const TwoButtonPrompt asked = desktop.dialogs.prompts()[0];
    EXPECT_EQ(asked.message, "You have unsaved changes.");
    EXPECT_EQ(asked.informative, "If you close the window now, what you have not saved is lost.");
    EXPECT_EQ(asked.accept_title, "Close Anyway");
    // When work would be lost the default button is Cancel, so a hasty Return keeps the window.
    EXPECT_TRUE(asked.deny_is_default);
    EXPECT_TRUE(desktop.windows.exists(main));

    // Cancel left nothing pending: the next click probes again, and Close Anyway closes.
    EXPECT_FALSE(desktop.windows.click_close_button(main));
    EXPECT_EQ(probes(desktop.windows, main, "close"), 2u);
    desktop.dialogs.queue_prompt_answer(true);
    window_close_answer(app, main, true, "close");
    run_threads();
    EXPECT_FALSE(desktop.windows.exists(main));
}

TEST_F(CloseGuardFixture, a_clean_page_closes_at_once_from_the_button_and_is_asked_from_the_menu) {
    const std::string main = open_on_vaskor();
    const std::string second = open_on_vaskor();
    EXPECT_FALSE(desktop.windows.click_close_button(second));
    // The window goes inside this call. No queued body or pending task has to run, because a clean
    // page closed from its button raises no question.
    window_close_answer(app, second, false, "close");
    EXPECT_FALSE(desktop.windows.exists(second));
    EXPECT_TRUE(desktop.dialogs.prompts().empty());

    // With one window left the clean close says that the application quits with it.
    ask_before_close(app, main, true);
    window_close_answer(app, main, false, "close");
    // The queue also holds the waits of both closes, which are already settled; one prompt in
    // total shows that neither of them asks.
    run_threads();
    ASSERT_EQ(desktop.dialogs.prompts().size(), 1u);
    const TwoButtonPrompt asked = desktop.dialogs.prompts()[0];
    EXPECT_EQ(asked.message, "Close this window?");
    EXPECT_EQ(asked.informative, "It is the last window, so Zelk Vaskor quits.");
    EXPECT_EQ(asked.accept_title, "Close");
    EXPECT_FALSE(asked.deny_is_default);
    EXPECT_TRUE(desktop.windows.exists(main));  // the default answer is Cancel
}

TEST_F(CloseGuardFixture, a_silent_page_counts_as_clean_and_its_late_answer_changes_nothing) {
    const std::string main = open_on_vaskor();
    const std::string second = open_on_vaskor();
    EXPECT_FALSE(desktop.windows.click_close_button(main));
    // Only the wait is queued here. Its end settles the close as if the page had answered that
    // nothing is unsaved, so a hung page cannot keep its window open.
    run_threads();  // the answer time ends without an answer
    EXPECT_FALSE(desktop.windows.exists(main));
    // The close is no longer pending and the window is gone, so even an answer of unsaved changes
    // has nothing to act on.
    window_close_answer(app, main, true, "close");
    run_threads();
    EXPECT_TRUE(desktop.dialogs.prompts().empty());

    // A late answer settles the newer close of the same window, whose own wait then finds nothing.
    ask_before_close(app, second, true);
    ASSERT_EQ(threads.size(), 1u);
    // Holds the wait of the first close back, to let it end after a second close of the same
    // window has begun.
    auto old_wait = std::move(threads.front());
    // The element was moved from and must not stay, since run_threads would call it.
    threads.clear();
    desktop.dialogs.queue_prompt_answer(false);
    window_close_answer(app, second, false, "close");
    run_threads();
    ASSERT_EQ(desktop.dialogs.prompts().size(), 1u);
    ask_before_close(app, second, true);
    window_close_answer(app, second, false, "close");
    // The entry goes when the answer arrives, not when the question is settled, so a wait that
    // ends while the question is open finds nothing to decide.
    EXPECT_TRUE(app.close_guard()->pending_closes.empty());
    // The queue is now the second close's wait, its question and the old wait. Only the question
    // shows a prompt, which takes the total from 1 to 2.
    threads.push_back(std::move(old_wait));
    run_threads();
    EXPECT_EQ(desktop.dialogs.prompts().size(), 2u);  // the old wait asked nothing more
}

TEST_F(CloseGuardFixture, windows_off_the_vaskor_origin_close_without_a_probe) {
    const std::string main = open_on_vaskor();
    // The window was opened as a Vaskor window but has left the origin, so its label alone does
    // not make it guarded.
    desktop.windows.set_url(main, "about:blank");
    WindowOptions preview;
    preview.label = "member-preview-1";
    preview.url = "https://portal.example.se/";
    ASSERT_TRUE(desktop.windows.open_window(preview));
    EXPECT_TRUE(desktop.windows.click_close_button("member-preview-1"));
    EXPECT_TRUE(desktop.windows.click_close_button(main));
    EXPECT_EQ(probes(desktop.windows, main, "close"), 0u);
    EXPECT_TRUE(threads.empty());
}

TEST_F(CloseGuardFixture, quit_with_two_dirty_windows_and_one_silent_counts_two_after_the_wait) {
    const std::string a = open_on_vaskor();
    const std::string b = open_on_vaskor();
    const std::string c = open_on_vaskor();
    begin_quit(app);
    begin_quit(app);  // a second quit while the first waits does nothing
    // Two calls of begin_quit, yet one probe for each window.
    for (const auto& label : {a, b, c}) EXPECT_EQ(probes(desktop.windows, label, "quit"), 1u);
    window_close_answer(app, a, true, "quit");
    window_close_answer(app, a, true, "quit");  // no longer awaited: not counted twice
    window_close_answer(app, b, true, "quit");
    // Unsaved changes are already known, but the third window is still awaited, so the number to
    // show is not final.
    EXPECT_TRUE(desktop.dialogs.prompts().empty());
    desktop.dialogs.queue_prompt_answer(true);
    // The wait ends with c silent. Silence counts as clean, so the question names 2 windows, not
    // 3.
    run_threads();
    ASSERT_EQ(desktop.dialogs.prompts().size(), 1u);
    const TwoButtonPrompt asked = desktop.dialogs.prompts()[0];
    EXPECT_EQ(asked.message, "You have unsaved changes in 2 windows.");
    EXPECT_EQ(asked.accept_title, "Quit Anyway");
    EXPECT_TRUE(asked.deny_is_default);
    EXPECT_EQ(desktop.loop.requested_exit_code(), 0);
}

TEST_F(CloseGuardFixture, quit_asks_as_soon_as_every_window_answered_clean) {
    const std::string a = open_on_vaskor();
    const std::string b = open_on_vaskor();
    begin_quit(app);
    window_close_answer(app, a, false, "quit");
    window_close_answer(app, b, false, "quit");
    ASSERT_EQ(threads.size(), 2u);  // the wait and the question
    // begin_quit queued the wait first, so it is at the front. With it dropped, only the last
    // answer can have brought the question up.
    threads.pop_front();            // the answer time never ends
    run_threads();
    ASSERT_EQ(desktop.dialogs.prompts().size(), 1u);
    EXPECT_EQ(desktop.dialogs.prompts()[0].message, "Quit Zelk Vaskor?");
    EXPECT_FALSE(desktop.dialogs.prompts()[0].deny_is_default);
    // Tests that no exit was requested at all: an optional holding exit code 0 would count as true
    // here.
    EXPECT_FALSE(desktop.loop.requested_exit_code());  // Cancel keeps it running
}

TEST_F(CloseGuardFixture, quit_without_a_guarded_window_asks_at_once) {
    begin_quit(app);
    // This is early enough, because the question is first shown by run_threads, not by begin_quit.
    desktop.dialogs.queue_prompt_answer(true);
    run_threads();
    ASSERT_EQ(desktop.dialogs.prompts().size(), 1u);
    EXPECT_EQ(desktop.dialogs.prompts()[0].message, "Quit Zelk Vaskor?");
    EXPECT_EQ(desktop.loop.requested_exit_code(), 0);
}

// An answer counts only if its window is awaited for that same purpose. Here a waits for a close
// and b for nothing, so none of the three answers fits.
TEST_F(CloseGuardFixture, answers_with_another_purpose_or_from_a_window_not_awaited_change_nothing) {
    const std::string a = open_on_vaskor();
    const std::string b = open_on_vaskor();
    ask_before_close(app, a, false);
    window_close_answer(app, a, false, "reload");
    window_close_answer(app, b, false, "close");
    window_close_answer(app, b, false, "quit");
    EXPECT_TRUE(desktop.windows.exists(a));
    EXPECT_TRUE(desktop.windows.exists(b));
    EXPECT_EQ(app.close_guard()->pending_closes.count(a), 1u);
}

// The guard's real threads: a wait still running when the application goes ends at once, decides
// nothing, and is joined before the application is gone.
TEST(CloseGuardThreads, are_joined_when_the_application_goes_while_a_wait_runs) {
    HeadlessPlatform desktop;
    desktop.loop.adopt_current_thread();
    auto app = std::make_unique<Application>(desktop.platform(), "k", *build_compiled_context());
    // This shared pointer keeps the guard alive after the application, so its state can be read
    // once the application is gone.
    const std::shared_ptr<CloseGuard> guard = app->close_guard();
    // Long enough that the test would hang if the application sat the wait out instead of waking
    // it.
    guard->answer_wait = std::chrono::hours(1);
    auto label = open_vaskor_window(*app, vaskor_url().href(), std::nullopt);
    ASSERT_TRUE(label) << label.error();
    desktop.windows.set_url(*label, vaskor_url().href() + "courses");
    ask_before_close(*app, *label, true);
    ASSERT_EQ(guard->threads.size(), 1u);

    app.reset();
    EXPECT_EQ(guard->threads.size(), 0u);
    EXPECT_TRUE(desktop.windows.exists(*label));
    // A wait that ran its full time would have settled the close and removed the entry; one that
    // is broken off leaves it as it was.
    EXPECT_EQ(guard->pending_closes.count(*label), 1u);
}

TEST(ClosePrompt, the_four_variants_in_both_languages) {
    struct Case {
        bool quit;
        std::uint64_t dirty;
        bool last;
        bool swedish;
        const char* message;
        const char* informative;
        const char* accept;
    };
    // The number of dirty windows is named only on a quit with more than one: 12 gives "i 12
    // fönster", 1 gives the plain sentence, and a close with 3 leaves it out. Being the last
    // window changes only the text of a clean close; the clean quit and the dirty close set it too
    // and do not mention it.
    const Case cases[] = {
        {false, 0, false, false, "Close this window?", "", "Close"},
        {false, 0, true, true, "Stänga fönstret?", "Det är det sista fönstret, så Zelk Vaskor avslutas.", "Stäng"},
        {true, 0, true, true, "Avsluta Zelk Vaskor?", "", "Avsluta"},
        {false, 3, true, false, "You have unsaved changes.",
         "If you close the window now, what you have not saved is lost.", "Close Anyway"},
        {true, 1, false, true, "Du har osparade ändringar.",
         "Avslutar du Zelk Vaskor nu försvinner det du inte har sparat.", "Avsluta ändå"},
        {true, 12, false, true, "Du har osparade ändringar i 12 fönster.",
         "Avslutar du Zelk Vaskor nu försvinner det du inte har sparat.", "Avsluta ändå"},
    };
    for (const Case& c : cases) {
        const Language language = c.swedish ? Language::Swedish : Language::English;
        const NativePrompt prompt = build_close_prompt(c.quit, c.dirty, c.last, language);
        EXPECT_EQ(prompt.message, c.message);
        EXPECT_EQ(prompt.informative, c.informative) << c.message;
        EXPECT_EQ(prompt.accept_title, c.accept);
        EXPECT_EQ(prompt.deny_title, c.swedish ? "Avbryt" : "Cancel");
        // The default button depends on unsaved changes alone, not on quitting or on the last
        // window.
        EXPECT_EQ(prompt.deny_is_default, c.dirty > 0) << c.message;
    }
}

TEST(ClosePrompt, the_probe_is_nine_lines_with_the_purpose_in_quotes) {
    const std::string script = close_probe_script("quit");
    // Eight line breaks separate nine lines, so the script has none at its end.
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 8);
    // The catch swallows a failed call inside the page; for the guard that page is then merely
    // silent, and the answer time settles it.
    EXPECT_NE(script.find("invoke('window_close_answer', { dirty, purpose: 'quit' }).catch(() => {});\n})();"),
              std::string::npos);
    EXPECT_EQ(script.back(), ';');
}

}  // namespace
}  // namespace zelk
