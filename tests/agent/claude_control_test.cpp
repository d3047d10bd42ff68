/*
 * Pins down the line protocol spoken with the `claude` program: permission answers going out,
 * control requests going out and the answers read back, one JSON object per line. The first tests
 * compare exact bytes, so key order, escaping and the closing line feed all count. The queue tests
 * remove pending approvals by id. The `ControlExchange` fixture puts plain files in place of the
 * program's pipes: the output is written in full beforehand, the code under test sends its request
 * and reads the prepared lines, and the test then inspects both what was written and what the
 * reader still holds.
 */
#include "agent/claude_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace zelk {
namespace {

// The tool use id is fixed because the expected answers spell it out. The tool name and title are
// filled in too, and since the tests compare whole lines, they also show that neither leaks into
// an answer.
ClaudePermissionRequest permission(std::string request_id, Json input) {
    ClaudePermissionRequest request;
    request.request_id = std::move(request_id);
    request.tool_name = "mcp__zelk-mirt__zelk_execute";
    request.tool_use_id = "toolu_01";
    request.input = std::move(input);
    request.title = "Kör?";
    return request;
}

// The input arrives with `z` first and `text` before `a`. Sorting applies inside nested objects as
// well, while the array `[3,null]` keeps its order. The message argument must leave no trace when
// the decision is Allow.
TEST(ControlResponse, allow_echoes_the_unchanged_input_with_sorted_keys) {
    Json input = Json::parse(R"({"z":1,"action":"update_page","body":{"text":"lång text","a":[3,null]}})");
    EXPECT_EQ(write_control_response(permission("req-1", input), PermissionDecision::Allow, "not used"),
              R"({"response":{"request_id":"req-1","response":{"behavior":"allow","toolUseID":"toolu_01",)"
              R"("updatedInput":{"action":"update_page","body":{"a":[3,null],"text":"lång text"},"z":1}},)"
              R"("subtype":"success"},"type":"control_response"})"
              "\n");
    // An input of another kind is echoed as that value.
    EXPECT_EQ(
        write_control_response(permission("r", nullptr), PermissionDecision::Allow, ""),
        R"({"response":{"request_id":"r","response":{"behavior":"allow","toolUseID":"toolu_01","updatedInput":null},"subtype":"success"},"type":"control_response"})"
        "\n");
}

// A denial carries `message` where an approval carries `updatedInput`; the input is not echoed
// back.
TEST(ControlResponse, deny_carries_the_message) {
    EXPECT_EQ(write_control_response(permission("req-2", Json::object()), PermissionDecision::Deny,
                                     CLAUDE_DENIED_BY_USER_TEXT),
              R"({"response":{"request_id":"req-2","response":{"behavior":"deny",)"
              R"("message":"Användaren nekade åtgärden i Zelk Vaskor.","toolUseID":"toolu_01"},)"
              R"("subtype":"success"},"type":"control_response"})"
              "\n");
}

TEST(ControlResponse, escapes_quotes_backslashes_and_line_feeds_so_the_answer_stays_one_line) {
    std::string line =
        write_control_response(permission("a\"b\\c\nd", {{"k", "x\ny"}}), PermissionDecision::Deny, "nej \"tack\"\n\\");
    // Inside the raw literals `\n` is a backslash and the letter n, which is the JSON escape. Only
    // the ordinary literal at the end adds a real line feed.
    EXPECT_EQ(line,
              R"({"response":{"request_id":"a\"b\\c\nd","response":{"behavior":"deny","message":"nej \"tack\"\n\\",)"
              R"("toolUseID":"toolu_01"},"subtype":"success"},"type":"control_response"})"
              "\n");
    // `find` gives the first line feed, so finding it at the last index proves there is none
    // earlier. One in the middle would cut the message in two for a peer that reads by line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(ControlRequestLine, asks_with_the_subtype_and_id) {
    EXPECT_EQ(claude_control_request_line("initialize", "zelk-init-1"),
              R"({"request":{"subtype":"initialize"},"request_id":"zelk-init-1","type":"control_request"})"
              "\n");
    // The id goes through JSON escaping as well, so a quote in it cannot end the string early.
    EXPECT_EQ(claude_control_request_line("mcp_status", "id\"2"),
              R"({"request":{"subtype":"mcp_status"},"request_id":"id\"2","type":"control_request"})"
              "\n");
}

// Builds a queue whose titles number the entries by position, so entries that share an id can
// still be told apart after a removal.
std::deque<QueuedApproval> queue_of(const std::vector<std::string>& ids) {
    std::deque<QueuedApproval> queue;
    int n = 0;
    for (const std::string& id : ids) {
        QueuedApproval entry;
        entry.request = permission(id, Json{{"n", n}});
        entry.approval.request_id = id;
        // The increment belongs here, after `n` went into the input above, so the input and the
        // title of an entry carry the same number.
        entry.approval.tool_title = "title " + std::to_string(n++);
        queue.push_back(std::move(entry));
    }
    return queue;
}

std::vector<std::string> titles(const std::deque<QueuedApproval>& queue) {
    std::vector<std::string> out;
    for (const QueuedApproval& entry : queue) {
        out.push_back(entry.approval.tool_title);
    }
    return out;
}

TEST(RemoveClaudeApproval, removes_every_entry_of_the_id_and_keeps_the_order_of_the_rest) {
    struct Case {
        std::vector<std::string> ids;
        std::string removed;
        std::vector<std::string> kept;
    };
    // Removing `a` from a, b, a, c must take positions 0 and 2 and leave titles 1 and 3. An
    // unknown id, an id that differs only in case and an empty queue all leave the queue as it
    // was.
    for (const Case& c : {
             Case{{"a", "b", "c"}, "b", {"title 0", "title 2"}},
             Case{{"a", "b", "a", "c"}, "a", {"title 1", "title 3"}},
             Case{{"a", "b"}, "x", {"title 0", "title 1"}},
             Case{{"a", "b"}, "A", {"title 0", "title 1"}},
             Case{{"a"}, "a", {}},
             Case{{}, "a", {}},
         }) {
        std::deque<QueuedApproval> queue = queue_of(c.ids);
        remove_claude_approval(queue, c.removed);
        EXPECT_EQ(titles(queue), c.kept) << c.removed;
    }
}

// The program's output as a file, and its input as another file, so a test can read back exactly
// what was written.
class ControlExchange : public ::testing::Test {
protected:
    // Each call writes a new file, out0, out1 and so on, so readers made in one test do not share
    // a position. The returned reader owns the descriptor. The check is an EXPECT because a gtest
    // ASSERT cannot be used in a function that returns a value.
    BufferedLineReader output(const std::string& bytes) {
        std::filesystem::path path = dir_.path() / ("out" + std::to_string(files_++));
        test::write_file(path, bytes);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return BufferedLineReader(UniqueFd(fd));
    }

    // Opens the file on first use and lends out the same descriptor afterwards; `input_` stays the
    // owner, so callers must not close it. Truncation happens only at that first open, so later
    // requests in the same test are written after the earlier ones.
    int input() {
        if (!input_) {
            input_.reset(::open(input_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        }
        return input_.get();
    }

    std::filesystem::path input_path() const { return dir_.path() / "in"; }

    test::TempDir dir_;
    UniqueFd input_;
    int files_ = 0;
};

TEST_F(ControlExchange, skips_every_line_that_is_not_the_answer_and_keeps_what_follows) {
    // Each line before the answer misses for a different reason: blank, not JSON, another type,
    // another id, an id that is a number, a `response` that is a string, and a request that has
    // the right id but the wrong type. Only the line that matches in both type and id may be
    // taken.
    BufferedLineReader reader = output(
        "\n"
        "Claude Code starting\n"
        R"({"type":"stream_event","event":{}})"
        "\n"
        R"({"type":"control_response","response":{"request_id":"other","subtype":"success","response":{"x":1}}})"
        "\n"
        R"({"type":"control_response","response":{"request_id":7,"subtype":"success"}})"
        "\n"
        R"({"type":"control_response","response":"q1"})"
        "\n"
        R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool"}})"
        "\n"
        R"({"type":"control_response","response":{"request_id":"q1","subtype":"success","response":{"mcpServers":[{"name":"zelk-mirt","status":"connected"}]}}})"
        "\n"
        R"({"type":"system","subtype":"init","session_id":"s"})"
        "\n");

    // The result is the inner `response` payload, without the envelope that carries the id and
    // subtype.
    Result<Json> answer = send_claude_control_request(input(), reader, "mcp_status", "q1");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, Json::parse(R"({"mcpServers":[{"name":"zelk-mirt","status":"connected"}]})"));
    EXPECT_EQ(test::read_file(input_path()),
              R"({"request":{"subtype":"mcp_status"},"request_id":"q1","type":"control_request"})"
              "\n");

    // The line after the answer is still there for the next reader.
    Result<std::string> next = reader.read_line(CONTROL_LINE_MAX_BYTES);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, R"({"type":"system","subtype":"init","session_id":"s"})"
                     "\n");
    // An empty string means the end of the output. A blank line would come back as a single line
    // feed, so the two cannot be confused.
    EXPECT_EQ(reader.read_line(CONTROL_LINE_MAX_BYTES), std::string());
}

TEST_F(ControlExchange, answers_null_for_a_success_without_payload_even_on_a_last_line_without_line_feed) {
    BufferedLineReader reader =
        output(R"({"type":"control_response","response":{"request_id":"init","subtype":"success"}})");
    Result<Json> answer = send_claude_control_request(input(), reader, "initialize", "init");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The result holds a value, and that value is JSON null; this is a different outcome from a
    // failed result.
    EXPECT_TRUE(answer->is_null());
}

TEST_F(ControlExchange, fails_at_once_on_an_answer_that_is_not_a_success) {
    // A success for the same id waits behind the bad answer. If the call read on instead of
    // failing, it would find this line and succeed.
    const std::string later = R"({"type":"control_response","response":{"request_id":"q","subtype":"success"}})"
                              "\n";
    // One answer says `error`, the other has no subtype at all; both count as failures. The caller
    // gets the fixed text, not the program's own `no`.
    for (const std::string& answer_line : {
             std::string(R"({"type":"control_response","response":{"request_id":"q","subtype":"error","error":"no"}})"),
             std::string(R"({"type":"control_response","response":{"request_id":"q","response":{}}})"),
         }) {
        BufferedLineReader reader = output(answer_line + "\n" + later);
        Result<Json> answer = send_claude_control_request(input(), reader, "initialize", "q");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), PROFILE_METADATA_UNAVAILABLE_TEXT);
        // Nothing beyond the answer was consumed.
        EXPECT_EQ(reader.read_line(CONTROL_LINE_MAX_BYTES), later);
    }
}

TEST_F(ControlExchange, fails_when_the_output_ends_breaks_or_is_not_utf8) {
    // The cases are no output, output that ends before an answer, and a line with broken UTF-8:
    // `\xC3` opens a two-byte character, but a line feed follows. The last has a good answer
    // behind it, so it shows that such a line ends the exchange, whereas readable noise is
    // skipped.
    for (const std::string& bytes : {
             std::string(),
             std::string("{\"type\":\"stream_event\"}\n"),
             std::string("caf\xC3\n") +
                 R"({"type":"control_response","response":{"request_id":"q","subtype":"success"}})"
                 "\n",
         }) {
        BufferedLineReader reader = output(bytes);
        Result<Json> answer = send_claude_control_request(input(), reader, "initialize", "q");
        ASSERT_FALSE(answer.has_value()) << bytes;
        EXPECT_EQ(answer.error(), PROFILE_METADATA_UNAVAILABLE_TEXT);
    }

    // A reader without a descriptor cannot read at all, and that ends in the same text as an early
    // end of output.
    BufferedLineReader closed{UniqueFd()};
    Result<Json> unreadable = send_claude_control_request(input(), closed, "initialize", "q");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), PROFILE_METADATA_UNAVAILABLE_TEXT);
}

TEST_F(ControlExchange, fails_when_the_request_cannot_be_written) {
    BufferedLineReader reader =
        output(R"({"type":"control_response","response":{"request_id":"q","subtype":"success"}})"
               "\n");
    // A good answer is already waiting in the output, so only the write to descriptor -1 can make
    // this call fail.
    Result<Json> answer = send_claude_control_request(-1, reader, "initialize", "q");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), PROFILE_METADATA_UNAVAILABLE_TEXT);
}

TEST_F(ControlExchange, accepts_a_line_of_the_longest_length_and_refuses_one_byte_more) {
    const std::string answer_line =
        R"({"type":"control_response","response":{"request_id":"q","subtype":"success","response":1}})"
        "\n";
    // Lines of exactly CONTROL_LINE_MAX_BYTES bytes, line feed included: noise, then the answer
    // padded with spaces.
    std::string noise(CONTROL_LINE_MAX_BYTES - 1, 'x');
    noise += '\n';
    // The line feed is taken off, spaces fill the gap and the line feed is put back: (size - 1) +
    // (max - size) + 1 = max. JSON allows spaces after a value, so the padded line still parses.
    std::string padded_answer = answer_line.substr(0, answer_line.size() - 1);
    padded_answer.append(CONTROL_LINE_MAX_BYTES - answer_line.size(), ' ');
    padded_answer += '\n';
    ASSERT_EQ(noise.size(), CONTROL_LINE_MAX_BYTES);
    ASSERT_EQ(padded_answer.size(), CONTROL_LINE_MAX_BYTES);

    BufferedLineReader accepted = output(noise + padded_answer);
    Result<Json> answer = send_claude_control_request(input(), accepted, "initialize", "q");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, Json(1));

    // The first line is max + 1 bytes with its line feed; the second passes the limit before any
    // line feed comes, since it runs straight into the answer. An overlong line fails the exchange
    // even though a valid answer follows.
    for (const std::string& too_long :
         {std::string(CONTROL_LINE_MAX_BYTES, 'x') + "\n", std::string(CONTROL_LINE_MAX_BYTES + 1, 'x')}) {
        BufferedLineReader refused = output(too_long + answer_line);
        Result<Json> failed = send_claude_control_request(input(), refused, "initialize", "q");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), PROFILE_METADATA_UNAVAILABLE_TEXT);
    }
}

TEST_F(ControlExchange, reader_hands_out_lines_and_the_bytes_read_ahead) {
    BufferedLineReader reader = output("one\ntwo\nthree");
    EXPECT_EQ(reader.read_line(100), std::string("one\n"));
    EXPECT_EQ(reader.buffered(), "two\nthree");
    // `buffered` only looks, while `take_buffered` empties the buffer. The whole file had been
    // read ahead, so the next read finds the end.
    EXPECT_EQ(reader.take_buffered(), "two\nthree");
    EXPECT_EQ(reader.read_line(100), std::string());

    // The limit counts the line feed: `abcdef` with it is 7 bytes and is refused at 6, while
    // `abcde` with it is exactly 6 and passes.
    BufferedLineReader limited = output("abcdef\n");
    EXPECT_EQ(limited.read_line(6), tl::make_unexpected(std::string("line_too_long")));
    BufferedLineReader exact = output("abcde\nf");
    EXPECT_EQ(exact.read_line(6), std::string("abcde\n"));
    EXPECT_EQ(exact.read_line(1), std::string("f"));

    // What was read of a refused line is dropped where it lies; whether its line feed came with it
    // tells whether the rest of the line is still to come.
    const struct {
        std::string bytes;
        bool ended;
        std::string next;
    } refused[] = {{"abcdef\nnext\n", true, "next\n"}, {"abcdefg\nnext\n", false, "\n"}};
    // In both cases the reader had taken 7 bytes, one more than the limit. For the first these
    // include the line feed, so the next read starts at `next`. For the second the line feed is
    // still in the file, and the rest of the refused line comes back as a line of its own.
    for (const auto& c : refused) {
        BufferedLineReader reader = output(c.bytes);
        EXPECT_EQ(reader.read_line(6), tl::make_unexpected(std::string("line_too_long"))) << c.bytes;
        EXPECT_EQ(reader.drop_buffered(), c.ended) << c.bytes;
        EXPECT_EQ(reader.buffered(), "") << c.bytes;
        EXPECT_EQ(reader.read_line(6), c.next) << c.bytes;
    }

    // A reader that goes on from another's bytes read ahead.
    BufferedLineReader first = output("a\nb");
    EXPECT_EQ(first.read_line(100), std::string("a\n"));
    const std::string ahead = first.take_buffered();
    BufferedLineReader second = output("c\nd");
    // The descriptor moves out of `second`, which has read nothing yet, so no bytes are lost. The
    // `b` read ahead is joined to the `c` from the file and gives one line.
    BufferedLineReader continued(second.release_fd(), ahead);
    EXPECT_EQ(continued.read_line(100), std::string("bc\n"));
    EXPECT_EQ(continued.read_line(100), std::string("d"));
    EXPECT_EQ(continued.read_line(100), std::string());
}

// Taking a line moves an offset; the buffer's front is dropped once per read. Dropping it per
// line made a stream of short lines cost a whole buffer move for every line.
TEST_F(ControlExchange, many_short_lines_cost_about_what_splitting_them_in_memory_costs) {
    // These are 4,194,304 empty lines, so the cost per line outweighs the cost per byte.
    const std::string bytes(4 * 1024 * 1024, '\n');
    std::size_t lines = 0;
    const double reader = test::best_seconds_of(2, [&] {
        // Writing and opening the file falls inside the timed part. The trailing `last` differs
        // from a bare line feed and so ends the loop, as would a failed read, which becomes `x`.
        BufferedLineReader file = output(bytes + "last");
        lines = 0;
        while (file.read_line(CONTROL_LINE_MAX_BYTES).value_or("x") == "\n") ++lines;
    });
    // The yardstick also makes one string per line. The reader may take 20 times as long plus 0.05
    // s: if this takes 0.1 s, the bound is 2.05 s.
    const double split = test::best_seconds_of(2, [&] {
        std::size_t start = 0;
        std::size_t found = 0;
        for (std::size_t feed; (feed = bytes.find('\n', start)) != std::string::npos; start = feed + 1) {
            found += bytes.substr(start, feed + 1 - start).size();
        }
        EXPECT_EQ(found, bytes.size());
    });
    std::cout << lines << " lines: reader " << reader << " s, split in memory " << split << " s\n";
    EXPECT_EQ(lines, bytes.size());
    // Per line the reader makes and hands out a string; the old per-line move of the buffer cost
    // several times that again.
    EXPECT_LT(reader, 20 * split + 0.05);
}

}  // namespace
}  // namespace zelk
