/*
 * Exercises the bridge between pages and the native side by sending messages as a page script
 * would and comparing the whole JSON reply. A message passes through the size cap and parsing,
 * then the key, the page's origin and the command table, then the reading of its arguments, and
 * only then reaches a command. Replies may come from the blocking pool while the work they need is
 * queued for the main thread, so the sending helper pumps the main loop as it waits. Effects are
 * read back from the headless windows, keychain and desktop, and a refused call must leave none.
 */
#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "child/spawn.h"
#include "platform/headless/headless.h"
#include "agent/command.h"
#include "agent/cli_run.h"
#include "local_agent/status.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/startup.h"
#include "services/vaskor_origin.h"
#include "shell/vaskor_windows.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// The temporary directory, the desktop and the application depend on each other in that order, so
// they are declared that way and destroyed in reverse.
struct BridgeFixture : testing::Test {
    test::TempDir dir;
    HeadlessPlatform desktop{dir.path()};
    Application app{desktop.platform(), "0123456789abcdefghij", *build_compiled_context()};
    std::string page = vaskor_url().href() + "courses";

    BridgeFixture() {
        desktop.loop.adopt_current_thread();
        // Two windows are needed: main makes the calls, and vaskor-1 shows what other windows hear
        // of them. Both are put on the Vaskor origin, and a test that needs a foreign page moves
        // one of them.
        EXPECT_EQ(open_vaskor_window(app, page, std::nullopt).value_or(""), "main");
        EXPECT_EQ(open_vaskor_window(app, page, std::nullopt).value_or(""), "vaskor-1");
        desktop.windows.set_url("main", page);
        desktop.windows.set_url("vaskor-1", page);
    }

    // Sends a message as the page script would and answers the reply.
    OrderedJson send(const std::string& command, OrderedJson args, const std::string& label = "main",
                     std::optional<std::string> key = std::nullopt) {
        OrderedJson message = OrderedJson::object();
        message["cmd"] = command;
        message["args"] = std::move(args);
        // Without a key argument the application's own key is sent; a given string is sent as it
        // is, which is how a test plays a caller that does not know the key.
        message["key"] = key.value_or(app.ipc_key());
        return send_raw(dump_compact(message), label);
    }
    // Sends message text as it came from a page and answers the reply.
    OrderedJson send_raw(const std::string& text, const std::string& label = "main") {
        // Shared, because the callback can outlive this call when the deadline passes, and because
        // a promise cannot be copied while std::function needs a copyable callable.
        auto reply = std::make_shared<std::promise<std::string>>();
        auto answer = reply->get_future();
        // The address is read at the moment of the call, so set_url before a send decides which
        // origin the message comes from.
        handle_bridge_message(app, label, desktop.windows.current_url(label), PageSource::Web, text,
                              [reply](std::string r) { reply->set_value(std::move(r)); });
        // Commands that run on the blocking pool answer from there; main-thread work queued by
        // either kind runs here.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waiting without pumping could block for the whole deadline: a command may need the main
        // thread to finish, and this is the main thread.
        while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            desktop.loop.run_pending();
        }
        // The reply can be ready while other work of the same command is still queued, such as an
        // event for other windows. Draining once more lets callers read those effects at once.
        desktop.loop.run_pending();
        // Calling get on a promise that is never kept would block for ever, so a missing answer
        // becomes a failure first. The text is cut to 200 characters because some messages here
        // are megabytes long.
        if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ADD_FAILURE() << text.substr(0, 200) << " was not answered";
            return OrderedJson::object();
        }
        return OrderedJson::parse(answer.get());
    }
    static OrderedJson ok(OrderedJson value) { return OrderedJson{{"ok", std::move(value)}}; }
    static OrderedJson error(const std::string& text) { return OrderedJson{{"error", text}}; }
};

TEST_F(BridgeFixture, keychain_values_round_trip_and_the_auth_broadcast_skips_the_caller) {
    // A missing value is a successful null and not an error. It also differs from a stored empty
    // string, which comes back as an empty string two lines further down.
    EXPECT_EQ(send("keychain_get", {{"key", "zelk_token"}}), ok(nullptr));
    EXPECT_EQ(send("keychain_set", {{"key", "zelk_token"}, {"value", ""}}), ok(nullptr));
    EXPECT_EQ(send("keychain_get", {{"key", "zelk_token"}}), ok(""));
    // The caller made the change itself, so only the other window gets the event.
    EXPECT_TRUE(desktop.windows.scripts("main").empty());
    ASSERT_EQ(desktop.windows.scripts("vaskor-1").size(), 1u);
    EXPECT_EQ(desktop.windows.scripts("vaskor-1")[0], "window.dispatchEvent(new Event('zelk:native-auth-changed'))");
    // Deleting a key that is not there succeeds and still announces the change.
    EXPECT_EQ(send("keychain_delete", {{"key", "zelk_refresh_token"}}), ok(nullptr));
    EXPECT_EQ(desktop.windows.scripts("vaskor-1").size(), 2u);
    // Other keys are stored without an announcement; a window off the origin never hears one.
    EXPECT_EQ(send("keychain_set", {{"key", "zelk_"}, {"value", "v"}}), ok(nullptr));
    desktop.windows.set_url("vaskor-1", "https://example.com/");
    EXPECT_EQ(send("keychain_set", {{"key", "zelk_token"}, {"value", "t"}}), ok(nullptr));
    // The count has not moved since the delete, which covers both stores above: a key that is not
    // announced, and an announced key while the window is on a foreign page.
    EXPECT_EQ(desktop.windows.scripts("vaskor-1").size(), 2u);
}

TEST_F(BridgeFixture, keychain_keys_outside_the_rule_and_storage_failures_are_errors) {
    // Each key breaks the rule in one way: no prefix, no underscore after it, a slash, a space,
    // and a prefix in capitals.
    for (const char* key : {"token", "zelk", "zelk_a/b", "zelk_a b", "ZELK_token"}) {
        EXPECT_EQ(send("keychain_get", {{"key", key}}), error("unsupported Keychain key")) << key;
    }
    // The limit is on the whole key: 5 characters of prefix and 155 more make 160, which is
    // accepted, and one more makes 161, which is refused.
    EXPECT_EQ(send("keychain_get", {{"key", "zelk_" + std::string(155, 'a')}}), ok(nullptr));
    EXPECT_EQ(send("keychain_get", {{"key", "zelk_" + std::string(156, 'a')}}), error("unsupported Keychain key"));
    desktop.keychain.fail_with("The keyring is locked");
    // The store's own message reaches the page unchanged.
    EXPECT_EQ(send("keychain_set", {{"key", "zelk_token"}, {"value", "x"}}), error("The keyring is locked"));
    // Nothing was stored, so nothing is announced, although this key normally is.
    EXPECT_TRUE(desktop.windows.scripts("vaskor-1").empty());
}

// Texts are compared in full, so the argument, the command and the fault must all be named. A
// missing argument and one of the wrong type are worded differently, and null for a required
// string counts as the wrong type.
TEST_F(BridgeFixture, argument_errors_name_the_key_and_the_command_and_run_nothing) {
    struct Case {
        const char* command;
        OrderedJson args;
        const char* text;
    } cases[] = {
        {"keychain_get", OrderedJson::object(),
         "invalid args `key` for command `keychain_get`: command keychain_get missing required key key"},
        {"keychain_get",
         {{"key", 5}},
         "invalid args `key` for command `keychain_get`: invalid type: an integer, expected a string"},
        {"keychain_set",
         {{"key", "zelk_token"}, {"value", nullptr}},
         "invalid args `value` for command `keychain_set`: invalid type: null, expected a string"},
        {"open_native_link",
         {{"url", "https://x"}, {"inTab", "yes"}},
         "invalid args `inTab` for command `open_native_link`: invalid type: a string, expected a boolean"},
        {"local_agent_status",
         {{"workspaceKey", "ws"}, {"recoveryOnly", 1}},
         "invalid args `recoveryOnly` for command `local_agent_status`: invalid type: an integer, expected a boolean"},
        // Approval answers: an object of string arrays, each fault named under the `answers` key.
        {"local_agent_respond_approval",
         {{"runId", "r"}, {"requestId", "q"}, {"approved", true}, {"answers", 5}},
         "invalid args `answers` for command `local_agent_respond_approval`: invalid type: expected a map"},
        {"local_agent_respond_approval",
         {{"runId", "r"}, {"requestId", "q"}, {"approved", true}, {"answers", {{"Which?", "a"}}}},
         "invalid args `answers` for command `local_agent_respond_approval`: invalid type: expected a sequence"},
        {"local_agent_respond_approval",
         {{"runId", "r"}, {"requestId", "q"}, {"approved", true}, {"answers", {{"Which?", {1}}}}},
         "invalid args `answers` for command `local_agent_respond_approval`: invalid type: expected a string"},
        {"local_agent_respond_approval",
         {{"runId", "r"}, {"approved", true}},
         "invalid args `requestId` for command `local_agent_respond_approval`: command local_agent_respond_approval "
         "missing required key requestId"},
        {"local_agent_start", OrderedJson::object(),
         "invalid args `request` for command `local_agent_start`: command local_agent_start missing required key "
         "request"},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.command, c.args), error(c.text)) << c.command;
    // Looks in the store itself and not through the bridge. The outer value is the success of the
    // lookup; the inner one is empty because the store with a null value never ran.
    EXPECT_FALSE(desktop.keychain.get("mirt.zelk.vaskor.mac", "zelk_token").value());
}

TEST_F(BridgeFixture, calls_without_the_key_or_outside_the_table_run_nothing) {
    // A call without the key is answered and leaves exactly one line on standard error.
    testing::internal::CaptureStderr();
    // The wrong key has 20 characters, as many as the string the application is built with, so it
    // cannot be told apart by its length.
    EXPECT_EQ(send("keychain_set", {{"key", "zelk_x"}, {"value", "v"}}, "main", std::string("wrong-key-wrong-key!")),
              error("Command keychain_set not allowed by ACL"));
    // Comparing the whole output also shows that neither the key that was sent nor the arguments
    // are written to the log.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[bridge] dropped a call without the IPC key: command `keychain_set` from window `main`\n");
    EXPECT_FALSE(desktop.keychain.get("mirt.zelk.vaskor.mac", "zelk_x").value());
    // Now the key is right and the page is wrong. The answer has the same wording as for a wrong
    // key, so the caller does not learn which check refused it.
    desktop.windows.set_url("main", "https://evil.example/");
    EXPECT_EQ(send("keychain_get", {{"key", "zelk_token"}}), error("Command keychain_get not allowed by ACL"));
    desktop.windows.set_url("main", page);
    // Key and page are both right here; only the command is missing from the table.
    EXPECT_EQ(send("plugin:window|close", OrderedJson::object()),
              error("Command plugin:window|close not allowed by ACL"));
}

// A frame without the key must not be able to hold the main thread with a message that is
// expensive to read: with or without the key, a message costs about what a plain parse of the
// same bytes costs, and one over the size cap is refused unread.
TEST_F(BridgeFixture, costly_messages_are_answered_in_about_the_time_of_a_plain_parse) {
    // The names are all different, because a repeated name would have the message refused.
    // Comparing each name with all earlier ones would take about 100,000 * 100,000 / 2, or 5
    // billion, comparisons, and such a cost shows clearly in the timing.
    std::string members;
    for (int i = 0; i < 100'000; ++i) members += ",\"m" + std::to_string(i) + "\":0";
    // The second shape is a long list of small objects, which costs in the number of values and
    // not in the names of one object.
    std::string objects;
    for (int i = 0; i < 200'000; ++i) objects += ",{}";
    // The required key comes first and is valid, so with the right IPC key the command succeeds
    // and the extra members are simply ignored.
    const std::string wide_args = R"({"key":"zelk_token")" + members + "}";
    const std::string long_args = R"({"key":"zelk_token","list":[{})" + objects + "]}";
    for (const std::string& args : {wide_args, long_args}) {
        for (const std::string& key : {std::string("wrong-key-wrong-key!"), app.ipc_key()}) {
            // The IPC key stands last in the text, so a reader going from front to back meets all
            // the costly arguments before it can know whether the caller is allowed.
            const std::string text = R"({"cmd":"keychain_get","args":)" + args + R"(,"key":")" + key + "\"}";
            // The best of three runs is used on both sides, which keeps a single slow run from
            // deciding the comparison.
            const double plain = test::best_seconds_of(3, [&] { ASSERT_TRUE(parse_json(text)); });
            OrderedJson reply;
            const double bridge = test::best_seconds_of(3, [&] { reply = send_raw(text); });
            std::cout << text.size() << " bytes, " << (key == app.ipc_key() ? "with" : "without")
                      << " the key: plain parse " << plain << " s, bridge " << bridge << " s\n";
            // The factor bounds growth and the constant absorbs the helper's short waits. If a
            // plain parse takes 0.02 s, the bridge may take 10 * 0.02 + 0.05 = 0.25 s.
            EXPECT_LT(bridge, 10 * plain + 0.05);
            if (key == app.ipc_key())
                EXPECT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 200);
            else
                EXPECT_EQ(reply, error("Command keychain_get not allowed by ACL"));
        }
    }
    // The argument alone is as long as the cap, so the text around it puts the message over. It is
    // well formed and carries the right key, which leaves its size as the reason for the refusal.
    std::string huge = R"({"cmd":"keychain_get","args":{"key":")" + std::string(MAX_BRIDGE_MESSAGE_BYTES, 'a') +
                       R"("},"key":")" + app.ipc_key() + "\"}";
    EXPECT_EQ(send_raw(huge), error("invalid bridge message"));
    // A name that occurs twice makes the message invalid even inside the arguments, so there is
    // never a question of which value counts.
    EXPECT_EQ(
        send_raw(R"({"cmd":"keychain_get","args":{"key":"zelk_token","key":"zelk_x"},"key":")" + app.ipc_key() + "\"}"),
        error("invalid bridge message"));
    // This is valid JSON, but a message has to be an object.
    EXPECT_EQ(send_raw(R"(["keychain_get"])"), error("invalid bridge message"));
}

TEST_F(BridgeFixture, vaskor_links_open_in_windows_and_other_links_are_refused) {
    EXPECT_EQ(send("open_native_link", {{"url", vaskor_url().href() + "sites"}, {"inTab", true}}), ok(nullptr));
    // The fixture already used main and vaskor-1, so the next window is vaskor-2. Opened as a tab,
    // it must share the tab group of the window that asked.
    ASSERT_TRUE(desktop.windows.window("vaskor-2"));
    EXPECT_EQ(desktop.windows.window("vaskor-2")->tab_group, desktop.windows.window("main")->tab_group);
    // The host is right and only the scheme differs, so a plain http link is treated like a
    // foreign one.
    EXPECT_EQ(send("open_native_link", {{"url", "http://" + vaskor_url().host() + "/"}, {"inTab", false}}),
              error("only Vaskor links can open inside Zelk Vaskor"));
    EXPECT_EQ(send("open_native_link", {{"url", "https://other.example/"}, {"inTab", false}}),
              error("only Vaskor links can open inside Zelk Vaskor"));
    // A relative link cannot be parsed without a base, which is a different error from a link to
    // the wrong place.
    EXPECT_EQ(send("open_native_link", {{"url", "/relative"}, {"inTab", false}}), error("invalid Vaskor URL"));
    // The port, like credentials, path, query and fragment, is not examined.
    const std::string with_port = "https://user:pw@" + vaskor_url().hostname() + ":8443/x?q#f";
    EXPECT_EQ(send("open_native_link", {{"url", with_port}, {"inTab", false}}), ok(nullptr));
    // The number follows directly on vaskor-2, so the refused links in between opened no window.
    ASSERT_TRUE(desktop.windows.window("vaskor-3"));
}

TEST_F(BridgeFixture, the_badge_is_set_only_through_a_vaskor_window) {
    EXPECT_EQ(send("set_dock_badge", {{"count", 3}}), ok(nullptr));
    // Zero, a negative number and a missing count are all accepted, and each of them clears the
    // badge.
    EXPECT_EQ(send("set_dock_badge", {{"count", 0}}), ok(nullptr));
    EXPECT_EQ(send("set_dock_badge", {{"count", -2}}), ok(nullptr));
    EXPECT_EQ(send("set_dock_badge", OrderedJson::object()), ok(nullptr));
    EXPECT_EQ(
        send("set_dock_badge", {{"count", 1.5}}),
        error(
            "invalid args `count` for command `set_dock_badge`: invalid type: a floating point number, expected i64"));
    // The signed range ends at 2^63 - 1; above it the count is refused, never wrapped.
    EXPECT_EQ(send("set_dock_badge", {{"count", std::uint64_t{INT64_MAX}}}), ok(nullptr));
    // Converted to a signed number, 2^63 would become the lowest negative value and 2^64 - 1 would
    // become -1. Both would pass for a request to clear the badge.
    for (const std::uint64_t count : {std::uint64_t{INT64_MAX} + 1, std::uint64_t{UINT64_MAX}}) {
        EXPECT_EQ(send("set_dock_badge", {{"count", count}}),
                  error("invalid args `count` for command `set_dock_badge`: invalid type: an integer, expected i64"));
    }
    // Five entries for five accepted calls: the count 3, three clears and the largest count. The
    // refused calls left no trace.
    EXPECT_EQ(desktop.desktop.badges(),
              (std::vector<std::optional<std::int64_t>>{3, std::nullopt, std::nullopt, std::nullopt, INT64_MAX}));
}

TEST_F(BridgeFixture, external_links_open_only_for_http_and_https) {
    // The desktop receives the address as parsed and written out again, with the space encoded,
    // and not the text from the page.
    EXPECT_EQ(send("open_external_url", {{"url", "https://example.com/a b"}}), ok(nullptr));
    EXPECT_EQ(send("open_external_url", {{"url", "http://example.com/"}}), ok(nullptr));
    EXPECT_EQ(desktop.desktop.opened(), (std::vector<std::string>{"https://example.com/a%20b", "http://example.com/"}));
    // A mail or telephone link parses well and is refused for its scheme, while an address without
    // a scheme does not parse at all and gets the other error.
    EXPECT_EQ(send("open_external_url", {{"url", "mailto:a@example.com"}}), error("unsupported external URL"));
    EXPECT_EQ(send("open_external_url", {{"url", "tel:123"}}), error("unsupported external URL"));
    EXPECT_EQ(send("open_external_url", {{"url", "example.com"}}), error("invalid external URL"));
    EXPECT_EQ(desktop.desktop.opened().size(), 2u);
}

TEST_F(BridgeFixture, agent_status_validates_the_workspace_key_and_lists_runs_in_order) {
    // The values are an empty key, one character over the limit, and two characters that are not
    // allowed. The longest accepted key, with 160 characters, is used further down.
    for (const std::string& bad : {std::string(""), std::string(161, 'a'), std::string("a b"), std::string("a/b")}) {
        EXPECT_EQ(send("local_agent_status", {{"workspaceKey", bad}}), error("Ogiltig workspace-identitet"));
    }
    auto run = std::make_shared<RunControl>();
    run->run_id = "local-1-1";
    run->workspace_key = "ws";
    run->actor_id = "a1";
    // The arguments are given with b before a and are expected back as a and then b, because Json
    // keeps its members sorted by name.
    run->set_current_approval(
        PendingApproval{"r1", "zelk-mirt", "Spara", "Får jag?", Json{{"b", 1}, {"a", 2}}, std::nullopt});
    // The run is entered twice, as a live run and as a record. The status reports them separately,
    // under activeRuns and recoveryRuns.
    app.agent_state()->add_run(run);
    app.agent_state()->add_run_record("local-1-1", "claude", "ws", std::string("a1"), "hej", 7);
    // No agent program can be found: an empty search path and an empty home.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("PATH", (dir.path() / "bin").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    const OrderedJson status = send("local_agent_status", {{"workspaceKey", std::string(160, 'w')}})["ok"];
    ASSERT_EQ(status["providers"].size(), 2u);
    // Comparing the text and not the parsed value fixes the order of the members, and the index
    // fixes the order of the providers, with codex first.
    EXPECT_EQ(dump_compact(status["providers"][1]),
              R"({"provider":"claude","installed":false,"version":null,"hasThread":false,"threadModel":null,)"
              R"("threadEffort":null,"zelkConnection":"missing","account":"unknown","detailsPending":false,)"
              R"("astraCliCompatible":null,"models":null})");
    EXPECT_EQ(status["providers"][0]["provider"], "codex");
    ::setenv("PATH", saved_path.c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
    // A request for recovery only lists no providers, but still answers with the runs and records
    // of this workspace and actor.
    const OrderedJson with_actor =
        send("local_agent_status", {{"workspaceKey", "ws"}, {"actorId", "a1"}, {"recoveryOnly", true}})["ok"];
    EXPECT_TRUE(with_actor["providers"].empty());
    // The approval the run waits for has its members in a pending approval's order.
    EXPECT_EQ(dump_compact(with_actor["activeRuns"]),
              R"([{"actorId":"a1","runId":"local-1-1","provider":"claude","workspaceKey":"ws","approval":)"
              R"({"requestId":"r1","serverName":"zelk-mirt","toolTitle":"Spara","message":"Får jag?",)"
              R"("arguments":{"a":2,"b":1}}}])");
    ASSERT_EQ(with_actor["recoveryRuns"].size(), 1u);
    EXPECT_EQ(with_actor["recoveryRuns"][0]["request"], "hej");
    // Without an actor: only runs started without one, and no records.
    const OrderedJson no_actor = send("local_agent_status", {{"workspaceKey", "ws"}})["ok"];
    EXPECT_TRUE(no_actor["activeRuns"].empty());
    EXPECT_TRUE(no_actor["recoveryRuns"].empty());
}

TEST_F(BridgeFixture, cancel_kills_the_runs_process_group_or_says_it_has_ended) {
    // A run that is not registered is reported as already ended.
    EXPECT_EQ(send("local_agent_cancel", {{"runId", "local-9-9"}}), error("Körningen är redan avslutad"));
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"60"};
    // Cancelling signals the whole group. Without a group of its own the child would share that of
    // the test program, and the signal would be meant for both.
    options.new_process_group = true;
    auto child = spawn_result_or_error(spawn_process(options));
    ASSERT_TRUE(child);
    // The driver takes over the child, so from here on the process is reached through the run.
    auto run = std::make_shared<RunControl>(
        make_cli_run_driver(Provider::Claude, std::make_shared<ChildProcess>(std::move(*child))));
    run->run_id = "local-1-2";
    app.agent_state()->add_run(run);
    EXPECT_EQ(send("local_agent_cancel", {{"runId", "local-1-2"}}), ok(nullptr));
    EXPECT_TRUE(run->cancelled.load());
    // Waiting collects the ended child, and the signal number shows that it was killed outright,
    // long before its 60 seconds were over.
    EXPECT_EQ(run->driver_as<CliRunDriver>()->wait_child().value().signal, SIGKILL);
}

// A fake `codex` (tests/fakes/fake_agent_cli.py) in a temporary HOME and PATH whose Zelk server is
// registered and signed in once it has logged in.
struct ProviderBridgeFixture : BridgeFixture {
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Optional, so that an unset HOME is not mistaken for an empty one.
    std::optional<std::string> saved_home =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;

    ProviderBridgeFixture() {
        const auto home = dir.path() / "home";
        const auto bin = dir.path() / "bin";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(bin);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", bin.c_str(), 1);
        const std::string url = zelk_mcp_endpoint_url();
        const Json entry = {{"name", "zelk-mirt"}, {"transport", {{"url", url}}}, {"auth_status", "o_auth"}};
        // Each entry pairs a command line with a list of answers: the server's address for the
        // lookup, an empty answer for the login, and then a server list that shows it signed in.
        const Json scenario = Json::array({
            Json::array({"mcp get zelk-mirt --json", {{{"stdout", Json{{"url", url}}.dump()}}}}),
            Json::array({"mcp login", {Json::object()}}),
            Json::array(
                {"--disable plugins --disable apps mcp list --json", {{{"stdout", Json::array({entry}).dump()}}}}),
        });
        test::write_file(home / "fake-codex.json", scenario.dump());
        // The version question is answered by the shell itself, and everything else goes to the
        // Python fake. Python is named by its full path because PATH holds nothing but this
        // directory.
        test::write_file(bin / "codex",
                         "#!/bin/sh\nif [ \"$*\" = --version ]; then echo 'codex 0.160.0'; exit 0; fi\n"
                         "exec /usr/bin/python3 " +
                             test::test_fake("fake_agent_cli.py").string() + " codex \"$@\"\n");
        // A written file is not executable by itself, and without that permission the program
        // could not be run.
        std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
    }
    // Runs before the base fixture is taken apart, so the environment no longer points into the
    // temporary directory when that goes away.
    ~ProviderBridgeFixture() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    }
};

TEST_F(ProviderBridgeFixture, a_codex_connect_closes_idle_app_servers_and_brings_the_window_back) {
    const std::string idle_key = thread_key(Provider::Codex, "ws", std::string("a1"));
    // A null session is enough here, since only the number of entries is checked.
    app.codex_sessions()->insert(idle_key, nullptr);
    // Moves the focus away from the calling window, so that finding it on main afterwards proves
    // the connect brought it back.
    ASSERT_TRUE(desktop.windows.set_focus("vaskor-1"));
    EXPECT_EQ(send("local_agent_connect_zelk", {{"provider", "codex"}}), ok(nullptr));
    EXPECT_EQ(app.codex_sessions()->size(), 0u);
    EXPECT_EQ(desktop.windows.focused_label(), "main");
    // Claude is not installed here: nothing is run and the sessions stay as they are.
    app.codex_sessions()->insert(idle_key, nullptr);
    EXPECT_EQ(send("local_agent_connect_zelk", {{"provider", "claude"}}),
              error("Claude Code hittades inte på den här datorn"));
    EXPECT_EQ(app.codex_sessions()->size(), 1u);
    app.codex_sessions()->close_all();
}

TEST_F(ProviderBridgeFixture, provider_commands_read_their_arguments_first) {
    // The provider is read before anything is started, so an unknown name is an argument error
    // that lists the accepted ones.
    EXPECT_EQ(send("local_agent_install", {{"provider", "gemini"}}),
              error("invalid args `provider` for command `local_agent_install`: unknown variant `gemini`, expected "
                    "`codex` or `claude`"));
    const auto status = send("local_agent_provider_status", {{"workspaceKey", "ws"}, {"provider", "claude"}});
    ASSERT_TRUE(status.contains("ok"));
    // Only codex exists in the search path of this fixture. A provider that is not installed also
    // has no details left to wait for.
    EXPECT_EQ(status["ok"]["installed"], false);
    EXPECT_EQ(status["ok"]["detailsPending"], false);
}

TEST_F(BridgeFixture, every_command_name_is_matched_exactly_and_answered) {
    EXPECT_TRUE(is_bridge_command("keychain_get"));
    EXPECT_TRUE(is_bridge_command("local_agent_respond_approval"));
    // The near misses differ in the last letter, in the case of the first, and by a space at the
    // end, so a match on length, on a prefix or without regard to case would be caught.
    EXPECT_FALSE(is_bridge_command("keychain_gex"));
    EXPECT_FALSE(is_bridge_command("Keychain_get"));
    EXPECT_FALSE(is_bridge_command("keychain_get "));
    // A dropped resolver still settles its promise.
    std::string reply;
    {
        // The resolver goes out of scope without having been called, and its destructor sends the
        // answer. The string it writes to is therefore declared outside the scope.
        Resolver resolver([&](std::string r) { reply = std::move(r); });
    }
    EXPECT_EQ(reply, R"({"error":"the command ended without an answer"})");
}

}  // namespace
}  // namespace zelk
