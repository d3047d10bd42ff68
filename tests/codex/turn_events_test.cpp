/*
 * Feeds notifications to a connection with a running turn and checks which session events come out
 * and what stays in the turn's state. The fixture starts turn "turn" on thread "thr" and hands
 * notifications straight to handle_codex_notification, so a test can look at the result right
 * after the call. Events pile up in the recorder and are read back by type, so a second turn's end
 * is found after the first one's. The receipt cases need no connection and turn one tool item at a
 * time into a receipt.
 */
#include "codex/turn_events.h"

#include "codex_fixture.h"

namespace zelk::test {
namespace {

class TurnEventsTest : public ::testing::Test {
protected:
    TurnEventsTest() : pipe(test_environment(clock, gate)) { pipe.start_turn("thr", "turn"); }

    void notify(const std::string& method, Json params) { handle_codex_notification(*pipe.connection, method, params); }
    // Takes the params by value and overwrites both ids in the copy, so a notification for another
    // turn has to be written out in full instead.
    static Json of_turn(Json params) {
        params["threadId"] = "thr";
        params["turnId"] = "turn";
        return params;
    }
    void complete(const std::string& status, Json extra = Json::object()) {
        Json turn = {{"id", "turn"}, {"status", status}};
        turn.update(extra);
        notify("turn/completed", {{"threadId", "thr"}, {"turn", turn}});
    }
    // The check is not fatal and an empty event stands in for a missing one, so the calling test
    // still runs its own checks.
    CodexSessionEvent::TurnFinished finished() {
        auto all = pipe.recorder.of<CodexSessionEvent::TurnFinished>();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? CodexSessionEvent::TurnFinished{} : all.back();
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (auto& m : pipe.recorder.of<CodexSessionEvent::Message>()) out.push_back(m.text);
        return out;
    }

    // The clock and the gate must stay above pipe: members are built in the order of declaration,
    // and the pipe's constructor argument uses both.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TickGate gate;
    PipeConnection pipe;
};

Json agent_message(const std::string& text, std::optional<std::string> phase = std::nullopt) {
    Json item = {{"type", "agentMessage"}, {"id", "msg"}, {"text", text}};
    if (phase) item["phase"] = *phase;
    return item;
}

TEST_F(TurnEventsTest, notifications_before_the_turn_id_are_held_back_and_the_oldest_dropped_past_the_limit) {
    // Replaces the constructor's turn with one whose id is still unknown, so notifications for its
    // thread have to wait.
    pipe.start_turn("thr", std::nullopt);
    // The bound is inclusive, so MAX_TURN_BACKLOG + 1 notifications arrive, with n from 0 to
    // MAX_TURN_BACKLOG. Number 0 is dropped, which leaves 1 at the front and exactly the limit in
    // the queue.
    for (std::size_t i = 0; i <= MAX_TURN_BACKLOG; ++i) notify("item/started", {{"threadId", "thr"}, {"n", i}});
    // Another thread's notification must not enter the backlog; if it did, it would push out n = 1
    // and become the last entry.
    notify("item/started", {{"threadId", "other"}});
    EXPECT_EQ(pipe.recorder.size(), 0u);
    pipe.connection->visit_turn([](const std::optional<ActiveTurn>& running) {
        ASSERT_TRUE(running);
        const auto& turn = *running;
        ASSERT_EQ(turn.backlog.size(), MAX_TURN_BACKLOG);
        EXPECT_EQ(turn.backlog.front().params["n"], 1);
        EXPECT_EQ(turn.backlog.back().params["n"], MAX_TURN_BACKLOG);
        EXPECT_EQ(turn.error, std::optional<std::string>(BACKLOG_OVERFLOW_TEXT));
    });
}

TEST_F(TurnEventsTest, deltas_of_a_new_item_are_set_apart_by_an_empty_line) {
    notify("item/agentMessage/delta", of_turn({{"delta", "Hej"}, {"itemId", "a"}}));
    notify("item/agentMessage/delta", of_turn({{"delta", " där"}, {"itemId", "a"}}));
    // An empty first delta of item b is passed on as it is and does not use up the separator: the
    // two newlines wait for the first delta with text, "Nu".
    notify("item/agentMessage/delta", of_turn({{"delta", ""}, {"itemId", "b"}}));
    notify("item/agentMessage/delta", of_turn({{"delta", "Nu"}, {"itemId", "b"}}));
    // This one names a turn that is not running, so it adds no fifth text.
    notify("item/agentMessage/delta", {{"threadId", "thr"}, {"turnId", "old"}, {"delta", "x"}, {"itemId", "c"}});
    std::vector<std::string> texts;
    for (auto& d : pipe.recorder.of<CodexSessionEvent::Delta>()) texts.push_back(d.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Hej", " där", "", "\n\nNu"}));
}

TEST_F(TurnEventsTest, an_error_that_will_be_retried_changes_nothing_and_a_final_one_fails_the_turn) {
    notify("error", of_turn({{"willRetry", true}, {"error", {{"message", "rate limit"}}}}));
    EXPECT_TRUE(pipe.has_turn());
    // A missing willRetry counts as final, just as false does further down.
    notify("error", of_turn({{"error", {{"message", "model said Bearer abc"}}}}));
    EXPECT_FALSE(pipe.has_turn());
    auto end = finished();
    EXPECT_EQ(end.status, "failed");
    // The message passes through redaction before it reaches the event; the word Bearer and the
    // token after it are each replaced.
    EXPECT_EQ(end.error, std::optional<std::string>("model said [redacted] [redacted]"));
    EXPECT_FALSE(pipe.connection->closed());

    pipe.start_turn("thr", "turn");
    notify("error", of_turn({{"willRetry", false}}));
    auto all = pipe.recorder.of<CodexSessionEvent::TurnFinished>();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].error, std::optional<std::string>(TURN_FAILED_DEFAULT_TEXT));
}

TEST_F(TurnEventsTest, the_final_answer_is_the_last_final_message_with_no_action_after_it) {
    struct Case {
        const char* name;
        std::vector<Json> items;  // completed in order
        std::string status;
        Json completion;  // extra members of the turn object
        std::vector<std::string> expected_messages;
        std::string expected_status;
        std::optional<std::string> expected_error;
    };
    const std::string incomplete(COMPLETED_WITHOUT_ANSWER_TEXT);
    // A message without a phase counts as an answer, but commentary does not, and a command
    // completed after the message cancels it. A full itemsView makes the turn's own list decide,
    // while with a summary the list is ignored and the item notifications count. An interrupted
    // turn gives up its candidate without an error.
    const Case cases[] = {
        {"final_message",
         {agent_message("Klart", "final_answer")},
         "completed",
         Json::object(),
         {"Klart"},
         "completed",
         std::nullopt},
        {"commentary_only",
         {agent_message("Tänker", "commentary")},
         "completed",
         Json::object(),
         {},
         "incomplete",
         incomplete},
        {"action_after_answer",
         {agent_message("Klart"), {{"type", "commandExecution"}, {"id", "c1"}, {"status", "completed"}}},
         "completed",
         Json::object(),
         {},
         "incomplete",
         incomplete},
        {"full_items_decide",
         {},
         "completed",
         {{"itemsView", "full"}, {"items", Json::array({agent_message("Från listan", "final_answer")})}},
         {"Från listan"},
         "completed",
         std::nullopt},
        {"summary_view_keeps_notifications",
         {agent_message("Från händelser")},
         "completed",
         {{"itemsView", "summary"}, {"items", Json::array({agent_message("ignoreras")})}},
         {"Från händelser"},
         "completed",
         std::nullopt},
        {"interrupted", {agent_message("Halvvägs")}, "interrupted", Json::object(), {}, "interrupted", std::nullopt},
        {"status_missing", {}, "", {{"status", nullptr}}, {}, "failed", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own recorder, or the check for exactly one end would also count
        // earlier cases.
        PipeConnection local(test_environment(clock, gate));
        local.start_turn("thr", "turn");
        for (const Json& item : c.items) {
            handle_codex_notification(*local.connection, "item/completed", of_turn({{"item", item}}));
        }
        Json turn = {{"id", "turn"}, {"status", c.status}};
        // The completion's members replace the ones above. In status_missing this turns the empty
        // status into null, and the next line removes the key, so the handler sees no status at
        // all and ends the turn as failed.
        turn.update(c.completion);
        if (turn["status"].is_null()) turn.erase("status");
        handle_codex_notification(*local.connection, "turn/completed", {{"threadId", "thr"}, {"turn", turn}});
        std::vector<std::string> texts;
        for (auto& m : local.recorder.of<CodexSessionEvent::Message>()) texts.push_back(m.text);
        EXPECT_EQ(texts, c.expected_messages);
        auto ends = local.recorder.of<CodexSessionEvent::TurnFinished>();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].status, c.expected_status);
        EXPECT_EQ(ends[0].error, c.expected_error);
    }
}

TEST_F(TurnEventsTest, a_completion_of_another_turn_or_thread_is_ignored) {
    // Right thread with the wrong turn id, then the right turn id on the wrong thread: both must
    // match before a turn is ended.
    notify("turn/completed", {{"threadId", "thr"}, {"turn", {{"id", "older"}, {"status", "completed"}}}});
    notify("turn/completed", {{"threadId", "x"}, {"turn", {{"id", "turn"}, {"status", "completed"}}}});
    EXPECT_TRUE(pipe.has_turn());
    EXPECT_EQ(pipe.recorder.size(), 0u);
}

TEST_F(TurnEventsTest, the_backlog_overflow_becomes_the_error_of_a_completed_turn) {
    // Sets the state that an overflow leaves behind directly, without filling a backlog.
    pipe.connection->visit_turn([](std::optional<ActiveTurn>& turn) {
        ASSERT_TRUE(turn);
        turn->error = std::string(BACKLOG_OVERFLOW_TEXT);
        turn->final_answer_candidate = "Svar";
    });
    complete("completed");
    // The stored error keeps the candidate "Svar" from being sent as a message, although the
    // status stays completed.
    EXPECT_TRUE(messages().empty());
    auto end = finished();
    EXPECT_EQ(end.status, "completed");
    EXPECT_EQ(end.error, std::optional<std::string>(BACKLOG_OVERFLOW_TEXT));
}

TEST_F(TurnEventsTest, tool_items_report_activity_and_status_changes_wake_the_watchdog) {
    notify("item/started", of_turn({{"item", {{"type", "mcpToolCall"}, {"id", "t1"}}}}));
    notify("item/mcpToolCall/progress", of_turn({{"itemId", "t1"}}));
    notify("item/started", of_turn({{"item", {{"type", "reasoning"}, {"id", "r1"}}}}));
    EXPECT_EQ(pipe.recorder.of<CodexSessionEvent::Activity>().size(), 2u);

    notify("thread/status/changed", {{"threadId", "thr"}, {"status", {{"type", "active"}}}});
    // An active status leaves the flag alone; going idle sets it, and that makes the watchdog's
    // next tick poll without waiting for the interval.
    EXPECT_FALSE(pipe.connection->status_changed());
    notify("thread/status/changed", {{"threadId", "thr"}, {"status", {{"type", "idle"}}}});
    EXPECT_TRUE(pipe.connection->status_changed());
}

TEST_F(TurnEventsTest, file_change_paths_are_kept_for_at_most_64_items) {
    for (int i = 0; i < 64; ++i) {
        notify(
            "item/started",
            of_turn({{"item", {{"type", "fileChange"}, {"id", "f" + std::to_string(i)}, {"changes", Json::array()}}}}));
    }
    notify("item/started",
           of_turn({{"item",
                     {{"type", "fileChange"},
                      {"id", "f64"},
                      {"changes", Json::array({{{"path", "a.txt"}}, {{"kind", "x"}}, {{"path", "b.txt"}}})}}}}));
    // Only the last item is left.
    for (int i = 0; i < 64; ++i) EXPECT_FALSE(pipe.connection->file_change_paths("f" + std::to_string(i)));
    // The change that has only a kind is skipped, so three changes give two paths, in their order.
    EXPECT_EQ(pipe.connection->file_change_paths("f64"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(CodexReceipts, completed_tool_items_become_receipts) {
    struct Case {
        const char* name;
        Json item;
        std::string tier;
        std::string state;
        std::optional<std::string> result_status;
        bool success;
        Json result;
    };
    const Json read_ok = {{"success", true}, {"status", 200}};
    // The status alone does not decide. Exit code 2 makes a completed command fail, while
    // 18446744073709551615, too big for a signed 64-bit integer, is ignored and the command counts
    // as accepted. A null structuredContent falls back to the text, parsed as JSON, whose success
    // of false means failure.
    const Case cases[] = {
        {"vaskor_read",
         {{"type", "mcpToolCall"},
          {"id", "1"},
          {"server", "zelk-mirt"},
          {"tool", "zelk_observe"},
          {"status", "completed"},
          {"result", {{"structuredContent", read_ok}}}},
         "observe",
         "observed",
         "observed",
         true,
         read_ok},
        {"failing_command",
         {{"type", "commandExecution"}, {"id", "2"}, {"status", "completed"}, {"exitCode", 2}},
         "operate",
         "failed",
         std::nullopt,
         false,
         {{"status", "completed"}}},
        {"file_change_without_result",
         {{"type", "fileChange"}, {"id", "3"}, {"status", "completed"}},
         "operate",
         "accepted",
         std::nullopt,
         true,
         {{"status", "completed"}}},
        {"null_structured_content_falls_back_to_the_text",
         {{"type", "mcpToolCall"},
          {"id", "4"},
          {"tool", "zelk_action"},
          {"status", "completed"},
          {"arguments", {{"action", "delete_page"}}},
          {"result",
           {{"structuredContent", nullptr},
            {"content", Json::array({{{"type", "text"}, {"text", R"({"success":false})"}}})}}}},
         "irreversible",
         "failed",
         std::nullopt,
         false,
         {{"success", false}}},
        {"item_error",
         {{"type", "dynamicToolCall"},
          {"id", "5"},
          {"tool", "create_draft"},
          {"status", "failed"},
          {"error", {{"message", "nope"}}}},
         "draft",
         "failed",
         std::nullopt,
         false,
         {{"message", "nope"}}},
        {"huge_unsigned_exit_code_is_not_looked_at",
         {{"type", "commandExecution"}, {"id", "6"}, {"status", "completed"}, {"exitCode", 18446744073709551615ull}},
         "operate",
         "accepted",
         std::nullopt,
         true,
         {{"status", "completed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto receipt = receipt_from_codex_item(c.item);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->call_id, c.item["id"]);
        EXPECT_EQ(receipt_tier_text(receipt->tier), c.tier);
        EXPECT_EQ(receipt_state_text(receipt->state), c.state);
        EXPECT_EQ(receipt->result_status, c.result_status);
        EXPECT_EQ(receipt->success, c.success);
        EXPECT_EQ(receipt->result, c.result);
    }
    EXPECT_FALSE(receipt_from_codex_item({{"type", "agentMessage"}, {"id", "7"}}));
    // A tool type alone is not enough: with neither id nor status there is no receipt.
    EXPECT_FALSE(receipt_from_codex_item({{"type", "fileChange"}}));
}

}  // namespace
}  // namespace zelk::test
