/*
 * Checks how events of an agent run are folded into its stored record and delivered as scripts to
 * the page in a window, and how diagnostics lines are written. The fixture's emit sends an event
 * and then runs the main loop, after which the record and the scripts can both be read. Folding is
 * done by the time the sending call returns, while the page gets the event only when the loop
 * runs. The fixture's details method strips the scripts down to their JSON, so tests can compare
 * exact text. Fixture time stands still unless a test advances it.
 */
#include "agent/run_events.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/receipts.h"
#include "base/clock.h"
#include "platform/headless/headless.h"
#include "services/page_events.h"
#include "support/agent_context.h"
#include "services/vaskor_origin.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// Must match the delivered script byte for byte, since details() uses the lengths of these two
// texts to cut out the JSON between them.
constexpr const char* kScriptStart = "window.dispatchEvent(new CustomEvent('zelk:local-agent-event', { detail: ";
constexpr const char* kScriptEnd = " }))";

// A headless desktop whose window "main" shows a Vaskor page, the application's own page-event
// delivery into it, a fixed clock, and one run record "local-1-1" (claude, ws-1, actor a1) in the
// history.
class RunEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // The half second is deliberate: a time cut to whole seconds would differ from the
        // 1700000000500 that the tests expect.
        clock_->set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500)));
        set_clock(clock_);
        // The loop takes the test's own thread as its thread, because the tests run the pending
        // work themselves.
        desktop_.loop.adopt_current_thread();
        WindowOptions options;
        options.label = "main";
        // The page has to be on this origin, or nothing is delivered to it and details() stays
        // empty.
        options.url = std::string(VASKOR_WEB_ORIGIN) + "/courses/1";
        ASSERT_TRUE(desktop_.windows.open_window(options));
        // Run id, provider and workspace key must equal those that event() fills in, since a
        // record is found by all three.
        agent_.registry->add_run_record("local-1-1", "claude", "ws-1", std::string("a1"), "hej", 5);
    }
    // set_clock is not tied to the fixture, so the manual clock is taken out here, before other
    // tests run.
    void TearDown() override { set_clock(nullptr); }

    // Builds an event that matches the fixture's record. The kind must be a known name, because
    // value() is taken without a check. Tests change single fields afterwards to make the event
    // match no record.
    static LocalAgentEvent event(std::string_view kind, std::optional<std::string> text = std::nullopt) {
        LocalAgentEvent e;
        e.run_id = "local-1-1";
        e.provider = Provider::Claude;
        e.workspace_key = "ws-1";
        e.kind = agent_event_kind_from_name(kind).value();
        e.text = std::move(text);
        return e;
    }

    void emit(LocalAgentEvent e) {
        emit_agent_event(agent_, "main", std::move(e));
        // Delivery to the page is queued on the loop, so without this the window would have no new
        // script to look at.
        desktop_.loop.run_pending();
    }

    // Returns a copy, so a record held by a test does not change with later events and has to be
    // fetched again. Only the record from SetUp is in the history, which makes the last one the
    // right one.
    AgentRun record() { return agent_.registry->run_records().back(); }

    // The detail objects of every page event the window got, in order. Events raised before the
    // loop ran come as one script of `try` blocks, one block per event.
    std::vector<std::string> details() {
        std::vector<std::string> scripts;
        for (const std::string& script : desktop_.windows.scripts("main")) {
            constexpr std::string_view open = "try{\n", close = "\n}catch(_){}\n";
            // A script that does not open with a `try` block carries a single event and is taken
            // as it is.
            if (!script.starts_with(open)) {
                scripts.push_back(script);
                continue;
            }
            // Walks from block to block. The opening is 5 bytes and the closing 13, so with 10
            // bytes of content the first block closes at 15, its content is bytes 5 to 14, and the
            // next block starts at 28.
            for (std::size_t at = 0; at < script.size();) {
                const std::size_t end = script.find(close, at);
                EXPECT_TRUE(script.compare(at, open.size(), open) == 0 && end != std::string::npos) << script;
                // The expectation above does not stop the loop. Going on from npos would wrap `at`
                // round to 12 and search the same text again and again.
                if (end == std::string::npos) break;
                scripts.push_back(script.substr(at + open.size(), end - at - open.size()));
                at = end + close.size();
            }
        }
        std::vector<std::string> out;
        for (const std::string& script : scripts) {
            EXPECT_TRUE(script.starts_with(kScriptStart)) << script;
            EXPECT_TRUE(script.ends_with(kScriptEnd)) << script;
            // What is left after both ends are cut off is the event's JSON text alone.
            out.push_back(script.substr(std::strlen(kScriptStart),
                                        script.size() - std::strlen(kScriptStart) - std::strlen(kScriptEnd)));
        }
        return out;
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse, and the later ones are handed the earlier ones. The data folder is only named here,
    // not created, which the tests of the diagnostics file depend on.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    test::TempDir data_;
    HeadlessPlatform desktop_{data_.path() / "data"};
    WindowPageEvents page_events_{desktop_.loop, desktop_.windows};
    AgentContext agent_ = test::make_agent_context(desktop_, page_events_);
};

TEST_F(RunEvents, the_detail_has_sorted_keys_the_records_actor_and_revision_and_a_redacted_text) {
    auto started = event("started");
    started.session_id = "sess-1";
    emit(std::move(started));
    // The secret must be gone from both the text sent to the page and the activity kept in the
    // record.
    emit(event("activity", "token zk_test_123456 used"));

    const auto got = details();
    ASSERT_EQ(got.size(), 2u);
    // The actor and revision come from the record, not from the event. Revisions start at 0, so
    // the first folded event carries 1. An unset session id or text is written as null and not
    // left out.
    EXPECT_EQ(
        got[0],
        R"({"actorId":"a1","kind":"started","provider":"claude","revision":1,"runId":"local-1-1","sessionId":"sess-1","text":null,"workspaceKey":"ws-1"})");
    EXPECT_EQ(
        got[1],
        R"({"actorId":"a1","kind":"activity","provider":"claude","revision":2,"runId":"local-1-1","sessionId":null,"text":"token [redacted] used","workspaceKey":"ws-1"})");

    const AgentRun run = record();
    EXPECT_EQ(run.activity, "token [redacted] used");
    EXPECT_EQ(run.updated_at, 1'700'000'000'500u);
}

// Events are written straight into text, not through a JSON value: the text must be exactly the
// strict serialisation of the value they stand for, for any text they carry.
TEST_F(RunEvents, every_event_text_is_the_strict_dump_of_its_value) {
    std::string controls;
    // Covers the 31 control characters from 1 to 31. NUL is tested by the last text in the list,
    // which needs an explicit length, or it would end at the "a".
    for (char c = 1; c < 0x20; ++c) controls += c;
    const std::vector<std::optional<std::string>> texts = {
        std::nullopt, "", "quote \" back\\slash", controls, "del \x7f", "åäö ✓ 😀 \u2028", std::string("a\0b", 3)};
    // Counts along with the record across the whole loop: 7 texts times 3 kinds gives 21.
    std::uint64_t revision = 0;
    for (const auto& text : texts) {
        for (const char* kind : {"delta", "activity", "started"}) {
            auto sent = event(kind, text);
            if (std::string_view(kind) == "started") sent.session_id = "sess \"1\"\n";
            // Taken before the event is moved into emit. None of the texts holds a secret, so
            // redaction leaves them alone and the event's own value can be compared directly.
            Json expected = local_agent_event_json(sent);
            expected["actorId"] = "a1";
            expected["revision"] = ++revision;
            emit(std::move(sent));
            EXPECT_EQ(details().back(), *dump_compact_strict(expected)) << kind;
        }
    }
    // Text without a faithful JSON form is not sent, and is still folded.
    const std::size_t sent_before = details().size();
    // The byte 0xFF cannot occur in UTF-8, so the strict dump has no text for it.
    emit(event("activity", std::string("bad \xFF")));
    EXPECT_EQ(details().size(), sent_before);
    // The revision moves on although nothing was sent, so a page can see a number skipped.
    EXPECT_EQ(record().revision, revision + 1);
}

TEST_F(RunEvents, a_receipt_event_carries_the_receipt_the_run_keeps) {
    RunControl run;
    // These identify the record to fold into, and the window label says which page is told.
    run.run_id = "local-1-1";
    run.provider = Provider::Claude;
    run.workspace_key = "ws-1";
    run.window_label = "main";
    ToolCallOutcome outcome;
    // The quotes in the call id and the line feed in the title make sure the receipt is escaped
    // properly inside the event.
    outcome.call_id = "call-\"1\"";
    outcome.action = "mcp__zelk-mirt__zelk_observe";
    outcome.result = Json{{"status", 200}, {"body", {{"title", "Sida\nett"}}}};
    outcome.result_status = "observed";
    outcome.success = true;
    record_receipt(agent_, run, outcome);
    desktop_.loop.run_pending();

    ASSERT_EQ(run.receipts().size(), 1u);
    // The run keeps its receipts as JSON text and the record keeps them as values. Parsing the
    // text lets one receipt be checked in all three places: run, record and page.
    const Json receipt = *parse_json(run.receipts()[0]);
    EXPECT_EQ(record().receipts, std::vector<Json>{receipt});
    // Built by hand, so that a receipt embedded as a quoted string instead of an object would
    // fail.
    Json expected = Json::object();
    expected["actorId"] = "a1";
    expected["kind"] = "receipt";
    expected["provider"] = "claude";
    expected["receipt"] = receipt;
    expected["revision"] = 1;
    expected["runId"] = "local-1-1";
    expected["sessionId"] = nullptr;
    expected["text"] = nullptr;
    expected["workspaceKey"] = "ws-1";
    EXPECT_EQ(details(), std::vector<std::string>{*dump_compact_strict(expected)});
}

// The event still reaches the page, but the two members that come from the record are left out
// entirely instead of being null.
TEST_F(RunEvents, an_event_of_a_run_without_a_record_carries_no_actor_or_revision) {
    auto other = event("delta", "x");
    other.run_id = "local-9-9";
    emit(std::move(other));
    // The same run id under another provider matches no record either.
    auto codex = event("delta", "y");
    codex.provider = Provider::Codex;
    emit(std::move(codex));

    const auto got = details();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(
        got[0],
        R"({"kind":"delta","provider":"claude","runId":"local-9-9","sessionId":null,"text":"x","workspaceKey":"ws-1"})");
    EXPECT_EQ(got[1].find("revision"), std::string::npos);
    // Neither event touched the record, although the second one had its run id.
    EXPECT_EQ(record().revision, 0u);
}

TEST_F(RunEvents, deltas_are_clipped_and_counted_and_the_message_replaces_the_count) {
    // Together the deltas make 25,000 characters against a limit of 24,000. The beginning is kept,
    // so 9,000 of the b's fit and 1,000 are counted as omitted. With the text full, the four
    // characters of "more" only raise the count to 1,004.
    emit(event("delta", std::string(15'000, 'a')));
    emit(event("delta", std::string(10'000, 'b')));
    AgentRun run = record();
    EXPECT_EQ(run.partial_text.size(), 24'000u);
    EXPECT_EQ(run.partial_text.back(), 'b');
    EXPECT_EQ(run.omitted_text_chars, 1'000u);

    emit(event("delta", "more"));
    EXPECT_EQ(record().omitted_text_chars, 1'004u);

    // A message starts the count afresh: 24,010 characters leave 10 omitted, not 1,014. The short
    // message after it brings the count to 0.
    emit(event("message", std::string(24'010, 'c')));
    run = record();
    EXPECT_EQ(run.final_text->size(), 24'000u);
    EXPECT_EQ(run.omitted_text_chars, 10u);

    emit(event("message", "short"));
    EXPECT_EQ(record().final_text, "short");
    EXPECT_EQ(record().omitted_text_chars, 0u);
}

TEST_F(RunEvents, a_receipt_of_the_same_call_is_replaced_and_moved_to_the_end) {
    // Needs no capture because event() is static. The number goes into the receipt id, which tells
    // two receipts of the same call apart.
    const auto receipt_event = [](const std::string& call_id, int n) {
        auto e = event("receipt");
        ActionReceipt receipt;
        receipt.call_id = call_id;
        receipt.receipt_id = "r" + std::to_string(n);
        e.receipt = receipt;
        return e;
    };
    // After r1 for "a" and r2 for "b", r3 takes out r1 and goes last, leaving "b" and then "a".
    emit(receipt_event("a", 1));
    emit(receipt_event("b", 2));
    emit(receipt_event("a", 3));
    AgentRun run = record();
    ASSERT_EQ(run.receipts.size(), 2u);
    EXPECT_EQ(run.receipts[0]["call_id"], "b");
    EXPECT_EQ(run.receipts[1]["receipt_id"], "r3");

    // A "receipt" event without a receipt keeps a JSON null.
    emit(event("receipt"));
    EXPECT_TRUE(record().receipts.back().is_null());

    // The list holds "b", "a" and the null, so 48 more would make 51. The limit is 50: the oldest,
    // "b", is dropped and counted, and "a" becomes the first.
    for (int i = 0; i < 48; ++i) emit(receipt_event("call-" + std::to_string(i), 10 + i));
    run = record();
    EXPECT_EQ(run.receipts.size(), 50u);
    EXPECT_EQ(run.omitted_receipt_count, 1u);
    EXPECT_EQ(run.receipts.front()["call_id"], "a");
    EXPECT_EQ(run.receipts.back()["call_id"], "call-47");

    // A list changed from outside is still matched by its receipts' own call ids.
    agent_.registry->visit_run_record([](const AgentRun&) { return true; },
                                      [](AgentRun* record) {
                                          record->receipts = {Json{{"call_id", "x"}}, Json{{"call_id", "y"}}};
                                      });
    emit(receipt_event("x", 99));
    run = record();
    ASSERT_EQ(run.receipts.size(), 2u);
    EXPECT_EQ(run.receipts[0]["call_id"], "y");
    EXPECT_EQ(run.receipts[1]["receipt_id"], "r99");
}

TEST_F(RunEvents, approvals_are_set_and_cleared_and_a_final_event_ends_the_folding) {
    auto approval = event("approval");
    approval.approval = PendingApproval{"req-1", "zelk-mirt", "Spara", "Får jag?", Json::object(), std::nullopt};
    emit(std::move(approval));
    // A stored approval uses camel-case keys, while a stored receipt uses "call_id".
    EXPECT_EQ((*record().approval)["requestId"], "req-1");
    emit(event("approval_cancelled"));
    EXPECT_FALSE(record().approval);

    emit(event("approval"));  // without an approval: a JSON null
    // The member is present and holds null, which is not the same as the cleared approval above.
    ASSERT_TRUE(record().approval);
    EXPECT_TRUE(record().approval->is_null());

    emit(event("activity", "working"));
    emit(event("message", "svar"));
    // The error ends the run: it sets the status and drops the pending approval and the activity,
    // but the answer already given stays.
    emit(event("error", "it broke"));
    AgentRun run = record();
    EXPECT_EQ(run_status_text(run.status), "error");
    EXPECT_EQ(run.error, "it broke");
    EXPECT_EQ(run.final_text, "svar");
    EXPECT_FALSE(run.approval);
    EXPECT_FALSE(run.activity);
    const std::uint64_t revision = run.revision;

    // Time moves so that a late event that touched the record would show in updated_at.
    clock_->advance(std::chrono::seconds(3));
    emit(event("delta", "late"));
    emit(event("done"));
    run = record();
    EXPECT_EQ(run_status_text(run.status), "error");
    EXPECT_EQ(run.partial_text, "");
    EXPECT_EQ(run.revision, revision);
    EXPECT_EQ(run.updated_at, 1'700'000'000'500u);
    const auto got = details();
    // Late events still go to the page, with the actor and the revision the record stopped at. The
    // comma in the searched text keeps a revision such as 6 from matching 60.
    EXPECT_NE(got.back().find(R"("revision":)" + std::to_string(revision) + ","), std::string::npos) << got.back();
    EXPECT_NE(got.back().find(R"("actorId":"a1")"), std::string::npos);
}

TEST_F(RunEvents, a_page_off_the_vaskor_origin_gets_nothing_while_the_record_still_folds) {
    desktop_.windows.set_url("main", "https://elsewhere.example/");
    emit(event("delta", "still kept"));
    // Delivery depends on where the page is at the moment, not on where it was when the window
    // opened.
    EXPECT_TRUE(desktop_.windows.scripts("main").empty());
    EXPECT_EQ(record().partial_text, "still kept");
    EXPECT_EQ(record().revision, 1u);
}

TEST_F(RunEvents, an_event_from_another_thread_is_delivered_by_the_main_thread) {
    std::thread worker([this] { emit_agent_event(agent_, "main", event("activity", "from a reader")); });
    // Joining first makes sure the fold is finished before the record is read on this thread.
    worker.join();
    EXPECT_EQ(record().activity, "from a reader");
    // The script waits for the loop, which the test's thread runs on the next line.
    EXPECT_TRUE(desktop_.windows.scripts("main").empty());
    desktop_.loop.run_pending();
    EXPECT_EQ(details().size(), 1u);
}

// Reads the diagnostics file back as one JSON value per line. A last line without a line feed
// fails the calling test.
std::vector<Json> diagnostics_lines(const std::filesystem::path& folder) {
    std::vector<Json> lines;
    const std::string text = test::read_file(folder / DIAGNOSTICS_FILE_NAME);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
        // Without this, end + 1 would wrap to 0 and the file would be read from the start for
        // ever.
        if (end == std::string::npos) break;
        lines.push_back(*parse_json(text.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

TEST_F(RunEvents, diagnostics_lines_are_compact_sorted_and_appended) {
    // The data folder does not exist yet, and the file is there afterwards, so this call creates
    // what it needs.
    append_diagnostics(agent_, Provider::Codex, "ws-1", "start_requested", std::nullopt, std::nullopt);
    append_diagnostics(agent_, Provider::Claude, "ws-1", "started", std::string("local-1-1"), 1234);

    const std::string text = test::read_file(data_.path() / "data" / DIAGNOSTICS_FILE_NAME);
    EXPECT_EQ(
        text,
        R"({"elapsedMillis":null,"event":"start_requested","provider":"codex","runId":null,"timestampMillis":1700000000500,"workspaceKey":"ws-1"})"
        "\n"
        R"({"elapsedMillis":1234,"event":"started","provider":"claude","runId":"local-1-1","timestampMillis":1700000000500,"workspaceKey":"ws-1"})"
        "\n");
}

TEST_F(RunEvents, an_unfocused_profile_is_logged_and_told_to_the_page_in_the_runs_language) {
    // Needed first, because a profile line is not written when the folder is missing.
    std::filesystem::create_directories(data_.path() / "data");
    // Only the exact text "sv" gives the Swedish wording here. "sv-SE" gets the English one, and a
    // focused profile is logged without telling the page.
    record_context_profile(agent_, "main", Provider::Claude, "ws-1", std::string("sv"), "local-1-1",
                           ContextProfile{false, "cli_version_unsupported"});
    record_context_profile(agent_, "main", Provider::Claude, "ws-1", std::string("sv-SE"), "local-1-1",
                           ContextProfile{false, "profile_metadata_unavailable"});
    record_context_profile(agent_, "main", Provider::Claude, "ws-1", std::nullopt, "local-1-1",
                           ContextProfile{true, "verified_vaskor_profile"});
    // The loop runs once after all three calls, so the two events arrive in one script that
    // details() has to split.
    desktop_.loop.run_pending();

    const auto lines = diagnostics_lines(data_.path() / "data");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        dump_compact(lines[0]),
        R"({"event":"context_profile","focused_profile":false,"provider":"claude","reason":"cli_version_unsupported","runId":"local-1-1","timestampMillis":1700000000500,"workspaceKey":"ws-1"})");
    EXPECT_EQ(lines[2]["focused_profile"], true);

    const auto got = details();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(STANDARD_CONTEXT_TEXT_SV), std::string::npos);
    EXPECT_NE(got[1].find(STANDARD_CONTEXT_TEXT_EN), std::string::npos);
    // The second call's text is still there, so the focused profile left the activity alone.
    EXPECT_EQ(record().activity, std::string(STANDARD_CONTEXT_TEXT_EN));
}

TEST_F(RunEvents, the_profile_line_needs_an_existing_data_folder) {
    // Unlike append_diagnostics, the profile line must not bring the data folder into being.
    record_context_profile(agent_, "main", Provider::Codex, "ws-1", std::nullopt, "local-1-1",
                           ContextProfile{true, "verified_vaskor_profile"});
    EXPECT_FALSE(std::filesystem::exists(data_.path() / "data"));
}

TEST(Diagnostics, without_a_usable_data_folder_the_run_goes_on_without_lines) {
    test::TempDir temp;
    const auto blocker = temp.path() / "file";
    test::write_file(blocker, "not a folder");
    // Two ways to have no folder: no path is known at all, or the path lies beneath a regular file
    // and so cannot be created.
    for (Result<std::filesystem::path> data_dir :
         {Result<std::filesystem::path>(fail("no data folder")), Result<std::filesystem::path>(blocker / "data")}) {
        HeadlessPlatform desktop(data_dir);
        desktop.loop.adopt_current_thread();
        WindowPageEvents page_events(desktop.loop, desktop.windows);
        AgentContext agent = test::make_agent_context(desktop, page_events);
        // Nothing is checked right after these calls. Coming back without an exception or crash is
        // the point, and run "r" has no record either.
        append_diagnostics(agent, Provider::Claude, "ws", "done", std::string("r"), 1);
        record_context_profile(agent, "main", Provider::Claude, "ws", std::nullopt, "r", ContextProfile{false, "x"});
        desktop.loop.run_pending();
    }
    EXPECT_EQ(test::read_file(blocker), "not a folder");
}

}  // namespace
}  // namespace zelk
