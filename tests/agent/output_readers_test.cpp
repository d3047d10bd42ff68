/*
 * Tests the readers that turn a command line provider's output into page events and an outcome:
 * single Claude lines, the approval built from a permission request, whole streams, the last line
 * of stderr and the one-value channel. The stream tests hand a Python body to a fake program.
 * read_run starts it, feeds its output through parse_cli_stream and then reaps it. After that the
 * test compares the outcome, the events sent to the page, the state left in the run and what the
 * program received on its input. run_ and exit_ describe the latest run only.
 */
#include "agent/output_readers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "agent/stored_threads.h"
#include "cli_run_fixture.h"
#include "stream_event_text.h"

namespace zelk {
namespace {

using test::CliRunFixture;
using test::describe;
using test::describe_all;
using test::read_file;

TEST(DecodeClaudeLine, splits_messages_of_several_elements_in_their_order) {
    struct Case {
        std::string line;
        std::vector<std::string> events;
    };
    // Each element the decoder knows gives one event, in the order of the array. The image between
    // results b and c gives none and does not stop c from being read.
    const std::vector<Case> cases = {
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Läser"},)"
         R"({"type":"tool_use","id":"c1","name":"Read","input":{}},{"type":"tool_use","id":"c2","name":"Grep","input":{}}]}})",
         {"text:Läser", "call:c1", "call:c2"}},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c1","name":"Read","input":{}},)"
         R"({"type":"text","text":"Sen detta"}]}})",
         {"call:c1", "text:Sen detta"}},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"{}"},)"
         R"({"type":"tool_result","tool_use_id":"b","content":"{}"},{"type":"image"},)"
         R"({"type":"tool_result","tool_use_id":"c","content":"{}"}]}})",
         {"result:a", "result:b", "result:c"}},
        // One element: the line is decoded whole.
        {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"…"}]}})",
         {"activity:Arbetar med Zelk\u2026"}},
        {"not json", {}},
        {R"({"type":"result","subtype":"success","result":"Klart"})", {"completed:Klart"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_all(decode_claude_stdout_line(c.line)), c.events) << c.line;
    }
}

TEST(ClaudeApproval, is_built_from_the_request_for_display) {
    ClaudePermissionRequest request;
    request.request_id = "r1";
    // The server is the part between mcp__ and the next double underscore, here zelk-mirt.
    request.tool_name = "mcp__zelk-mirt__zelk_execute";
    request.tool_use_id = "tu";
    // api_key is there to be left out: the arguments shown for approval keep only action.
    request.input = Json::parse(R"({"action":"update_page","api_key":"hemligt"})");
    // The terminal colour sequence in the title has to be gone from both the tool title and the
    // message.
    request.title = "Publicera\x1b[31m sidan?";
    PendingApproval approval = claude_pending_approval(request);
    EXPECT_EQ(approval.request_id, "r1");
    EXPECT_EQ(approval.server_name, "zelk-mirt");
    EXPECT_EQ(approval.tool_title, "Publicera sidan?");
    EXPECT_EQ(approval.message, "Publicera sidan?");
    EXPECT_EQ(approval.arguments, Json::parse(R"({"action":"update_page"})"));
    EXPECT_FALSE(approval.questions);

    // Without the mcp__ prefix the server is given as Claude Code. With no title, the display name
    // becomes the tool title and the decision reason becomes the message.
    request.tool_name = "Write";
    request.title.reset();
    request.display_name = "Skriv fil";
    request.decision_reason = "Regeln säger fråga";
    approval = claude_pending_approval(request);
    EXPECT_EQ(approval.server_name, "Claude Code");
    EXPECT_EQ(approval.tool_title, "Skriv fil");
    EXPECT_EQ(approval.message, "Regeln säger fråga");

    // With title, display name and reason all missing, the raw tool name is the title and the
    // message is a standard question built around it.
    request.display_name.reset();
    request.decision_reason.reset();
    request.tool_name = "mcp____x";  // an empty server part
    // Nothing stands between mcp__ and the next double underscore, so the name is treated like one
    // without a server.
    approval = claude_pending_approval(request);
    EXPECT_EQ(approval.server_name, "Claude Code");
    EXPECT_EQ(approval.tool_title, "mcp____x");
    EXPECT_EQ(approval.message, "Tillåt att Claude Code använder mcp____x?");
}

// Runs one fake program at a time and keeps what a test wants to look at once its output has been
// read.
class OutputReader : public CliRunFixture {
protected:
    // Runs the fake to the end of its output through the reader and reaps it.
    CliStreamOutcome read_run(const std::string& body, Provider provider = Provider::Claude,
                              std::size_t max_line_bytes = CLI_LINE_MAX_BYTES) {
        run_ = start_fake(body, provider);
        CliStreamInput input = stream_input(run_);
        input.max_line_bytes = max_line_bytes;
        CliStreamOutcome outcome = parse_cli_stream(agent_, input);
        // Reaping comes after reading because a program that is still writing into a full pipe
        // would not exit.
        exit_ = reap(*run_);
        return outcome;
    }

    // Claude's questions waiting in the run's driver, head first.
    std::vector<QueuedApproval> queue() const { return run_->driver_as<ClaudeRunDriver>()->queued_approvals(); }

    // Kept after read_run returns so that a test can look at the receipts, the current approval
    // and the driver's queue.
    std::shared_ptr<RunControl> run_;
    ExitStatus exit_;
};

TEST_F(OutputReader, claude_run_sends_progress_merges_tool_results_and_closes_input_after_its_result) {
    // The body ends by reading its input to the end, so this run can finish only if the reader
    // closes that input after the result line.
    const CliStreamOutcome outcome = read_run(R"PY(
out({"type": "system", "subtype": "init", "session_id": "sess-1"})
out({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "Hej"}}})
out("not json at all")
out({"type": "rate_limit_event"})
assistant({"type": "text", "text": "Jag läser."},
          {"type": "tool_use", "id": "call-1", "name": "mcp__zelk-mirt__zelk_observe", "input": {"action": "get_page"}},
          {"type": "tool_use", "id": "call-2", "name": "mcp__zelk-mirt__zelk_execute", "input": {"action": "publish"}})
user({"type": "tool_result", "tool_use_id": "call-1", "content": "{\"status\":200}"},
     {"type": "tool_result", "tool_use_id": "call-2", "content": "{\"success\":true}"},
     {"type": "tool_result", "tool_use_id": "call-9", "content": "{}"})
out({"type": "result", "subtype": "success", "result": "Klart."})
read_to_end_to("stdin")
)PY");
    // The fields are the answer, the error and whether a completion was seen.
    EXPECT_EQ(outcome, (CliStreamOutcome{"Klart.", std::nullopt, true}));
    EXPECT_TRUE(exit_.success());
    EXPECT_EQ(read_file(file("stdin")), "closed:");

    // The line that is not JSON, the rate limit event and the finished text "Jag läser." send
    // nothing to the page. Each tool call sends a pending receipt and each result a further one
    // under the same id.
    EXPECT_EQ(summary(), (std::vector<std::string>{"started", "delta:Hej", "receipt:call-1:pending",
                                                   "receipt:call-2:pending", "receipt:call-1:observed",
                                                   "receipt:call-2:accepted", "receipt:call-9:accepted"}));
    const std::vector<Json> sent = events();
    EXPECT_EQ(sent[0]["sessionId"], "sess-1");
    EXPECT_EQ(sent[4]["receipt"]["result_status"], "observed");
    // The result line carries only the id call-1; the tool's name comes from the call that began
    // under that id.
    EXPECT_EQ(sent[4]["receipt"]["action"], "mcp__zelk-mirt__zelk_observe");
    EXPECT_EQ(sent[5]["receipt"]["action"], "mcp__zelk-mirt__zelk_execute");
    EXPECT_EQ(sent[5]["receipt"]["server"], "zelk-mirt");
    // No call began as call-9, so there is no name to merge in and the receipt falls back to
    // unknown_tool and the tier operate.
    EXPECT_EQ(sent[6]["receipt"]["action"], "unknown_tool");
    EXPECT_EQ(sent[6]["receipt"]["tier"], "operate");

    // Results take their calls off the list: call-1 and call-2 both began and ended, so none is
    // left open.
    EXPECT_EQ(test::cli_driver(*run_).begun_tool_calls(), 0u);
    // Five receipt events were sent but three receipts are held: a call counts once, not once as
    // pending and again with its result.
    EXPECT_EQ(run_->receipts().size(), 3u);
    // The session id from the init line must also reach the stored threads on disk.
    EXPECT_NE(read_file(dir_.path() / "data" / STORED_THREADS_FILE).find("sess-1"), std::string::npos);
}

TEST_F(OutputReader, shows_only_the_head_of_the_approval_queue) {
    read_run(R"PY(
permission("r1", "mcp__zelk-mirt__zelk_execute", title="Publicera sidan?")
permission("r2", "Bash", description="Kör ett kommando")
permission("r1", "mcp__zelk-mirt__zelk_execute", title="Publicera sidan?")
permission("r3", "Write")
cancel("r3")
cancel("r1")
cancel("not-queued")
)PY");
    // r1 is shown; r2 and r3 wait silently; the same r1 again changes nothing; cancelling r3
    // (not the head) is silent; cancelling r1 (the head) shows r2.
    EXPECT_EQ(summary(), (std::vector<std::string>{"approval:r1", "approval:r2"}));
    const std::vector<Json> sent = events();
    EXPECT_EQ(sent[0]["approval"]["serverName"], "zelk-mirt");
    EXPECT_EQ(sent[0]["approval"]["message"], "Publicera sidan?");
    EXPECT_EQ(sent[1]["approval"]["serverName"], "Claude Code");
    // r2 came without a title, so its description serves as the message.
    EXPECT_EQ(sent[1]["approval"]["message"], "Kör ett kommando");
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue().front().request.request_id, "r2");
    // The run's current approval has to follow the head of the driver's queue, here from r1 to r2.
    ASSERT_TRUE(run_->current_approval());
    EXPECT_EQ(run_->current_approval()->request_id, "r2");
}

TEST_F(OutputReader, cancelling_the_only_approval_tells_the_page) {
    read_run(R"PY(
permission("r1", "Bash")
cancel("r1")
)PY");
    // No other approval waits behind r1, so the page is told that it is cancelled. With one
    // waiting, the page gets that approval instead, as in the test above.
    EXPECT_EQ(summary(), (std::vector<std::string>{"approval:r1", "approval_cancelled"}));
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(run_->current_approval());
}

TEST_F(OutputReader, refuses_an_interactive_form_on_the_childs_input_without_asking_the_page) {
    // read_line_to holds the program until a line arrives on its input, so the result is written
    // only after the reader has sent its refusal.
    const CliStreamOutcome outcome = read_run(R"PY(
permission("r-form", "AskUserQuestion", requires_user_interaction=True)
read_line_to("answer")
out({"type": "result", "subtype": "success", "result": "ok"})
read_to_end_to("stdin")
)PY");
    // The refusal repeats the request id and the tool use id of the request. It is one line of
    // JSON ended by a line feed, which the program's line read needs.
    EXPECT_EQ(read_file(file("answer")),
              R"({"response":{"request_id":"r-form","response":{"behavior":"deny","message":"Zelk Vaskor kan inte )"
              R"(besvara verktygets interaktiva formulär. Be användaren om uppgifterna i chatten i stället.",)"
              R"("toolUseID":"tu-r-form"},"subtype":"success"},"type":"control_response"})"
              "\n");
    EXPECT_TRUE(summary().empty());
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(run_->current_approval());
    // Refusing the form does not end the run; the result that follows is still read.
    EXPECT_TRUE(outcome.completion_seen);
}

TEST_F(OutputReader, failed_or_blank_claude_results_give_no_answer_and_close_the_input) {
    struct Case {
        std::string result_line;
        CliStreamOutcome outcome;
    };
    // A failed result gives an error and no completion. The error is its own text with the key
    // replaced by [redacted], or a standard sentence when it lists no errors. A successful result
    // of only white space is a completion without an answer.
    const std::vector<Case> cases = {
        {R"({"type": "result", "subtype": "error_during_execution", "is_error": True, "errors": ["nyckeln zk_test_123456 avvisades"]})",
         {std::nullopt, "nyckeln [redacted] avvisades", false}},
        {R"({"type": "result", "subtype": "success", "is_error": True})",
         {std::nullopt, "Claude-körningen misslyckades", false}},
        {R"({"type": "result", "subtype": "success", "result": "  \n "})", {std::nullopt, std::nullopt, true}},
    };
    for (const Case& c : cases) {
        // The case is pasted into the Python body as a dict, which is why it says True and not
        // true.
        const CliStreamOutcome outcome = read_run("out(" + c.result_line + ")\nread_to_end_to('stdin')\n");
        EXPECT_EQ(outcome, c.outcome) << c.result_line;
        // Both a failed and a successful result close the program's input, so it ends.
        EXPECT_EQ(read_file(file("stdin")), "closed:") << c.result_line;
        EXPECT_TRUE(exit_.success());
    }
}

TEST_F(OutputReader, codex_outcome_follows_the_final_answer_commentary_and_recovered_retries) {
    struct Case {
        std::string name;
        std::string body;
        CliStreamOutcome outcome;
    };
    // Each piece is a complete Python statement with its line feed, so the cases can join them in
    // different orders.
    const std::string thread = R"(out({"type": "thread.started", "thread_id": "th-1"}))"
                               "\n";
    const std::string final_message =
        R"(out({"type": "item.completed", "item": {"type": "agent_message", "text": "Svar."}}))"
        "\n";
    const std::string commentary =
        R"(out({"type": "item.completed", "item": {"type": "agent_message", "text": "Tänker", "phase": "commentary"}}))"
        "\n";
    const std::string completed = R"(out({"type": "turn.completed"}))"
                                  "\n";
    const std::string retry = R"(out({"type": "error", "message": "Reconnecting... 2/5"}))"
                              "\n";
    // An answer counts only if no commentary follows it. A retry error is provisional:
    // turn.completed clears it, but when the output ends without that line the error stands and
    // the answer already read is dropped. A failed turn drops the answer in the same way.
    const std::vector<Case> cases = {
        {"final answer", thread + final_message + completed, {"Svar.", std::nullopt, true}},
        {"commentary after the answer",
         thread + final_message + commentary + completed,
         {std::nullopt, std::nullopt, true}},
        {"retry then success", thread + retry + retry + final_message + completed, {"Svar.", std::nullopt, true}},
        {"retry without recovery", thread + retry + final_message, {std::nullopt, "Reconnecting... 2/5", false}},
        {"failed turn",
         thread + final_message + R"(out({"type": "turn.failed", "error": {"message": "kvoten slut"}}))" + "\n",
         {std::nullopt, "kvoten slut", false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_run(c.body, Provider::Codex), c.outcome) << c.name;
    }
    // The events of the last run: the session, no page event for the failure.
    EXPECT_EQ(events().back()["kind"], "started");
}

TEST_F(OutputReader, codex_commentary_is_shown_as_activity_and_tool_items_become_receipts) {
    read_run(R"PY(
out({"type": "thread.started", "thread_id": "th-9"})
out({"type": "item.started", "item": {"type": "command_execution"}})
out({"type": "item.completed", "item": {"type": "command_execution", "id": "x1", "status": "Failed"}})
out({"type": "item.completed", "item": {"type": "agent_message", "text": "Tänker", "phase": "commentary"}})
out({"type": "turn.completed"})
)PY",
             Provider::Codex);
    // A started command shows the general activity text, its completion gives the receipt, and
    // commentary is shown in its own words. turn.completed sends nothing to the page.
    EXPECT_EQ(summary(), (std::vector<std::string>{"started", "activity:Arbetar med Zelk\u2026", "receipt:x1:failed",
                                                   "activity:Tänker"}));
    // The item says "Failed"; the receipt has the status in lower case.
    EXPECT_EQ(events()[2]["receipt"]["result_status"], "failed");
    EXPECT_EQ(events()[2]["provider"], "codex");
}

TEST_F(OutputReader, bad_lines_are_skipped_and_a_final_line_without_line_feed_counts) {
    // The first three lines are JSON that breaks off, an array where an object is needed and an
    // empty line. raw writes its bytes as they are, so the next line ends in CR LF and the last
    // one has no line feed and is completed only by the end of the output.
    const CliStreamOutcome outcome = read_run(R"PY(
out("{\"type\": \"assistant\", \"message\": {\"content\": [")
out("[1, 2, 3]")
out("")
raw(b'{"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "crlf"}}}\r\n')
raw(b'{"type": "result", "subtype": "success", "result": "sist"}')
)PY");
    EXPECT_EQ(outcome, (CliStreamOutcome{"sist", std::nullopt, true}));
    EXPECT_EQ(summary(), (std::vector<std::string>{"delta:crlf"}));
}

TEST_F(OutputReader, a_line_that_is_not_utf8_ends_the_stream_and_the_pipe) {
    // The bytes ff and fe cannot occur in UTF-8. The pause gives the reader time to close the pipe
    // before the loop starts, and the many results after it would fill the outcome if one of them
    // were read.
    const CliStreamOutcome outcome = read_run(R"PY(
out({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "före"}}})
raw(b'{"type": "stream_event", "text": "\xff\xfe"}\n')
time.sleep(0.2)
for i in range(100000):
    out({"type": "result", "subtype": "success", "result": "aldrig läst"})
)PY");
    // Stopping this way leaves the outcome empty: no answer, no error and no completion.
    EXPECT_EQ(outcome, CliStreamOutcome{});
    EXPECT_EQ(summary(), (std::vector<std::string>{"delta:före"}));
    // The closed pipe ends a program that keeps writing instead of leaving it blocked.
    EXPECT_FALSE(exit_.success());
}

TEST_F(OutputReader, a_line_over_the_limit_is_skipped_and_long_lines_under_it_are_read_whole) {
    // The limit for this run is 1024 bytes, passed after the body. The lines with 5000 and 100000
    // characters exceed it, while 800 characters and the JSON around them stay below. Short lines
    // follow each long one to show that reading picks up again at the next line.
    const CliStreamOutcome outcome = read_run(R"PY(
def delta(text):
    out({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": text}}})
delta("x" * 5000)
delta("före gränsen " + "y" * 800)
delta("z" * 100000)
delta("efter")
out({"type": "result", "subtype": "success", "result": "ok"})
)PY",
                                              Provider::Claude, 1024);
    EXPECT_EQ(outcome, (CliStreamOutcome{"ok", std::nullopt, true}));
    EXPECT_EQ(summary(), (std::vector<std::string>{"delta:före gränsen " + std::string(800, 'y'), "delta:efter"}));

    // Under the default limit a line far longer than any read buffer arrives whole.
    page_events_.clear();
    read_run(R"PY(
out({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "w" * 3000000}}})
)PY");
    const std::vector<Json> sent = events();
    // The text must arrive as one event, not as a series of pieces.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["text"].get<std::string>().size(), 3000000u);
}

TEST_F(OutputReader, stops_at_once_when_output_is_no_longer_live) {
    // Started by hand rather than through read_run, because the flag has to change between making
    // the input and reading it.
    run_ = start_fake(R"PY(
out({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "sent"}}})
)PY");
    CliStreamInput input = stream_input(run_);
    // Cleared before reading starts, so the delta the program writes gives no event and the
    // outcome stays empty.
    input.output_live->store(false);
    EXPECT_EQ(parse_cli_stream(agent_, input), CliStreamOutcome{});
    reap(*run_);
    EXPECT_TRUE(summary().empty());
}

// The last line of a stderr stream written through a pipe.
std::optional<std::string> stderr_last_line(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // Some inputs are larger than a pipe holds, so writing needs a thread of its own; on one
    // thread the write would block before reading began.
    std::thread writer([&] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            // A write to a pipe may take only part of the bytes, so the loop drops what was taken
            // and goes on with the rest.
            const ssize_t written = ::write(write_end.get(), rest.data(), rest.size());
            if (written <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        // The reader sees the end of the stream only once the write end is closed. Left open, it
        // would keep the reader waiting and the join below would not be reached.
        write_end.reset();
    });
    std::optional<std::string> line = read_stderr_last_line(std::move(read_end));
    writer.join();
    return line;
}

TEST(StderrTail, keeps_the_redacted_last_line) {
    struct Case {
        std::string bytes;
        std::optional<std::string> line;
    };
    // An empty last line gives an empty string, while no output at all gives no value. The line of
    // invalid bytes ends the reading, so ok is kept and never is not reached.
    const std::vector<Case> cases = {
        {"first\nsecond\n", "second"},
        {"first\n\n", ""},
        {"", std::nullopt},
        {"a\r\nlast without line feed", "last without line feed"},
        {"Error: key zk_live_4f9a8b7c refused\n", "Error: key [redacted] refused"},
        {"ok\n\xff\xfe\nnever\n", "ok"},
        {std::string(20000, 'e') + "\nshort\n", "short"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stderr_last_line(c.bytes), c.line) << c.bytes.substr(0, 40);
    }
    // A line over the kept length is kept by its last whole characters, where the error is.
    const std::vector<Case> long_lines = {
        {std::string(65535, 'a') + "ö" + "tail\r\n", std::string(65529, 'a') + "ö" + "tail"},
        {"ö" + std::string(65535, 'a') + "\n", std::string(65535, 'a')},
        {std::string(200'000, 'x') + "Error: denied\nnext", "next"},
        {std::string(200'000, 'x') + "Error: denied", std::string(65536 - 13, 'x') + "Error: denied"},
    };
    // The last 65536 bytes of a line are kept, with a CR counted before it is removed: 65529 + 2
    // for ö + 4 for tail + 1 for CR. In the second case the cut falls inside ö, whose remaining
    // byte is dropped, leaving 65535. "Error: denied" has 13 characters, hence 65536 - 13 in the
    // last case.
    for (const Case& c : long_lines) {
        EXPECT_EQ(stderr_last_line(c.bytes), c.line) << c.bytes.size();
    }
}

TEST(OneShot, delivers_one_value_or_closes_when_the_sender_goes) {
    auto channel = std::make_shared<OneShotChannel<int>>();
    {
        OneShotSender<int> sender(channel);
        sender.send(1);
        // The channel takes one value, so this second one does not replace the first.
        sender.send(2);
    }
    // The deadline is already reached, so the value must be there at once. It also has to outlast
    // its sender, which ended with the block.
    EXPECT_EQ(channel->receive_until(std::chrono::steady_clock::now()), 1);

    auto silent = std::make_shared<OneShotChannel<int>>();
    // The sender lives in the thread's function object and is destroyed with it, without having
    // sent anything.
    std::thread([sender = OneShotSender<int>(silent)]() {}).join();
    // The wait could last an hour, so a prompt empty answer comes from the closed channel and not
    // from the deadline.
    EXPECT_EQ(silent->receive_until(std::chrono::steady_clock::now() + std::chrono::hours(1)), std::nullopt);
    EXPECT_TRUE(silent->closed());
}

}  // namespace
}  // namespace zelk
