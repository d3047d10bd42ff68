// From a page to a real agent: the application as it runs for a user, on its trusted origin (served
// on 127.0.0.1 over TLS by tests/fakes/real_origin.py, with the maker's MCP server faked there too),
// shows a page of the test's own (tests/e2e/pages/agent-run.html) that calls the bridge; the
// pinned real `claude` runs against the fake model API. Native dialogs are answered through the X
// server as a user answers them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/workspace.h"
#include "config/app_context.h"
#include "desktop_input.h"
#include "e2e_session.h"
#include "platform/main_thread.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;

// As in the page.
constexpr const char* WORKSPACE = "0b7f3c52-1d6e-4a8b-9c3d-2e5f6a7b8c9d";
constexpr const char* ACTOR = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* VASKOR_PAGE = "https://app.zelkvaskor.example/";
constexpr const char* RUN_PAGE = "https://app.zelkvaskor.example/e2e/agent-run.html";
constexpr const char* MODEL_REPLY = "Klart, filen är skriven";
constexpr const char* FILE_TEXT = "Godkänt innehåll";
// From the start to the run's final event on a busy machine.
constexpr auto RUN_LIMIT = std::chrono::seconds(120);

// Every process below this one, by pid, from /proc.
std::set<pid_t> descendants() {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent) parents[std::stoi(name)] = parent;
    }
    std::set<pid_t> found;
    std::vector<pid_t> queue{::getpid()};
    while (!queue.empty()) {
        const pid_t pid = queue.back();
        queue.pop_back();
        for (const auto& [child, parent] : parents) {
            if (parent == pid && found.insert(child).second) queue.push_back(child);
        }
    }
    return found;
}

// A process that still exists, collected or not.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// What the page reported for one call: the answer's JSON text, or the error text.
struct Answer {
    std::optional<std::string> ok;
    std::optional<std::string> error;
};

std::optional<Answer> answer_of(const std::optional<Report>& report) {
    if (!report || !report->value.is_object()) return std::nullopt;
    Answer answer;
    if (report->value.contains("ok")) answer.ok = report->value["ok"].get<std::string>();
    if (report->value.contains("error")) answer.error = report->value["error"].get<std::string>();
    return answer;
}

std::string describe(const std::optional<Answer>& answer) {
    if (!answer) return "no answer";
    return answer->ok ? "ok " + *answer->ok : "error " + answer->error.value_or("");
}

OrderedJson parsed(const std::optional<Answer>& answer) {
    if (!answer || !answer->ok) return OrderedJson();
    return parse_ordered_json(*answer->ok).value_or(OrderedJson());
}

TEST(AgentRunPeer, a_page_runs_claude_with_an_approval_the_user_confirms_and_gets_every_answer_in_order) {
    ZELK_REQUIRE_PEER(claude, test::Peer::Claude);
    const char* certificate = std::getenv("ZELK_E2E_CERTIFICATE");
    ASSERT_NE(certificate, nullptr) << "run under tests/fakes/real_origin.py";
    DesktopInput input;
    ASSERT_TRUE(input.ok()) << "no display with the X test extension";

    // The model writes a file of the run's folder with the Write tool, which asks first.
    test::TempDir home;
    const fs::path folder = agent_workspace_path(home.path() / "data" / APP_IDENTIFIER, WORKSPACE, ACTOR);
    const fs::path target = folder / "godkänd.txt";
    const Json script =
        Json::array({{{"tool", "Write"}, {"input", {{"file_path", target.string()}, {"content", FILE_TEXT}}}},
                     {{"text", MODEL_REPLY}}});
    test::FakeModelApi api(MODEL_REPLY, script.dump());
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";

    // What the agent program finds in the application's environment, which its children inherit:
    // the pinned program first on the search path, the fake model API (not through the proxy, which
    // takes only the origin's hosts), the test certificate for the maker's host, and none of the
    // program's own traffic. HOME is the session's.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (claude.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("ANTHROPIC_BASE_URL", api.base_url().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", "test-key", 1);
    ::setenv("NODE_EXTRA_CA_CERTS", certificate, 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    for (const char* name : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY",
                             "DISABLE_ERROR_REPORTING", "NO_COLOR"}) {
        ::setenv(name, "1", 1);
    }

    Session session(home.path(), 0, nullptr);
    std::vector<std::string> dialogs;
    std::map<std::string, std::optional<Answer>> answers;
    std::optional<Report> ended;
    std::set<pid_t> run_processes;
    bool run_processes_gone = false;
    const int code = session.run([&](Session& s) {
        auto finish = [&](int exit_code) { s.app().loop().request_exit(exit_code); };
        if (!s.wait_until([&] { return s.app().windows().current_url("main") == std::string(VASKOR_PAGE); }) ||
            !run_on_main_thread(s.app().loop(), [&] { return s.app().windows().load_url("main", RUN_PAGE); }) ||
            !s.wait_report("page_ready")) {
            return finish(1);
        }
        // Calls a function of the page that reports under `name`, and waits for that report.
        auto call = [&](const std::string& function, const std::string& name, std::chrono::milliseconds limit) {
            (void)s.eval("main", "agentRun." + function + "('" + name + "');");
            answers[name] = answer_of(s.wait_report(name, limit));
        };
        // Answers the dialog that the page's call `name` opens, with a key or by clicking the
        // button with that title, and notes the page's answer to the call.
        auto answer_with = [&](const std::string& name, const std::string& key, const std::string& button,
                               std::chrono::milliseconds limit) {
            const auto dialog = answer_dialog(
                s.app().loop(), input,
                [&](const ShownDialog& shown) {
                    if (!key.empty()) input.press_key(key);
                    if (const auto it = shown.buttons.find(button); it != shown.buttons.end()) {
                        input.click(it->second.first, it->second.second);
                    }
                },
                [&] { return s.wait_report(name, 0ms).has_value(); });
            if (dialog) dialogs.push_back(dialog->message.substr(0, dialog->message.find('\n')));
            answers[name] = answer_of(s.wait_report(name, limit));
        };

        // The first start asks to start the program at all; closed with Escape, it is refused.
        (void)s.eval("main", "agentRun.start('start_escaped');");
        answer_with("start_escaped", "Escape", "", 30s);
        // Asked again at the next start: Return allows.
        const std::set<pid_t> before = descendants();
        (void)s.eval("main", "agentRun.start('start');");
        answer_with("start", "Return", "", RUN_LIMIT);
        // The run waits for the page's answer to the tool's approval.
        if (!s.probe("main", "if (agentRun.asked()) report('asked', true);", "asked", RUN_LIMIT)) return finish(1);
        for (pid_t pid : descendants()) {
            if (before.count(pid) == 0) run_processes.insert(pid);
        }
        call("status", "status_waiting", 30s);
        // Another start in the same workspace while the run is active.
        call("start", "start_again", 30s);
        // The page allows; the user confirms in the native dialog, whose default is to deny.
        (void)s.eval("main", "agentRun.allow('allowed');");
        answer_with("allowed", "", "Tillåt", 30s);
        ended = s.probe("main", "if (agentRun.ended()) report('ended', agentRun.events());", "ended", RUN_LIMIT);
        call("status", "status_after", 30s);
        // Nothing of the run is left: the program and whatever it started.
        run_processes_gone = poll_until(
            [&] {
                for (pid_t pid : run_processes) {
                    if (alive(pid)) return false;
                }
                return true;
            },
            20s);
        finish(0);
    });
    EXPECT_EQ(code, 0);

    // The dialogs: the start question twice, then the tool's confirmation.
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[0], "Starta Claude Code i Zelk Vaskor?");
    EXPECT_EQ(dialogs[1], "Starta Claude Code i Zelk Vaskor?");
    EXPECT_EQ(dialogs[2].rfind("Claude Code vill", 0), 0u) << dialogs[2];

    const auto& escaped = answers["start_escaped"];
    ASSERT_TRUE(escaped && escaped->error) << describe(escaped);
    EXPECT_NE(escaped->error->find("Starten nekades i dialogfönstret. Ingen körning har startats."), std::string::npos)
        << *escaped->error;

    // The start's answer, as the page got it: {runId, resumed}.
    const auto& start = answers["start"];
    ASSERT_TRUE(start && start->ok) << describe(start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*start->ok, match, std::regex(R"re(\{"runId":"(local-\d+-\d+)","resumed":false\})re")))
        << *start->ok;
    const std::string run_id = match[1];

    // The status while the run waits: the Part's member order at every level the application writes
    // (the tool's arguments are the program's own, and a run record's approval and receipts are kept
    // as the values they were).
    const std::set<std::string> opaque = {"arguments", "approval", "receipts"};
    const std::string provider =
        "{provider,installed,version,hasThread,threadModel,threadEffort,zelkConnection,account,detailsPending,"
        "astraCliCompatible,models}";
    const std::string record =
        "{runId,provider,workspaceKey,actorId,revision,status,request,partialText,finalText,activity,error,approval,"
        "receipts,omittedTextChars,omittedReceiptCount,startedAt,updatedAt}";
    const OrderedJson waiting = parsed(answers["status_waiting"]);
    EXPECT_EQ(member_order(waiting["activeRuns"], {"arguments"}),
              "[{actorId,runId,provider,workspaceKey,approval{requestId,serverName,toolTitle,message,arguments}}]")
        << describe(answers["status_waiting"]);
    EXPECT_EQ(member_order(waiting, opaque), "{providers[" + provider + "," + provider +
                                                 "],activeRuns[{actorId,runId," +
                                                 "provider,workspaceKey,approval}],recoveryRuns[" + record + "]}")
        << describe(answers["status_waiting"]);
    EXPECT_EQ(waiting["activeRuns"][0]["runId"], run_id);

    const auto& again = answers["start_again"];
    ASSERT_TRUE(again && again->error) << describe(again);
    EXPECT_NE(again->error->find("Den lokala agenten arbetar redan i denna workspace"), std::string::npos)
        << *again->error;

    const auto& allowed = answers["allowed"];
    ASSERT_TRUE(allowed && allowed->ok) << describe(allowed);
    EXPECT_EQ(*allowed->ok, "null") << "nothing else waits";

    // The run's events, in the order the page got them, end with the final one.
    ASSERT_TRUE(ended.has_value()) << "the run did not end";
    std::vector<std::string> kinds;
    std::int64_t revision = 0;
    bool revisions_rise = true;
    for (const Json& text : ended->value) {
        const Json event = Json::parse(text.get<std::string>());
        EXPECT_EQ(event["runId"], run_id) << text;
        kinds.push_back(event["kind"]);
        if (event.contains("revision")) {
            revisions_rise = revisions_rise && event["revision"].get<std::int64_t>() > revision;
            revision = event["revision"].get<std::int64_t>();
        }
    }
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "started");
    EXPECT_EQ(kinds.back(), "done") << Json(kinds).dump();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "approval"), kinds.end()) << Json(kinds).dump();
    EXPECT_TRUE(revisions_rise) << ended->value.dump();
    EXPECT_EQ(test::read_file(target), FILE_TEXT);

    // After the run: no active run, and its record.
    const OrderedJson after = parsed(answers["status_after"]);
    EXPECT_EQ(member_order(after, opaque),
              "{providers[" + provider + "," + provider + "],activeRuns[],recoveryRuns[" + record + "]}")
        << describe(answers["status_after"]);
    EXPECT_EQ(after["recoveryRuns"][0]["runId"], run_id);
    EXPECT_EQ(after["recoveryRuns"][0]["finalText"], MODEL_REPLY);

    EXPECT_FALSE(run_processes.empty()) << "no process of the run was seen";
    EXPECT_TRUE(run_processes_gone) << "a process of the run was left behind";
}

}  // namespace
}  // namespace zelk::e2e
