/*
 * Tests how an answer to a tool approval travels from the page, past the user's prompt, to
 * Claude's input. No Claude program runs: the fixture registers a run whose input is a pipe,
 * queues the approvals r1 and r2 on it, and keeps the pipe's read end. The tests answer through
 * answer() and then compare what was written to the pipe, which approval is current, which prompts
 * were shown and which events the page got. The last test needs no run and checks which text a
 * tool call shows in a prompt.
 */
#include "local_agent/approval_answer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "agent/claude_control.h"
#include "agent/run_events.h"
#include "agent/run_registry.h"
#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "support/agent_desktop.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// Request and approval carry the same id and input, and the tool use id is built from the id, so
// queued("r2") gets "tu-r2". The default input is the one a later test expects back unchanged in
// the allow answer.
QueuedApproval queued(const std::string& id, const std::string& tool = "mcp__zelk-mirt__zelk_action") {
    QueuedApproval entry;
    entry.request.request_id = id;
    entry.request.tool_name = tool;
    entry.request.tool_use_id = "tu-" + id;
    entry.request.input = Json{{"action", "update_page"}};
    entry.approval.request_id = id;
    entry.approval.server_name = "zelk-mirt";
    entry.approval.tool_title = tool;
    entry.approval.message = "Tillåt?";
    entry.approval.arguments = entry.request.input;
    return entry;
}

class ApprovalAnswer : public test::AgentDesktopTest {
public:
    void SetUp() override {
        AgentDesktopTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before the rest is built on it.
        if (HasFatalFailure()) return;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // The read end is kept here and made non-blocking, so that written() stops at an empty
        // pipe instead of waiting for more.
        claude_reads_.reset(fds[0]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        run_ = test::make_cli_run("local-1-1", Provider::Claude, nullptr, UniqueFd(fds[1]));
        QueuedApproval first = queued("r1", "Bash");
        first.request.input = Json{{"command", "rm -rf build"}};
        // The first question queued becomes the run's current approval.
        claude().queue_approval(*run_, first);
        // r2 waits behind r1 and can be answered only once r1 is out of the way.
        claude().queue_approval(*run_, queued("r2"));
        test::add_active_run(*agent_.registry, run_);
    }

    Result<std::optional<PendingApproval>> answer(const std::string& request_id, bool approved,
                                                  std::optional<InteractionAnswers> answers = std::nullopt) {
        return local_agent_respond_approval_blocking(agent_, run_->run_id, request_id, approved, answers);
    }

    // What the application wrote to Claude so far.
    std::string written() {
        // Reading drains the pipe, so a second call returns only what was written since the first.
        // An empty pipe gives -1 and a closed one 0, and both end the loop.
        std::string out;
        char buffer[4096];
        for (ssize_t got; (got = ::read(claude_reads_.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, got);
        return out;
    }

    std::vector<std::string> event_kinds() {
        std::vector<std::string> kinds;
        for (const auto& event : page_events_.events()) kinds.push_back(event.detail["kind"]);
        return kinds;
    }

    Language language() { return agent_.language(); }

    // The dereference relies on SetUp making the run with Provider::Claude.
    ClaudeRunDriver& claude() { return *run_->driver_as<ClaudeRunDriver>(); }

    std::shared_ptr<RunControl> run_;
    UniqueFd claude_reads_;
};

TEST_F(ApprovalAnswer, a_page_deny_asks_nothing_and_moves_on_to_the_next_approval) {
    auto next = answer("r1", false);
    ASSERT_TRUE(next) << next.error();
    // The outer value says that the call succeeded, and the inner optional holds the approval that
    // is now current, if one is left.
    ASSERT_TRUE(*next);
    EXPECT_EQ((*next)->request_id, "r2");
    EXPECT_TRUE(desktop_.dialogs.prompts().empty());
    // Json::parse accepts a single value, so this also fails if more than one answer was written.
    const Json line = Json::parse(written());
    EXPECT_EQ(line["response"]["response"]["behavior"], "deny");
    EXPECT_EQ(line["response"]["response"]["message"], CLAUDE_DENIED_BY_USER_TEXT);
    EXPECT_EQ(run_->current_approval()->request_id, "r2");
    // Queueing in SetUp sends no event, so this one comes from r2 moving to the head.
    EXPECT_EQ(event_kinds(), std::vector<std::string>{"approval"});
}

TEST_F(ApprovalAnswer, the_users_deny_overrules_the_pages_allow_and_the_last_answer_clears_the_approval) {
    // The page says allow and the user says no, and the user's answer is the one that must reach
    // Claude.
    desktop_.dialogs.queue_prompt_answer(false);
    auto next = answer("r1", true);
    ASSERT_TRUE(next) << next.error();
    ASSERT_EQ(desktop_.dialogs.prompts().size(), 1u);
    EXPECT_NE(desktop_.dialogs.prompts()[0].informative.find("rm -rf build"), std::string::npos);
    // This read also empties the pipe, so the parse after the second answer sees only r2's line.
    EXPECT_EQ(Json::parse(written())["response"]["response"]["behavior"], "deny");

    desktop_.dialogs.queue_prompt_answer(true);
    auto last = answer("r2", true);
    ASSERT_TRUE(last) << last.error();
    // The call succeeded but the optional is empty, because nothing waits behind r2.
    EXPECT_FALSE(*last);
    const Json allowed = Json::parse(written());
    EXPECT_EQ(allowed["response"]["response"]["behavior"], "allow");
    EXPECT_EQ(allowed["response"]["response"]["updatedInput"], Json({{"action", "update_page"}}));
    EXPECT_FALSE(run_->current_approval());
    // "approval" came when r2 took over from r1, and "approval_cancelled" when the queue ran
    // empty.
    EXPECT_EQ(event_kinds(), (std::vector<std::string>{"approval", "approval_cancelled"}));
    EXPECT_EQ(local_agent_respond_approval(agent_, run_->run_id, "r2", true, std::nullopt).error(),
              CLAUDE_NOT_WAITING_TEXT);
}

TEST_F(ApprovalAnswer, refuses_without_writing_anything) {
    struct Case {
        std::string name;
        std::function<Result<std::optional<PendingApproval>>(ApprovalAnswer&)> call;
        std::string text;
    };
    // The cases run in order on the same run and queue, so each one depends on the refusals before
    // it having changed nothing. The closed input comes last because it would affect any case
    // after it.
    const std::vector<Case> cases = {
        {"an approval behind the head", [](ApprovalAnswer& t) { return t.answer("r2", true); },
         std::string(CLAUDE_APPROVAL_NOT_ACTIVE_TEXT)},
        {"form answers to Claude",
         [](ApprovalAnswer& t) {
             // r1 is at the head, so the form answers are the only reason left to refuse.
             return t.answer("r1", true, InteractionAnswers{{"q", {"ja"}}});
         },
         std::string(CLAUDE_ANSWERS_REFUSED_TEXT)},
        {"an ended run",
         [](ApprovalAnswer& t) {
             return local_agent_respond_approval_blocking(t.agent_, "local-9-9", "r1", true, std::nullopt);
         },
         std::string(RUN_ALREADY_ENDED_TEXT)},
        {"a codex exec run",
         [](ApprovalAnswer& t) {
             auto exec_run = test::make_cli_run("local-1-2", Provider::Codex);
             test::add_active_run(*t.agent_.registry, exec_run);
             auto result = local_agent_respond_approval_blocking(t.agent_, exec_run->run_id, "r1", false, std::nullopt);
             // Removed again so that the following case finds only the fixture's run in the
             // registry.
             t.agent_.registry->remove_run(exec_run->run_id);
             return result;
         },
         std::string(NO_INTERACTIVE_APPROVALS_TEXT)},
        {"a closed input",
         [](ApprovalAnswer& t) {
             t.claude().close_input();
             return t.answer("r1", false);
         },
         std::string(CLAUDE_INPUT_CLOSED_TEXT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.call(*this);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        EXPECT_EQ(written(), "");
        // A refused answer must leave its approval queued: both r1 and r2 are still there after
        // each case.
        EXPECT_EQ(claude().queued_approvals().size(), 2u);
    }
    EXPECT_TRUE(event_kinds().empty());
}

TEST_F(ApprovalAnswer, a_busy_prompt_or_a_question_withdrawn_meanwhile_leaves_claude_unanswered) {
    // Stays empty if the responder never runs, which the first assertion after the outer call
    // catches.
    std::optional<Result<std::optional<PendingApproval>>> inner;
    desktop_.dialogs.set_prompt_responder([&](const TwoButtonPrompt&) {
        // A second answer while this question is open finds the prompt slot taken.
        inner = answer("r1", true);
        // Claude withdraws the question before the user decides.
        claude().withdraw_approval(*run_, "r1");
        // The user allows, but r1 has been withdrawn by now, so the outer call must look at the
        // queue again after the prompt and write nothing.
        return true;
    });
    auto outer = answer("r1", true);
    ASSERT_TRUE(inner);
    ASSERT_FALSE(*inner);
    EXPECT_EQ(inner->error(), native_prompt_busy_text(language()));
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error(), CLAUDE_APPROVAL_NOT_ACTIVE_TEXT);
    EXPECT_EQ(written(), "");
    // Only r2 is left, since the withdrawal took r1 out and neither answer removed anything.
    EXPECT_EQ(claude().queued_approvals().size(), 1u);
}

TEST(ClaudeToolAction, shows_the_command_the_file_or_the_named_tool) {
    const Json bash = {{"command", "ls"}};
    EXPECT_EQ(claude_tool_action("Bash", bash).kind, PromptActionKind::Command);
    EXPECT_EQ(claude_tool_action("Bash", bash).detail, "ls");
    // Without a "command" key there is no command to show, so the detail falls back to the whole
    // input, indented by two spaces.
    EXPECT_EQ(claude_tool_action("Bash", Json{{"cmd", 1}}).detail, "{\n  \"cmd\": 1\n}");
    EXPECT_EQ(claude_tool_action("NotebookEdit", Json{{"notebook_path", "a.ipynb"}}).detail, "a.ipynb");
    // With both paths present, file_path is the one shown for Write.
    EXPECT_EQ(claude_tool_action("Write", Json{{"file_path", "b.txt"}, {"notebook_path", "a"}}).detail, "b.txt");
    // Tool names are matched by case: "bash" is not "Bash", so it is shown as a named tool with
    // its whole input. The keys come out sorted, "a" before "b", whatever order they were given
    // in.
    const PromptAction other = claude_tool_action("bash", Json{{"b", 1}, {"a", 2}});
    EXPECT_EQ(other.kind, PromptActionKind::Tool);
    EXPECT_EQ(other.tool_name, "bash");
    EXPECT_EQ(other.detail, "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

}  // namespace
}  // namespace zelk
