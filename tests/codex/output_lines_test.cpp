// The lines of the app server's output and standard error: the cap on a line, and the cost of a
// long line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "codex/interactions.h"
#include "codex_fixture.h"

namespace zelk::test {
namespace {

// A connection without a process whose stdout reader reads what the test writes.
class OutputLines : public ::testing::Test {
protected:
    std::shared_ptr<CodexConnection> connection(std::size_t max_line_bytes = CODEX_LINE_MAX_BYTES) {
        auto environment = test_environment(clock_, gate_);
        environment->max_line_bytes = max_line_bytes;
        pipes_.push_back(std::make_unique<PipeConnection>(environment));
        auto made = pipes_.back()->connection;
        // No stderr collector runs: the end of the output has nothing to wait for.
        made->stderr_tail()->finish();
        return made;
    }
    EventRecorder& recorder() { return pipes_.back()->recorder; }

    // Sends a request the app server has not answered yet. The requests of a connection are
    // numbered from 1 in the order they are sent.
    static std::shared_ptr<CodexRequestWaiter> waiting(CodexConnection& connection) {
        auto waiter = connection.start_request("probe", nullptr);
        EXPECT_TRUE(waiter) << (waiter ? "" : waiter.error());
        return waiter ? *waiter : nullptr;
    }
    static std::optional<Result<Json>> outcome(CodexRequestWaiter& waiter) { return waiter.outcome(); }

    // Runs the stdout reader of the connection over `output`, which a thread of its own writes.
    static void read_output(const std::shared_ptr<CodexConnection>& connection, const std::string& output) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd read_end(fds[0]);
        std::thread writer([write_end = UniqueFd(fds[1]), &output] {
            // A reader that gave up closes its end; the write then fails, which is all right.
            (void)write_all(write_end.get(), output);
        });
        read_codex_stdout(connection, std::move(read_end));
        writer.join();
    }

    // An answer line of exactly `bytes` bytes, line feed included, whose result is a text of
    // `bytes - ANSWER_FRAME_BYTES` letters (for a one-digit id).
    static constexpr std::size_t ANSWER_FRAME_BYTES = 21;
    static std::string answer_line(std::uint64_t id, std::size_t bytes) {
        const std::string frame = R"({"id":)" + std::to_string(id) + R"(,"result":""})" + "\n";
        std::string line = frame;
        line.insert(line.size() - 3, bytes - frame.size(), 'a');
        return line;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    TickGate gate_;
    std::vector<std::unique_ptr<PipeConnection>> pipes_;
};

TEST_F(OutputLines, a_line_over_the_cap_fails_the_waiting_requests_and_the_turn_and_nothing_after_it_is_read) {
    constexpr std::size_t cap = 300;
    auto connection = this->connection(cap);
    pipes_.back()->start_turn("thr-1", "turn-1");
    auto fits = waiting(*connection);   // 1
    auto after = waiting(*connection);  // 2
    auto waits = waiting(*connection);  // 3
    const std::string output = answer_line(1, cap) + answer_line(3, cap + 1) + answer_line(2, 40);
    ASSERT_EQ(output.size(), 2 * cap + 41);

    read_output(connection, output);

    // The line of exactly the cap arrives whole; the one a byte longer ends the reading.
    ASSERT_TRUE(outcome(*fits) && *outcome(*fits));
    EXPECT_EQ(outcome(*fits)->value().get<std::string>().size(), cap - ANSWER_FRAME_BYTES);
    for (const auto& failed : {after, waits}) {
        ASSERT_TRUE(outcome(*failed));
        EXPECT_EQ(*outcome(*failed), tl::make_unexpected(std::string(CODEX_LINE_TOO_LONG_TEXT)));
    }
    const auto errors = recorder().of<CodexSessionEvent::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, CODEX_LINE_TOO_LONG_TEXT);
    EXPECT_FALSE(pipes_.back()->has_turn());
    EXPECT_TRUE(connection->output_ended());
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(connection->write(Json::object()).error(), CODEX_CONNECTION_ENDED_TEXT);
}

TEST_F(OutputLines, an_app_server_that_writes_a_line_over_the_cap_is_ended_with_its_connection) {
    RunFixture f;
    auto environment = test_environment(f.clock, f.gate);
    environment->max_line_bytes = 4096;
    f.context.environment = environment;
    f.fake.script({{"auto", basic_auto()},
                   {"steps", Json::array({{{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "turn-1"}}}}}},
                                          {{"recv", "probe"}, {"reply", Json::object()}},
                                          {{"send_raw", std::string(5000, 'x')}}})}});
    ASSERT_TRUE(start_codex_run(f.context, f.inputs));
    // The long line comes once the turn has started.
    ASSERT_TRUE(f.session()->send_request("probe", nullptr, 5s));
    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::Error>());
    EXPECT_EQ(f.recorder.of<CodexSessionEvent::Error>()[0].text, CODEX_LINE_TOO_LONG_TEXT);
    const auto starts = f.fake.starts();
    ASSERT_EQ(starts.size(), 1u);
    const pid_t server = starts[0]["pid"].get<pid_t>();
    // The server is reaped with its connection: nothing of that id is left, not even a zombie.
    EXPECT_TRUE(eventually([&] { return ::kill(server, 0) != 0 && errno == ESRCH; }));
}

// The collector keeps the last line that explains something: a line too long to keep is passed over
// as a whole, however many reads it takes, and the lines around it count as before.
TEST(CodexStderrLines, a_line_over_the_cap_is_skipped_and_the_line_after_it_is_kept) {
    constexpr std::size_t cap = 64;
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> kept;
    };
    const std::string too_long(cap, 'x');  // with its line feed one byte over the cap
    const std::vector<Case> cases = {
        {"a long last line", "first\n" + too_long + "\n", "first"},
        {"a long last line without a line feed", "first\n" + too_long + "x", "first"},
        {"a line after a long one", "first\n" + too_long + "\nlast\n", "last"},
        {"a line after one many caps long", "first\n" + std::string(100 * cap, 'y') + "\r\nlast", "last"},
        {"a line of exactly the cap", "first\n" + std::string(cap - 1, 'z') + "\n", std::string(cap - 1, 'z')},
        {"only a long line", too_long + too_long, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd write_end(fds[1]);
        ASSERT_TRUE(write_all(write_end.get(), c.output));
        write_end.reset();
        auto tail = std::make_shared<CodexStderrTail>();
        collect_codex_stderr(tail, UniqueFd(fds[0]), nullptr, cap);
        EXPECT_TRUE(tail->finished());
        EXPECT_EQ(tail->get(), c.kept);
    }
}

TEST_F(OutputLines, a_long_answer_under_the_cap_arrives_whole) {
    auto connection = this->connection();
    auto waiter = waiting(*connection);  // 1
    read_output(connection, answer_line(1, 3 * 1024 * 1024 + 5));
    ASSERT_TRUE(outcome(*waiter) && *outcome(*waiter));
    const std::string text = outcome(*waiter)->value().get<std::string>();
    EXPECT_EQ(text.size(), 3 * 1024 * 1024 + 5 - ANSWER_FRAME_BYTES);
    EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
}

// Each read searches only the bytes it added for the line's end. Searching the whole line again
// after every read made a line of n bytes cost n² / read size: a 64 MiB line took seconds. The
// reader counts the bytes it searched; a line that takes hundreds of reads is searched once.
TEST(CodexOutputLineCost, a_long_line_read_in_many_pieces_is_searched_once) {
    constexpr std::size_t bytes = 16 * 1024 * 1024;
    const std::string output = std::string(bytes - 1, 'x') + "\n" + "{}\n";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    CodexLineReader reader{UniqueFd(fds[0])};
    // A pipe hands the reader at most its own size at a time: the line comes in hundreds of reads.
    std::thread writer([write_end = UniqueFd(fds[1]), &output] { ASSERT_TRUE(write_all(write_end.get(), output)); });
    auto line = reader.next();
    auto next = reader.next();
    auto end = reader.next();
    writer.join();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->size(), bytes - 1);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, "{}");
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_LE(reader.bytes_searched(), output.size());
}

// A line over the cap is passed over in the reader's own buffer: what was read of it is dropped
// where it lies, never copied, so the line is in memory once at most.
TEST(CodexOutputLineCost, a_line_over_the_cap_is_passed_over_without_a_second_copy_of_it) {
    static const std::string NEW_LINE = "\n";
    constexpr std::size_t cap = 12 * 1024 * 1024;
    // A first line of exactly the cap grows the reader's buffer to all that any line needs, so
    // that what the long line costs is its own.
    const std::string letters(cap - 1, 'a');
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    CodexLineReader reader{UniqueFd(fds[0]), nullptr, cap};
    // The long line: a little more than the cap, so that its rest after the refusal is short.
    const std::string rest = std::string(101, 'b') + "\nlast\n";
    std::thread writer([write_end = UniqueFd(fds[1]), &letters, &rest] {
        for (const std::string* piece : {&letters, &NEW_LINE, &letters, &rest}) {
            ASSERT_TRUE(write_all(write_end.get(), *piece));
        }
    });
    std::optional<std::size_t> first_size;
    if (const auto first = reader.next(); first && *first) first_size = (*first)->size();
    ResidentPeak peak;
    const bool measured = peak.reset();

    const auto too_long = reader.next();
    const auto last = reader.next();
    const auto growth = peak.growth();
    writer.join();
    EXPECT_EQ(first_size, cap - 1);
    EXPECT_EQ(too_long, tl::make_unexpected(std::string(CODEX_LINE_TOO_LONG_TEXT)));
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, "last");
    if (!measured || !growth) GTEST_SKIP() << "this system keeps no resident peak that can be reset";
    EXPECT_LT(*growth, cap / 2) << "the line over the cap was copied";
}

}  // namespace
}  // namespace zelk::test
