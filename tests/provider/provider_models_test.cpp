/*
 * Checks how the models a provider program offers are read, first from ready JSON, then by probing
 * fake programs, and last as part of the whole provider status. The fakes follow a scenario chosen
 * by the start of their command line and record the requests they get, so the tests can compare
 * both the result and the conversation. Probes run under a time limit and give no value when the
 * answer is malformed, late or endless, which is distinct from an empty list. The status tests add
 * the account, connection, stored thread and supervisor errors around the same programs.
 */
#include "provider/provider_models.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>

#include "provider/provider_details.h"
#include "agent/discovery.h"
#include "agent/start_checks.h"
#include "base/os_error.h"
#include "child/spawn.h"
#include "provider_fixture.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Takes `extra` by value and adds the id to that copy; Claude's entries carry their id in `value`,
// Codex's in `model`.
Json claude_model(const std::string& value, Json extra = Json::object()) {
    extra["value"] = value;
    return extra;
}

TEST(ParseAgentModelsTest, reads_entries_by_the_rules_of_each_program) {
    // Seven entries go in and four come out: the hidden one, the second "opus" and "-bad", which
    // starts with a dash, are dropped without spoiling the rest.
    const Json answer = {
        {"models",
         Json::array({
             claude_model("default", {{"displayName", "Default"}, {"isDefault", false}}),
             claude_model("secret", {{"hidden", true}}),
             claude_model("opus", {{"displayName", ""},
                                   {"supportedEffortLevels", {"low", {{"reasoningEffort", "max"}}, "LOW", "huge"}}}),
             claude_model("opus", {{"displayName", "second"}}),
             claude_model("-bad"),
             claude_model("long", {{"displayName", std::string(300, 'L') + "\x01"}}),
             claude_model("plain", {{"isDefault", true}}),
         })}};
    const auto models = parse_agent_models(answer, Provider::Claude);
    ASSERT_TRUE(models);
    ASSERT_EQ(models->size(), 4u);
    EXPECT_EQ((*models)[0].label, "Default");
    // The id "default" counts as the default even though its entry says `isDefault` false. The
    // flag is not exclusive, as "plain" below is marked too.
    EXPECT_TRUE((*models)[0].is_default);
    EXPECT_EQ((*models)[1].id, "opus");
    // An empty display name is kept as it is; only a missing one falls back to the id, as "plain"
    // shows.
    EXPECT_EQ((*models)[1].label, "");
    // An effort may be a plain string or an object with `reasoningEffort`. "LOW" and "huge" are
    // left out, so the match is case-sensitive and limited to known names.
    EXPECT_EQ((*models)[1].efforts, (std::vector<std::string>{"low", "max"}));
    // The 300 letters and the control character after them are cut to 160 letters.
    EXPECT_EQ((*models)[2].label, std::string(160, 'L'));
    EXPECT_EQ((*models)[3].label, "plain");
    EXPECT_TRUE((*models)[3].is_default);

    // An entry without its id member, or that is not an object, spoils the whole answer.
    EXPECT_FALSE(parse_agent_models(Json{{"data", Json::array({{{"id", "x"}}})}}, Provider::Codex));
    EXPECT_FALSE(parse_agent_models(Json{{"models", Json::array({1})}}, Provider::Claude));
    // Codex lists its models under `data`, so an answer with `models` is malformed, whereas the
    // empty `data` list below is a valid answer with no models.
    EXPECT_FALSE(parse_agent_models(Json{{"models", Json::array()}}, Provider::Codex));
    EXPECT_EQ(parse_agent_models(Json{{"data", Json::array()}}, Provider::Codex)->size(), 0u);
}

class ModelProbe : public test::ProviderFixture {
protected:
    // Returns the recorded requests in the order they were sent; a file that does not exist yet
    // gives an empty list.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::ifstream in(home() / "models-requests.jsonl");
        std::string line;
        while (std::getline(in, line)) out.push_back(Json::parse(line));
        return out;
    }
};

// The start of the command line by which the fake picks its Claude scenario.
const std::string CLAUDE_PROBE = "--print --input-format stream-json";

TEST_F(ModelProbe, claude_skips_other_lines_before_its_control_response) {
    // The hidden entry checks that the filtering also applies to a probed answer, so one model
    // remains of two.
    const Json reply = {{"models", Json::array({claude_model("opus"), claude_model("hidden", {{"hidden", true}})})}};
    install_fake(
        "claude",
        Json::array({Json::array(
            {CLAUDE_PROBE,
             {{{"claude_models", {{"before", Json::array({{{"type", "system"}}})}, {"response", reply}}}}}})}));
    const auto models = list_agent_models(program("claude"), Provider::Claude, 10s);
    ASSERT_TRUE(models);
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ((*models)[0].id, "opus");
    EXPECT_EQ(requests(),
              std::vector<Json>{Json::parse(
                  R"({"request":{"subtype":"initialize"},"request_id":"zelk_models","type":"control_request"})")});
    // The wrapper's quoted "$@" passes an empty argument on as an entry of its own, so it counts
    // among the 14 and keeps its position.
    const auto args = calls("claude").at(0)["args"];
    EXPECT_EQ(args.size(), 14u);
    EXPECT_EQ(args[7], "");
}

TEST_F(ModelProbe, a_line_that_is_not_json_or_a_program_that_never_answers_gives_no_models) {
    install_fake("claude", Json::array({Json::array({CLAUDE_PROBE, {{{"claude_models", {{"before", {"oops"}}}}}}})}));
    EXPECT_FALSE(list_agent_models(program("claude"), Provider::Claude, 10s));

    // The silent fake never answers, so only the 400 ms limit can end this probe; the 5 s bound
    // leaves slack for stopping the program.
    install_fake("codex", Json::array({Json::array({"app-server --stdio", {{{"silent", true}}}})}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(list_agent_models(program("codex"), Provider::Codex, 400ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ModelProbe, a_program_whose_helper_keeps_the_output_open_leaves_no_probe_thread_waiting) {
    // The helper leaves the program's group and holds its output open after the program is stopped.
    const auto escaped = home() / "escaped";
    const auto codex = program("codex");
    // `setsid` gives the helper a session of its own, out of reach of a kill aimed at the
    // program's group. Its pid is written to a side file and then renamed, so `escaped` never
    // exists half written. The final `exec` makes the program itself a silent sleep.
    test::write_file(codex, "#!/bin/sh\nsetsid sleep 60 </dev/null & echo $! > '" + escaped.string() +
                                ".part' && mv '" + escaped.string() + ".part' '" + escaped.string() +
                                "'\nexec sleep 60\n");
    std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(list_agent_models(codex, Provider::Codex, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the probe waited for the helper's output";
    // The probe may stop the shell before it has written the pid, so the file can be missing. If
    // it is there, the helper is killed here, as it would otherwise sleep on for a minute.
    if (std::filesystem::exists(escaped)) {
        const pid_t helper = std::stoi(test::read_file(escaped));
        ::kill(helper, SIGKILL);
    }
}

// Names the models from `offset` on, so `codex_page(1, 2, ...)` holds just "m2". Without a cursor
// the `nextCursor` member is absent, which marks the last page.
Json codex_page(int count, int offset, std::optional<std::string> cursor) {
    Json data = Json::array();
    for (int i = 0; i < count; ++i) data.push_back({{"model", "m" + std::to_string(offset + i)}});
    Json page = {{"data", data}};
    if (cursor) page["nextCursor"] = *cursor;
    return page;
}

TEST_F(ModelProbe, codex_reads_one_page_or_follows_its_cursor) {
    install_fake("codex",
                 Json::array({Json::array(
                     {"app-server --stdio",
                      {{{"codex_models", {{"pages", {codex_page(2, 0, "c1"), codex_page(1, 2, std::nullopt)}}}}}}})}));
    const auto models = list_agent_models(program("codex"), Provider::Codex, 10s);
    ASSERT_TRUE(models);
    EXPECT_EQ(models->size(), 3u);
    const auto sent = requests();
    // Two pages take four messages: the initialize request, its notification, and one list request
    // for each page.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(
        sent[0],
        Json::parse(
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"zelk_vaskor_mac","version":"1.4.47"}}})"));
    // A notification carries no id, so the first list request gets id 2.
    EXPECT_EQ(sent[1], Json::parse(R"({"method":"initialized","params":{}})"));
    EXPECT_EQ(sent[2], Json::parse(R"({"id":2,"method":"model/list","params":{"limit":100}})"));
    // The cursor "c1" from the first page is handed back unchanged to fetch the second.
    EXPECT_EQ(sent[3], Json::parse(R"({"id":3,"method":"model/list","params":{"cursor":"c1","limit":100}})"));
}

// A model the app server lists again on a later page is given once, as its first occurrence.
TEST_F(ModelProbe, codex_gives_a_model_listed_on_two_pages_once_as_first_listed) {
    const Json first = {{"data", Json::array({{{"model", "gpt-3-sol"}, {"isDefault", true}}, {{"model", "m1"}}})},
                        {"nextCursor", "p4"}};
    // Repeats both models of the first page around one new model, in another order. The null
    // cursor ends the paging just as a missing one does.
    const Json second = {
        {"data", Json::array({{{"model", "m2"}}, {{"model", "gpt-3-sol"}, {"displayName", "Sol"}}, {{"model", "m1"}}})},
        {"nextCursor", nullptr}};
    install_fake(
        "codex",
        Json::array({Json::array({"app-server --stdio", {{{"codex_models", {{"pages", {first, second}}}}}}})}));
    const auto models = list_agent_models(program("codex"), Provider::Codex, 10s);
    ASSERT_TRUE(models);
    std::vector<std::string> ids;
    for (const AgentModel& model : *models) ids.push_back(model.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"gpt-3-sol", "m1", "m2"}));
    // The later entry's display name "Sol" is not merged in: the first occurrence keeps its own
    // label, which is its id, and its default mark.
    EXPECT_EQ((*models)[0].label, "gpt-3-sol");
    EXPECT_TRUE((*models)[0].is_default);
}

TEST_F(ModelProbe, codex_gives_up_on_endless_or_oversized_paging) {
    install_fake("codex", Json::array({Json::array(
                              {"app-server --stdio", {{{"codex_models", {{"pages", {codex_page(1, 0, "more")}}}}}}})}));
    EXPECT_FALSE(list_agent_models(program("codex"), Provider::Codex, 10s));
    // Id 1 was the initialize request and id 2 the first page, so a last id of 10 means nine pages
    // were asked for before the probe gave up. The models read so far are discarded.
    EXPECT_EQ(requests().back()["id"], 10);

    // Clears the files left in home by the first half, so the second fake starts with no earlier
    // requests or counts.
    std::filesystem::remove(home() / "models-requests.jsonl");
    std::filesystem::remove(home() / "counts-codex.json");
    // Each page carries 200 entries, twice the 100 that the list request asks for.
    install_fake("codex",
                 Json::array({Json::array(
                     {"app-server --stdio", {{{"codex_models", {{"pages", {codex_page(200, 0, "more")}}}}}}})}));
    EXPECT_FALSE(list_agent_models(program("codex"), Provider::Codex, 10s));
}

// ---- the probed status --------------------------------------------------------------------------

class ProbedStatus : public test::ProviderFixture {};

TEST_F(ProbedStatus, missing_programs_are_reported_without_probes) {
    const auto codex =
        provider_status_json(local_agent_provider_status_blocking(Provider::Codex, std::nullopt).value());
    // Comparing the dumped text fixes the order of the members as well as their values. With
    // nothing in bin, the account is "unknown" rather than signed out, because no program could be
    // asked.
    EXPECT_EQ(codex.dump(),
              R"({"provider":"codex","installed":false,"version":null,"hasThread":false,"threadModel":null,)"
              R"("threadEffort":null,"zelkConnection":"missing","account":"unknown","detailsPending":false,)"
              R"("astraCliCompatible":false,"models":null})");
    const auto claude =
        provider_status_json(local_agent_provider_status_blocking(Provider::Claude, std::nullopt).value());
    // Null instead of Codex's false: the question does not apply to Claude.
    EXPECT_EQ(claude["astraCliCompatible"], nullptr);
}

TEST_F(ProbedStatus, an_installed_codex_is_probed_for_everything) {
    // One scenario answers each probe: the login status, the list of MCP servers and the models.
    // The empty server list is what makes the connection `Missing`.
    install_fake("codex",
                 Json::array({Json::array({"login status", {{{"stdout", "Logged in using ChatGPT"}}}}),
                              Json::array({"--disable plugins --disable apps mcp list --json", {{{"stdout", "[]"}}}}),
                              Json::array({"app-server --stdio",
                                           {{{"codex_models", {{"pages", {codex_page(1, 0, std::nullopt)}}}}}}})}),
                 "0.153.4");
    ProviderProbeLimits limits;
    // A generous wait, because the fake that answers is a Python program that may start slowly on
    // a loaded machine.
    limits.models_wait = 10s;
    const auto status = local_agent_provider_status_blocking(Provider::Codex, std::nullopt, limits).value();
    EXPECT_TRUE(status.installed);
    // The version is the whole line the program prints, with its name in front.
    EXPECT_EQ(status.version, "codex 0.153.4");
    EXPECT_EQ(status.account, AccountState::SignedIn);
    EXPECT_EQ(status.zelk_connection, ZelkConnection::Missing);
    EXPECT_EQ(status.astra_cli_compatible, true);
    ASSERT_TRUE(status.models);
    EXPECT_EQ(status.models->at(0).id, "m0");
    EXPECT_FALSE(status.details_pending);
}

TEST_F(ProbedStatus, the_command_checks_the_workspace_and_counts_only_the_actors_thread) {
    // An empty key, one of 161 characters, and keys with a space or a slash are refused, each with
    // the same message.
    for (const std::string& bad : std::vector<std::string>{"", std::string(161, 'a'), "a b", "a/b"}) {
        auto answer = local_agent_provider_status(agent_, bad, Provider::Claude, std::nullopt);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Ogiltig workspace-identitet");
    }
    ASSERT_TRUE(agent_.registry->threads().load(agent_.data_dir));
    StoredThread thread;
    thread.actor_id = "a1";
    thread.provider = Provider::Claude;
    thread.workspace_key = "ws";
    thread.session_id = "s";
    thread.effort = Effort::High;
    // The key joins provider, workspace and actor. Only "a1" has a thread, so asking as "a2" or
    // with no actor at all must report none, even in the same workspace.
    agent_.registry->threads().set_stored_threads({{thread_key(Provider::Claude, "ws", std::string("a1")), thread}});
    auto with_actor = local_agent_provider_status(agent_, "ws", Provider::Claude, std::string("a1"));
    ASSERT_TRUE(with_actor) << with_actor.error();
    EXPECT_EQ((*with_actor)["hasThread"], true);
    EXPECT_EQ((*with_actor)["threadEffort"], "high");
    auto other_actor = local_agent_provider_status(agent_, "ws", Provider::Claude, std::string("a2"));
    EXPECT_EQ((*other_actor)["hasThread"], false);
    auto no_actor = local_agent_provider_status(agent_, "ws", Provider::Claude, std::nullopt);
    EXPECT_EQ((*no_actor)["hasThread"], false);
    EXPECT_EQ((*no_actor)["threadModel"], nullptr);
}

// Without the supervisor of its child programs the application can start no program at all: a
// program on the search path is then no missing program, and every command that looks for it says
// why it could not be started, with the text the application printed at its start.
TEST_F(ProbedStatus, a_program_that_cannot_be_started_for_want_of_the_supervisor_is_an_error_not_a_missing_one) {
    // The fake is really on the search path, so a report of a missing program would be wrong here.
    install_fake("codex", Json::array({Json::array({"login status", {{{"stdout", "Not logged in"}}}})}));
    const auto missing = dir_.path() / "zelk-vaskor-supervisor";
    const std::string text = "child programs cannot be started: their supervisor " + missing.string() +
                             " cannot be opened (" + os_error_text(ENOENT) + ")";
    // Setting a path that cannot be opened fails, and that failure stays in force for the starts
    // that follow.
    ASSERT_FALSE(set_supervisor_program(missing));
    struct Case {
        const char* name;
        std::function<std::string()> error;
    };
    // Generic because the cases return different result types; a success becomes "no error", which
    // then fails the comparison with the expected text.
    const auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error(); };
    const std::vector<Case> cases = {
        {"the search", [&] { return error_of(find_agent_cli(Provider::Codex)); }},
        {"the quick status",
         [&] {
             return error_of(quick_provider_statuses({{Provider::Codex, std::nullopt}}));
         }},
        {"the probed status",
         [&] { return error_of(local_agent_provider_status(agent_, "ws", Provider::Codex, std::nullopt)); }},
        {"the sign-in", [&] { return error_of(local_agent_sign_in(agent_, "main", Provider::Codex, nullptr)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error(), text);
    }
    // `calls` leaves out version probes, so this shows that neither a status query nor a login
    // reached the program.
    EXPECT_EQ(calls("codex"), std::vector<Json>{}) << "the program was started after all";
    // The setting is not part of the fixture, so the working supervisor is put back here for the
    // tests that run later in the same process.
    ASSERT_TRUE(set_supervisor_program(test::built_supervisor_program()));
    EXPECT_TRUE(find_agent_cli(Provider::Codex).value()) << "found again once the supervisor is there";
}

}  // namespace
}  // namespace zelk
