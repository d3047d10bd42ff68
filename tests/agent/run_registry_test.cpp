/*
 * Checks the bookkeeping around agent runs: a bounded history and its JSON form, the keys and ids
 * that name threads and runs, and the two checks that keep a provider from running twice in one
 * workspace. The registry tests each build their own RunRegistry, so ids and reserved pairs do not
 * carry over between them. The clock is shared state instead: a test that installs a ManualClock
 * through set_clock must clear it again with nullptr before it ends.
 */
#include <gtest/gtest.h>

#include "agent/run_registry.h"
#include "base/clock.h"

namespace zelk {
namespace {

TEST(RunHistory, keeps_the_newest_eight_records_with_actors) {
    std::deque<AgentRun> history;
    // Nine pushes against room for eight: run-1 falls off the front, which leaves run-2 to run-9.
    for (int i = 1; i <= 9; ++i) {
        push_run_record(history, "run-" + std::to_string(i), "claude", "ws", std::string("actor"), "hej", 100);
    }
    ASSERT_EQ(history.size(), 8u);
    EXPECT_EQ(history.front().run_id, "run-2");
    EXPECT_EQ(history.back().run_id, "run-9");
    // A missing actor and an empty one are treated alike: neither push adds a record, so run-9
    // stays last.
    push_run_record(history, "no-actor", "claude", "ws", std::nullopt, "x", 1);
    push_run_record(history, "empty-actor", "claude", "ws", std::string(""), "x", 1);
    EXPECT_EQ(history.back().run_id, "run-9");
}

TEST(RunHistory, a_record_is_created_running_and_serialises_in_declared_order) {
    std::deque<AgentRun> history;
    push_run_record(history, "local-5-1", "codex", "ws-1", std::string("a1"), std::string(24'005, 'x'), 42);
    const AgentRun& run = history.back();
    EXPECT_EQ(run.request.size(), 24'000u);
    // The five characters cut from the request are not counted here.
    EXPECT_EQ(run.omitted_text_chars, 0u);
    // The first 104 characters end inside the status value, before the long request text begins.
    EXPECT_EQ(
        dump_compact(agent_run_to_json(run)).substr(0, 104),
        R"({"runId":"local-5-1","provider":"codex","workspaceKey":"ws-1","actorId":"a1","revision":0,"status":"runn)");
    // The 104 characters above plus the 24'000 of the request put the closing fields beyond this
    // offset.
    const std::string tail = dump_compact(agent_run_to_json(run)).substr(24'100);
    EXPECT_NE(
        tail.find(
            R"("partialText":"","finalText":null,"activity":null,"error":null,"approval":null,"receipts":[],"omittedTextChars":0,"omittedReceiptCount":0,"startedAt":42,"updatedAt":42})"),
        std::string::npos);
}

TEST(ThreadKey, is_a_compact_array_with_null_for_no_actor) {
    EXPECT_EQ(thread_key(Provider::Claude, "ws-1", std::nullopt), R"(["claude","ws-1",null])");
    EXPECT_EQ(thread_key(Provider::Claude, "ws-1", std::nullopt).size(), 22u);
    // The quote inside the workspace key is escaped, so it cannot end the string early.
    EXPECT_EQ(thread_key(Provider::Codex, "a\"b", std::string("x")), R"(["codex","a\"b","x"])");
}

TEST(RunIds, count_from_one_with_the_unix_seconds) {
    auto manual = std::make_shared<ManualClock>();
    manual->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    set_clock(manual);
    RunRegistry state;
    EXPECT_EQ(state.next_run_id(), "local-1800000000-1");
    EXPECT_EQ(state.next_run_id(), "local-1800000000-2");
    // Five seconds before the epoch counts as 0 in both the id and the milliseconds, while the
    // registry's counter goes on to 3.
    manual->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    EXPECT_EQ(state.next_run_id(), "local-0-3");
    EXPECT_EQ(now_millis(), 0u);
    set_clock(nullptr);
}

TEST(StartGuard, releasing_removes_only_its_own_pair) {
    RunRegistry state;
    auto first = state.begin_start(Provider::Claude, "ws-1");
    auto other = state.begin_start(Provider::Codex, "ws-1");
    auto elsewhere = state.begin_start(Provider::Claude, "ws-2");
    ASSERT_TRUE(first && other && elsewhere);
    first->release();
    EXPECT_EQ(state.starts_in_progress(),
              (std::set<std::pair<std::string, std::string>>{{"codex", "ws-1"}, {"claude", "ws-2"}}));
    // Releasing again changes nothing; the two other pairs stay reserved.
    first->release();
    EXPECT_EQ(state.starts_in_progress().size(), 2u);
}

TEST(StartGuard, a_guard_that_goes_away_releases_its_pair_once_even_when_moved) {
    RunRegistry state;
    {
        auto guard = state.begin_start(Provider::Codex, "ws-1");
        ASSERT_TRUE(guard);
        // The pair now belongs to `moved`; the emptied guard also goes out of scope below and must
        // not release it a second time.
        StartGuard moved = std::move(*guard);
        EXPECT_FALSE(state.begin_start(Provider::Codex, "ws-1"));
        EXPECT_TRUE(state.busy());
    }
    EXPECT_TRUE(state.starts_in_progress().empty());
    EXPECT_FALSE(state.busy());
    EXPECT_TRUE(state.begin_start(Provider::Codex, "ws-1"));
}

TEST(RunRegistry, a_second_start_of_the_same_provider_and_workspace_is_refused_while_the_first_is_under_way) {
    RunRegistry state;
    auto first = state.begin_start(Provider::Codex, "W");
    ASSERT_TRUE(first);
    auto again = state.begin_start(Provider::Codex, "W");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), START_IN_PROGRESS_TEXT);
    auto claude = state.begin_start(Provider::Claude, "W");
    EXPECT_TRUE(claude);
    auto elsewhere = state.begin_start(Provider::Codex, "V");
    EXPECT_TRUE(elsewhere);
    // Three, not four: the refused start reserved nothing.
    EXPECT_EQ(state.starts_in_progress().size(), 3u);
}

TEST(RunRegistry, an_active_run_of_the_same_provider_and_workspace_blocks_a_start_whatever_its_actor) {
    RunRegistry state;
    auto run = std::make_shared<RunControl>();
    run->run_id = "local-1-1";
    run->provider = Provider::Claude;
    run->workspace_key = "W";
    // The check below takes no actor, so another actor's run blocks just the same.
    run->actor_id = "someone-else";
    state.add_run(run);
    auto blocked = state.check_no_active_run(Provider::Claude, "W");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), RUN_IN_PROGRESS_TEXT);
    EXPECT_TRUE(state.check_no_active_run(Provider::Codex, "W"));
    EXPECT_TRUE(state.check_no_active_run(Provider::Claude, "V"));
}

TEST(Clock, millis_are_seconds_times_thousand_plus_the_fraction) {
    auto manual = std::make_shared<ManualClock>();
    // The extra 999 microseconds must be dropped, not rounded up: the result ends in 123, not 124.
    manual->set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)) +
                       std::chrono::microseconds(999));
    set_clock(manual);
    EXPECT_EQ(now_millis(), 1'700'000'000'123u);
    EXPECT_EQ(unix_time_seconds(), 1'700'000'000u);
    set_clock(nullptr);
}

}  // namespace
}  // namespace zelk
