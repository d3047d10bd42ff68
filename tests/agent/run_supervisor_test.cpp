#include "agent/run_supervisor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/run_events.h"
#include "child/child_process.h"
#include "child/children.h"
#include "cli_run_fixture.h"
#include "base/os_error.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::CliRunFixture;
using test::eventually;
using test::process_dead;
using test::read_file;
using Kind = SupervisedOutcome::Kind;

bool child_stopped(RunControl& run) { return test::cli_driver(run).child_stopped(); }

class Supervisor : public CliRunFixture {
protected:
    Supervisor() { options_.poll = 5ms; }

    SupervisedRun supervised(const std::shared_ptr<RunControl>& run, Language language = Language::English) {
        SupervisedRun input;
        input.run = run;
        input.language = language;
        input.stdout_input = stream_input(run);
        input.stderr_fd = std::move(stderr_);
        return input;
    }

    // The run's input with a stdout reader on a pipe whose write end the test holds (in
    // `write_end`), so the reader never sees an end on its own.
    SupervisedRun supervised_on_held_pipe(UniqueFd& write_end) {
        SupervisedRun input = supervised(run_);
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        write_end.reset(fds[1]);
        input.stdout_input.stdout_reader = std::make_unique<BufferedLineReader>(UniqueFd(fds[0]));
        return input;
    }

    SupervisedOutcome supervise(const std::string& body, Provider provider = Provider::Claude,
                                Language language = Language::English) {
        run_ = start_fake(body, provider);
        return supervise_run(agent_, supervised(run_, language), options_);
    }

    // Every pause of the supervisor runs the next step (if any) and then sleeps a moment. A run
    // that goes on long after the last step is cancelled, so a missed stop fails instead of hanging.
    void step_pauses(std::vector<std::function<void()>> steps) {
        options_.pause = [this, steps = std::move(steps)](std::chrono::milliseconds) {
            if (pauses_ < steps.size()) steps[pauses_]();
            if (pauses_ == steps.size() + 500) run_->cancelled = true;
            ++pauses_;
            std::this_thread::sleep_for(1ms);
        };
    }

    bool active(const std::string& run_id) { return agent_.registry->find_run(run_id) != nullptr; }

    Json last_diagnostics_line() {
        const std::string text = read_file(dir_.path() / "data" / DIAGNOSTICS_FILE_NAME);
        const std::size_t end = text.find_last_of('\n');
        const std::size_t start = text.find_last_of('\n', end - 1);
        return Json::parse(text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1)));
    }

    RunSupervisorOptions options_;
    std::size_t pauses_ = 0;
    std::shared_ptr<RunControl> run_;
};

constexpr const char* kSilentAgent = "time.sleep(300)\n";

TEST_F(Supervisor, a_clean_run_sends_the_answer_then_done_after_leaving_the_active_runs) {
    run_ = start_fake(R"PY(
out({"type": "system", "subtype": "init", "session_id": "sess-1"})
assistant({"type": "text", "text": "Klart."})
out({"type": "result", "subtype": "success", "result": "Klart."})
read_to_end_to("stdin")
)PY");
    ASSERT_TRUE(active(run_->run_id));
    std::optional<SupervisedOutcome> outcome;
    std::thread supervisor([&] { outcome = supervise_run(agent_, supervised(run_), options_); });
    // Play the main thread while the run goes on; when the final events arrive, the run must
    // already have left the active runs.
    bool removed_before_final = false;
    bool finished = false;
    EXPECT_TRUE(eventually([&] {
        for (const auto& event : page_events_.events()) {
            if (event.detail.value("kind", "") == "message" && !finished) {
                finished = true;
                removed_before_final = !active(run_->run_id);
            }
        }
        return finished;
    }));
    supervisor.join();
    EXPECT_TRUE(removed_before_final);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (SupervisedOutcome{Kind::Done, "Klart."}));
    EXPECT_EQ(summary(), (std::vector<std::string>{"started", "message:Klart.", "done"}));

    const Json line = last_diagnostics_line();
    EXPECT_EQ(line["event"], "done");
    EXPECT_EQ(line["runId"], run_->run_id);
    EXPECT_EQ(line["provider"], "claude");
    EXPECT_EQ(line["workspaceKey"], "ws-1");
    EXPECT_TRUE(line["elapsedMillis"].is_number_unsigned());
}

TEST_F(Supervisor, the_exit_and_the_readers_decide_the_one_outcome) {
    struct Case {
        std::string name;
        std::string body;
        SupervisedOutcome outcome;
    };
    const std::string failed_result =
        R"(out({"type": "result", "subtype": "error_during_execution", "is_error": True, "errors": ["API-fel"]}))"
        "\nread_to_end_to('stdin')\n";
    const std::vector<Case> cases = {
        {"clean exit without a result",
         "out({'type': 'assistant', 'message': {'content': []}})\n",
         {Kind::Error, std::string(RUN_NO_COMPLETION_TEXT)}},
        {"clean exit after a failed result", failed_result, {Kind::Error, "API-fel"}},
        {"clean exit after a blank result",
         R"(out({"type": "result", "subtype": "success", "result": " "}))"
         "\n",
         {Kind::Error, std::string(RUN_NO_ANSWER_TEXT)}},
        {"a crash reports the last stderr line over the reader's error",
         failed_result + "err('trace\\nfatal: zk_live_4f9a8b7c avvisad\\n')\nsys.exit(3)\n",
         {Kind::Error, "fatal: [redacted] avvisad"}},
        {"a crash without stderr reports the reader's error",
         failed_result + "sys.exit(3)\n",
         {Kind::Error, "API-fel"}},
        {"a crash without anything", "sys.exit(3)\n", {Kind::Error, std::string(RUN_UNEXPECTED_EXIT_TEXT)}},
        {"a signal that is no cancel",
         "os.kill(os.getpid(), 9)\n",
         {Kind::Error, std::string(RUN_UNEXPECTED_EXIT_TEXT)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(supervise(c.body), c.outcome) << c.name;
        EXPECT_FALSE(active(run_->run_id)) << c.name;
        EXPECT_EQ(summary().back(), "error:" + *c.outcome.text) << c.name;
    }
}

TEST_F(Supervisor, a_codex_run_that_recovers_from_retries_ends_done) {
    const SupervisedOutcome outcome = supervise(R"PY(
out({"type": "thread.started", "thread_id": "th-1"})
out({"type": "error", "message": "Reconnecting... 1/5"})
out({"type": "error", "message": "Reconnecting... 2/5"})
out({"type": "item.completed", "item": {"type": "agent_message", "text": "Svar."}})
out({"type": "turn.completed"})
)PY",
                                                Provider::Codex);
    EXPECT_EQ(outcome, (SupervisedOutcome{Kind::Done, "Svar."}));
    const std::vector<Json> sent = events();
    EXPECT_EQ(sent.back()["kind"], "done");
    EXPECT_EQ(sent.back()["provider"], "codex");
}

TEST_F(Supervisor, a_failed_codex_run_reports_its_streams_reason_over_stderr_noise) {
    const SupervisedOutcome outcome = supervise(R"PY(
out({"type": "thread.started", "thread_id": "th-1"})
out({"type": "turn.failed", "error": {"message": "We're currently experiencing high demand"}})
err("WARN codex_core::mcp: MCP server zelk-mirt failed to start\n")
sys.exit(1)
)PY",
                                                Provider::Codex);
    EXPECT_EQ(outcome, (SupervisedOutcome{Kind::Error, "We're currently experiencing high demand"}));
}

TEST_F(Supervisor, an_approval_waiting_more_than_twenty_minutes_stops_the_run) {
    auto manual = std::make_shared<ManualClock>();
    set_clock(manual);
    run_ = start_fake(kSilentAgent);
    run_->set_current_approval(PendingApproval{"r1", "Claude Code", "Bash", "Kör?", Json::object(), std::nullopt});
    bool stopped_at_1200 = true;
    step_pauses({
        [&] { manual->advance(1200s); },
        [&] {
            stopped_at_1200 = child_stopped(*run_);
            manual->advance(1s);
        },
    });
    const SupervisedOutcome outcome = supervise_run(agent_, supervised(run_, Language::Swedish), options_);
    EXPECT_FALSE(stopped_at_1200);
    EXPECT_EQ(outcome, (SupervisedOutcome{Kind::Error,
                                          "Körningen avbröts: den väntade över 20 minuter på ett godkännande. Inget "
                                          "mer skrevs. Starta om när du är redo att svara."}));
    EXPECT_EQ(summary(), (std::vector<std::string>{"error:" + *outcome.text}));
}

TEST_F(Supervisor, a_run_is_stopped_at_forty_five_minutes_and_one_second) {
    auto manual = std::make_shared<ManualClock>();
    set_clock(manual);
    run_ = start_fake(kSilentAgent);
    bool stopped_before = true;
    step_pauses({
        [&] { manual->advance(2'700'999ms); },
        [&] {
            stopped_before = child_stopped(*run_);
            manual->advance(1ms);
        },
    });
    const SupervisedOutcome outcome = supervise_run(agent_, supervised(run_, Language::English), options_);
    EXPECT_FALSE(stopped_before);
    EXPECT_EQ(outcome, (SupervisedOutcome{Kind::Error,
                                          "The run was stopped after 45 minutes without finishing. What was already "
                                          "saved remains in Zelk — read the receipts before continuing."}));
    EXPECT_EQ(last_diagnostics_line()["elapsedMillis"], 2'701'000u);
    EXPECT_EQ(run_time_limit_text(Language::Swedish),
              "Körningen avbröts efter 45 minuter utan att bli klar. Det som redan sparats finns kvar i Zelk — läs "
              "kvittona innan du fortsätter.");
    EXPECT_EQ(approval_wait_limit_text(Language::English),
              "The run was stopped: it waited more than 20 minutes for an approval. Nothing more was written. Start "
              "again when you are ready to answer.");
}

TEST_F(Supervisor, a_cancel_kills_the_child_and_ends_cancelled_without_text) {
    run_ = start_fake(kSilentAgent);
    step_pauses({[&] { run_->cancelled = true; }});
    EXPECT_EQ(supervise_run(agent_, supervised(run_), options_), (SupervisedOutcome{Kind::Cancelled, std::nullopt}));
    const std::vector<Json> sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["kind"], "cancelled");
    EXPECT_TRUE(sent[0]["text"].is_null());
    EXPECT_EQ(last_diagnostics_line()["event"], "cancelled");
    EXPECT_EQ(test::cli_driver(*run_).child_exit(), (ExitStatus{std::nullopt, SIGKILL}));
}

TEST_F(Supervisor, a_cancel_after_a_limit_keeps_the_limit_text) {
    auto manual = std::make_shared<ManualClock>();
    set_clock(manual);
    run_ = start_fake(kSilentAgent);
    step_pauses({
        [&] { manual->advance(std::chrono::milliseconds(RUN_TIME_LIMIT_MS)); },
        [&] { run_->cancelled = true; },
    });
    EXPECT_EQ(supervise_run(agent_, supervised(run_), options_),
              (SupervisedOutcome{Kind::Error, run_time_limit_text(Language::English)}));
}

TEST_F(Supervisor, a_cancelled_run_whose_child_already_exited_cleanly_ends_by_the_clean_exit_rules) {
    run_ = start_fake(R"PY(
out({"type": "result", "subtype": "success", "result": "Hann klart."})
)PY");
    const pid_t pid = test::cli_driver(*run_).child_pid();
    siginfo_t info{};
    ASSERT_TRUE(eventually([&] {
        info.si_pid = 0;
        return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }));
    run_->cancelled = true;
    EXPECT_EQ(supervise_run(agent_, supervised(run_), options_), (SupervisedOutcome{Kind::Done, "Hann klart."}));
}

TEST_F(Supervisor, a_background_grandchild_dies_with_the_group) {
    // The grandchild keeps the output pipe open: only the group kill at the exit lets the reader
    // see its end in time.
    const SupervisedOutcome outcome = supervise(R"PY(
p = subprocess.Popen(["sleep", "300"])
with open(os.path.join(DIR, "grandchild"), "w") as f:
    f.write(str(p.pid))
out({"type": "result", "subtype": "success", "result": "Klart."})
)PY");
    EXPECT_EQ(outcome, (SupervisedOutcome{Kind::Done, "Klart."}));
    const pid_t grandchild = std::stoi(read_file(file("grandchild")));
    EXPECT_TRUE(eventually([&] { return process_dead(grandchild); }));
}

// A descendant in a session of its own escapes the group kill, and it holds the output pipe, so
// the stdout reader would wait for it too. The test process adopts orphans as the application does.
struct EscapeCase {
    const char* name;
    const char* body;  // writes the escaped descendant's pid into DIR/escaped, whole (by renaming)
    bool cancel;       // cancel the run once the descendant is there
    SupervisedOutcome outcome;
};

const EscapeCase kEscapes[] = {
    {"cancelled while the agent runs",
     R"PY(
p = subprocess.Popen(["sleep", "300"], start_new_session=True)
publish("escaped", str(p.pid))
time.sleep(300)
)PY",
     true,
     {Kind::Cancelled, std::nullopt}},
    {"cancelled after the helper that started it is gone",
     R"PY(
subprocess.run(["sh", "-c", 'setsid sleep 300 & echo $! > "$0/escaped.part" && mv "$0/escaped.part" "$0/escaped"', DIR])
time.sleep(300)
)PY",
     true,
     {Kind::Cancelled, std::nullopt}},
    {"the agent finishes on its own",
     R"PY(
p = subprocess.Popen(["sleep", "300"], start_new_session=True)
publish("escaped", str(p.pid))
out({"type": "result", "subtype": "success", "result": "Klart."})
)PY",
     false,
     {Kind::Done, "Klart."}},
};

class SupervisorEscapes : public Supervisor, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(SupervisorEscapes, a_run_leaves_no_descendant_in_a_session_of_its_own_and_its_reader_ends) {
    ASSERT_TRUE(become_child_subreaper());
    const EscapeCase& c = GetParam();
    // Far beyond the run's own end: a reader held by the descendant would show as this wait.
    options_.reader_result_wait = 60s;
    options_.pause = [&](std::chrono::milliseconds) {
        if (c.cancel && std::filesystem::exists(file("escaped"))) run_->cancelled = true;
        std::this_thread::sleep_for(1ms);
    };
    run_ = start_fake(c.body);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(supervise_run(agent_, supervised(run_), options_), c.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the stdout reader waited for the descendant";
    const pid_t escaped = std::stoi(read_file(file("escaped")));
    EXPECT_TRUE(test::process_gone(escaped)) << "the descendant lives on or was left unreaped";
    if (!test::process_gone(escaped)) {
        ::kill(escaped, SIGKILL);
        ::waitpid(escaped, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SupervisorEscapes, ::testing::ValuesIn(kEscapes), test::CaseName{});

class SupervisorDaemons : public Supervisor, public ::testing::WithParamInterface<test::DaemonShape> {};

// A run cancelled once its program has left a daemon behind ends that daemon too, whichever way it
// left, and reaps it.
TEST_P(SupervisorDaemons, a_cancelled_run_leaves_no_daemon_behind) {
    ASSERT_TRUE(become_child_subreaper());
    const auto pid_file = file("daemon");
    options_.pause = [&](std::chrono::milliseconds) {
        // As the cancel command does.
        if (std::filesystem::exists(pid_file) && !run_->cancelled.exchange(true)) {
            (void)test::cli_driver(*run_).cancel(*run_);
        }
        std::this_thread::sleep_for(1ms);
    };
    run_ = start_fake("subprocess.run(['/bin/sh', '-c', " +
                      dump_compact(Json(test::daemon_commands(GetParam(), pid_file))) + "])\ntime.sleep(300)\n");
    EXPECT_EQ(supervise_run(agent_, supervised(run_), options_), (SupervisedOutcome{Kind::Cancelled, std::nullopt}));
    EXPECT_TRUE(test::daemon_gone(pid_file));
}

INSTANTIATE_TEST_SUITE_P(Table, SupervisorDaemons, ::testing::ValuesIn(test::daemon_shapes()), test::CaseName{});

// A run whose program stops its supervisor, or kills it, as anything the program started may.
struct RunFateCase {
    std::string name;
    test::SupervisorFate fate;
    // What ends the run once the program has done that: the cancel command, the run's own time
    // limit, or nothing else.
    enum class End { Cancel, TimeLimit, Nothing } end;
    // Something outside the program's tree goes on stopping the supervisor from then on.
    bool kept_stopped;
    SupervisedOutcome outcome;
};

void PrintTo(const RunFateCase& c, std::ostream* out) { *out << c.name; }

const RunFateCase kRunFates[] = {
    {"cancelled while its supervisor is stopped",
     test::SupervisorFate::Stopped,
     RunFateCase::End::Cancel,
     false,
     {Kind::Cancelled, std::nullopt}},
    {"cancelled while its supervisor is kept stopped",
     test::SupervisorFate::Stopped,
     RunFateCase::End::Cancel,
     true,
     {Kind::Cancelled, std::nullopt}},
    {"running on with its supervisor stopped until its time limit",
     test::SupervisorFate::Stopped,
     RunFateCase::End::TimeLimit,
     false,
     {Kind::Error, run_time_limit_text(Language::English)}},
    {"running when its supervisor is killed",
     test::SupervisorFate::Killed,
     RunFateCase::End::Nothing,
     false,
     {Kind::Error, std::string(RUN_PROCESS_STATUS_TEXT)}},
    {"cancelled once its supervisor was killed",
     test::SupervisorFate::Killed,
     RunFateCase::End::Cancel,
     false,
     {Kind::Error, std::string(RUN_PROCESS_STATUS_TEXT)}},
};

// Whether the process is a zombie: ended, and not yet reaped.
bool zombie(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class SupervisorFates : public Supervisor, public ::testing::WithParamInterface<RunFateCase> {};

// Stopped, the supervisor reports nothing, so the run goes on until it is cancelled or reaches its
// limit; then it ends as it would with its supervisor running, within the bound of a stop, even when
// the supervisor is stopped again and again. Killed, the run ends with an error as soon as the
// supervisor looks, cancelled or not. Either way the page hears the end, the run leaves the active
// runs, the supervisor is reaped and nothing of the program is left.
TEST_P(SupervisorFates, a_run_ends_within_its_bound_and_leaves_nothing_whatever_its_supervisor_meets) {
    ASSERT_TRUE(become_child_subreaper());
    const RunFateCase& c = GetParam();
    auto manual = std::make_shared<ManualClock>();
    if (c.end == RunFateCase::End::TimeLimit) set_clock(manual);
    const auto folder = dir_.path() / "fate";
    std::filesystem::create_directories(folder);
    // The program is the shell itself, so that its parent is its supervisor. It waits for the run
    // supervisor's first pause, which holds that supervisor until the program has done its part:
    // the cancel of a run whose supervisor was killed comes before the run supervisor looks again.
    const std::string go = (folder / "go").string();
    run_ = start_fake("os.execv('/bin/sh', ['/bin/sh', '-c', " +
                      dump_compact(Json("while [ ! -e '" + go + "' ]; do /bin/sleep 0.01; done\n" +
                                        test::supervisor_fate_commands(c.fate, folder) + "exec /bin/sleep 300")) +
                      "])\n");

    std::atomic<bool> keep_stopping{false};
    std::thread stopper;
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    const auto started = std::chrono::steady_clock::now();
    options_.pause = [&](std::chrono::milliseconds) {
        if (!ended_at) {
            test::write_file(go, "");
            const bool done = test::wait_until([&] {
                if (c.fate == test::SupervisorFate::Stopped) return std::filesystem::exists(folder / "stopped");
                const std::string text = read_file(folder / "supervisor");
                return !text.empty() && zombie(std::stoi(text));
            });
            const pid_t supervisor = done ? std::stoi(read_file(folder / "supervisor")) : 0;
            if (c.kept_stopped && supervisor > 0) {
                keep_stopping = true;
                stopper = std::thread([&keep_stopping, supervisor] {
                    // Through its process descriptor: no signal reaches another process once it is reaped.
                    const UniqueFd descriptor(static_cast<int>(::syscall(SYS_pidfd_open, supervisor, 0)));
                    while (descriptor && keep_stopping.load()) {
                        ::syscall(SYS_pidfd_send_signal, descriptor.get(), SIGSTOP, nullptr, 0);
                        std::this_thread::sleep_for(1ms);
                    }
                    if (descriptor) ::syscall(SYS_pidfd_send_signal, descriptor.get(), SIGCONT, nullptr, 0);
                });
                std::this_thread::sleep_for(20ms);
            }
            ended_at = std::chrono::steady_clock::now();
            if (c.end == RunFateCase::End::Cancel) {
                // As the cancel command does.
                run_->cancelled = true;
                (void)test::cli_driver(*run_).cancel(*run_);
            }
            if (c.end == RunFateCase::End::TimeLimit) manual->advance(std::chrono::milliseconds(RUN_TIME_LIMIT_MS));
        }
        // A supervisor still kept stopped long after that is let go, so that a missed bound fails
        // instead of hanging.
        if (test::seconds_since(*ended_at) > 15) keep_stopping = false;
        std::this_thread::sleep_for(1ms);
    };
    const SupervisedOutcome outcome = supervise_run(agent_, supervised(run_), options_);
    const double took = ended_at ? test::seconds_since(*ended_at) : -1;
    keep_stopping = false;
    if (stopper.joinable()) stopper.join();

    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(summary(),
              std::vector<std::string>{c.outcome.kind == Kind::Cancelled ? "cancelled" : "error:" + *c.outcome.text});
    EXPECT_FALSE(active(run_->run_id));
    ASSERT_TRUE(ended_at);
    EXPECT_TRUE(std::filesystem::exists(folder / "supervisor")) << "the program never got to its supervisor";
    // A stop, or at the most its grace, the outright kill after it and the readers' wait.
    EXPECT_LT(took, std::chrono::duration<double>(CHILD_END_GRACE + CHILD_KILL_GRACE + 1s).count());
    if (!c.kept_stopped) EXPECT_LT(took, 1.5) << "the supervisor was not continued, or its end not seen at once";
    EXPECT_LT(test::seconds_since(started), 10.0);
    EXPECT_TRUE(test::supervised_child_gone(c.fate, folder));
}

INSTANTIATE_TEST_SUITE_P(Table, SupervisorFates, ::testing::ValuesIn(kRunFates), test::CaseName{});

TEST_F(Supervisor, a_child_whose_state_cannot_be_read_is_killed_and_reaped) {
    options_.check_child = [](ChildProcess&) -> ChildResult<std::optional<ExitStatus>> {
        return tl::unexpected(ChildError{ChildTrouble::LookFailed, os_error_text(ECHILD)});
    };
    const SupervisedOutcome outcome = supervise(kSilentAgent);
    EXPECT_EQ(outcome, (SupervisedOutcome{Kind::Error, std::string(RUN_PROCESS_STATUS_TEXT)}));
    const pid_t pid = test::cli_driver(*run_).child_pid();
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);  // reaped: no zombie left
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_EQ(test::cli_driver(*run_).child_exit(), (ExitStatus{std::nullopt, SIGKILL}));
}

TEST_F(Supervisor, a_stdout_reader_that_never_delivers_costs_the_reader_deadline) {
    options_.reader_result_wait = 300ms;
    run_ = start_fake("pass\n");
    UniqueFd held_write_end;
    SupervisedRun input = supervised_on_held_pipe(held_write_end);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(supervise_run(agent_, std::move(input), options_),
              (SupervisedOutcome{Kind::Error, std::string(RUN_NO_FINAL_RECEIPT_TEXT)}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // A late line reaches the page no more: nothing follows the final event.
    const std::string late =
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"sent"}}})"
        "\n";
    ASSERT_EQ(::write(held_write_end.get(), late.data(), late.size()), static_cast<ssize_t>(late.size()));
    held_write_end.reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(summary(), (std::vector<std::string>{"error:" + std::string(RUN_NO_FINAL_RECEIPT_TEXT)}));
}

TEST_F(Supervisor, a_reader_left_on_a_pipe_someone_else_holds_is_woken_and_joined_when_the_application_stops) {
    options_.reader_result_wait = 100ms;
    run_ = start_fake("pass\n");
    UniqueFd held_write_end;
    SupervisedRun input = supervised_on_held_pipe(held_write_end);
    EXPECT_EQ(supervise_run(agent_, std::move(input), options_),
              (SupervisedOutcome{Kind::Error, std::string(RUN_NO_FINAL_RECEIPT_TEXT)}));

    // The write end is still held: only the registry's wake ends the reader's wait.
    const auto started = std::chrono::steady_clock::now();
    agent_.registry->join_threads();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(Supervisor, a_silent_agent_with_enormous_stderr_ends_at_its_limit_without_a_hang) {
    auto manual = std::make_shared<ManualClock>();
    set_clock(manual);
    run_ = start_fake("err('x' * 10000000)\ntime.sleep(300)\n");
    step_pauses({[&] { manual->advance(std::chrono::milliseconds(RUN_TIME_LIMIT_MS)); }});
    EXPECT_EQ(supervise_run(agent_, supervised(run_), options_),
              (SupervisedOutcome{Kind::Error, run_time_limit_text(Language::English)}));
    EXPECT_TRUE(test::process_gone(test::cli_driver(*run_).child_pid()));
}

}  // namespace
}  // namespace zelk
