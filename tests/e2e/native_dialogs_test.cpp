// Native dialogs on a real display, answered through the X server as a user answers them: keys go
// to the window that has the input focus, so a dialog closed with Escape is closed the way a user
// closes it. And as a tool closes it, leaving the key held down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/native_trust.h"
#include "desktop_input.h"
#include "e2e_session.h"
#include "platform/windows.h"
#include "services/locale_prompts.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

// The start approval the tests ask for: Claude Code in a workspace.
const StartApprovalContext context{Provider::Claude, "ws-1", std::nullopt, "/usr/bin/claude"};
const std::string start_key("claude\0ws-1\0", 12);
const std::string program_key("claude\0/usr/bin/claude", 22);

// Whether the display takes test input and the main window is up; when not, the session ends
// with 1.
bool ready_for_input(Session& s, const DesktopInput& input) {
    if (input.ok() && s.wait_until([&] { return s.app().windows().exists("main"); })) return true;
    s.app().loop().request_exit(1);
    return false;
}

// Without a window manager the input focus stays with the Vaskor window when a dialog opens (the
// toolkit's grab hands the dialog the keys); a window manager gives it to the dialog.
struct FocusCase {
    std::string name;
    bool focus_the_dialog;
};

class EscapeThenStart : public ::testing::TestWithParam<FocusCase> {};

TEST_P(EscapeThenStart, a_start_approval_after_a_dialog_closed_with_escape_is_asked_and_answered) {
    test::TempDir home;
    Session session(home.path(), 0, nullptr);
    set_locale_override("en");
    std::vector<std::string> messages;
    std::optional<PromptAnswer> confirmation;
    std::optional<Status> escaped_start;
    std::optional<Status> answered_start;
    const int code = session.run([&](Session& s) {
        DesktopInput input;
        if (!ready_for_input(s, input)) return;
        // Answers the dialog that `ask` opens with `key`, and the answer `ask` got.
        auto answer_with = [&](const std::string& key, auto ask) {
            auto asked = std::async(std::launch::async, ask);
            const auto dialog = answer_dialog(
                s.app().loop(), input,
                [&](const ShownDialog& shown) {
                    if (GetParam().focus_the_dialog) input.focus(shown.window);
                    input.press_key(key);
                },
                [&] { return asked.wait_for(0s) == std::future_status::ready; });
            if (dialog) messages.push_back(dialog->message.substr(0, dialog->message.find('\n')));
            return asked.get();
        };
        // An agent action's confirmation, whose default is to deny, closed with Escape.
        const PromptAction action{PromptActionKind::Command, "", "printf hej > fil.txt"};
        confirmation = answer_with("Escape", [&] {
            return show_native_prompt(s.app().prompt_host(),
                                      build_action_prompt("Claude Code", action, Language::English));
        });
        // The start approval after it: asked, and closed with Escape too.
        auto start = [&] { return approve_native_start(s.app().agent(), start_key, program_key, context); };
        escaped_start = answer_with("Escape", start);
        // And asked again: Return allows.
        answered_start = answer_with("Return", start);
        s.app().loop().request_exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Claude Code wants to run a command on this computer",
                                        "Start Claude Code in Zelk Vaskor?", "Start Claude Code in Zelk Vaskor?"}));
    EXPECT_EQ(confirmation, PromptAnswer::Deny);
    ASSERT_TRUE(escaped_start.has_value());
    ASSERT_FALSE(*escaped_start);
    EXPECT_EQ(escaped_start->error(), START_DENIED_TEXT_EN);
    ASSERT_TRUE(answered_start.has_value());
    EXPECT_TRUE(*answered_start) << answered_start->error();
}

INSTANTIATE_TEST_SUITE_P(Focus, EscapeThenStart,
                         ::testing::Values(FocusCase{"the_vaskor_window_keeps_the_input_focus", false},
                                           FocusCase{"the_dialog_has_the_input_focus", true}),
                         test::CaseName{});

// A dialog closed as `xdotool key --window DIALOG Escape` closes it when the dialog has the input
// focus: the press goes through the test extension and closes the dialog, and the release, sent to
// the window that has gone, never arrives. The X server holds Escape down and repeats it to the
// window that has the focus, some tens of times a second; the next question must take none of
// that for its answer.
TEST(EscapeLeftHeldDown, a_start_approval_asked_while_the_x_server_repeats_escape_stays_until_it_is_answered) {
    test::TempDir home;
    Session session(home.path(), 0, nullptr);
    set_locale_override("en");
    std::optional<PromptAnswer> confirmation;
    bool escape_repeating = false;
    std::optional<std::string> start_message;
    std::chrono::steady_clock::duration start_shown_for{};
    std::optional<Status> start;
    const int code = session.run([&](Session& s) {
        DesktopInput input;
        if (!ready_for_input(s, input)) return;
        // A page-allowed file change's confirmation, closed as above.
        const PromptAction action{PromptActionKind::FileChange, "", "fil.txt"};
        auto asked = std::async(std::launch::async, [&] {
            return show_native_prompt(s.app().prompt_host(),
                                      build_action_prompt("Claude Code", action, Language::English));
        });
        const auto closed = answer_dialog(
            s.app().loop(), input,
            [&](const ShownDialog& shown) {
                input.focus(shown.window);
                input.send_key_event(shown.window, "Escape", KeyEvent::Press);
            },
            [&] { return asked.wait_for(0s) == std::future_status::ready; });
        confirmation = asked.get();
        if (closed) input.send_key_event(closed->window, "Escape", KeyEvent::Release);
        escape_repeating = input.repeating("Escape");
        // The start approval, asked while Escape repeats: it stays on screen until Return answers
        // it, two seconds later.
        auto approval = std::async(
            std::launch::async, [&] { return approve_native_start(s.app().agent(), start_key, program_key, context); });
        std::optional<std::chrono::steady_clock::time_point> first_seen;
        const auto dialog = answer_dialog(
            s.app().loop(), input,
            [&](const ShownDialog& shown) {
                const auto now = std::chrono::steady_clock::now();
                if (!first_seen) first_seen = now;
                start_shown_for = now - *first_seen;
                if (start_shown_for < 2s) return;
                input.focus(shown.window);
                input.press_key("Return");
            },
            [&] { return approval.wait_for(0s) == std::future_status::ready; });
        if (dialog) start_message = dialog->message.substr(0, dialog->message.find('\n'));
        start = approval.get();
        input.release_key("Escape");
        take_pending_input(s.app().loop());
        s.app().loop().request_exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(confirmation, PromptAnswer::Deny);
    EXPECT_TRUE(escape_repeating) << "the X server did not keep Escape down";
    EXPECT_EQ(start_message, "Start Claude Code in Zelk Vaskor?");
    EXPECT_GE(start_shown_for, 2s);
    ASSERT_TRUE(start.has_value());
    EXPECT_TRUE(*start) << start->error();
}

// Tasks queued for the main thread together with one that opens a dialog run while the dialog is
// open: the dialog's modal loop takes the rest of its turn, so a page's answer or event that came in
// the same turn is not held until the person answers.
TEST(ModalDialog, tasks_queued_behind_the_task_that_opens_it_run_while_it_is_open) {
    test::TempDir home;
    Session session(home.path(), 0, nullptr);
    std::atomic<bool> behind_ran{false};
    std::optional<bool> ran_while_open;
    std::optional<bool> answer;
    const int code = session.run([&](Session& s) {
        DesktopInput input;
        if (!ready_for_input(s, input)) return;
        // The main thread is held a moment, so the dialog's task and the one behind it are queued
        // for one turn.
        std::promise<void> holding;
        s.app().loop().post([&] {
            holding.set_value();
            std::this_thread::sleep_for(300ms);
        });
        holding.get_future().wait();
        std::promise<bool> answered;
        auto answered_future = answered.get_future();
        s.app().loop().post([&] {
            answered.set_value(s.app().platform().dialogs->run_prompt(
                TwoButtonPrompt{"Behind the dialog", "A task waits behind this dialog.", "OK", "Cancel", false}));
        });
        s.app().loop().post([&] { behind_ran = true; });
        answer_dialog(
            s.app().loop(), input,
            [&](const ShownDialog& shown) {
                if (!ran_while_open) ran_while_open = s.wait_until([&] { return behind_ran.load(); }, 5s);
                input.focus(shown.window);
                input.press_key("Return");
            },
            [&] { return answered_future.wait_for(0s) == std::future_status::ready; });
        if (answered_future.wait_for(0s) == std::future_status::ready) answer = answered_future.get();
        s.app().loop().request_exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ran_while_open, true);
    EXPECT_EQ(answer, true);
}

}  // namespace
}  // namespace zelk::e2e
