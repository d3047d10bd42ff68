#include "codex/event_pump.h"

#include "codex/sessions.h"
#include "codex_fixture.h"

namespace zelk::test {
namespace {

class EventPumpTest : public ::testing::Test {
protected:
    EventPumpTest() {
        run = add_run("run-1", 7);
        context.emit_event = [this](const std::string& window, LocalAgentEvent event) {
            EXPECT_EQ(window, "main");
            still_active_at_emit.push_back(state->find_run(event.run_id) != nullptr);
            events.push_back(std::move(event));
        };
        context.record_receipt = [this](RunControl&, const ToolCallOutcome& outcome) { receipts.push_back(outcome); };
        context.append_diagnostics = [this](Provider, std::string_view ws, std::string_view name,
                                            const std::optional<std::string>& run_id,
                                            std::optional<std::uint64_t> elapsed) {
            diagnostics.push_back(
                {std::string(ws), std::string(name), run_id.value_or(""), elapsed.value_or(99999999)});
        };
    }
    std::shared_ptr<RunControl> add_run(const std::string& id, std::uint64_t serial) {
        auto control = std::make_shared<RunControl>(std::make_unique<CodexAppServerDriver>(
            "thr-1", serial, thread_key(Provider::Codex, "ws", std::string("actor")), std::weak_ptr<CodexSessions>()));
        control->run_id = id;
        control->window_label = "main";
        control->provider = Provider::Codex;
        control->workspace_key = "ws";
        control->actor_id = "actor";
        control->started_at = now_millis();
        state->add_run(control);
        return control;
    }
    void pump(CodexSessionEvent event, std::uint64_t serial = 7) {
        pump_codex_run_events(context, sink, serial, std::move(event));
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(agent_event_kind_name(e.kind));
        return out;
    }
    static CodexSessionEvent approval(const std::string& id) {
        return {
            CodexSessionEvent::Approval{id, "Codex på den här datorn", "Kör", "Får jag?", {{"token", "x"}, {"a", 1}}}};
    }

    struct Diagnostic {
        std::string workspace;
        std::string name;
        std::string run_id;
        std::uint64_t elapsed;
    };
    std::shared_ptr<LocalAgentState> state = std::make_shared<LocalAgentState>();
    CodexSinkState sink{thread_key(Provider::Codex, "ws", std::string("actor")), state};
    CodexPumpContext context;
    std::shared_ptr<RunControl> run;
    std::vector<LocalAgentEvent> events;
    std::vector<bool> still_active_at_emit;
    std::vector<ToolCallOutcome> receipts;
    std::vector<Diagnostic> diagnostics;
};

TEST(CodexFinalStatus, the_final_kind_follows_status_cancel_and_error) {
    struct Case {
        bool cancelled;
        const char* status;
        std::optional<std::string> error;
        std::string kind;
        std::optional<std::string> text;
    };
    const std::optional<std::string> none;
    const std::string interrupted(CODEX_INTERRUPTED_TEXT);
    const Case cases[] = {
        {false, "completed", none, "done", none},
        {true, "completed", "x", "error", "x"},
        {true, "interrupted", none, "cancelled", none},
        {true, "interrupted", "x", "error", interrupted},
        {false, "interrupted", none, "error", interrupted},
        {false, "failed", "boom", "error", "boom"},
        {false, "incomplete", none, "error", std::string(CODEX_RUN_FAILED_TEXT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.cancelled ? " cancelled" : ""));
        auto [kind, text] = codex_final_status(c.cancelled, c.status, c.error);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(EventPumpTest, a_finished_turn_ends_the_run_before_the_page_hears_of_it) {
    pump({CodexSessionEvent::Delta{"Svar med Bearer hemligt"}});
    pump({CodexSessionEvent::TurnFinished{"completed", std::nullopt}});
    EXPECT_EQ(kinds(), (std::vector<std::string>{"delta", "done"}));
    EXPECT_EQ(events[0].text, std::optional<std::string>("Svar med [redacted] [redacted]"));
    EXPECT_EQ(still_active_at_emit, (std::vector<bool>{true, false}));
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].name, "done");
    EXPECT_EQ(diagnostics[0].run_id, "run-1");
    EXPECT_LT(diagnostics[0].elapsed, 60'000u);

    pump({CodexSessionEvent::Activity{"efter slutet"}});
    EXPECT_EQ(events.size(), 2u);  // the run is gone: later events are dropped
}

TEST_F(EventPumpTest, events_of_an_older_connection_are_dropped) {
    pump({CodexSessionEvent::Error{"gammal"}}, 6);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(state->active_run_count(), 1u);
}

TEST_F(EventPumpTest, approvals_wait_in_line_and_each_withdrawal_shows_the_next) {
    pump(approval("interaction-1"));
    pump(approval("interaction-2"));
    pump(approval("interaction-2"));
    EXPECT_EQ(kinds(), std::vector<std::string>{"approval"});
    ASSERT_TRUE(events[0].approval);
    EXPECT_EQ(events[0].approval->request_id, "interaction-1");
    EXPECT_FALSE(events[0].approval->arguments.contains("token"));
    EXPECT_EQ(run->driver_as<CodexAppServerDriver>()->queued_approvals().size(), 2u);
    pump({CodexSessionEvent::ApprovalWithdrawn{"interaction-1"}});
    ASSERT_EQ(kinds().back(), "approval");
    EXPECT_EQ(events.back().approval->request_id, "interaction-2");
    pump({CodexSessionEvent::ApprovalWithdrawn{"interaction-2"}});
    EXPECT_EQ(kinds().back(), "approval_cancelled");
    EXPECT_FALSE(run->current_approval());
}

TEST_F(EventPumpTest, questions_become_approvals_with_redacted_texts) {
    CodexQuestion question{"q-zk_live_abc", "Nyckel zk_live_abc", "Vilken?", {{"Ja", "zk_live_abc"}}, true};
    pump({CodexSessionEvent::Question{"interaction-3", {question}}});
    ASSERT_EQ(events.size(), 1u);
    const PendingApproval& asked = *events[0].approval;
    EXPECT_EQ(asked.server_name, "Codex");
    EXPECT_EQ(asked.tool_title, "En fråga innan jag fortsätter");
    ASSERT_TRUE(asked.questions);
    EXPECT_EQ((*asked.questions)[0].id, "q-zk_live_abc");
    EXPECT_EQ((*asked.questions)[0].header, "Nyckel [redacted]");
    EXPECT_EQ((*asked.questions)[0].options[0].description, "[redacted]");
    EXPECT_TRUE((*asked.questions)[0].is_secret);
}

TEST_F(EventPumpTest, receipts_are_recorded_with_their_tier_and_state) {
    pump({CodexSessionEvent::Receipt{
        "c1", "create_page", "draft", "pending", "zelk-mirt", std::nullopt, {{"a", 1}}, true}});
    pump({CodexSessionEvent::Receipt{"c2", "x", "odd", "needs_review", std::nullopt, "needs_review", nullptr, false}});
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0].tier, ReceiptTier::draft);
    EXPECT_EQ(receipts[0].state, ReceiptState::unknown);
    EXPECT_EQ(receipts[0].server, std::optional<std::string>("zelk-mirt"));
    EXPECT_EQ(receipts[1].tier, ReceiptTier::operate);
    EXPECT_EQ(receipts[1].state, ReceiptState::needs_review);
    EXPECT_TRUE(events.empty());
}

TEST_F(EventPumpTest, the_active_run_lookup_skips_cancelled_runs) {
    EXPECT_EQ(state->active_run_id(Provider::Codex, "ws", std::string("actor")), std::optional<std::string>("run-1"));
    EXPECT_EQ(state->active_run_id(Provider::Codex, "ws", std::nullopt), std::nullopt);
    run->cancelled.store(true);
    EXPECT_EQ(state->active_run_id(Provider::Codex, "ws", std::string("actor")), std::nullopt);
}

TEST(CodexSessions, only_connections_no_run_or_start_needs_are_closed) {
    const std::string busy = thread_key(Provider::Codex, "w1", std::string("a"));
    const std::string starting = thread_key(Provider::Codex, "w2", std::nullopt);
    const std::string idle = thread_key(Provider::Codex, "w3", std::string("a"));
    const std::vector<std::string> keys = {
        busy, starting, idle, "not a key", R"(["codex","w4"])", R"(["codex","w5",1])"};
    EXPECT_EQ(idle_codex_session_keys(keys, {busy}, {"w2"}), std::vector<std::string>{idle});

    auto clock = std::make_shared<ManualClock>();
    TickGate gate;
    LocalAgentState state;
    CodexSessions sessions;
    PipeConnection a(test_environment(clock, gate)), b(test_environment(clock, gate));
    sessions.insert(busy, a.connection);
    sessions.insert(idle, b.connection);
    auto control = std::make_shared<RunControl>();
    control->provider = Provider::Codex;
    control->workspace_key = "w1";
    control->actor_id = "a";
    control->cancelled.store(true);  // a cancelled run still holds its connection
    control->run_id = "r";
    state.add_run(control);
    sessions.close_idle(state);
    EXPECT_FALSE(a.connection->closed.load());
    EXPECT_TRUE(b.connection->closed.load());
    EXPECT_NE(sessions.find(busy), nullptr);
    EXPECT_EQ(sessions.find(idle), nullptr);

    sessions.close_all();
    EXPECT_TRUE(a.connection->closed.load());
    EXPECT_EQ(sessions.size(), 0u);
}

}  // namespace
}  // namespace zelk::test
