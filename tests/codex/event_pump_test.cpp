/*
 * Feeds session events by hand into pump_codex_run_events for one registered run and checks what
 * reaches the page, the run registry and the diagnostics file. The pump reports through the
 * fixture's page sink, which passes each payload to `seen`; there receipts are set apart and, for
 * the rest, it is noted whether the run is still registered. The checks follow the pump call
 * without waiting, so they rely on the events being out when it returns. Two tests without the
 * fixture check how a final status is chosen and which idle connections get closed.
 */
#include "codex/event_pump.h"

#include "codex/sessions.h"
#include "codex_fixture.h"

namespace zelk::test {
namespace {

// The page events a pump sends, and whether each event's run was still active when it went out.
class PumpPageEvents final : public PageEventSink {
public:
    explicit PumpPageEvents(std::function<void(const Json&)> seen) : seen_(std::move(seen)) {}
    // The label must be the window_label that add_run gives the run, so an event sent to another
    // window fails the test.
    void dispatch(const std::string& label, std::string_view name, const Json& payload) override {
        EXPECT_EQ(label, "main");
        EXPECT_EQ(name, LOCAL_AGENT_EVENT_NAME);
        seen_(payload);
    }
    // Goes through the text form into a plain Json, so that payloads of both types pass the same
    // checks. Key order is lost on the way, which the tests do not look at.
    void dispatch(const std::string& label, std::string_view name, const OrderedJson& payload) override {
        dispatch(label, name, Json::parse(payload.dump()));
    }
    // A run's events go to its own window as named events; a script or a broadcast from the pump
    // fails the test.
    void dispatch_script(const std::string&, std::string_view) override { ADD_FAILURE(); }
    void dispatch_everywhere(std::string_view, const OrderedJson&, const std::optional<std::string>&) override {
        ADD_FAILURE();
    }
    void dispatch_script_everywhere(std::string_view, const std::optional<std::string>&) override { ADD_FAILURE(); }

private:
    std::function<void(const Json&)> seen_;
};

class EventPumpTest : public ::testing::Test {
protected:
    EventPumpTest() {
        agent.data_dir = data.path();
        agent.events = &page_events;
        run = add_run("run-1", 7);
    }
    // The driver's thread key is built from the same provider, workspace and actor as `key`, which
    // `pump` passes on; change one and the other must follow. The control repeats the three as
    // fields, which the lookup by active_run_id is tested with. The weak pointer is empty, so the
    // driver has no session table to reach.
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
    // The default serial equals the one the constructor gives run-1; any other number stands for a
    // different connection.
    void pump(CodexSessionEvent event, std::uint64_t serial = 7) {
        pump_codex_run_events(agent, key, serial, std::move(event));
    }
    // The page events but the receipts, in order; the receipts' own events are `receipts`.
    void seen(const Json& event) {
        if (event["kind"] == "receipt") {
            receipts.push_back(event["receipt"]);
            return;
        }
        // Looked up while the event is being sent, since a look after the pump returned could not
        // tell whether the run was removed before or after. One entry is added per entry in
        // `events`, so equal indexes belong together.
        still_active_at_emit.push_back(state->find_run(event["runId"].get<std::string>()) != nullptr);
        events.push_back(event);
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e["kind"].get<std::string>());
        return out;
    }
    // The arguments hold a `token` beside a harmless `a`, so a test can see that the former is
    // removed before the page gets them.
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
    // The lines of the diagnostics file.
    std::vector<Diagnostic> diagnostics() const {
        std::vector<Diagnostic> out;
        // If the file does not exist, the loop body never runs and the result is empty.
        std::ifstream in(data.path() / DIAGNOSTICS_FILE_NAME);
        for (std::string text; std::getline(in, text);) {
            const Json line = Json::parse(text);
            // A missing run id becomes an empty string and a missing time a huge number, so a line
            // without a time fails an upper bound such as 60'000 instead of passing as 0.
            out.push_back({line["workspaceKey"].get<std::string>(), line["event"].get<std::string>(),
                           line["runId"].is_string() ? line["runId"].get<std::string>() : "",
                           line["elapsedMillis"].is_number() ? line["elapsedMillis"].get<std::uint64_t>() : 99999999});
        }
        return out;
    }

    TempDir data;
    PumpPageEvents page_events{[this](const Json& event) { seen(event); }};
    AgentContext agent;
    // Initialised from `agent`, which must therefore stay declared above it.
    std::shared_ptr<RunRegistry> state = agent.registry;
    const std::string key = thread_key(Provider::Codex, "ws", std::string("actor"));
    std::shared_ptr<RunControl> run;
    std::vector<Json> events;
    std::vector<bool> still_active_at_emit;
    std::vector<Json> receipts;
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
    // A cancel alone does not make a run cancelled: it takes the status "interrupted" and no
    // error. With cancel and "completed" plus error "x" the result is an error with text "x", but
    // "interrupted" plus "x" gives the fixed interruption text instead. An unsuccessful status
    // without an error text falls back to the general failure text.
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
    // Both the word Bearer and the value after it are replaced, hence two marks.
    EXPECT_EQ(events[0]["text"], "Svar med [redacted] [redacted]");
    // The run is still registered when the delta goes out and already removed when "done" does, so
    // a page that reacts to "done" no longer finds it active.
    EXPECT_EQ(still_active_at_emit, (std::vector<bool>{true, false}));
    const auto diagnostics = this->diagnostics();
    // The delta leaves no diagnostics line; only the end of the run does.
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].name, "done");
    EXPECT_EQ(diagnostics[0].run_id, "run-1");
    EXPECT_LT(diagnostics[0].elapsed, 60'000u);

    pump({CodexSessionEvent::Activity{"efter slutet"}});
    EXPECT_EQ(events.size(), 2u);  // the run is gone: later events are dropped
}

TEST_F(EventPumpTest, events_of_an_older_connection_are_dropped) {
    // Serial 6 does not match the driver's 7, so even an error neither reaches the page nor ends
    // the run.
    pump({CodexSessionEvent::Error{"gammal"}}, 6);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(state->active_run_count(), 1u);
}

TEST_F(EventPumpTest, approvals_wait_in_line_and_each_withdrawal_shows_the_next) {
    pump(approval("interaction-1"));
    pump(approval("interaction-2"));
    // The repeated id is not queued again: three calls leave two approvals waiting, and only the
    // first has been shown.
    pump(approval("interaction-2"));
    EXPECT_EQ(kinds(), std::vector<std::string>{"approval"});
    ASSERT_TRUE(events[0].contains("approval"));
    EXPECT_EQ(events[0]["approval"]["requestId"], "interaction-1");
    EXPECT_FALSE(events[0]["approval"]["arguments"].contains("token"));
    EXPECT_EQ(run->driver_as<CodexAppServerDriver>()->queued_approvals().size(), 2u);
    pump({CodexSessionEvent::ApprovalWithdrawn{"interaction-1"}});
    ASSERT_EQ(kinds().back(), "approval");
    EXPECT_EQ(events.back()["approval"]["requestId"], "interaction-2");
    // With the queue now empty there is no next approval to show, so the page is told that the
    // last one is gone.
    pump({CodexSessionEvent::ApprovalWithdrawn{"interaction-2"}});
    EXPECT_EQ(kinds().back(), "approval_cancelled");
    EXPECT_FALSE(run->current_approval());
}

TEST_F(EventPumpTest, questions_become_approvals_with_redacted_texts) {
    CodexQuestion question{"q-zk_live_abc", "Nyckel zk_live_abc", "Vilken?", {{"Ja", "zk_live_abc"}}, true};
    pump({CodexSessionEvent::Question{"interaction-3", {question}}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["approval"]["requestId"], "interaction-3");
    ASSERT_TRUE(run->current_approval());
    const PendingApproval asked = *run->current_approval();
    EXPECT_EQ(asked.server_name, "Codex");
    EXPECT_EQ(asked.tool_title, "En fråga innan jag fortsätter");
    ASSERT_TRUE(asked.questions);
    // The id keeps the very text that is redacted in the header and the option's description.
    EXPECT_EQ((*asked.questions)[0].id, "q-zk_live_abc");
    EXPECT_EQ((*asked.questions)[0].header, "Nyckel [redacted]");
    EXPECT_EQ((*asked.questions)[0].options[0].description, "[redacted]");
    EXPECT_TRUE((*asked.questions)[0].is_secret);
}

TEST_F(EventPumpTest, receipts_are_recorded_with_their_tier_and_state) {
    pump({CodexSessionEvent::Receipt{
        "c1", "create_page", ReceiptTier::draft, ReceiptState::unknown, "zelk-mirt", std::nullopt, {{"a", 1}}, true}});
    pump({CodexSessionEvent::Receipt{"c2", "x", ReceiptTier::operate, ReceiptState::needs_review, std::nullopt,
                                     "needs_review", nullptr, false}});
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0]["tier"], std::string(receipt_tier_text(ReceiptTier::draft)));
    EXPECT_EQ(receipts[0]["state"], std::string(receipt_state_text(ReceiptState::unknown)));
    EXPECT_EQ(receipts[0]["server"], "zelk-mirt");
    EXPECT_EQ(receipts[1]["tier"], std::string(receipt_tier_text(ReceiptTier::operate)));
    EXPECT_EQ(receipts[1]["state"], std::string(receipt_state_text(ReceiptState::needs_review)));
    // Receipts reach the page as events of their own kind, which `seen` files apart, so nothing
    // else was sent for them.
    EXPECT_TRUE(events.empty());
}

TEST_F(EventPumpTest, the_active_run_lookup_skips_cancelled_runs) {
    EXPECT_EQ(state->active_run_id(Provider::Codex, "ws", std::string("actor")), std::optional<std::string>("run-1"));
    // A lookup without an actor does not match a run that has one.
    EXPECT_EQ(state->active_run_id(Provider::Codex, "ws", std::nullopt), std::nullopt);
    // The run stays in the registry; the flag alone hides it from this lookup.
    run->cancelled.store(true);
    EXPECT_EQ(state->active_run_id(Provider::Codex, "ws", std::string("actor")), std::nullopt);
}

TEST(CodexSessions, only_connections_no_run_or_start_needs_are_closed) {
    const std::string busy = thread_key(Provider::Codex, "w1", std::string("a"));
    const std::string starting = thread_key(Provider::Codex, "w2", std::nullopt);
    const std::string idle = thread_key(Provider::Codex, "w3", std::string("a"));
    // The last three are not well-formed thread keys: one is not JSON, one has no actor element
    // and one has a number as actor. They are left out of the result rather than taken for idle.
    const std::vector<std::string> keys = {
        busy, starting, idle, "not a key", R"(["codex","w4"])", R"(["codex","w5",1])"};
    // Running work is given as whole keys, starts as workspace names: "w2" alone protects
    // `starting`, which has no actor.
    EXPECT_EQ(idle_codex_session_keys(keys, {busy}, {"w2"}), std::vector<std::string>{idle});

    auto clock = std::make_shared<ManualClock>();
    TickGate gate;
    RunRegistry state;
    CodexSessions sessions;
    PipeConnection a(test_environment(clock, gate)), b(test_environment(clock, gate));
    sessions.insert(busy, a.connection);
    sessions.insert(idle, b.connection);
    // No driver is set, so the provider, workspace and actor below are what ties this run to the
    // connection under `busy`.
    auto control = std::make_shared<RunControl>();
    control->provider = Provider::Codex;
    control->workspace_key = "w1";
    control->actor_id = "a";
    control->cancelled.store(true);  // a cancelled run still holds its connection
    control->run_id = "r";
    state.add_run(control);
    sessions.close_idle(state);
    EXPECT_FALSE(a.connection->closed());
    EXPECT_TRUE(b.connection->closed());
    EXPECT_NE(sessions.find(busy), nullptr);
    EXPECT_EQ(sessions.find(idle), nullptr);

    // Unlike close_idle this does not spare a connection in use: the run is still registered, yet
    // its connection is closed and the table emptied.
    sessions.close_all();
    EXPECT_TRUE(a.connection->closed());
    EXPECT_EQ(sessions.size(), 0u);
}

}  // namespace
}  // namespace zelk::test
