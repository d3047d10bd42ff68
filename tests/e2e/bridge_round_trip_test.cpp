// The bridge from the splash page of window "main" on a real webview: keychain calls go through
// the page script, the script message with reply, the key and access checks and back.
#include <gtest/gtest.h>

#include "e2e_session.h"
#include "platform/windows.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

// Outcomes are gathered in result under the name of the call, as {ok: answer} or {error: text}, so
// a refused call does not keep the later ones from running. The calls are awaited one after
// another because they build on each other: "get" must see what "set" stored, and "after" what
// "delete" left.
constexpr const char* KEYCHAIN_PROBE = R"js(
(async function () {
  // The probe is evaluated again until it reports; the calls must run only once.
  if (location.protocol !== "zelk-vaskor:" || window.zelkProbeRunning) return;
  window.zelkProbeRunning = true;
  var native = window.__ZELK_VASKOR_NATIVE__;
  var result = {};
  async function call(name, command, args) {
    try {
      result[name] = {ok: await native.invoke(command, args)};
    } catch (e) {
      result[name] = {error: String(e && e.message !== undefined ? e.message : e)};
    }
  }
  await call("set", "keychain_set", {key: "zelk_e2e_token", value: "hemligt värde ✓"});
  await call("get", "keychain_get", {key: "zelk_e2e_token"});
  await call("delete", "keychain_delete", {key: "zelk_e2e_token"});
  await call("after", "keychain_get", {key: "zelk_e2e_token"});
  await call("bad_key", "keychain_get", {key: "not_zelk"});
  await call("unknown", "keychain_list", {});
  report("keychain", result);
})();
)js";

// Runs `probe` in the splash page of window "main" until it reports `name`; what it reported.
std::optional<Report> probe_splash_page(const char* probe, const std::string& name) {
    test::TempDir home;
    Session session(home.path(), 0, nullptr);
    std::optional<Report> outcome;
    const int code = session.run([&](Session& s) {
        auto& windows = s.app().windows();
        // The probe returns at once on a page of another protocol, so the splash page has to be
        // current first. If it does not come in time, outcome stays empty and the caller's ASSERT
        // reports it.
        if (s.wait_until([&] { return windows.current_url("main") == std::string(APP_SPLASH_URL); })) {
            outcome = s.probe("main", probe, name);
        }
        // Stands outside the if, so that the loop also ends when the page did not come; otherwise
        // run would go on waiting.
        s.app().loop().request_exit(0);
    });
    // run has joined the thread that wrote outcome, so it can be read here without a lock.
    EXPECT_EQ(code, 0);
    return outcome;
}

TEST(BridgeRoundTrip, keychain_calls_from_the_splash_page_round_trip_and_unknown_names_are_refused) {
    const auto outcome = probe_splash_page(KEYCHAIN_PROBE, "keychain");
    ASSERT_TRUE(outcome.has_value()) << "the page never reported";
    const Json& r = outcome->value;
    EXPECT_EQ(r["set"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["get"], Json({{"ok", "hemligt värde ✓"}}));
    EXPECT_EQ(r["delete"], Json({{"ok", nullptr}}));
    // Reading a deleted key is answered with null, not with an error.
    EXPECT_EQ(r["after"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["bad_key"], Json({{"error", "unsupported Keychain key"}}));
    EXPECT_EQ(r["unknown"], Json({{"error", "Native command is not allowed"}}));
}

// The page itself turns the answer into text, in the member order it has there. Sent as a string,
// that order survives whatever the parsing of the report does to members.
constexpr const char* STATUS_PROBE = R"js(
(async function () {
  if (location.protocol !== "zelk-vaskor:" || window.zelkStatusRunning) return;
  window.zelkStatusRunning = true;
  var answers = [];
  for (var i = 0; i < 3; i++) {
    var status = await window.__ZELK_VASKOR_NATIVE__.invoke("local_agent_status", {workspaceKey: "ws-1", actorId: "a1"});
    answers.push(JSON.stringify(status));
  }
  report("status", answers);
})();
)js";

TEST(BridgeRoundTrip, an_answer_reaches_the_page_with_its_members_in_the_order_they_were_written) {
    const auto outcome = probe_splash_page(STATUS_PROBE, "status");
    ASSERT_TRUE(outcome.has_value()) << "the page never reported";
    const std::string provider =
        "{provider,installed,version,hasThread,threadModel,threadEffort,zelkConnection,account,detailsPending,"
        "astraCliCompatible,models}";
    ASSERT_EQ(outcome->value.size(), 3u);
    for (const Json& text : outcome->value) {
        auto answer = parse_ordered_json(text.get<std::string>());
        ASSERT_TRUE(answer) << text;
        // Names and nesting are compared, not values: {"a":1,"b":[]} reads {a,b[]}.
        EXPECT_EQ(member_order(*answer), "{providers[" + provider + "," + provider + "],activeRuns[],recoveryRuns[]}")
            << text;
    }
}

}  // namespace
}  // namespace zelk::e2e
