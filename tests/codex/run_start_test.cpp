/*
 * Starts Codex runs against a scripted app server and checks both ends: the JSON messages the
 * server received, and the events, run records and connection state left in the application. A
 * script pairs "auto" answers, looked up by method, with "steps" that receive and send in a fixed
 * order, so a test can hold back the answer to turn/start while other messages arrive. A script
 * and any change to the inputs must be in place before the start that is to use them. Table tests
 * build a new fixture for each case, so process counts, message logs and remembered policies begin
 * empty.
 */
#include <future>

#include "codex/event_pump.h"
#include "codex/interactions.h"
#include "codex/watchdog.h"
#include "codex_fixture.h"

namespace zelk::test {
namespace {

// Holds one fixture for the tests that need a single app server; tests with a case table make
// their own RunFixture in the loop and leave this one unused.
class RunStartTest : public ::testing::Test {
protected:
    // Reads the context and inputs at the moment of the call, so a test shapes a run by changing
    // f.inputs first. It blocks until turn/start is answered, which is why tests that hold that
    // answer back call it through std::async.
    tl::expected<CodexRunStarted, CodexStartFailure> start() { return start_codex_run(f.context, f.inputs); }
    // For tests where the start must succeed. A failure is recorded with its text and an empty
    // result returned, since reading the value of a failed expected is not allowed and ASSERT
    // macros cannot be used in a function that returns a value.
    CodexRunStarted started() {
        auto result = start();
        EXPECT_TRUE(result) << (result ? "" : result.error().text);
        return result ? *result : CodexRunStarted{};
    }
    // Builds the notification that ends a turn of thread thr-1. The turn id must equal the one
    // given in the turn/start answer. The text "Klart" travels in the completed items, so a
    // Message event with that text can come from here without any delta before it.
    static Json completed(const std::string& turn_id, const std::string& status = "completed") {
        return {{"method", "turn/completed"},
                {"params",
                 {{"threadId", "thr-1"},
                  {"turn",
                   {{"id", turn_id},
                    {"status", status},
                    {"items", Json::array({{{"type", "agentMessage"}, {"text", "Klart"}}})}}}}}};
    }
    RunFixture f;
};

// Answers for a profile run that passes the checks made before the thread starts. Tests spoil one
// value of it at a time to reach a particular failure.
Json profile_auto() {
    // These are the values the profile needs to find in force: a config/read that reports plugins
    // as true makes the start fail with ProfileMetadataUnavailable.
    Json features = {{"apps", false},        {"memories", false},
                     {"plugins", false},     {"skip_host_skill_discovery", true},
                     {"browser_use", false}, {"browser_use_external", false},
                     {"computer_use", false}};
    Json script = basic_auto();
    // Two servers are already configured, one that the profile run must switch off (github) and
    // one that it must keep enabled (zelk-mirt).
    script["config/read"] = {
        {"config",
         {{"features", features}, {"mcp_servers", {{"github", Json::object()}, {"zelk-mirt", Json::object()}}}}}};
    // The paths arrive out of order and with a repeat, /s/b, /s/a and /s/a over two groups, so the
    // thread config shows that they are merged, sorted and freed of duplicates: /s/a, then /s/b.
    script["skills/list"] = {{"data", Json::array({{{"skills", Json::array({{{"path", "/s/b"}}, {{"path", "/s/a"}}})}},
                                                   {{"skills", Json::array({{{"path", "/s/a"}}})}}})}};
    return script;
}

// A server status that passes the readiness check. Tests pick entries by position, so the order
// must stay: 0 is zelk-mirt with its four tools, 1 the file server with exactly one tool, 2 github
// with none.
Json ready_servers() {
    return Json::array({{{"name", "zelk-mirt"},
                         {"tools", {{"zelk_start", {}}, {"zelk_observe", {}}, {"zelk_action", {}}, {"zelk_more", {}}}}},
                        {{"name", "zelk-vaskor-files"}, {"tools", {{"zelk_upload_local_file", {}}}}},
                        {{"name", "github"}, {"tools", Json::object()}}});
}

TEST(CodexCommand, the_app_server_command_line_in_order) {
    const CodexUploadEndpoint upload{"http://127.0.0.1:9/mcp", "tok"};
    // The command line names only the environment variable that holds the upload token; the token
    // itself goes into the child's environment, checked below as "tok".
    const std::string files =
        R"(mcp_servers.zelk-vaskor-files={url="http://127.0.0.1:9/mcp", )"
        R"(bearer_token_env_var="ZELK_VASKOR_FILE_TOKEN", default_tools_approval_mode="approve", )"
        R"(tool_timeout_sec=600})";
    const std::string mirt_url = "mcp_servers.zelk-mirt.url=\"" + zelk_mcp_endpoint_url() + "\"";
    // Eight arguments, the whole list without a profile. The settings come before the subcommand
    // app-server, and the profile's own settings are put ahead of this tail, leaving it unchanged.
    const std::vector<std::string> tail = {
        "-c",         files,    "-c", mirt_url, "-c", "mcp_servers.zelk-mirt.default_tools_approval_mode=\"approve\"",
        "app-server", "--stdio"};
    AgentCommand plain = build_codex_app_server_command("/opt/codex", "/work/agent", false, upload);
    EXPECT_EQ(plain.args, tail);
    EXPECT_EQ(plain.working_dir, std::filesystem::path("/work/agent"));
    EXPECT_EQ(plain.env.at("ZELK_VASKOR_FILE_TOKEN"), "tok");
    EXPECT_EQ(plain.env.at("NO_COLOR"), "1");
    // A group of its own lets the server and the children that stay in its group be signalled
    // together.
    EXPECT_TRUE(plain.new_process_group);
    EXPECT_EQ(plain.stdin_mode, StdioMode::Pipe);

    AgentCommand profile = build_codex_app_server_command("/opt/codex", "/work/agent", true, upload);
    // The profile adds ten settings, each a "-c" and a value, so 20 arguments and 28 in all. The
    // size is asserted first because the checks below index into the list.
    ASSERT_EQ(profile.args.size(), tail.size() + 20);
    EXPECT_EQ(
        std::vector<std::string>(profile.args.begin(), profile.args.begin() + 4),
        (std::vector<std::string>{"-c", "memories.use_memories=false", "-c", "memories.generate_memories=false"}));
    // Index 19 is the value of the tenth added pair, the last argument before the shared tail
    // begins at index 20.
    EXPECT_EQ(profile.args[19], "features.computer_use=false");
    EXPECT_EQ(std::vector<std::string>(profile.args.begin() + 20, profile.args.end()), tail);
}

TEST_F(RunStartTest, a_first_run_starts_the_app_server_initializes_it_and_starts_the_turn) {
    f.fake.script({{"auto", basic_auto()}});
    f.inputs.model = ModelChoice{ModelChoice::Kind::CodexSol, ""};
    f.inputs.effort = Effort::High;
    auto run = started();
    EXPECT_FALSE(run.resumed);
    // rfind with position 0 tests for a prefix. "local-" has six characters, so a size above 8
    // demands at least three more, the last of them '1'.
    EXPECT_TRUE(run.run_id.rfind("local-", 0) == 0 && run.run_id.size() > 8 && run.run_id.back() == '1');

    auto messages = f.fake.received();
    // A lower bound is enough here: it guards the four indexed reads below, and their order is
    // what matters. initialize must be answered and initialized sent before a thread is started.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[0]["method"], "initialize");
    EXPECT_EQ(messages[0]["id"], 1);
    EXPECT_EQ(messages[1]["method"], "initialized");
    EXPECT_EQ(messages[2]["method"], "thread/start");
    // Compares the whole object, so a run without the profile must send no config for the thread,
    // unlike the profile run further down.
    EXPECT_EQ(messages[2]["params"], Json({{"cwd", f.data.path().string()}, {"model", "gpt-5.6-sol"}}));
    const Json& turn = messages[3]["params"];
    EXPECT_EQ(messages[3]["method"], "turn/start");
    EXPECT_EQ(turn["threadId"], "thr-1");
    EXPECT_EQ(turn["effort"], "high");
    EXPECT_EQ(turn["model"], "gpt-5.6-sol");
    EXPECT_EQ(turn["input"][0]["type"], "text");
    EXPECT_NE(turn["input"][0]["text"].get<std::string>().find("Gör en kurs"), std::string::npos);

    auto control = f.run(run.run_id);
    ASSERT_TRUE(control);
    auto* driver = control->driver_as<CodexAppServerDriver>();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->thread_id(), "thr-1");
    // The driver carries the serial of the connection its run was started on. A replacement
    // connection gets another serial, so the two can be told apart.
    EXPECT_EQ(driver->connection_serial(), f.session()->serial());
    EXPECT_EQ(f.run_event_kinds(), std::vector<std::string>{"started"});
    // The thread id doubles as the session id of the run's events; given back as inputs.session_id
    // it resumes the same thread.
    EXPECT_EQ(f.run_events()[0].session_id, std::optional<std::string>("thr-1"));
    const auto records = f.agent.registry->run_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].request, "Gör en kurs");
}

TEST_F(RunStartTest, a_second_run_of_the_same_workspace_reuses_the_connection) {
    f.fake.script({{"auto", basic_auto()},
                   {"steps", Json::array({{{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "t1"}}}}}},
                                          {{"send", completed("t1")}},
                                          {{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "t2"}}}}}}})}});
    started();
    // The first turn must be over before the next start, because a start while a turn is still
    // running fails with CODEX_BUSY_TEXT and closes the connection.
    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::TurnFinished>());
    EXPECT_EQ(f.recorder.of<CodexSessionEvent::Message>().at(0).text, "Klart");
    EXPECT_EQ(f.recorder.of<CodexSessionEvent::TurnFinished>().at(0).status, "completed");
    auto serial = f.session()->serial();
    started();
    EXPECT_EQ(f.fake.spawn_count, 1);
    // One initialize with two turn/start messages shows that the second run skipped the handshake,
    // not merely that no new process was spawned.
    EXPECT_EQ(f.fake.received("initialize").size(), 1u);
    EXPECT_EQ(f.fake.received("turn/start").size(), 2u);
    EXPECT_EQ(f.session()->serial(), serial);
}

// A kept connection is used again only while its server is alive and its command still fits the
// inputs. Each case breaks one of these between two starts and expects a second process.
TEST_F(RunStartTest, a_connection_that_died_or_no_longer_matches_is_replaced) {
    struct Case {
        const char* name;
        std::function<void(RunFixture&)> change;
        // Arguments of the second server's command line: 8 without the profile, 28 with it, so a
        // replacement is seen to be built from the changed inputs.
        std::size_t new_argument_count;
    };
    const Case cases[] = {
        {"profile_switched_off", [](RunFixture& r) { r.inputs.profile = false; }, 8},
        {"upload_endpoint_moved", [](RunFixture& r) { r.inputs.upload.url = "http://127.0.0.1:4556/mcp"; }, 28},
        {"app_server_exited",
         [](RunFixture& r) {
             auto old = r.session();
             // The app server the fixture started, which its connection has not reaped yet.
             ASSERT_EQ(::kill(r.fake.starts().at(0)["pid"].get<pid_t>(), SIGKILL), 0);
             // The kill takes effect some time later. Without this wait the second start could
             // find the old connection still looking alive. A failed ASSERT in here leaves only
             // the lambda, not the test.
             ASSERT_TRUE(eventually([&] { return old->output_ended(); }));
         },
         28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture r;
        Json answers = profile_auto();
        answers["mcpServerStatus/list"] = {{"data", ready_servers()}};
        // With no automatic answer, the steps alone decide how each turn/start is answered and
        // when its turn completes.
        answers.erase("turn/start");
        Json steps = Json::array({{{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "t1"}}}}}},
                                  {{"send", completed("t1")}},
                                  {{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "t2"}}}}}}});
        r.fake.script({{"auto", answers}, {"steps", steps}});
        r.inputs.profile = true;
        ASSERT_TRUE(start_codex_run(r.context, r.inputs));
        // Once the first turn has ended, the change made next is the only reason for the second
        // start to open a new connection.
        ASSERT_TRUE(r.recorder.wait_for<CodexSessionEvent::TurnFinished>());
        // Holding the pointer keeps the old connection object alive after it is replaced, so its
        // state and serial can still be read below.
        auto old = r.session();
        c.change(r);
        auto second = start_codex_run(r.context, r.inputs);
        ASSERT_TRUE(second) << second.error().text;
        EXPECT_EQ(r.fake.spawn_count, 2);
        // A connection that no longer matches is closed by the application, while one whose server
        // was killed may only have reached the end of its output, so either state counts.
        EXPECT_TRUE(old->closed() || old->output_ended());
        EXPECT_NE(r.session()->serial(), old->serial());
        EXPECT_EQ(r.fake.received("initialize").size(), 2u);
        ASSERT_EQ(r.fake.starts().size(), 2u);
        EXPECT_EQ(r.fake.starts()[1]["argv"].size(), c.new_argument_count);
    }
}

TEST_F(RunStartTest, without_a_usable_app_server_the_caller_is_told_to_fall_back) {
    // Without the fixture's spawn function the start tries to run the program path itself, so the
    // missing file gives the system's own error text.
    f.context.spawn = nullptr;
    f.inputs.program = f.data.path() / "missing-codex";
    auto missing = start();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CodexStartFailure::Kind::AppServerUnavailable);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

    RunFixture r;
    // The process runs but refuses the handshake. That gives the same kind of failure as a missing
    // program, with the server's message as text, and no session is kept for a later start to pick
    // up.
    r.fake.script({{"steps", Json::array({{{"recv", "initialize"}, {"error", {{"message", "no auth"}}}}})}});
    auto refused = start_codex_run(r.context, r.inputs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CodexStartFailure::Kind::AppServerUnavailable);
    EXPECT_EQ(refused.error().text, "no auth");
    EXPECT_EQ(r.session(), nullptr);
}

// The tool check must join the pages before judging: page one holds only zelk-mirt and names a
// cursor, and the file server comes on page two. Judging page one alone would miss a required
// server.
TEST_F(RunStartTest, profile_mode_configures_the_thread_and_checks_the_tools_over_all_pages) {
    Json servers = ready_servers();
    f.fake.script({{"auto", profile_auto()},
                   {"steps", Json::array({{{"recv", "mcpServerStatus/list"},
                                           {"reply", {{"data", Json::array({servers[0]})}, {"nextCursor", "abc"}}}},
                                          {{"recv", "mcpServerStatus/list"},
                                           {"reply", {{"data", Json::array({servers[1], servers[2]})}}}}})}});
    f.inputs.profile = true;
    started();
    auto thread = f.fake.received("thread/start");
    ASSERT_EQ(thread.size(), 1u);
    const Json& config = thread[0]["params"]["config"];
    // Compared as a whole object: a server that is not one of the run's own is only switched off,
    // with no other setting sent for it.
    EXPECT_EQ(config["mcp_servers"]["github"], Json({{"enabled", false}}));
    EXPECT_EQ(config["mcp_servers"]["zelk-mirt"],
              Json({{"enabled", true}, {"url", zelk_mcp_endpoint_url()}, {"default_tools_approval_mode", "approve"}}));
    EXPECT_EQ(config["mcp_servers"]["zelk-vaskor-files"]["bearer_token_env_var"], "ZELK_VASKOR_FILE_TOKEN");
    EXPECT_EQ(config["mcp_servers"]["zelk-vaskor-files"]["url"], f.inputs.upload.url);
    EXPECT_EQ(config["memories.use_memories"], false);
    EXPECT_EQ(config["skills.include_instructions"], false);
    // Three listed skills become two entries, since the repeated /s/a is merged, and they are
    // sorted by path whatever order the server listed them in.
    EXPECT_EQ(config["skills.config"],
              Json::parse(R"([{"enabled":false,"path":"/s/a"},{"enabled":false,"path":"/s/b"}])"));
    auto pages = f.fake.received("mcpServerStatus/list");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]["params"]["cursor"], nullptr);
    EXPECT_EQ(pages[0]["params"]["detail"], "toolsAndAuthOnly");
    EXPECT_EQ(pages[1]["params"]["cursor"], "abc");
}

// Each case spoils one answer of a run that would otherwise start. The kind tells the caller what
// sort of failure it was, and in no case may a turn be started.
TEST_F(RunStartTest, profile_and_readiness_failures_are_classified_for_the_caller) {
    using K = CodexStartFailure::Kind;
    struct Case {
        const char* name;
        std::function<void(Json&)> change;  // of the auto answers
        K kind;
        std::string text;
        // False for the checks on features and skills, which come before thread/start; true for
        // the checks on tools, which are made after it.
        bool thread_started;
        // Only the maker server that is not ready costs the connection. The other failures leave
        // it registered, so a later start may find it.
        bool connection_kept;
    };
    const Case cases[] = {
        {"feature_override_not_in_force", [](Json& a) { a["config/read"]["config"]["features"]["plugins"] = true; },
         K::ProfileMetadataUnavailable, std::string(PROFILE_UNAVAILABLE_TEXT), false, true},
        {"skill_without_path", [](Json& a) { a["skills/list"]["data"][0]["skills"][0]["path"] = ""; },
         K::ProfileMetadataUnavailable, std::string(PROFILE_UNAVAILABLE_TEXT), false, true},
        {"file_tool_with_two_tools",
         [](Json& a) { a["mcpServerStatus/list"]["data"][1]["tools"]["extra"] = Json::object(); }, K::Failed,
         std::string(FILE_TOOL_NOT_CONNECTED_TEXT), true, true},
        {"another_server_with_a_tool",
         [](Json& a) { a["mcpServerStatus/list"]["data"][2]["tools"]["create_issue"] = Json::object(); },
         K::ProfileMetadataUnavailable, std::string(PROFILE_UNAVAILABLE_TEXT), true, true},
        {"maker_server_not_ready", [](Json& a) { a["mcpServerStatus/list"]["data"][0]["tools"].erase("zelk_action"); },
         K::Failed, std::string(ZELK_MCP_NOT_READY_TEXT), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture r;
        Json answers = profile_auto();
        answers["mcpServerStatus/list"] = {{"data", ready_servers()}};
        // The change must come after the server status is filled in, as several cases edit its
        // entries by index.
        c.change(answers);
        r.fake.script({{"auto", answers}});
        r.inputs.profile = true;
        auto result = start_codex_run(r.context, r.inputs);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().text, c.text);
        EXPECT_EQ(r.fake.received("thread/start").size(), c.thread_started ? 1u : 0u);
        EXPECT_EQ(r.session() != nullptr, c.connection_kept);
        EXPECT_TRUE(r.fake.received("turn/start").empty());
    }
}

// A resume must not slide over into another conversation: an answer that names a different thread
// than the one asked for counts as a failure, just as an error answer does.
TEST_F(RunStartTest, a_resume_that_is_refused_or_answered_with_another_thread_starts_nothing) {
    struct Case {
        const char* name;
        Json step;
        std::string text;
    };
    const Case cases[] = {
        {"other_thread",
         {{"recv", "thread/resume"}, {"reply", {{"thread", {{"id", "thr-other"}}}}}},
         std::string(NOT_RESUMED_TEXT)},
        {"refused",
         {{"recv", "thread/resume"}, {"error", {{"message", "no rollout"}}}},
         codex_resume_failed_text("no rollout")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture r;
        // The single step takes the place of a normal resume answer. Everything up to it, the
        // handshake included, succeeds, so the failure can only come from the resume.
        r.fake.script({{"auto", basic_auto()}, {"steps", Json::array({c.step})}});
        r.inputs.session_id = "thr-old";
        auto result = start_codex_run(r.context, r.inputs);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, CodexStartFailure::Kind::Failed);
        EXPECT_EQ(result.error().text, c.text);
        EXPECT_EQ(r.fake.received("thread/resume").at(0)["params"]["threadId"], "thr-old");
        // No policy is remembered, of the asked thread or the one answered.
        EXPECT_FALSE(r.session()->thread_policy("thr-old"));
        EXPECT_FALSE(r.session()->thread_policy("thr-other"));
    }
}

// Bypass applies to the turns that ask for it. A later Ask returns to the policy the thread itself
// reported, and if the thread reported a bypass, Ask uses on-request with the default sandbox
// instead.
TEST_F(RunStartTest, each_permission_mode_sends_its_policy_and_ask_never_inherits_a_bypass) {
    struct Turn {
        PermissionMode mode;
        Json approval;
        Json sandbox;
    };
    // The extra writable root shows that the thread's sandbox is sent back whole, not rebuilt from
    // its type alone.
    const Json remembered_sandbox = {{"type", "workspaceWrite"}, {"writableRoots", Json::array({"/extra"})}};
    const Json full_access = {{"type", "dangerFullAccess"}};
    struct Case {
        const char* name;
        Json thread_answer;  // policies the thread reports when resumed
        std::vector<Turn> turns;
    };
    // Edits asks for on-request and keeps a workspaceWrite sandbox, but replaces readOnly or full
    // access with the default one. Ask keeps readOnly as it is. In the first case Ask comes twice,
    // to show that using the remembered policy does not use it up.
    const Case cases[] = {
        {"bypass_then_ask_restores_the_threads_own_policy",
         {{"approvalPolicy", "untrusted"}, {"sandbox", remembered_sandbox}},
         {{PermissionMode::Bypass, "never", full_access},
          {PermissionMode::Ask, "untrusted", remembered_sandbox},
          {PermissionMode::Ask, "untrusted", remembered_sandbox},
          {PermissionMode::Edits, "on-request", remembered_sandbox}}},
        {"a_thread_left_in_bypass_by_another_connection",
         {{"approvalPolicy", "never"}, {"sandbox", full_access}},
         {{PermissionMode::Ask, "on-request", default_sandbox_policy()},
          {PermissionMode::Edits, "on-request", default_sandbox_policy()}}},
        {"read_only_thread",
         {{"approvalPolicy", "on-request"}, {"sandbox", {{"type", "readOnly"}}}},
         {{PermissionMode::Edits, "on-request", default_sandbox_policy()},
          {PermissionMode::Ask, "on-request", {{"type", "readOnly"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture r;
        Json answers = basic_auto();
        answers["thread/resume"] = c.thread_answer;
        // The table holds only policies. The id is added here because a resume answered without
        // the requested thread would fail before any turn.
        answers["thread/resume"]["thread"] = {{"id", "thr-1"}};
        Json steps = Json::array();
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            const std::string id = "t" + std::to_string(i);
            steps.push_back({{"recv", "turn/start"}, {"reply", {{"turn", {{"id", id}}}}}});
            // Each turn is completed by the script, t0 and then t1 and so on, so that the next
            // start on the same connection does not find it busy.
            steps.push_back({{"send", completed(id)}});
        }
        answers.erase("turn/start");
        r.fake.script({{"auto", answers}, {"steps", steps}});
        r.inputs.session_id = "thr-1";
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            r.inputs.permission_mode = c.turns[i].mode;
            auto result = start_codex_run(r.context, r.inputs);
            ASSERT_TRUE(result) << result.error().text;
            // The recorder keeps events from earlier turns, so turn i is over only when i + 1
            // finished turns have been seen.
            ASSERT_TRUE(r.recorder.wait_for<CodexSessionEvent::TurnFinished>(i + 1));
            const Json params = r.fake.received("turn/start").at(i)["params"];
            EXPECT_EQ(params["approvalPolicy"], c.turns[i].approval) << "turn " << i;
            EXPECT_EQ(params["sandboxPolicy"], c.turns[i].sandbox) << "turn " << i;
        }
        // One process served every turn, so the policy had to be remembered across turns on the
        // same connection.
        EXPECT_EQ(r.fake.spawn_count, 1);
    }
}

// The server may send messages of a turn before it answers turn/start, when the client cannot yet
// match their turn id. They must be kept and delivered afterwards in the order they came.
TEST_F(RunStartTest, messages_before_the_turn_start_answer_are_replayed_in_order_after_it) {
    const Json delta = {{"method", "item/agentMessage/delta"},
                        {"params", {{"threadId", "thr-1"}, {"turnId", "t1"}, {"itemId", "m"}, {"delta", "Hej"}}}};
    const Json approval = {{"id", 900},
                           {"method", "item/commandExecution/requestApproval"},
                           {"params", {{"threadId", "thr-1"}, {"turnId", "t1"}, {"command", "ls"}}}};
    Json answers = basic_auto();
    answers.erase("turn/start");
    // turn/start is received but left open until "release". "$id:turn/start" takes the id of that
    // received request, so the late answer finds its waiter. The item of thread thr-2 belongs to
    // another thread and must not show up among the events.
    f.fake.script(
        {{"auto", answers},
         {"steps", Json::array({{{"recv", "turn/start"}},
                                {{"send", delta}},
                                {{"send", approval}},
                                {{"send", {{"method", "item/started"}, {"params", {{"threadId", "thr-2"}}}}}},
                                {{"recv", "probe"}, {"reply", Json::object()}},
                                {{"recv", "release"}},
                                {{"send", {{"id", "$id:turn/start"}, {"result", {{"turn", {{"id", "t1"}}}}}}}}})}});
    auto pending = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(f.fake.wait_received("turn/start"));
    // Once the probe is answered, the messages sent before it have been read: they wait in the backlog.
    auto connection = f.session();
    // The connection is read in order, so the answer to the probe also proves that the three
    // messages before it have been read.
    ASSERT_TRUE(connection->send_request("probe", nullptr, 5s));
    // Nothing may be delivered yet, as the start is still waiting for the id of its turn.
    EXPECT_EQ(f.recorder.size(), 0u);
    // Written directly and not as a request, since the script does not answer it and a request
    // would wait for its time limit.
    ASSERT_TRUE(connection->write({{"id", 999}, {"method", "release"}}));
    ASSERT_TRUE(pending.get());

    auto events = f.recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<CodexSessionEvent::Delta>(events[0].value).text, "Hej");
    // The run's own approval request was held back, not refused.
    const auto& held = std::get<CodexSessionEvent::Approval>(events[1].value);
    // A confirmation can be built only while the request is still held, so this shows the approval
    // is waiting for the user.
    EXPECT_TRUE(codex_interaction_confirmation(*connection, held.request_id).has_value());
    // An answer to the approval would carry its id 900. None was sent, so the client neither
    // refused nor approved the command by itself.
    for (const Json& message : f.fake.received()) EXPECT_NE(message.value("id", Json()), Json(900));
}

// A very short turn can complete before its start is answered. If the replay did not end it, the
// connection would go on holding a turn for which no further completion comes.
TEST_F(RunStartTest, a_turn_completed_before_its_id_was_known_ends_the_turn_during_the_replay) {
    Json answers = basic_auto();
    answers.erase("turn/start");
    f.fake.script(
        {{"auto", answers},
         {"steps", Json::array({{{"recv", "turn/start"}},
                                {{"send", completed("t1")}},
                                {{"send", {{"id", "$id:turn/start"}, {"result", {{"turn", {{"id", "t1"}}}}}}}}})}});
    started();
    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::TurnFinished>());
    EXPECT_EQ(f.recorder.of<CodexSessionEvent::TurnFinished>()[0].status, "completed");
    EXPECT_FALSE(f.session()->has_turn());
}

// An interrupt needs a turn id, so a cancel pressed before the id is known has to be remembered
// and sent once the answer arrives.
TEST_F(RunStartTest, a_cancel_during_turn_start_interrupts_once_as_soon_as_the_turn_id_is_known) {
    Json answers = basic_auto();
    answers.erase("turn/start");
    // The answer to turn/start is sent only after the probe, and the test sends the probe only
    // after cancelling, so the cancel surely comes before the id.
    f.fake.script(
        {{"auto", answers},
         {"steps", Json::array({{{"recv", "turn/start"}},
                                {{"recv", "probe"}, {"reply", Json::object()}},
                                {{"send", {{"id", "$id:turn/start"}, {"result", {{"turn", {{"id", "t1"}}}}}}}},
                                {{"recv", "turn/interrupt"}, {"reply", Json::object()}},
                                {{"send", completed("t1", "interrupted")}}})}});
    auto pending = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(f.fake.wait_received("turn/start"));
    // The run is registered before its turn is confirmed; otherwise there would be nothing for the
    // user to cancel during this wait.
    const auto runs = f.agent.registry->active_runs();
    ASSERT_EQ(runs.size(), 1u);
    const std::shared_ptr<RunControl> run = runs.front();
    run->cancelled.store(true);
    // Reports success although no interrupt can be sent yet: the wish is noted and carried out
    // later.
    ASSERT_TRUE(run->driver()->cancel(*run));
    ASSERT_TRUE(f.session()->send_request("probe", nullptr, 5s));
    ASSERT_TRUE(pending.get());
    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::TurnFinished>());
    EXPECT_EQ(f.recorder.of<CodexSessionEvent::TurnFinished>()[0].status, "interrupted");
    EXPECT_TRUE(run->driver()->cancel(*run));  // a second press sends nothing more
    auto interrupts = f.fake.received("turn/interrupt");
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(interrupts[0]["params"], Json({{"threadId", "thr-1"}, {"turnId", "t1"}}));
}

TEST_F(RunStartTest, an_interrupt_for_a_turn_that_is_not_running_sends_nothing) {
    f.fake.script({{"auto", basic_auto()}});
    started();
    auto connection = f.session();
    // Here the thread is right but the turn is another; the next call names a different thread.
    // Both count as success, because there is nothing left to interrupt.
    EXPECT_TRUE(interrupt_codex_turn(*connection, "thr-1", "other-turn"));
    EXPECT_TRUE(interrupt_codex_turn(*connection, "thr-x", "turn-1"));
    // Messages go through one pipe in order, so once this request is answered an interrupt written
    // before it would already be in the server's log.
    ASSERT_TRUE(connection->send_request("thread/start", Json::object(), 5s));  // a barrier
    EXPECT_TRUE(f.fake.received("turn/interrupt").empty());
}

// Once a run is registered, a failed start must also undo it: an error event with the same text
// the caller gets, the run out of the registry, and the connection closed and forgotten.
TEST_F(RunStartTest, failures_after_registration_end_the_run_and_close_the_connection) {
    struct Case {
        const char* name;
        Json second_turn_answer;  // null: the first turn is still running
        std::string text;
    };
    const Case cases[] = {
        {"busy", nullptr, std::string(CODEX_BUSY_TEXT)},
        {"no_turn_id", {{"turn", Json::object()}}, std::string(NO_TURN_STARTED_TEXT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture r;
        Json answers = basic_auto();
        if (!c.second_turn_answer.is_null()) answers["turn/start"] = c.second_turn_answer;
        r.fake.script({{"auto", answers}});
        // Both branches leave an open connection to watch. The busy case gets it from a run whose
        // turn the script never completes, the other by connecting without starting a run.
        if (c.second_turn_answer.is_null()) {
            ASSERT_TRUE(start_codex_run(r.context, r.inputs));
        } else {
            ASSERT_TRUE(obtain_codex_connection(r.context, r.inputs));
        }
        // Taken before the failing start, since afterwards the session can no longer be looked up.
        auto connection = r.session();
        auto result = start_codex_run(r.context, r.inputs);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, CodexStartFailure::Kind::Failed);
        EXPECT_EQ(result.error().text, c.text);
        EXPECT_EQ(r.run_event_kinds().back(), "error");
        EXPECT_EQ(r.run_events().back().text, std::optional<std::string>(c.text));
        EXPECT_TRUE(connection->closed());
        EXPECT_EQ(r.session(), nullptr);
        EXPECT_EQ(r.agent.registry->find_run(r.run_events().back().run_id), nullptr);
    }
}

// When the server exits, both the waiting request and the run are told why, using the last line it
// wrote to stderr, and approvals that can no longer be answered are dropped.
TEST_F(RunStartTest, an_app_server_that_exits_during_a_turn_ends_the_run_with_its_last_error_line) {
    Json answers = basic_auto();
    answers.erase("turn/start");
    f.fake.script({{"auto", answers},
                   {"steps", Json::array({{{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "t1"}}}}}},
                                          {{"send",
                                            {{"id", 5},
                                             {"method", "item/commandExecution/requestApproval"},
                                             {"params", {{"threadId", "thr-1"}, {"turnId", "t1"}}}}}},
                                          {{"recv", "probe"}},
                                          {{"stderr", "\x1b[31mERROR\x1b[0m quota exceeded"}},
                                          {{"exit", 1}}})}});
    started();
    // The approval must be held before the probe lets the server exit; otherwise the last check
    // would pass without anything having been dropped.
    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::Approval>());
    auto connection = f.session();
    auto probe = connection->send_request("probe", nullptr, 5s);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error(), "\x1b[31mERROR\x1b[0m quota exceeded");
    ASSERT_TRUE(f.recorder.wait_for<CodexSessionEvent::Error>());
    // The run's event and the failed request carry the same text, colour codes included.
    EXPECT_EQ(f.recorder.of<CodexSessionEvent::Error>()[0].text, probe.error());
    EXPECT_FALSE(connection->has_interactions());
}

// An end of output that the application caused itself is not a failure of the server, so the user
// must not be shown an error for it.
TEST_F(RunStartTest, a_connection_the_application_closed_ends_without_an_error_event) {
    f.fake.script({{"auto", basic_auto()}});
    started();
    auto connection = f.session();
    connection->close();
    // The end of output is what would give rise to an error event, so looking for one before it
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return connection->output_ended(); }));
    EXPECT_TRUE(f.recorder.of<CodexSessionEvent::Error>().empty());
}

TEST_F(RunStartTest, a_whole_turn_reaches_the_page_through_the_event_pump) {
    // Without the recording sink the run uses the application's own event path, so this test reads
    // the run events sent to the page and not the recorder.
    f.context.make_event_sink = nullptr;
    Json answers = basic_auto();
    answers.erase("turn/start");
    f.fake.script(
        {{"auto", answers},
         {"steps",
          Json::array({{{"recv", "turn/start"}, {"reply", {{"turn", {{"id", "t1"}}}}}},
                       {{"send",
                         {{"method", "item/agentMessage/delta"},
                          {"params", {{"threadId", "thr-1"}, {"turnId", "t1"}, {"itemId", "m"}, {"delta", "Kla"}}}}}},
                       {{"send", completed("t1")}}})}});
    auto run = started();
    // The run leaves the active runs before its last event is sent, so wait for that event itself.
    ASSERT_TRUE(eventually([&] { return f.run_event_kinds().size() >= 4; }));
    EXPECT_EQ(f.run(run.run_id), nullptr);
    // One completed notification gives two events, the message with its text and then done. The
    // earlier delta "Kla" is passed on as it is, and the message carries the full "Klart" from the
    // completed items.
    EXPECT_EQ(f.run_event_kinds(), (std::vector<std::string>{"started", "delta", "message", "done"}));
    EXPECT_EQ(f.run_events()[2].text, std::optional<std::string>("Klart"));
    EXPECT_EQ(f.run_events()[3].run_id, run.run_id);
}

}  // namespace
}  // namespace zelk::test
