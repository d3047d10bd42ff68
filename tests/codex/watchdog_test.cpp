/*
 * Moves a manual clock forward, lets the watchdog tick and checks what it does about unanswered
 * requests, turns without progress, and status polls that fail or find the thread idle.
 * WatchdogTest calls codex_watchdog_tick itself and reads what the connection writes.
 * WatchdogPollTest starts a whole run against a scripted server and releases the watchdog thread's
 * ticks through the gate. In both, a time limit shows only on a tick made after the clock has
 * moved.
 */
#include "codex/watchdog.h"

#include "codex/interactions.h"
#include "codex/turn_events.h"
#include "codex_fixture.h"

namespace zelk::test {
namespace {

// Expiry and the progress limit, ticked by hand on a connection whose input the test reads. Status
// polls find no server here and fail quickly; the cases keep to fewer than three of them.
class WatchdogTest : public ::testing::Test {
protected:
    WatchdogTest() : pipe(test_environment(clock, gate, 50ms)) {
        pipe.start_turn("thr", "turn");
        watchdog.connection = pipe.connection;
        watchdog.last_poll = clock->steady_now();
    }
    void ask(Json id) {
        handle_codex_server_request(*pipe.connection,
                                    {{"id", std::move(id)},
                                     {"method", "item/tool/requestUserInput"},
                                     {"params",
                                      {{"threadId", "thr"},
                                       {"turnId", "turn"},
                                       {"questions", Json::array({{{"id", "q"}, {"question", "?"}}})}}}});
    }
    void tick_after(std::chrono::seconds elapsed) {
        clock->advance(elapsed);
        ASSERT_TRUE(codex_watchdog_tick(watchdog));
    }
    // The written lines that answer server requests (poll requests skipped).
    std::vector<Json> answers() {
        std::vector<Json> out;
        // Takes the lines out as it reads them, so a later call returns just what was written
        // since. The loop ends at the first null, when no further line comes in time.
        for (Json line = pipe.next_written(100ms); !line.is_null(); line = pipe.next_written(100ms)) {
            if (line.contains("result")) out.push_back(line);
        }
        return out;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TickGate gate;
    PipeConnection pipe;
    CodexWatchdog watchdog;
};

TEST_F(WatchdogTest, a_question_nobody_answers_is_refused_just_after_twenty_minutes) {
    ask(41);
    // Exactly 1200 seconds is still in time; the refusal comes at 1201.
    tick_after(1200s);
    EXPECT_TRUE(answers().empty());
    tick_after(1s);
    EXPECT_EQ(answers(), std::vector<Json>{Json({{"id", 41}, {"result", {{"answers", Json::object()}}}})});
    EXPECT_EQ(pipe.recorder.of<CodexSessionEvent::ApprovalWithdrawn>().size(), 1u);
    auto activity = pipe.recorder.of<CodexSessionEvent::Activity>();
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].text, EXPIRY_NOTICE_TEXT);
    EXPECT_TRUE(pipe.has_turn());
}

TEST_F(WatchdogTest, interactions_expiring_together_are_refused_in_byte_order_with_one_notice) {
    // Uses up ids until 8 has been handed out, so the two questions get interaction-9 and
    // interaction-10. With ids of equal length, byte order and the order of asking would agree,
    // and the test could not tell them apart.
    while (pipe.connection->next_id() < 8) {}
    ask("nine");
    ask("ten");
    tick_after(1201s);
    auto written = answers();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["id"], "ten");  // "interaction-10" sorts before "interaction-9"
    EXPECT_EQ(written[1]["id"], "nine");
    EXPECT_EQ(pipe.recorder.of<CodexSessionEvent::Activity>().size(), 1u);
}

TEST_F(WatchdogTest, a_turn_without_progress_is_stopped_after_forty_five_minutes) {
    // The limit is passed only at 2701 seconds, so the first tick at 2700 leaves the turn running.
    tick_after(2700s);
    EXPECT_TRUE(pipe.has_turn());
    tick_after(1s);
    EXPECT_FALSE(pipe.has_turn());
    auto ends = pipe.recorder.of<CodexSessionEvent::TurnFinished>();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, "failed");
    EXPECT_EQ(ends[0].error, std::optional<std::string>(NO_PROGRESS_TEXT));
    EXPECT_TRUE(pipe.connection->closed());
    // The tick that closed the connection still returned true, as tick_after checks; the one after
    // it finds the connection closed and returns false.
    EXPECT_FALSE(codex_watchdog_tick(watchdog));  // the watchdog ends with its connection
}

TEST_F(WatchdogTest, item_notifications_count_as_progress) {
    tick_after(2000s);
    handle_codex_notification(*pipe.connection, "item/started",
                              {{"threadId", "thr"}, {"turnId", "turn"}, {"item", {{"type", "reasoning"}}}});
    // 3000 seconds since the start would be past the limit of 2700, but only 1000 have gone by
    // since the item.
    tick_after(1000s);
    EXPECT_TRUE(pipe.has_turn());
}

TEST_F(WatchdogTest, a_turn_that_waits_for_the_user_is_not_stopped_for_lack_of_progress) {
    ask(1);
    // 3600 seconds passes the question's limit of 1200 and the turn's of 2700 in one tick.
    tick_after(3600s);
    // The hour-old question is refused, and that answer is progress: the turn goes on.
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_TRUE(pipe.has_turn());
    EXPECT_TRUE(pipe.recorder.of<CodexSessionEvent::TurnFinished>().empty());
}

TEST_F(WatchdogTest, a_refusal_the_server_cannot_receive_ends_the_run) {
    ask(1);
    // Must come before the tick, so that writing the refusal fails. The run then ends with an
    // error, and no withdrawal is reported for the question.
    pipe.close_server_input();
    tick_after(1201s);
    EXPECT_FALSE(pipe.has_turn());
    EXPECT_TRUE(pipe.connection->closed());
    auto errors = pipe.recorder.of<CodexSessionEvent::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, EXPIRY_ANSWER_FAILED_TEXT);
    EXPECT_TRUE(pipe.recorder.of<CodexSessionEvent::ApprovalWithdrawn>().empty());
}

// Status polls against the fake app server, on the connection's own watchdog thread.
class WatchdogPollTest : public ::testing::Test {
protected:
    void start(Json answers, Json steps = Json::array()) {
        f.fake.script({{"auto", std::move(answers)}, {"steps", std::move(steps)}});
        auto started = start_codex_run(f.context, f.inputs);
        ASSERT_TRUE(started) << started.error().text;
        connection = f.session();
    }
    // Advancing by exactly the interval is enough to make a poll due. The tests look at the
    // results straight after, so they count on step returning once the tick is done.
    void poll_tick() {
        f.clock->advance(STATUS_POLL_INTERVAL);
        ASSERT_TRUE(f.gate.step());
    }
    std::optional<CodexSessionEvent::TurnFinished> finished() {
        auto ends = f.recorder.of<CodexSessionEvent::TurnFinished>();
        if (ends.empty()) return std::nullopt;
        return ends.back();
    }
    // The id matters as much as the type: a reply about another thread counts as a failed poll.
    static Json thread_status(const std::string& type, const std::string& id = "thr-1") {
        return {{"thread", {{"id", id}, {"status", {{"type", type}}}}}};
    }

    RunFixture f;
    std::shared_ptr<CodexConnection> connection;
};

TEST_F(WatchdogPollTest, three_failed_polls_in_a_row_stop_the_turn_unless_the_user_is_being_asked) {
    for (bool asking : {false, true}) {
        SCOPED_TRACE(asking ? "asking" : "not asking");
        RunFixture r;
        Json answers = basic_auto();
        answers["thread/read"] = thread_status("idle", "someone-else");
        Json steps = Json::array();
        if (asking) {
            steps.push_back({{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "turn-1"}}}}}});
            steps.push_back({{"send",
                              {{"id", 77},
                               {"method", "item/commandExecution/requestApproval"},
                               {"params", {{"threadId", "thr-1"}, {"turnId", "turn-1"}}}}}});
        }
        r.fake.script({{"auto", answers}, {"steps", steps}});
        ASSERT_TRUE(start_codex_run(r.context, r.inputs));
        // The server sends its request in its own time; ticking before the question is open would
        // test the other case.
        if (asking) ASSERT_TRUE(r.recorder.wait_for<CodexSessionEvent::Approval>());
        for (int i = 0; i < 2; ++i) {
            r.clock->advance(STATUS_POLL_INTERVAL);
            ASSERT_TRUE(r.gate.step());
        }
        EXPECT_TRUE(r.recorder.of<CodexSessionEvent::TurnFinished>().empty());
        // The third failure in a row reaches the limit. An open question holds back the stop, not
        // the polling, so thread/read is received three times in both passes.
        r.clock->advance(STATUS_POLL_INTERVAL);
        r.gate.step();
        auto ends = r.recorder.of<CodexSessionEvent::TurnFinished>();
        if (asking) {
            EXPECT_TRUE(ends.empty());
        } else {
            ASSERT_EQ(ends.size(), 1u);
            EXPECT_EQ(ends[0].status, "failed");
            EXPECT_EQ(ends[0].error, std::optional<std::string>(CONTACT_LOST_TEXT));
            EXPECT_TRUE(r.session()->closed());
        }
        EXPECT_EQ(r.fake.received("thread/read").size(), 3u);
    }
}

TEST_F(WatchdogPollTest, a_thread_that_went_idle_without_the_turn_is_stopped_on_the_second_poll) {
    Json answers = basic_auto();
    answers["thread/read"] = thread_status("idle");
    // The list lacks turn-1, so it gives no outcome for the running turn. One such poll is
    // tolerated and the second stops the turn.
    answers["thread/turns/list"] = {{"data", Json::array({{{"id", "older"}, {"status", "completed"}}})}};
    start(answers);
    poll_tick();
    EXPECT_FALSE(finished());
    poll_tick();
    ASSERT_TRUE(finished());
    EXPECT_EQ(finished()->error, std::optional<std::string>(STALLED_TEXT));
    auto lists = f.fake.received("thread/turns/list");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0]["params"],
              Json({{"threadId", "thr-1"}, {"limit", 20}, {"sortDirection", "desc"}, {"itemsView", "full"}}));
    EXPECT_EQ(f.fake.received("thread/read")[0]["params"], Json({{"threadId", "thr-1"}, {"includeTurns", false}}));
}

TEST_F(WatchdogPollTest, a_status_change_polls_at_once_and_recovers_a_turn_that_ended_without_notice) {
    Json answers = basic_auto();
    // The scripted step has to answer turn/start instead, so that the status change goes out after
    // the reply with the turn id.
    answers.erase("turn/start");
    answers["thread/read"] = thread_status("idle");
    answers["thread/turns/list"] = {
        {"data",
         Json::array({{{"id", "turn-1"},
                       {"status", "completed"},
                       {"items",
                        Json::array({{{"type", "agentMessage"}, {"text", "Färdigt"}, {"phase", "final_answer"}}})}}})}};
    start(answers, Json::array({{{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "turn-1"}}}}}},
                                {{"send",
                                  {{"method", "thread/status/changed"},
                                   {"params", {{"threadId", "thr-1"}, {"status", {{"type", "idle"}}}}}}}}}));
    // Waits until the notification has been handled. The wait reads the flag, which has to stay
    // set for the tick to see it.
    ASSERT_TRUE(eventually([&] { return connection->status_changed(); }));
    ASSERT_TRUE(f.gate.step());  // no time has passed: only the change makes the poll due
    ASSERT_TRUE(finished());
    EXPECT_EQ(finished()->status, "completed");
    // The text comes from the polled list; the script sends no item notification.
    EXPECT_EQ(f.recorder.of<CodexSessionEvent::Message>().at(0).text, "Färdigt");
    EXPECT_FALSE(connection->closed());
}

TEST_F(WatchdogPollTest, a_poll_that_finds_the_thread_active_resets_both_counters) {
    Json answers = basic_auto();
    answers["thread/read"] = thread_status("active");
    start(answers);
    connection->visit_turn([](std::optional<ActiveTurn>& turn) {
        ASSERT_TRUE(turn);
        // One short of each limit: a third failed or a second inactive poll would stop the turn,
        // so a poll that left either counter alone would show below.
        turn->failed_polls = 2;
        turn->inactive_polls = 1;
    });
    poll_tick();
    connection->visit_turn([](const std::optional<ActiveTurn>& turn) {
        ASSERT_TRUE(turn);
        EXPECT_EQ(turn->failed_polls, 0);
        EXPECT_EQ(turn->inactive_polls, 0);
    });
    EXPECT_TRUE(f.fake.received("thread/turns/list").empty());
}

}  // namespace
}  // namespace zelk::test
