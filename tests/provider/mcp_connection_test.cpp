/*
 * Checks how the state of an MCP registration is read from a provider's command-line program, and
 * how connecting adds the registration and logs in. A fake program is installed with a table that
 * pairs command lines with prepared answers, and it records its calls for the tests to inspect.
 * The tests cover the look-up, the helpers that interpret output, the runner with its deadline and
 * output cap, and the whole connect sequence. That sequence looks up the name, adds it if absent,
 * logs in if needed and looks it up again.
 */
#include "provider/mcp_connection.h"

#include <chrono>

#include "agent/command.h"
#include "provider_fixture.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// The two deadlines stay generous so that a slow machine does not fail tests that are not about
// time; polling and draining are short so that runs end quickly. Tests about deadlines pass a
// shorter one themselves.
McpLimits short_mcp_limits() {
    McpLimits limits;
    limits.connect_deadline = 20s;
    limits.lookup_deadline = 20s;
    limits.poll = 20ms;
    limits.drain = 500ms;
    return limits;
}

// One prepared answer of the fake program: what it prints and the code it exits with.
Json response(std::string out, int exit = 0) { return Json{{"stdout", std::move(out)}, {"exit", exit}}; }
Json codex_list(const Json& entries) { return response(entries.dump()); }
// Without auth the auth_status member is left out altogether, which is classified differently from
// a status of "unknown".
Json codex_entry(const std::string& url, std::optional<std::string> auth = std::nullopt) {
    Json entry = {{"name", "zelk-mirt"}, {"transport", {{"type", "streamable_http"}, {"url", url}}}};
    if (auth) entry["auth_status"] = *auth;
    return entry;
}
// The command line of the Codex look-up, used as a key in the fake's table. A key need only be the
// beginning of the command: "mcp add" also answers an add with its options, name and URL.
const std::string LIST = "--disable plugins --disable apps mcp list --json";

struct StateCase {
    std::string name;
    Provider provider;
    Json answer;  // the program's answer to its registration look-up
    ZelkConnection expected;
};

class McpState : public test::ProviderFixture, public ::testing::WithParamInterface<StateCase> {};

TEST_P(McpState, classifies_the_registration) {
    const auto& c = GetParam();
    const std::string name(provider_name(c.provider));
    // The two providers are asked differently: one for a single entry by name, the other for the
    // full list as JSON.
    const std::string query = c.provider == Provider::Claude ? "mcp get zelk-mirt" : LIST;
    install_fake(name, Json::array({Json::array({query, Json::array({c.answer})})}));
    EXPECT_EQ(check_vaskor_mcp_connection(program(name), c.provider, short_mcp_limits()), c.expected);
}

// Taken from the program's own function, so the cases follow the endpoint if it changes.
const std::string URL = zelk_mcp_endpoint_url();

// The URL is decisive first: another server's entry is Missing even when it says "Connected". With
// the right URL, Claude's text must show a connection, and both a failure and an unclear status
// give NeedsAuth. For Codex, a logged-out or unknown status gives NeedsAuth, while an absent
// status counts as Connected. Output that is not exactly one JSON array, such as a bare object or
// "[] trailing", is treated as no registration.
INSTANTIATE_TEST_SUITE_P(
    Table, McpState,
    ::testing::Values(
        StateCase{"claude check mark", Provider::Claude,
                  response("zelk-mirt:\n  URL: " + URL + "\n  Status: \u2713 Connected\n"), ZelkConnection::Connected},
        StateCase{"claude failed to connect", Provider::Claude,
                  response("  URL: " + URL + "\n  Status: Failed to connect\n"), ZelkConnection::NeedsAuth},
        StateCase{"claude unclear", Provider::Claude, response("  URL: " + URL + "\n  Status: Needs authentication\n"),
                  ZelkConnection::NeedsAuth},
        StateCase{"claude not registered", Provider::Claude, response("No MCP server found", 1),
                  ZelkConnection::Missing},
        StateCase{"claude elsewhere", Provider::Claude, response("  URL: https://other.example/mcp\n  Connected\n"),
                  ZelkConnection::Missing},
        StateCase{"codex not logged in", Provider::Codex, codex_list(Json::array({codex_entry(URL, "NotLoggedIn")})),
                  ZelkConnection::NeedsAuth},
        StateCase{"codex logged out", Provider::Codex, codex_list(Json::array({codex_entry(URL, "logged-out")})),
                  ZelkConnection::NeedsAuth},
        StateCase{"codex auth unknown", Provider::Codex, codex_list(Json::array({codex_entry(URL, "unknown")})),
                  ZelkConnection::NeedsAuth},
        StateCase{"codex oauth", Provider::Codex, codex_list(Json::array({codex_entry(URL, "OAuth")})),
                  ZelkConnection::Connected},
        StateCase{"codex without auth status", Provider::Codex, codex_list(Json::array({codex_entry(URL)})),
                  ZelkConnection::Connected},
        StateCase{"codex elsewhere", Provider::Codex,
                  codex_list(Json::array({codex_entry("https://other.example/mcp", "OAuth")})),
                  ZelkConnection::Missing},
        StateCase{"codex object instead of array", Provider::Codex, codex_list(codex_entry(URL)),
                  ZelkConnection::Missing},
        StateCase{"codex text after the array", Provider::Codex, response("[] trailing"), ZelkConnection::Missing}),
    test::CaseName{});

TEST(McpOutputTest, recognises_the_oauth_time_out_also_across_the_streams) {
    EXPECT_TRUE(is_oauth_callback_timeout({"Error: Timed Out Waiting For OAuth Callback", "", {}}));
    // Standard output comes first and standard error is joined to it, so "timed out waiting" and "
    // for oauth callback" form the phrase together. Letter case is ignored, but "timed out" alone
    // is not enough.
    EXPECT_TRUE(is_oauth_callback_timeout({"error: timed out waiting", " for oauth callback", {}}));
    EXPECT_FALSE(is_oauth_callback_timeout({"timed out", "", {}}));
}

TEST(McpOutputTest, the_excerpt_prefers_standard_error_and_falls_back_on_blank_output) {
    EXPECT_EQ(command_output_excerpt({"first\nsecond\n", "", {}}, "fallback"), "first\nsecond\n");
    EXPECT_EQ(command_output_excerpt({"out", "err", {}}, "fallback"), "err");
    // White space alone counts as blank, so the fallback is used. Output that does have text keeps
    // its line breaks, as the first case shows.
    EXPECT_EQ(command_output_excerpt({" \n", "", {}}, "fallback"), "fallback");
    EXPECT_EQ(command_output_excerpt({"key zk_live_abcdef", "", {}}, "fallback"), "key [redacted]");
    // The excerpt is cut to 1500 characters: of 2000 letters, the first 1500 remain.
    EXPECT_EQ(command_output_excerpt({std::string(2000, 'a'), "", {}}, "fallback"), std::string(1500, 'a'));
}

class McpRun : public test::ProviderFixture {};

TEST_F(McpRun, keeps_only_the_first_bytes_of_a_flood_and_kills_at_the_deadline) {
    // The flood writes 1 << 20 = 1048576 bytes; the other command sleeps for 30 seconds, far past
    // the deadline it is given.
    install_fake("codex", Json::array({Json::array({"flood", {{{"stdout_bytes", 1 << 20}}}}),
                                       Json::array({"hang", {{{"sleeper", true}, {"sleep", 30}}}})}));
    SpawnOptions flood = new_agent_command(program("codex")).to_spawn_options();
    flood.args = {"flood"};
    auto run = run_cli_with_deadline(flood, 10s, short_mcp_limits());
    ASSERT_TRUE(run) << run.error();
    // Reaching the cap is not an error: the run succeeds and the kept output is exactly the cap
    // long.
    EXPECT_EQ(run->output.stdout_bytes.size(), CLI_OUTPUT_CAP_BYTES);

    SpawnOptions hang = flood;
    hang.args = {"hang"};
    const auto started = std::chrono::steady_clock::now();
    auto stopped = run_cli_with_deadline(hang, 800ms, short_mcp_limits());
    // A run stopped at its deadline is still a value, not an error, so callers have to look at
    // timed_out.
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->timed_out);
    // The bound leaves ample room for the 800 ms deadline and the 500 ms drain, yet is far below
    // the 30 seconds the program would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

class ZelkConnect : public test::ProviderFixture {};

TEST_F(ZelkConnect, claude_without_the_registration_adds_it_and_logs_in_on_a_terminal) {
    // The look-up has two answers, used in turn: not found before the add, and connected after the
    // login.
    install_fake("claude",
                 Json::array({Json::array({"mcp get zelk-mirt",
                                           {response("not found", 1), response("URL: " + URL + "\n\u2713 Connected")}}),
                              Json::array({"mcp add", {response("Added")}}),
                              Json::array({"mcp login zelk-mirt", {response("Authenticated")}})}));
    auto result = local_agent_connect_zelk_blocking(program("claude"), Provider::Claude, short_mcp_limits());
    ASSERT_TRUE(result) << result.error();
    const auto made = calls("claude");
    // The four calls are look-up, add, login and the closing look-up, so index 1 is the add and
    // index 2 the login.
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(made[1]["args"], Json::array({"mcp", "add", "--scope", "user", "--transport", "http", "zelk-mirt", URL}));
    EXPECT_EQ(made[2]["args"], Json::array({"mcp", "login", "zelk-mirt"}));
    // The login must see a terminal, and it must run with the search path built for this program.
    EXPECT_EQ(made[2]["tty"], true);
    EXPECT_EQ(made[2]["path"], build_agent_path(program("claude")));
}

TEST_F(ZelkConnect, a_name_taken_by_another_server_changes_nothing) {
    // The name exists but points to a different URL. The single call counted below shows that
    // neither an add nor a login followed.
    install_fake("codex",
                 Json::array({Json::array({"mcp get zelk-mirt --json", {response("{\"url\":\"https://x/mcp\"}")}})}));
    auto result = local_agent_connect_zelk_blocking(program("codex"), Provider::Codex, short_mcp_limits());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Namnet zelk-mirt används redan av en annan MCP-anslutning");
    EXPECT_EQ(calls("codex").size(), 1u);
}

TEST_F(ZelkConnect, an_add_that_already_logged_in_runs_no_login) {
    // The add itself reports a login, so the sequence goes on to the list, which confirms it with
    // "OAuth".
    install_fake("codex", Json::array({Json::array({"mcp get", {response("", 1)}}),
                                       Json::array({"mcp add", {response("Successfully logged in.")}}),
                                       Json::array({LIST, {codex_list(Json::array({codex_entry(URL, "OAuth")}))}})}));
    ASSERT_TRUE(local_agent_connect_zelk_blocking(program("codex"), Provider::Codex, short_mcp_limits()));
    // The second argument tells the commands apart: "get", "add" or "login" after "mcp", and
    // "plugins" for the list, which begins with --disable.
    for (const auto& call : calls("codex")) EXPECT_NE(call["args"][1], "login");
}

struct LoginCase {
    std::string name;
    // The fake's answer to the login command, in the same form as response() builds; members left
    // out take the fake's defaults.
    Json login;
    std::string expected;
    // Only the case that tests the deadline gets a short one.
    std::chrono::milliseconds deadline = std::chrono::seconds(20);
};

class ZelkLoginFailure : public test::ProviderFixture, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(ZelkLoginFailure, explains_why_the_login_did_not_finish) {
    // The look-up already shows the right URL, so the sequence goes to the login without an add.
    // The list then reports not_logged_in, so even a login that exits cleanly has to end in an
    // error.
    install_fake("codex",
                 Json::array({Json::array({"mcp get", {response("{\"url\":\"" + URL + "\"}")}}),
                              Json::array({"mcp login", {GetParam().login}}),
                              Json::array({LIST, {codex_list(Json::array({codex_entry(URL, "not_logged_in")}))}})}));
    McpLimits limits = short_mcp_limits();
    // Only the connect deadline is shortened; the look-up keeps its 20 seconds.
    limits.connect_deadline = GetParam().deadline;
    auto result = local_agent_connect_zelk_blocking(program("codex"), Provider::Codex, limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().expected);
}

// A reported OAuth time-out and a login that sleeps 30 s against a 1500 ms deadline give the same
// text. An unknown login command means the program is too old. Other failures show the program's
// own output, or a fixed text if it printed nothing. In the last case the login succeeds but the
// list still disagrees, and the message quotes the reported status unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, ZelkLoginFailure,
    ::testing::Values(LoginCase{"oauth time out",
                                {{"stderr", "Error: TIMED OUT waiting for OAuth callback"}, {"exit", 1}},
                                std::string(BROWSER_APPROVAL_LATE_TEXT)},
                      LoginCase{"deadline", {{"sleep", 30}}, std::string(BROWSER_APPROVAL_LATE_TEXT), 1500ms},
                      LoginCase{"too old",
                                {{"stderr", "error: unknown command 'login'"}, {"exit", 2}},
                                "Codex är för gammal för att ansluta Zelk. Uppdatera den och försök igen."},
                      LoginCase{"other failure", {{"stdout", "one\ntwo\n"}, {"exit", 1}}, "one\ntwo\n"},
                      LoginCase{"blank failure", {{"exit", 1}}, "Zelk-inloggningen slutfördes inte"},
                      LoginCase{
                          "still not logged in", Json::object(),
                          "Zelk lades till men inloggningen behöver slutföras (Codex rapporterar: not_logged_in)"}),
    test::CaseName{});

}  // namespace
}  // namespace zelk
