#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "child/spawn.h"
#include "child/children.h"
#include "proposal/output.h"
#include "proposal/worker.h"
#include "proposal_fixture.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> texts(const Json& array) {
    std::vector<std::string> out;
    for (const auto& value : array) out.push_back(value.get<std::string>());
    return out;
}

class ProposalWorker : public ProposalFixture {};

TEST_F(ProposalWorker, claude_answer_completes_the_job_in_its_folder_with_the_prompt_on_its_input) {
    fake("claude(" + python_literal(good_preview()) + ")");
    auto answer = start();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(dump_compact(*answer), std::string(R"({"id":")") + JOB_ID + R"(","status":"running","preview":null})");

    const ProposalRecord record = finished();
    EXPECT_EQ(record.status, "completed");
    EXPECT_EQ(record.preview, good_preview());  // extra members such as "summary" are kept
    const Json how = seen();
    EXPECT_EQ(texts(how["args"]), proposal_arguments(Provider::Claude));
    EXPECT_EQ(how["cwd"], job_path().parent_path().string());
    EXPECT_EQ(how["own_group"], true);
    EXPECT_EQ(how["prompt"], build_proposal_prompt(proposal_request()));
    EXPECT_EQ(state_->child_count(), 0u);
}

TEST_F(ProposalWorker, codex_stream_with_a_retried_error_completes_the_job) {
    fake(R"(codex({"type": "thread.started"}, {"type": "error", "message": "Reconnecting... 1/5"},
               agent_message({"draft": 0}), agent_message()" +
         python_literal(good_preview()) + R"(), {"type": "turn.completed"}))");
    const auto request = proposal_request(Provider::Codex);
    ASSERT_TRUE(start(request));
    const ProposalRecord record = finished(request);
    EXPECT_EQ(record.status, "completed");
    EXPECT_EQ(record.preview, good_preview());
    EXPECT_EQ(texts(seen()["args"]), proposal_arguments(Provider::Codex));
}

struct FailingProgram {
    std::string name;
    std::string body;
};

TEST_F(ProposalWorker, a_failed_run_or_an_answer_that_does_not_check_fails_the_job) {
    Json unknown_source = good_preview();
    unknown_source["sourcesByLesson"][0][0] = {"src-z"};
    Json uncited = good_preview();
    uncited["sourcesByLesson"][0][0] = Json::array();
    Json twenty_one = good_preview();
    for (int i = 0; i < 20; ++i) {
        twenty_one["draft"]["modules"].push_back(twenty_one["draft"]["modules"][0]);
        twenty_one["sourcesByLesson"].push_back(twenty_one["sourcesByLesson"][0]);
    }
    const std::string good = python_literal(good_preview());
    const std::vector<FailingProgram> programs = {
        {"exit_1_after_a_good_answer", "claude(" + good + ")\nsys.exit(1)"},
        {"killed_by_a_signal", "claude(" + good + ")\nos.kill(os.getpid(), 9)"},
        {"is_error", "claude(" + good + ", is_error=True)"},
        {"unclosed_fence", "claude('```json\\n' + json.dumps(" + good + "))"},
        {"prose_answer", "claude('Here is your course!')"},
        {"unknown_cited_source", "claude(" + python_literal(unknown_source) + ")"},
        {"no_cited_source", "claude(" + python_literal(uncited) + ")"},
        {"twenty_one_modules", "claude(" + python_literal(twenty_one) + ")"},
        {"no_output", "pass"},
    };
    for (std::size_t i = 0; i < programs.size(); ++i) {
        fake(programs[i].body);
        auto request = proposal_request(Provider::Claude, "99999999-8888-4777-8666-00000000000" + std::to_string(i));
        ASSERT_TRUE(start(request)) << programs[i].name;
        const ProposalRecord record = finished(request);
        EXPECT_EQ(record.status, "failed") << programs[i].name;
        EXPECT_EQ(record.preview, std::nullopt) << programs[i].name;
    }
}

TEST_F(ProposalWorker, a_missing_program_fails_the_job_after_answering_running) {
    program_.reset();
    auto answer = start();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], "running");
    EXPECT_EQ(finished().status, "failed");
}

TEST_F(ProposalWorker, answer_of_exactly_the_output_limit_is_read_and_one_byte_more_fails) {
    limits_.output_bytes = 4096;
    for (const auto& [size, status] : std::vector<std::pair<int, std::string>>{{4096, "completed"}, {4097, "failed"}}) {
        // White space after the result object is allowed, so it pads the output to the size.
        fake("text = json.dumps({'type': 'result', 'subtype': 'success', 'result': json.dumps(" +
             python_literal(good_preview()) + ")})\nsay(text + ' ' * (" + std::to_string(size) +
             " - len(text.encode())))");
        const auto request =
            proposal_request(Provider::Claude, "99999999-8888-4777-8666-00000000" + std::to_string(size));
        ASSERT_TRUE(start(request));
        EXPECT_EQ(finished(request).status, status) << size;
    }
}

TEST_F(ProposalWorker, a_program_that_never_ends_is_killed_with_its_group_at_the_run_time_limit) {
    // Long enough for the fake to note itself and its helper first, far below the real limit.
    limits_.run_time = 3s;
    fake_shell(R"(/bin/sleep 60 >/dev/null &
echo $! > "$LOG/helper"
echo $$ > "$LOG/program"
exec /bin/sleep 60)");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start());
    EXPECT_EQ(finished().status, "failed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
    EXPECT_TRUE(process_ended(std::stoi(read_file(log_dir() / "program"))));
    EXPECT_TRUE(eventually([&] { return process_ended(std::stoi(read_file(log_dir() / "helper"))); }));
}

struct LeftoverCase {
    std::string name;
    // Starts the leftover, notes its pid as "left-<n>" once it runs, then answers well.
    std::string start;
};

// A program that answers well and exits leaves a process behind: in its group or in a session of
// its own, holding the output pipe or not. The job completes without waiting for the leftover, and
// nothing the program started outlives the job.
TEST_F(ProposalWorker, nothing_the_program_started_outlives_the_job_and_a_held_output_does_not_fail_it) {
    // Orphans become this process's children, as in the application.
    ASSERT_TRUE(become_child_subreaper());
    // Far beyond the job's own end: a reader held by the leftover would show as this wait.
    limits_.output_window = 60s;
    const std::vector<LeftoverCase> cases = {
        {"in_the_group_with_its_own_output", "p = subprocess.Popen(['/bin/sleep', '300'], stdout=subprocess.DEVNULL)"},
        {"in_the_group_holding_the_output", "p = subprocess.Popen(['/bin/sleep', '300'])"},
        {"in_its_own_session_holding_the_output",
         "p = subprocess.Popen(['/bin/sleep', '300'], start_new_session=True)"},
        {"in_its_own_session_started_by_a_helper_that_lives_on",
         "p = subprocess.Popen(['/bin/sh', '-c', 'setsid /bin/sleep 300 </dev/null >/dev/null 2>&1 & "
         "echo $! > \"$0.part\" && mv \"$0.part\" \"$0\"; exec /bin/sleep 300', "
         "os.path.join(LOG, 'left-' + CASE)], stdout=subprocess.DEVNULL)\nwait_for('left-' + CASE)"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        fake("CASE = '" + n + "'\n" + cases[i].start + "\nif not os.path.exists(os.path.join(LOG, 'left-' + CASE)): " +
             "note('left-' + CASE, p.pid)\nclaude(" + python_literal(good_preview()) + ")");
        const auto request = proposal_request(Provider::Claude, "99999999-8888-4777-8666-00000000000" + n);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(start(request));
        EXPECT_EQ(finished(request).status, "completed") << cases[i].name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << cases[i].name << ": the reader waited";
        const pid_t left = std::stoi(read_file(log_dir() / ("left-" + n)));
        EXPECT_TRUE(process_ended(left)) << cases[i].name << ": the leftover lives on";
        if (!process_ended(left)) ::kill(left, SIGKILL);
    }
}

class ProposalDaemons : public ProposalWorker, public ::testing::WithParamInterface<DaemonShape> {};

// A program that leaves a daemon behind and answers well completes its job, and the daemon, whichever
// way it left, is gone and reaped once the job has ended.
TEST_P(ProposalDaemons, no_daemon_of_the_program_outlives_the_job) {
    ASSERT_TRUE(become_child_subreaper());
    const auto pid_file = log_dir() / "daemon";
    fake("subprocess.run(['/bin/sh', '-c', " + dump_compact(Json(daemon_commands(GetParam(), pid_file))) +
         "])\nclaude(" + python_literal(good_preview()) + ")");
    ASSERT_TRUE(start());
    EXPECT_EQ(finished().status, "completed");
    EXPECT_TRUE(daemon_gone(pid_file));
}

INSTANTIATE_TEST_SUITE_P(Table, ProposalDaemons, ::testing::ValuesIn(daemon_shapes()), CaseName{});

// A program that stops its supervisor, or kills it, as anything it started may.
struct ProposalFate {
    std::string name;
    SupervisorFate fate;
    // What the program does after that.
    std::string then;
    // The application stops the proposals once the program has done that.
    bool application_stops;
};

void PrintTo(const ProposalFate& fate, std::ostream* out) { *out << fate.name; }

class ProposalSupervisorFates : public ProposalWorker, public ::testing::WithParamInterface<ProposalFate> {};

// Stopped, the supervisor reports no end: the job fails at the run-time limit, or when the
// application stops the proposals, and the stop continues the supervisor, which ends what it holds
// at once. Killed, the job fails as soon as the worker looks, long before its limit. Either way the
// supervisor is reaped and nothing of the program is left.
TEST_P(ProposalSupervisorFates, the_job_fails_within_its_bound_and_leaves_nothing) {
    ASSERT_TRUE(become_child_subreaper());
    const ProposalFate& c = GetParam();
    const bool stopped = c.fate == SupervisorFate::Stopped;
    const auto folder = log_dir() / "fate";
    std::filesystem::create_directories(folder);
    // Long enough for the program to get to its supervisor first, even on a loaded machine; a killed
    // supervisor must not make the job wait for its limit.
    limits_.run_time = stopped && !c.application_stops ? 1500ms : 15s;
    fake_shell(supervisor_fate_commands(c.fate, folder) + c.then);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start());
    if (c.application_stops) {
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder / "stopped"); }));
        started = std::chrono::steady_clock::now();
        state_->stop_all();
    }
    EXPECT_EQ(finished().status, "failed");
    const double took = seconds_since(started);
    if (stopped && !c.application_stops) {
        EXPECT_LT(took, std::chrono::duration<double>(limits_.run_time + CHILD_END_GRACE).count());
    } else {
        EXPECT_LT(took, 3.0) << "the job waited for its limit";
    }
    EXPECT_TRUE(supervised_child_gone(c.fate, folder));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProposalSupervisorFates,
    ::testing::Values(ProposalFate{"supervisor stopped, program ends", SupervisorFate::Stopped, "exit 0", false},
                      ProposalFate{"supervisor stopped, program runs on", SupervisorFate::Stopped,
                                   "exec /bin/sleep 300", false},
                      ProposalFate{"supervisor stopped, then the application stops", SupervisorFate::Stopped,
                                   "exec /bin/sleep 300", true},
                      ProposalFate{"supervisor killed", SupervisorFate::Killed, "exec /bin/sleep 300", false}),
    CaseName{});

TEST_F(ProposalWorker, stopping_all_runs_kills_the_programs_and_later_jobs_start_nothing) {
    fake("time.sleep(60)");
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return ran(); }));
    state_->stop_all();
    EXPECT_EQ(finished().status, "failed");
    EXPECT_TRUE(process_ended(seen()["pid"].get<pid_t>()));

    const auto later = proposal_request(Provider::Claude, "99999999-8888-4777-8666-000000000001");
    auto answer = start(later);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], "running");
    EXPECT_EQ(finished(later).status, "failed");
    EXPECT_EQ(*searches_, 1);
    EXPECT_FALSE(ran(2));
}

// What the application does at quit: once the workers are joined, every job has its final status
// and nothing of it runs, with no waiting after the join.
TEST_F(ProposalWorker, joining_the_workers_after_stopping_all_runs_leaves_each_job_ended_and_no_thread) {
    fake("time.sleep(60)");
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return ran(); }));
    EXPECT_EQ(state_->worker_count(), 1u);

    state_->stop_all();
    state_->join_workers();
    EXPECT_EQ(state_->worker_count(), 0u);
    EXPECT_TRUE(running_jobs().empty());
    const auto record = read_proposal_job(job_path());
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->status, "failed");
    EXPECT_TRUE(process_ended(seen()["pid"].get<pid_t>()));
}

// A leader that starts a long-lived helper in its own group and prints the helper's pid; then it
// exits at once or waits.
std::unique_ptr<ProposalChild> start_leader_with_helper(pid_t& helper, bool wait) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::string("/bin/sleep 60 >/dev/null & echo $!") + (wait ? "; wait" : "")};
    options.stdout_mode = StdioMode::Pipe;
    options.new_process_group = true;
    auto child = spawn_process(options);
    EXPECT_TRUE(child);
    const UniqueFd out = child->take_stdout();
    auto handle = std::make_unique<ProposalChild>(std::move(*child));
    std::string text;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') text += c;
    helper = std::stoi(text);
    return handle;
}

TEST(KillProposalProcess, kills_the_program_with_its_group_as_often_as_it_is_called) {
    pid_t helper = 0;
    const auto running = start_leader_with_helper(helper, true);
    running->kill();
    running->kill();
    EXPECT_TRUE(eventually([&] { return process_ended(helper); }));
    EXPECT_EQ(running->wait().value_or(ExitStatus{}).signal, SIGKILL);
    // Once collected, the pid may name another process: nothing is sent.
    running->kill();

    // A leader that has ended took its group with it before its exit is even collected.
    const auto ended = start_leader_with_helper(helper, false);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(ended->pid()), &info, WEXITED | WNOWAIT);  // ended, not reaped
    EXPECT_TRUE(process_ended(helper));
    EXPECT_TRUE(ended->wait()->success());
}

}  // namespace
}  // namespace zelk::test
