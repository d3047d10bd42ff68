#include "agent/context.h"
#include "codex_fixture.h"

namespace zelk::test {
namespace {

// A run knows its connection by the key it is kept under and the connection's serial. Once that
// connection is no longer there, the page's cancel and answers are refused with the text that says
// so, and nothing reaches a connection that took its place, even one running a turn of the same ids.
TEST(CodexRunDriver, a_run_whose_connection_is_gone_refuses_the_cancel_and_the_answers) {
    const std::string key = "codex:ws-1:actor-1";
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<CodexSessions>&, const std::shared_ptr<CodexConnection>&)> change;
    };
    const std::vector<Case> cases = {
        {"the connection was taken out", [&](auto& sessions, auto&) { sessions->remove(key); }},
        {"a new connection took its place",
         [&](auto& sessions, const auto& replacement) { sessions->insert(key, replacement); }},
        {"the connection table is gone", [](auto& sessions, auto&) { sessions.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        TickGate gate;
        auto environment = test_environment(clock, gate);
        PipeConnection original(environment);
        PipeConnection replacement(environment);
        original.start_turn("thr-1", "turn-1");
        replacement.start_turn("thr-1", "turn-1");
        auto sessions = std::make_shared<CodexSessions>();
        sessions->insert(key, original.connection);
        RunControl run(std::make_unique<CodexAppServerDriver>("thr-1", original.connection->serial(), key, sessions));
        ASSERT_FALSE(run.driver_as<CodexAppServerDriver>()->bind_turn("turn-1"));

        c.change(sessions, replacement.connection);
        run.cancelled.store(true);
        const Status cancelled = run.driver()->cancel(run);
        EXPECT_EQ(cancelled, tl::make_unexpected(std::string(CODEX_CONNECTION_GONE_TEXT)));
        AgentContext agent;
        const auto answered = run.driver()->answer_approval(agent, run, "interaction-1", true, std::nullopt);
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), CODEX_CONNECTION_GONE_TEXT);
        // Both ran synchronously: whatever they sent would be in the pipes by now.
        EXPECT_EQ(replacement.next_written(0ms), nullptr);
        EXPECT_EQ(original.next_written(0ms), nullptr);
    }
}

}  // namespace
}  // namespace zelk::test
