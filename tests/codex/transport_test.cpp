#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "child/child_process.h"
#include "child/children.h"
#include "codex/interactions.h"
#include "codex/watchdog.h"
#include "codex_fixture.h"

namespace zelk::test {
namespace {

class TransportTest : public ::testing::Test {
protected:
    std::shared_ptr<CodexConnection> connect(const Json& script) {
        f.fake.script(script);
        auto connection = obtain_codex_connection(f.context, f.inputs);
        EXPECT_TRUE(connection) << (connection ? "" : connection.error());
        return connection ? *connection : nullptr;
    }
    RunFixture f;
};

bool process_gone(pid_t pid) {
    // A killed process that nobody reaps stays a zombie: count that as gone too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content;
    std::getline(stat, content);
    auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

TEST_F(TransportTest, numbers_requests_from_one_and_writes_sorted_compact_lines) {
    auto connection = connect({{"auto", {{"initialize", {{"ok", true}}}, {"config/read", {{"config", 1}}}}}});
    ASSERT_TRUE(connection);
    auto answer = connection->send_request("config/read", {{"b", 1}, {"a", 2}}, 5s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json({{"config", 1}}));

    ASSERT_TRUE(f.fake.wait_received("initialized"));
    std::vector<std::string> raw;
    for (const Json& entry : f.fake.log()) {
        if (entry.contains("raw")) raw.push_back(entry["raw"]);
    }
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0], R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
                      R"("clientInfo":{"name":"zelk_vaskor_mac","title":"Zelk Vaskor","version":"1.4.47"}}})");
    EXPECT_EQ(raw[1], R"({"method":"initialized","params":{}})");
    EXPECT_EQ(raw[2], R"({"id":2,"method":"config/read","params":{"a":2,"b":1}})");
}

TEST_F(TransportTest, a_silent_server_times_out_and_its_late_answer_is_dropped) {
    auto connection = connect({{"auto", {{"initialize", Json::object()}}},
                               {"steps", Json::array({{{"recv", "thread/start"}},
                                                      {{"recv", "config/read"}, {"reply", {{"n", 2}}}},
                                                      {{"send", {{"id", 2}, {"result", {{"late", true}}}}}}})}});
    ASSERT_TRUE(connection);
    auto silent = connection->send_request("thread/start", Json::object(), 200ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "Codex app-server svarade inte på thread/start");
    // The late answer to request 2 arrives after request 3 was answered and finds no waiter.
    auto next = connection->send_request("config/read", Json::object(), 5s);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, Json({{"n", 2}}));
    EXPECT_EQ(connection->waiting_requests(), 0u);
}

TEST_F(TransportTest, answers_are_matched_by_integer_id_and_errors_become_texts) {
    auto connection =
        connect({{"auto", {{"initialize", Json::object()}}},
                 {"steps", Json::array({
                               {{"recv", "a"}},
                               {{"send_raw", "this is not json"}},
                               {{"send", {{"id", "2"}, {"result", "string id"}}}},
                               {{"send", {{"id", 2}, {"error", {{"code", 1}}}}}},
                               {{"recv", "b"}, {"error", {{"code", 5}, {"message", "bad Bearer abc.def"}}}},
                           })}});
    ASSERT_TRUE(connection);
    auto first = connection->send_request("a", nullptr, 5s);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Codex app-server avvisade anropet");
    auto second = connection->send_request("b", nullptr, 5s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "bad [redacted] [redacted]");
}

TEST_F(TransportTest, a_closed_connection_refuses_at_once_and_closing_twice_is_harmless) {
    auto connection = connect({{"auto", {{"initialize", Json::object()}}}});
    ASSERT_TRUE(connection);
    connection->close();
    connection->close();
    const auto before = std::chrono::steady_clock::now();
    auto answer = connection->send_request("thread/start", Json::object(), 5s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CODEX_CONNECTION_ENDED_TEXT);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(TransportTest, closing_ends_input_kills_the_whole_process_group_and_what_left_it_and_reaps) {
    auto connection =
        connect({{"grandchild", true}, {"session_child", true}, {"auto", {{"initialize", Json::object()}}}});
    ASSERT_TRUE(connection);
    auto starts = f.fake.starts();
    ASSERT_EQ(starts.size(), 1u);
    const pid_t server = starts[0]["pid"].get<pid_t>();
    const pid_t grandchild = starts[0]["grandchild"].get<pid_t>();
    const pid_t session_child = starts[0]["session_child"].get<pid_t>();
    // The app server leads a process group of its own, and its output has no colour codes.
    EXPECT_EQ(starts[0]["pgid"].get<pid_t>(), server);
    EXPECT_EQ(starts[0]["env"]["NO_COLOR"], "1");
    EXPECT_EQ(starts[0]["env"]["ZELK_VASKOR_FILE_TOKEN"], "file-token");

    connection->close();
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    // A process in a session of its own left the group's kill behind; it still ends with the server.
    const bool session_child_ended = eventually([&] { return process_gone(session_child); });
    if (!session_child_ended) ::kill(session_child, SIGKILL);
    EXPECT_TRUE(session_child_ended);
    EXPECT_FALSE(connection->app_server_running());
    EXPECT_EQ(::waitpid(server, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_TRUE(eventually([&] { return connection->output_ended(); }));
}

class TransportDaemons : public TransportTest, public ::testing::WithParamInterface<DaemonShape> {};

// Whichever way a daemon the server started left it, closing the connection ends and reaps it.
TEST_P(TransportDaemons, closing_leaves_no_daemon_of_the_server) {
    const auto pid_file = f.fake.dir.path() / "daemon";
    auto connection =
        connect({{"shell", daemon_commands(GetParam(), pid_file)}, {"auto", {{"initialize", Json::object()}}}});
    ASSERT_TRUE(connection);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    connection->close();
    EXPECT_TRUE(daemon_gone(pid_file));
}

INSTANTIATE_TEST_SUITE_P(Table, TransportDaemons, ::testing::ValuesIn(daemon_shapes()), CaseName{});

// A Codex app server that stops its supervisor, or kills it, as anything it started may: a
// process it started does, once the test says so.
struct CodexFate {
    std::string name;
    SupervisorFate fate;
    // The connection runs a turn; else it only waits for an answer, or is closed.
    bool turn;
};

void PrintTo(const CodexFate& fate, std::ostream* out) { *out << fate.name; }

class CodexSupervisorFates : public TransportTest, public ::testing::WithParamInterface<CodexFate> {};

// Stopped, the supervisor reports nothing while the server works on: closing the connection, or the
// watchdog closing it at the turn's limit, continues the supervisor, which ends what it holds at
// once. Killed, the server dies with it while a helper still holds its output, so the reader never
// sees its end: the watchdog's next tick, within a second, fails the waiting request or the turn
// and closes the connection. Either way the supervisor is reaped and nothing of the server is left.
TEST_P(CodexSupervisorFates, the_connection_ends_within_its_bound_and_leaves_nothing) {
    ASSERT_TRUE(become_child_subreaper());
    const CodexFate& c = GetParam();
    const bool stopped = c.fate == SupervisorFate::Stopped;
    if (!stopped) {
        // The watchdog ticks in real time, once a second, as in the application.
        auto environment = std::make_shared<CodexEnvironment>(*test_environment(f.clock, f.gate, 15s));
        environment->watchdog_pause = nullptr;
        f.context.environment = environment;
    }
    const auto folder = f.fake.dir.path() / "fate";
    std::filesystem::create_directories(folder);
    // Run beside the server: its parent is the server, and the server's parent its supervisor.
    const std::string commands =
        "while [ ! -e '" + (folder / "go").string() + "' ]; do /bin/sleep 0.01; done\n" +
        supervisor_fate_commands(c.fate, folder, "$PPID", "$(/usr/bin/cut -d ' ' -f 4 /proc/$PPID/stat)");
    const Json script = {{"shell", commands}, {"auto", basic_auto()}};
    std::shared_ptr<CodexConnection> connection;
    if (c.turn) {
        f.fake.script(script);
        auto started = start_codex_run(f.context, f.inputs);
        ASSERT_TRUE(started) << started.error().text;
        connection = f.session();
    } else {
        connection = connect(script);
    }
    ASSERT_TRUE(connection);
    write_file(folder / "go", "");

    if (stopped) {
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder / "stopped"); }));
        const auto started = std::chrono::steady_clock::now();
        if (c.turn) {
            f.clock->advance(NO_PROGRESS_LIMIT + 1s);
            ASSERT_TRUE(f.gate.step());
            const auto ends = f.recorder.of<CodexSessionEvent::TurnFinished>();
            ASSERT_EQ(ends.size(), 1u);
            EXPECT_EQ(ends[0].error, std::optional<std::string>(NO_PROGRESS_TEXT));
        } else {
            connection->close();
        }
        // Continued by the stop, the supervisor ended when told, without the outright kill after
        // its grace.
        EXPECT_LT(seconds_since(started), std::chrono::duration<double>(CHILD_END_GRACE).count());
    } else {
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        if (c.turn) {
            ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::Error>(1, 10s));
            error = f.recorder.of<CodexSessionEvent::Error>()[0].text;
        } else {
            auto answer = connection->send_request("never/answered", Json::object(), 15s);
            ASSERT_FALSE(answer);
            error = answer.error();
        }
        EXPECT_LT(seconds_since(started), 3.0) << "the connection waited for more than the watchdog's tick";
        // The look that finds the supervisor gone ends the helper too, and the reader may then see
        // the output's end before the watchdog tells why.
        EXPECT_TRUE(error == CONTACT_LOST_TEXT || error == CODEX_EXITED_TEXT) << error;
    }
    EXPECT_TRUE(eventually([&] { return connection->closed(); }));
    EXPECT_FALSE(connection->app_server_running());
    EXPECT_TRUE(supervised_child_gone(c.fate, folder));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodexSupervisorFates,
    ::testing::Values(CodexFate{"connection closed while its supervisor is stopped", SupervisorFate::Stopped, false},
                      CodexFate{"turn at its limit while its supervisor is stopped", SupervisorFate::Stopped, true},
                      CodexFate{"connection waiting for an answer when its supervisor is killed",
                                SupervisorFate::Killed, false},
                      CodexFate{"turn running when its supervisor is killed", SupervisorFate::Killed, true}),
    CaseName{});

// Quitting with several app servers whose supervisors cannot run (here each is held in a tracing
// stop, from which nothing but SIGKILL moves it, as a supervisor stopped again and again may never
// get to end its server): every server is told to end first and each is then collected by one
// shared deadline, so the close waits the grace once, not once for each.
TEST_F(TransportTest, closing_every_connection_waits_the_grace_once_however_many_supervisors_cannot_run) {
    ASSERT_TRUE(become_child_subreaper());
    constexpr int CONNECTIONS = 4;
    std::vector<std::shared_ptr<CodexConnection>> connections;
    std::vector<pid_t> supervisors;
    for (int i = 0; i < CONNECTIONS; ++i) {
        const auto pid_file = f.fake.dir.path() / ("supervisor-" + std::to_string(i));
        f.inputs.request.workspace_key = "ws-" + std::to_string(i);
        // Run beside the server: its parent is the server, and the server's parent its supervisor.
        const std::string commands = "/usr/bin/cut -d ' ' -f 4 /proc/$PPID/stat > '" + pid_file.string() +
                                     ".part' && /bin/mv '" + pid_file.string() + ".part' '" + pid_file.string() + "'";
        auto connection = connect({{"shell", commands}, {"auto", basic_auto()}});
        ASSERT_TRUE(connection);
        connections.push_back(connection);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
        supervisors.push_back(std::stoi(read_file(pid_file)));
    }
    for (const pid_t supervisor : supervisors) {
        if (::ptrace(PTRACE_SEIZE, supervisor, nullptr, nullptr) != 0) {
            // A system that lets no process trace its child (Yama's scope 3), or a supervisor that a
            // process without the right to trace others cannot trace, leaves no way to hold it.
            if (errno == EPERM) GTEST_SKIP() << "this process may not trace the supervisors";
            FAIL() << std::strerror(errno);
        }
        ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, supervisor, nullptr, nullptr), 0) << std::strerror(errno);
    }
    for (const pid_t supervisor : supervisors) {
        ASSERT_TRUE(eventually([&] {
            return read_file("/proc/" + std::to_string(supervisor) + "/stat").find(") t ") != std::string::npos;
        }));
    }

    const auto started = std::chrono::steady_clock::now();
    f.context.sessions->close_all();
    const double took = seconds_since(started);
    EXPECT_LT(took, std::chrono::duration<double>(CHILD_END_GRACE + CHILD_KILL_GRACE).count() + 1.5)
        << "the connections were closed one after another";
    for (const auto& connection : connections) {
        EXPECT_TRUE(connection->closed());
        EXPECT_FALSE(connection->app_server_running());
    }
    for (const pid_t supervisor : supervisors) {
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(supervisor))) << "a supervisor was not reaped";
    }
}

TEST_F(TransportTest, a_server_that_dies_fails_the_waiting_request_with_its_last_error_line) {
    struct Case {
        const char* name;
        Json stderr_lines;
        std::string expected;
    };
    const std::string long_line(2000, 'x');
    const Case cases[] = {
        {"last_word_kept_over_blank_lines", Json::array({"first", "boom", "   ", ""}), "boom"},
        {"long_line_cut", Json::array({long_line}), std::string(1500, 'x')},
        {"token_redacted", Json::array({"auth failed: Bearer sk-secret"}), "auth failed: [redacted] [redacted]"},
        {"no_line_at_all", Json::array(), std::string(CODEX_EXITED_TEXT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture local;
        Json steps = Json::array({{{"recv", "thread/start"}}});
        for (const Json& line : c.stderr_lines) steps.push_back({{"stderr", line}});
        steps.push_back({{"exit", 3}});
        local.fake.script({{"auto", {{"initialize", Json::object()}}}, {"steps", steps}});
        auto connection = obtain_codex_connection(local.context, local.inputs);
        ASSERT_TRUE(connection) << connection.error();
        auto answer = (*connection)->send_request("thread/start", Json::object(), 5s);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.expected);
        EXPECT_TRUE((*connection)->output_ended());
    }
}

TEST(CodexWrites, two_threads_writing_at_once_produce_whole_lines) {
    auto clock = std::make_shared<ManualClock>();
    TickGate gate;
    PipeConnection pipe(test_environment(clock, gate));
    const std::string big(50'000, 'a');
    std::thread a([&] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(pipe.connection->write({{"w", "a"}, {"t", big}}));
    });
    std::thread b([&] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(pipe.connection->write({{"w", "b"}, {"t", big}}));
    });
    int lines = 0;
    while (lines < 40) {
        Json line = pipe.next_written();
        ASSERT_TRUE(line.is_object()) << "line " << lines;
        EXPECT_EQ(line["t"].get_ref<const std::string&>().size(), big.size());
        ++lines;
    }
    a.join();
    b.join();
}

TEST(CodexWrites, a_closed_input_fails_with_the_system_text) {
    auto clock = std::make_shared<ManualClock>();
    TickGate gate;
    PipeConnection pipe(test_environment(clock, gate));
    pipe.close_server_input();
    auto written = pipe.connection->write({{"x", 1}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace zelk::test
