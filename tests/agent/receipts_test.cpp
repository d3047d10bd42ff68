/*
 * Follows a tool call's outcome as it becomes a receipt: stamped with the run's identity and the
 * clock, kept as JSON text on the run, copied to the registry's record and sent to the page's
 * window. The fixture joins a hand-set clock, a headless desktop and an agent context, with one
 * window and one run record that match the run under test. Page events are read after the desktop
 * loop has run its pending work.
 */
#include "agent/receipts.h"

#include <gtest/gtest.h>

#include "agent/run_events.h"
#include "base/clock.h"
#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "support/agent_context.h"
#include "support/recording_page_events.h"

namespace zelk {
namespace {

class Receipts : public ::testing::Test {
protected:
    void SetUp() override {
        // The odd 250 ms tell the two stamps apart: `created_at` holds whole seconds, 1700000000,
        // while the receipt id ends in milliseconds, 1700000000250.
        clock_->set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250)));
        set_clock(clock_);
        // The test thread acts as the loop's thread, so `run_pending` can be called from the test
        // bodies.
        desktop_.loop.adopt_current_thread();
        WindowOptions options;
        options.label = "vaskor-2";
        options.url = std::string(VASKOR_WEB_ORIGIN) + "/";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its window.
        ASSERT_TRUE(desktop_.windows.open_window(options));
        // Must equal the label of the window opened above, as receipts are sent to the window that
        // the run names.
        run_.window_label = "vaskor-2";
        run_.run_id = "local-7-3";
        run_.workspace_key = "ws-9";
        run_.actor_id = "a1";
        run_.provider = Provider::Codex;
        // Repeats the run's id, provider, workspace and actor, so that the receipts recorded for
        // `run_` have a record to land in.
        agent_.registry->add_run_record("local-7-3", "codex", "ws-9", std::string("a1"), "x", 1);
    }
    // The clock is set outside the fixture's own state, so it is cleared here to keep it from
    // reaching later tests.
    void TearDown() override { set_clock(nullptr); }

    // Leaves `server`, `result_status` and `success` unset, so tests can see how absent values are
    // written.
    static ToolCallOutcome outcome(std::string call_id, Json result) {
        ToolCallOutcome o;
        o.call_id = std::move(call_id);
        o.action = "zelk_api_write";
        o.result = std::move(result);
        o.tier = ReceiptTier::draft;
        o.state = ReceiptState::accepted;
        return o;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    HeadlessPlatform desktop_;
    test::RecordingPageEvents page_events_;
    // Built from `desktop_` and `page_events_`, so it must be declared after them: members are
    // initialised in declaration order and destroyed in reverse.
    AgentContext agent_ = test::make_agent_context(desktop_, page_events_);
    RunControl run_;
};

TEST_F(Receipts, a_receipt_is_stamped_kept_and_sent_in_sorted_form) {
    auto o = outcome("call-1", "ok");
    o.server = "zelk-mirt";
    o.result_status = "accepted";
    o.success = true;
    record_receipt(agent_, run_, o);
    desktop_.loop.run_pending();

    // Compared as text, not as parsed JSON, so member order and spacing count too. The plain
    // result "ok" is wrapped as {"result":"ok"} in the evidence.
    const std::string expected =
        R"({"action":"zelk_api_write","call_id":"call-1","created_at":"1700000000","evidence":{"result":"ok"},)"
        R"("receipt_id":"receipt-local-7-3-call-1-1700000000250","result_status":"accepted","server":"zelk-mirt",)"
        R"("source":"codex","source_run_id":"local-7-3","state":"accepted","success":true,"tier":"draft","version":1,"workspace_key":"ws-9"})";
    ASSERT_EQ(run_.receipts().size(), 1u);
    EXPECT_EQ(run_.receipts()[0], expected);

    const auto events = page_events_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].label, "vaskor-2");
    EXPECT_NE(events[0].detail.dump().find(R"("kind":"receipt","provider":"codex","receipt":)" + expected),
              std::string::npos)
        << events[0].detail.dump();
    // The registry holds the receipt as a JSON value and the run holds its text, so the value is
    // dumped before comparing.
    EXPECT_EQ(dump_compact(agent_.registry->run_records().back().receipts.at(0)), run_.receipts()[0]);
}

TEST_F(Receipts, without_server_and_status_those_members_are_left_out_and_success_is_null) {
    const Json receipt = action_receipt_json(build_action_receipt(run_, outcome("c", nullptr)));
    EXPECT_FALSE(receipt.contains("server"));
    EXPECT_FALSE(receipt.contains("result_status"));
    // Null keeps "not known" apart from an explicit false.
    EXPECT_TRUE(receipt.at("success").is_null());
    EXPECT_EQ(receipt.at("evidence"), (Json{{"result", nullptr}}));
}

TEST_F(Receipts, evidence_is_the_sanitised_result) {
    Json array = Json::array();
    for (int i = 0; i < 30; ++i) array.push_back(i);
    const Json from_array = build_action_receipt(run_, outcome("c", array)).evidence;
    ASSERT_EQ(from_array.size(), 1u);
    // The list of 30 is cut to its limit of 20 and wrapped under "result"; an object result, as
    // below, becomes the evidence itself.
    EXPECT_EQ(from_array.at("result").size(), 20u);

    Json deep = "bottom";
    // Wraps "bottom" in eight objects. The outermost is at depth 0, so the value behind the sixth
    // "next" is at depth 6, where it is replaced by the marker.
    for (int i = 0; i < 8; ++i) deep = Json{{"next", deep}};
    deep["token"] = "zk_live_secret";
    const Json from_object = build_action_receipt(run_, outcome("c", deep)).evidence;
    EXPECT_FALSE(from_object.contains("token"));
    EXPECT_EQ(from_object["next"]["next"]["next"]["next"]["next"]["next"], "[truncated]");
}

TEST_F(Receipts, a_second_receipt_of_the_same_call_replaces_the_first_in_place) {
    record_receipt(agent_, run_, outcome("a", "first"));
    record_receipt(agent_, run_, outcome("b", "other"));
    // 1700000000250 + 1500 = 1700000001750 ms; `created_at` drops the fraction and gives
    // 1700000001.
    clock_->advance(std::chrono::milliseconds(1'500));
    auto final_result = outcome("a", Json{{"status", 200}});
    final_result.state = ReceiptState::verified;
    record_receipt(agent_, run_, final_result);
    desktop_.loop.run_pending();

    ASSERT_EQ(run_.receipts().size(), 2u);
    const Json first = parse_json(run_.receipts()[0]).value();
    EXPECT_EQ(first["call_id"], "a");
    EXPECT_EQ(first["receipt_id"], "receipt-local-7-3-a-1700000001750");
    EXPECT_EQ(first["created_at"], "1700000001");
    EXPECT_EQ(first["state"], "verified");
    // The run keeps two receipts, but the replacement is sent as well, which makes three events.
    EXPECT_EQ(page_events_.details(LOCAL_AGENT_EVENT_NAME).size(), 3u);

    // The record keeps one receipt per call id too, the latest moved to the end.
    const auto receipts = agent_.registry->run_records().back().receipts;
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[1]["state"], "verified");
}

TEST_F(Receipts, a_tool_event_becomes_an_outcome_named_after_its_tool) {
    ToolEvent event;
    event.call_id = "toolu_1";
    event.tool_name = "mcp__zelk-mirt__zelk_observe";
    event.server = "zelk-mirt";
    event.status = "accepted";
    event.data = Json{{"success", true}};
    event.success = true;
    event.tier = ReceiptTier::observe;
    event.state = ReceiptState::observed;
    record_receipt(agent_, run_, event);

    // Read without running the loop: the run's own list is filled before `record_receipt` returns.
    const Json receipt = parse_json(run_.receipts().at(0)).value();
    EXPECT_EQ(receipt["action"], "mcp__zelk-mirt__zelk_observe");
    EXPECT_EQ(receipt["server"], "zelk-mirt");
    EXPECT_EQ(receipt["result_status"], "accepted");
    EXPECT_EQ(receipt["tier"], "observe");
    EXPECT_EQ(receipt["state"], "observed");
    EXPECT_EQ(receipt["evidence"], (Json{{"success", true}}));
}

TEST(ToolResultSucceeded, needs_an_integer_status_200_or_success_true) {
    EXPECT_TRUE(tool_result_succeeded(Json{{"status", 200}}));
    EXPECT_FALSE(tool_result_succeeded(Json{{"status", 200.0}}));
    // An explicit `success: false` overrides the status of 200.
    EXPECT_FALSE(tool_result_succeeded(Json{{"status", 200}, {"success", false}}));
    EXPECT_TRUE(tool_result_succeeded(Json{{"success", true}}));
    EXPECT_FALSE(tool_result_succeeded(Json("ok")));
}

}  // namespace
}  // namespace zelk
