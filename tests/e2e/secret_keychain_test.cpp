// The libsecret keychain against a real Secret Service: a private D-Bus session bus with a
// GNOME Keyring daemon of its own, and a process whose session bus leads nowhere.
//
// The program runs in three stages, told apart by ZELK_SECRET_E2E_STAGE:
//   (none)      prepares a private HOME and XDG_RUNTIME_DIR under a fresh temporary folder, then
//               runs the two stages below as children with deadlines and removes the folder;
//   keyring     runs under dbus-run-session, starts gnome-keyring-daemon with an empty login
//               password and runs the tests that need a Secret Service;
//   no-service  runs with a session bus address that leads nowhere;
//   silent      runs under dbus-run-session with a Secret Service that never answers.
// GLib keeps one session bus connection per process, so the two kinds of test cannot share one.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/interrupt.h"
#include "base/os_error.h"
#include "child/spawn.h"
#include "keyring_daemon.h"
#include "platform/secret/secret_keychain.h"
#include "support/test_support.h"

// Checks how a keychain stores, finds, replaces, labels and removes secrets, and how it fails when
// the bus or the service behind it is missing or mute. Without a stage in the environment, main
// builds an isolated environment and starts this same executable once for each stage, and a
// nonzero exit from a stage becomes the exit code of the whole run. With a stage set, main runs
// the tests directly, and each fixture skips its tests when the stage is not its own. Outcomes are
// mostly compared as text, so a missing entry, an empty secret and an error stay distinct.
extern char** environ;

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* STAGE_VARIABLE = "ZELK_SECRET_E2E_STAGE";
const std::string SERVICE = "mirt.zelk.vaskor.mac";

// Copies the process environment into a map that can be edited per child without touching this
// process. Each entry is split at its first equals sign, so "A=b=c" gives the name "A" and the
// value "b=c"; an entry without one is left out.
std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    return environment;
}

// Waits for a child at most `limit`; past it the child's whole group is killed and the stage
// counts as failed.
int wait_with_deadline(ChildProcess& child, std::chrono::steady_clock::duration limit, const std::string& what) {
    // The steady clock keeps the limit right even when the wall clock is set during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Three outcomes are told apart here: an error, an empty value while the child still runs,
        // and an exit status once it has ended.
        auto status = child.try_wait();
        if (!status) {
            std::cerr << what << ": " << status.error().message << "\n";
            return 1;
        }
        if (*status) {
            // The child's own exit code is reduced to 0 or 1, which is all the outer stage
            // compares.
            return (*status)->success() ? 0 : 1;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::cerr << what << " did not finish in time\n";
    // Killing only the direct child could leave the processes it started running, such as a test
    // program under dbus-run-session. The wait that follows reaps the killed child.
    kill_process_group(child);
    (void)child.wait();
    return 1;
}

// Starts one child and blocks until it ends or 60 seconds pass, so stages run one after another. A
// program that cannot be started counts as a failed stage, the same as one whose tests fail.
int run_stage(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> environment,
              const std::string& what) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.environment = std::move(environment);
    options.stdin_mode = StdioMode::Null;
    // wait_with_deadline kills by process group. Without a group of its own, the child would share
    // this process's group.
    options.new_process_group = true;
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) {
        std::cerr << what << ": " << child.error() << "\n";
        return 1;
    }
    return wait_with_deadline(*child, 60s, what);
}

// Returns 0 only when every stage returned 0. A failing stage does not stop the later ones, so one
// run shows all the failures.
int run_outer_stage() {
    std::string pattern = (fs::temp_directory_path() / "zelk-secret-e2e-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so the buffer must be
    // writable and holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "cannot create a temporary folder: " << os_error_text(errno) << "\n";
        return 1;
    }
    const fs::path root = pattern;
    const fs::path home = root / "home";
    const fs::path runtime = root / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    // The XDG rules want the runtime folder open to its owner alone, and create_directories would
    // leave its mode to the umask.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    // The children must run this very executable, whatever the current folder or the way it was
    // started, so its path comes from /proc and not from argv.
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    auto environment = current_environment();
    // Inherited values could lead a child to the user's real session bus or keyring, or make
    // libsecret choose another backend than the Secret Service.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL",
                             "SSH_AUTH_SOCK", "SECRET_BACKEND"}) {
        environment.erase(name);
    }
    environment["HOME"] = home.string();
    environment["XDG_RUNTIME_DIR"] = runtime.string();
    // The XDG folders are set explicitly because inherited values would take precedence over the
    // new HOME.
    environment["XDG_DATA_HOME"] = (home / ".local/share").string();
    environment["XDG_CONFIG_HOME"] = (home / ".config").string();
    environment["XDG_CACHE_HOME"] = (home / ".cache").string();

    auto keyring_environment = environment;
    keyring_environment[STAGE_VARIABLE] = "keyring";
    // The "--" ends the options of dbus-run-session, so what follows is the command it runs. It
    // gives that command the address of its new bus, which is why none is set here.
    const int keyring = run_stage("dbus-run-session", {"--", self, "--gtest_filter=SecretKeychainWithKeyring.*"},
                                  keyring_environment, "the keyring stage");

    auto lonely_environment = environment;
    lonely_environment[STAGE_VARIABLE] = "no-service";
    // The address is set to a socket path that nothing creates, not merely left unset, because
    // GLib would otherwise look for a session bus by other means.
    lonely_environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime / "no-such-bus").string();
    const int lonely =
        run_stage(self, {"--gtest_filter=SecretKeychainWithoutService.*"}, lonely_environment, "the no-service stage");

    auto silent_environment = environment;
    silent_environment[STAGE_VARIABLE] = "silent";
    const int silent = run_stage("dbus-run-session", {"--", self, "--gtest_filter=SecretKeychainWithSilentService.*"},
                                 silent_environment, "the silent-service stage");

    // The overload with an error code does not throw, so a folder that cannot be removed leaves
    // the test result as it is.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return keyring == 0 && lonely == 0 && silent == 0 ? 0 : 1;
}

// A readout of a lookup that compares and prints well: "none", "value:<text>" or "error:<text>".
std::string readout(const Result<std::optional<std::string>>& result) {
    if (!result) {
        return "error:" + result.error();
    }
    // The outer result has already been checked, so only presence is left to decide. A stored
    // empty secret reads "value:", while a missing entry reads "none".
    return *result ? "value:" + **result : "none";
}

bool in_stage(const char* stage) {
    const char* value = std::getenv(STAGE_VARIABLE);
    return value != nullptr && std::string(value) == stage;
}

// ---------------------------------------------------------------------------------------------
// With a Secret Service.

class SecretKeychainWithKeyring : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so a run in another stage without a
    // filter does not fail for want of a keyring.
    void SetUp() override {
        if (!in_stage("keyring")) {
            GTEST_SKIP() << "runs only inside the private keyring session";
        }
    }
    // Each test gets a new keychain object, but the daemon behind it serves the whole stage.
    // Entries that one test leaves behind are therefore still there for the next.
    SecretKeychain keychain{10s};
};

TEST_F(SecretKeychainWithKeyring, stores_replaces_reads_and_removes_entries_by_service_and_account) {
    ASSERT_EQ(readout(keychain.get(SERVICE, "zelk_token")), "none");

    // The second entry overwrites the first, the third has an empty secret, and the fourth reuses
    // an account name under another service. Together they show that both parts of the key count.
    for (const auto& [service, account, value] :
         {std::tuple<std::string, std::string, std::string>{SERVICE, "zelk_token", "first"},
          {SERVICE, "zelk_token", "andra lösenordet ✓"},
          {SERVICE, "zelk_refresh_token", ""},
          {"another.service", "zelk_token", "elsewhere"}}) {
        auto stored = keychain.set(service, account, value);
        ASSERT_TRUE(stored) << stored.error();
    }

    EXPECT_EQ(readout(keychain.get(SERVICE, "zelk_token")), "value:andra lösenordet ✓");
    EXPECT_EQ(readout(keychain.get(SERVICE, "zelk_refresh_token")), "value:");
    EXPECT_EQ(readout(keychain.get("another.service", "zelk_token")), "value:elsewhere");

    EXPECT_EQ(keychain.remove(SERVICE, "zelk_token"), true);
    // Removing an entry that is already gone is not an error: the answer is false, not a failure.
    EXPECT_EQ(keychain.remove(SERVICE, "zelk_token"), false);
    EXPECT_EQ(readout(keychain.get(SERVICE, "zelk_token")), "none");
    EXPECT_EQ(readout(keychain.get("another.service", "zelk_token")), "value:elsewhere");
    EXPECT_EQ(readout(keychain.get(SERVICE, "zelk_refresh_token")), "value:");
}

TEST_F(SecretKeychainWithKeyring, an_entry_is_one_labelled_item_of_the_default_collection) {
    // Writing twice under one key is what gives the count at the end its meaning: a second item
    // instead of a replacement would make it 2.
    for (const char* value : {"value", "value 2"}) {
        auto stored = keychain.set(SERVICE, "zelk_label_check", value);
        ASSERT_TRUE(stored) << stored.error();
    }

    GError* error = nullptr;
    // The test reads through libsecret directly, so it sees the stored items themselves and not
    // the keychain's view of them. The load flags are needed because the item list is empty until
    // the items have been loaded.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_LOAD_ITEMS, nullptr, &error);
    // When no collection has the default alias, libsecret returns null without setting an error,
    // so the message cannot be taken from it blindly.
    ASSERT_NE(collection, nullptr) << (error != nullptr ? error->message : "no default collection");

    int matches = 0;
    GList* items = secret_collection_get_items(collection);
    for (GList* node = items; node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        GHashTable* attributes = secret_item_get_attributes(item);
        const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
        const auto* owner = static_cast<const char*>(g_hash_table_lookup(attributes, "service"));
        // The collection may also hold items from other tests, so only this test's own account
        // name is counted.
        if (account != nullptr && std::string(account) == "zelk_label_check") {
            ++matches;
            ASSERT_NE(owner, nullptr);
            EXPECT_EQ(std::string(owner), SERVICE);
            gchar* label = secret_item_get_label(item);
            EXPECT_EQ(std::string(label), "Zelk Vaskor: zelk_label_check");
            g_free(label);
        }
        g_hash_table_unref(attributes);
    }
    // The list and a reference to each item belong to the caller, so both are released here; the
    // attribute table and the label are released inside the loop.
    g_list_free_full(items, g_object_unref);
    g_object_unref(collection);
    g_object_unref(service);
    EXPECT_EQ(matches, 1);
    EXPECT_EQ(keychain.remove(SERVICE, "zelk_label_check"), true);
}

TEST_F(SecretKeychainWithKeyring, refuses_keys_that_would_name_another_entry_or_are_not_text) {
    // The explicit length of 11 keeps the zero byte and the "en" after it; without it the string
    // would end at "zelk_tok". The second key holds a byte that is never valid in UTF-8.
    for (const std::string& account : {std::string("zelk_tok\0en", 11), std::string("zelk_\xff")}) {
        EXPECT_EQ(keychain.set(SERVICE, account, "v").error(), "unsupported Keychain key");
        EXPECT_EQ(keychain.get(SERVICE, account).error(), "unsupported Keychain key");
        EXPECT_EQ(keychain.remove(SERVICE, account).error(), "unsupported Keychain key");
    }
    // "zelk_tok" is what the first key becomes when cut at its zero byte, so an entry here would
    // mean that the refused key had been stored in shortened form.
    EXPECT_EQ(readout(keychain.get(SERVICE, "zelk_tok")), "none");
}

// ---------------------------------------------------------------------------------------------
// Without a Secret Service.

class SecretKeychainWithoutService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_stage("no-service")) {
            GTEST_SKIP() << "runs only with a session bus address that leads nowhere";
        }
    }
};

// Lists files and folders at any depth, by path only, so a change inside an existing file does not
// show. A root that cannot be opened gives an empty list instead of an exception.
std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        found.push_back(it->path());
    }
    return found;
}

TEST_F(SecretKeychainWithoutService, every_call_answers_the_bus_error_and_nothing_is_written) {
    // The message GLib itself gives for this bus address is the text the keychain must pass on.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_EQ(bus, nullptr);
    const std::string expected = error->message;
    g_error_free(error);
    ASSERT_FALSE(expected.empty());

    const auto files_before = files_under(std::getenv("HOME"));
    SecretKeychain keychain{5s};
    const auto started = std::chrono::steady_clock::now();
    auto stored = keychain.set(SERVICE, "zelk_token", "secret-that-must-not-land-on-disk");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), expected);
    auto read = keychain.get(SERVICE, "zelk_token");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), expected);
    auto removed = keychain.remove(SERVICE, "zelk_token");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), expected);
    // Three calls together must take less than the limit of a single one, which shows that they
    // fail on the connection and do not wait for a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // An unchanged listing rules out a fallback that puts the secret in a new file under HOME.
    EXPECT_EQ(files_under(std::getenv("HOME")), files_before);
}

// ---------------------------------------------------------------------------------------------
// With a Secret Service that takes the name and then never answers.

class SecretKeychainWithSilentService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_stage("silent")) {
            GTEST_SKIP() << "runs only inside a session whose Secret Service never answers";
        }
    }
};

TEST_F(SecretKeychainWithSilentService, a_call_gives_up_at_its_deadline_with_a_clear_text) {
    auto silent = e2e::SilentSecretService::start();
    ASSERT_TRUE(silent) << silent.error();

    SecretKeychain keychain{300ms};
    const auto started = std::chrono::steady_clock::now();
    auto stored = keychain.set(SERVICE, "zelk_token", "v");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "The Secret Service did not answer within 300 milliseconds");
    // The lower bound shows that the call really waited for its limit; the upper one is generous
    // so that a slow machine does not fail the test.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 5s);

    // A second call must meet the same limit with the same text, so the first timeout has not left
    // the keychain stuck or in another state.
    auto read = keychain.get(SERVICE, "zelk_token");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "The Secret Service did not answer within 300 milliseconds");
}

// The application's end while one call waits for the service and another for its turn: both give
// up at once, and a call made after it is not even sent.
TEST_F(SecretKeychainWithSilentService, a_raised_cancel_ends_the_call_under_way_and_the_one_waiting_for_its_turn) {
    auto silent = e2e::SilentSecretService::start();
    ASSERT_TRUE(silent) << silent.error();
    SecretKeychain keychain;  // the application's own limit, far beyond the test's
    Interrupt cancel;

    std::chrono::steady_clock::time_point raised_at;
    // The async policy forces a real thread, since a deferred call would not start until get().
    // The finishing time is taken on that thread, so the order in which the results are collected
    // later does not distort it.
    auto under_way = std::async(std::launch::async, [&] {
        auto result = keychain.get(SERVICE, "zelk_token", &cancel);
        return std::pair(readout(result), std::chrono::steady_clock::now());
    });
    // A dropped call proves that the first request has reached the service, so the second one is
    // sure to start while the first is still under way.
    ASSERT_TRUE(test::wait_until([&] { return (*silent)->calls_dropped() > 0; }));
    auto next = std::async(std::launch::async, [&] {
        auto result = keychain.set(SERVICE, "zelk_token", "v", &cancel);
        return std::pair(result ? std::string("stored") : "error:" + result.error(), std::chrono::steady_clock::now());
    });
    // Time for the second call to reach its wait for its turn; it has no answer to give meanwhile.
    ASSERT_EQ(next.wait_for(300ms), std::future_status::timeout);
    // Taken before the cancel is raised, so the measured delays include the raise itself.
    raised_at = std::chrono::steady_clock::now();
    cancel.raise();

    const auto [first_text, first_at] = under_way.get();
    const auto [next_text, next_at] = next.get();
    EXPECT_EQ(first_text, "error:The Secret Service call was cancelled");
    EXPECT_EQ(next_text, "error:The Secret Service call was cancelled");
    EXPECT_LT(first_at - raised_at, 1500ms);
    EXPECT_LT(next_at - raised_at, 1500ms);

    // The cancel stays raised from here on. The count is kept so that the last check can tell
    // whether the removal sent anything to the service.
    const int dropped = (*silent)->calls_dropped();
    const auto later_at = std::chrono::steady_clock::now();
    auto removed = keychain.remove(SERVICE, "zelk_token", &cancel);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "The Secret Service call was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - later_at, 100ms);
    EXPECT_EQ((*silent)->calls_dropped(), dropped);
}

}  // namespace
}  // namespace zelk

// Without a stage this process only supervises: GoogleTest is not initialised, and arguments such
// as a filter are not passed on to the children.
int main(int argc, char** argv) {
    const char* stage = std::getenv(zelk::STAGE_VARIABLE);
    if (stage == nullptr) {
        return zelk::run_outer_stage();
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (std::string(stage) == "keyring") {
        // The daemon must be up before the first test, since the fixture only checks the stage and
        // does not start anything itself.
        auto keyring = zelk::e2e::start_keyring();
        if (!keyring) {
            std::cerr << keyring.error() << "\n";
            return 1;
        }
        // The result is kept in a variable because the daemon still has to be killed and reaped
        // before main returns.
        const int result = RUN_ALL_TESTS();
        zelk::kill_process_group(*keyring);
        (void)keyring->wait();
        return result;
    }
    // The other stages need no daemon: one has no bus to reach, and the tests of the other start
    // their silent service themselves.
    return RUN_ALL_TESTS();
}
