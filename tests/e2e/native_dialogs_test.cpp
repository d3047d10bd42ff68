// Native dialogs on a real display, answered through the X server as a user answers them: keys go
// to the window that has the input focus, so a dialog closed with Escape is closed the way a user
// closes it.
#include <gtest/gtest.h>

#include <future>

#include "agent/native_trust.h"
#include "desktop_input.h"
#include "e2e_session.h"
#include "platform/windows.h"
#include "services/locale_prompts.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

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
    const StartApprovalContext context{Provider::Claude, "ws-1", std::nullopt, "/usr/bin/claude"};
    const std::string start_key("claude\0ws-1\0", 12);
    const std::string program_key("claude\0/usr/bin/claude", 22);
    std::vector<std::string> messages;
    std::optional<PromptAnswer> confirmation;
    std::optional<Status> escaped_start;
    std::optional<Status> answered_start;
    const int code = session.run([&](Session& s) {
        DesktopInput input;
        if (!input.ok() || !s.wait_until([&] { return s.app().windows().exists("main"); })) {
            s.app().loop().request_exit(1);
            return;
        }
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

}  // namespace
}  // namespace zelk::e2e
