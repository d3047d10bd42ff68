// The keychain commands from the splash page of window "main" against a real Secret Service: the
// program runs under its own session bus (dbus-run-session) and starts a GNOME Keyring daemon of
// its own there, with a private HOME and runtime folder, before the application is built.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child/child_process.h"
#include "e2e_session.h"
#include "keyring_daemon.h"
#include "platform/secret/secret_keychain.h"
#include "platform/windows.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;

// The service name the application stores its entries under.
const std::string SERVICE = "mirt.zelk.vaskor.mac";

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
  await call("before", "keychain_get", {key: "zelk_e2e_secret"});
  await call("set", "keychain_set", {key: "zelk_e2e_secret", value: "hemligt värde ✓"});
  await call("get", "keychain_get", {key: "zelk_e2e_secret"});
  await call("replace", "keychain_set", {key: "zelk_e2e_secret", value: "andra"});
  await call("get_again", "keychain_get", {key: "zelk_e2e_secret"});
  report("stored", result);
})();
)js";

constexpr const char* REMOVE_PROBE = R"js(
(async function () {
  if (location.protocol !== "zelk-vaskor:" || window.zelkRemoveRunning) return;
  window.zelkRemoveRunning = true;
  var native = window.__ZELK_VASKOR_NATIVE__;
  var result = {};
  async function call(name, command, args) {
    try {
      result[name] = {ok: await native.invoke(command, args)};
    } catch (e) {
      result[name] = {error: String(e && e.message !== undefined ? e.message : e)};
    }
  }
  await call("delete", "keychain_delete", {key: "zelk_e2e_secret"});
  await call("after", "keychain_get", {key: "zelk_e2e_secret"});
  await call("outside_the_list", "keychain_list", {});
  report("removed", result);
})();
)js";

TEST(BridgeSecretService, keychain_calls_from_the_splash_page_reach_the_secret_service_and_unknown_names_are_refused) {
    test::TempDir home;
    // The folders the session will use, set before the daemon starts so that its keyring files
    // and control socket live there too.
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    const fs::path runtime = home.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (const char* name : {"GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "SECRET_BACKEND"}) ::unsetenv(name);

    auto keyring = start_keyring();
    ASSERT_TRUE(keyring) << keyring.error();

    SecretKeychain secret_service(10s);
    std::optional<Report> stored;
    std::optional<Report> removed;
    Result<std::optional<std::string>> in_service = fail("not read");
    int code = -1;
    {
        Session session(home.path(), 0, nullptr);
        session.platform().keychain = &secret_service;
        code = session.run([&](Session& s) {
            auto& windows = s.app().windows();
            if (s.wait_until([&] { return windows.current_url("main") == std::string(APP_SPLASH_URL); })) {
                stored = s.probe("main", KEYCHAIN_PROBE, "stored", 60s);
                // Read behind the page's back: the value is in the Secret Service itself.
                in_service = secret_service.get(SERVICE, "zelk_e2e_secret");
                if (stored) removed = s.probe("main", REMOVE_PROBE, "removed", 60s);
            }
            s.app().loop().request_exit(0);
        });
    }
    // What the page stored went to the Secret Service, and its removal too.
    auto left = secret_service.get(SERVICE, "zelk_e2e_secret");
    kill_process_group(*keyring);
    (void)keyring->wait();

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(stored.has_value()) << "the page never reported its stores";
    const Json& s = stored->value;
    EXPECT_EQ(s["before"], Json({{"ok", nullptr}}));
    EXPECT_EQ(s["set"], Json({{"ok", nullptr}}));
    EXPECT_EQ(s["get"], Json({{"ok", "hemligt värde ✓"}}));
    EXPECT_EQ(s["replace"], Json({{"ok", nullptr}}));
    EXPECT_EQ(s["get_again"], Json({{"ok", "andra"}}));
    ASSERT_TRUE(in_service) << in_service.error();
    EXPECT_EQ(*in_service, std::optional<std::string>("andra"));
    ASSERT_TRUE(removed.has_value()) << "the page never reported its removal";
    const Json& r = removed->value;
    EXPECT_EQ(r["delete"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["after"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["outside_the_list"], Json({{"error", "Native command is not allowed"}}));
    ASSERT_TRUE(left) << left.error();
    EXPECT_FALSE(left->has_value());
}

}  // namespace
}  // namespace zelk::e2e
