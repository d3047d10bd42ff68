/*
 * Tests the store that remembers the current agent session for each triple of provider, workspace
 * and actor, and the history of sessions replaced there. Storing a new session moves the old one
 * to the front of the history, and both lists are written to JSON files in the data folder. The
 * first group drives this through store() with a manual clock and compares memory with disk. The
 * rest covers matching, the file format, the choice of session at a start, and loading, which
 * happens once per store and moves an unreadable file aside.
 */
#include "agent/stored_threads.h"

#include <gtest/gtest.h>

#include <thread>

#include <future>

#include "agent/start_checks.h"
#include "base/clock.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The actor store() uses when a test names none, so that calls with the same provider and
// workspace fall in the same triple.
const std::optional<std::string> ACTOR = std::string("actor-1");

// Gives each test an empty folder, an empty store and a clock standing at 1,700,000,000 seconds,
// so that updated_at values can be compared exactly. Time moves only when a test advances the
// clock.
class StoredThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<ManualClock>();
        clock_->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
        set_clock(clock_);
    }
    // Takes the manual clock out again, so that later tests don't run on a stopped clock.
    void TearDown() override { set_clock(nullptr); }

    void store(Provider provider, std::string_view workspace, std::string_view session,
               const std::optional<std::string>& actor = ACTOR, std::optional<ModelChoice> model = std::nullopt,
               std::optional<Effort> effort = std::nullopt) {
        store_.store(dir_.path(), provider, workspace, session, actor, model, effort);
    }

    // Reads the history back through the parser, to compare the file with memory. A parse error is
    // recorded as a test failure and answered with an empty list, so the failed result is never
    // dereferenced.
    std::vector<StoredThread> history_on_disk() {
        auto threads = read_stored_threads(read_file(dir_.path() / THREAD_HISTORY_FILE));
        EXPECT_TRUE(threads) << threads.error();
        return threads ? *threads : std::vector<StoredThread>{};
    }

    // Session ids in history order, the most recently replaced first.
    std::vector<std::string> history_sessions() {
        std::vector<std::string> out;
        for (const StoredThread& thread : store_.thread_history()) out.push_back(thread.session_id);
        return out;
    }

    // A history entry put in place as if another store had left it there.
    void add_history(const StoredThread& thread) {
        // The entry goes to the end of the list, behind those already there, and the whole list is
        // set anew.
        std::vector<StoredThread> history = store_.thread_history();
        history.push_back(thread);
        store_.set_thread_history(std::move(history));
    }

    std::shared_ptr<ManualClock> clock_;
    TempDir dir_;
    ThreadStore store_;
};

TEST_F(StoredThreadsTest, ignores_an_empty_session_id_and_one_longer_than_256_bytes) {
    store(Provider::Claude, "ws", "");
    // One byte over the limit; 256 bytes are accepted below. An ignored call must leave no trace,
    // so neither file may exist afterwards.
    store(Provider::Claude, "ws", std::string(257, 's'));
    EXPECT_TRUE(store_.stored_threads().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / STORED_THREADS_FILE));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / THREAD_HISTORY_FILE));

    store(Provider::Claude, "ws", std::string(256, 's'));
    EXPECT_EQ(store_.stored_threads().size(), 1u);
}

TEST_F(StoredThreadsTest, first_store_writes_the_entry_in_the_file_layout_and_an_empty_history) {
    store(Provider::Codex, "ws-1", "thread-1", ACTOR, model_choice_from_text("codex_sol"), Effort::High);
    // Compares the exact text: the order of the members, the two-space indent and the missing
    // newline at the end are all part of the layout. The time is the manual clock's, in whole
    // seconds.
    EXPECT_EQ(read_file(dir_.path() / STORED_THREADS_FILE),
              "[\n"
              "  {\n"
              "    \"actorId\": \"actor-1\",\n"
              "    \"provider\": \"codex\",\n"
              "    \"workspaceKey\": \"ws-1\",\n"
              "    \"sessionId\": \"thread-1\",\n"
              "    \"updatedAt\": 1700000000,\n"
              "    \"model\": \"codex_sol\",\n"
              "    \"effort\": \"high\"\n"
              "  }\n"
              "]");
    // Nothing has been replaced yet, but the history file is written all the same.
    EXPECT_EQ(read_file(dir_.path() / THREAD_HISTORY_FILE), "[]");
    // The files get a new file's usual mode, 0666 less the umask.
    const mode_t old_umask = ::umask(077);
    store(Provider::Codex, "ws-1", "thread-2");
    ::umask(old_umask);
    for (const char* name : {STORED_THREADS_FILE, THREAD_HISTORY_FILE}) {
        struct stat info {};
        ASSERT_EQ(::stat((dir_.path() / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(StoredThreadsTest, the_same_session_again_refreshes_the_entry_and_adds_nothing_to_the_history) {
    store(Provider::Claude, "ws", "s1", ACTOR, model_choice_from_text("claude_opus"), Effort::Low);
    // A history entry of the triple that carries the session being stored is removed.
    add_history(StoredThread{ACTOR, Provider::Claude, "ws", "s1", 5, std::nullopt, std::nullopt});
    // Makes the refreshed time differ from the first one: 1,700,000,000 + 60. Without this step an
    // entry that kept its old time would pass.
    clock_->advance(std::chrono::seconds(60));
    store(Provider::Claude, "ws", "s1", ACTOR, model_choice_from_text("my-model"), Effort::Max);

    // The entry is looked up by the same key that store() files it under; at() throws if it is
    // missing.
    const StoredThread entry = store_.stored_threads().at(thread_key(Provider::Claude, "ws", ACTOR));
    EXPECT_EQ(entry.updated_at, 1'700'000'060u);
    EXPECT_EQ(entry.model, model_choice_from_text("my-model"));
    EXPECT_EQ(entry.effort, Effort::Max);
    // The stored session replaced itself, so nothing moves to the history, and the entry added
    // above must be gone from memory and file.
    EXPECT_TRUE(store_.thread_history().empty());
    EXPECT_TRUE(history_on_disk().empty());
}

TEST_F(StoredThreadsTest, a_new_session_pushes_the_old_entry_unchanged_to_the_front_of_the_history_once) {
    store(Provider::Claude, "ws", "s1", ACTOR, model_choice_from_text("claude_opus"), Effort::Low);
    // Copied before the second store, which replaces the entry in the map.
    const StoredThread first = store_.stored_threads().begin()->second;
    // An older copy of s1 already in the history must not be kept twice.
    add_history(StoredThread{ACTOR, Provider::Claude, "ws", "s1", 3, std::nullopt, std::nullopt});
    clock_->advance(std::chrono::seconds(10));
    store(Provider::Claude, "ws", "s2");

    ASSERT_EQ(store_.thread_history().size(), 1u);
    // Compares all fields. The entry keeps the time, model and effort it was stored with, neither
    // the clock's new time nor the values of the older copy, whose time was 3.
    EXPECT_EQ(store_.thread_history()[0], first);
    EXPECT_EQ(history_on_disk(), store_.thread_history());
    EXPECT_EQ(store_.stored_threads().begin()->second.session_id, "s2");
}

TEST_F(StoredThreadsTest, resuming_a_session_from_the_history_takes_it_out_and_puts_the_replaced_one_first) {
    store(Provider::Codex, "ws", "s1");
    store(Provider::Codex, "ws", "s2");
    store(Provider::Codex, "ws", "s3");
    // Storing s2 pushes s1, then storing s3 pushes s2 in front of it.
    EXPECT_EQ(history_sessions(), (std::vector<std::string>{"s2", "s1"}));
    // s1 becomes current again, so it leaves the history, and s3, which it replaces, goes to the
    // front: {s2, s1} becomes {s3, s2}.
    store(Provider::Codex, "ws", "s1");
    EXPECT_EQ(history_sessions(), (std::vector<std::string>{"s3", "s2"}));
    EXPECT_EQ(store_.stored_threads().begin()->second.session_id, "s1");
}

TEST_F(StoredThreadsTest, the_21st_replacement_drops_only_the_oldest_entry_of_its_own_triple) {
    store(Provider::Claude, "other", "o1");
    store(Provider::Claude, "other", "o2");  // "o1" enters the history
    // Runs 22 times, s0 to s21. The first call replaces nothing and the other 21 push s0 to s20,
    // while s21 stays current. The last push makes 21 entries for this triple, so s0 is dropped.
    for (int i = 0; i <= 21; ++i) store(Provider::Claude, "ws", "s" + std::to_string(i));
    // s0..s20 were replaced: 21 sessions, of which the newest 20 stay.
    std::vector<std::string> expected;
    for (int i = 20; i >= 1; --i) expected.push_back("s" + std::to_string(i));
    // "o1" is older than all the others but belongs to another workspace, so the limit of 20 for
    // "ws" must not touch it. It stays last because newer entries go in front.
    expected.push_back("o1");
    EXPECT_EQ(history_sessions(), expected);
    EXPECT_EQ(store_.thread_history().size(), 21u);  // more than 20 in all is fine
    EXPECT_EQ(history_on_disk(), store_.thread_history());
}

TEST_F(StoredThreadsTest, triples_with_and_without_an_actor_are_kept_apart) {
    store(Provider::Claude, "ws", "a1", ACTOR);
    store(Provider::Claude, "ws", "n1", std::nullopt);
    // Replaces n1, which enters the history. The next store replaces the actor's a1, which goes in
    // front of n1, hence {a1, n1} below. If sessions were matched by id alone, the actor's a1
    // would be mixed up with this one.
    store(Provider::Claude, "ws", "a1", std::nullopt);  // same id, other triple: the actor's entry stays
    store(Provider::Claude, "ws", "a2", ACTOR);
    EXPECT_EQ(store_.stored_threads().size(), 2u);
    EXPECT_EQ(history_sessions(), (std::vector<std::string>{"a1", "n1"}));
    EXPECT_EQ(store_.thread_history()[0].actor_id, ACTOR);
    EXPECT_EQ(store_.thread_history()[1].actor_id, std::nullopt);
}

TEST_F(StoredThreadsTest, concurrent_stores_leave_both_files_equal_to_the_final_state_and_no_temporary_files) {
    std::vector<std::thread> writers;
    // Eight writers share three workspaces, so threads 0, 3 and 6 keep replacing each other's
    // entry in ws-0. The session ids are all different, which makes each of the 120 stores change
    // the lists.
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < 15; ++i) {
                store(Provider::Codex, "ws-" + std::to_string(t % 3),
                      "s-" + std::to_string(t) + "-" + std::to_string(i));
            }
        });
    }
    for (std::thread& writer : writers) writer.join();

    // Only after all writers are joined is the state final. If a slower writer could put down an
    // older snapshot over a newer one, the files would differ from memory here.
    auto on_disk = read_stored_threads(read_file(dir_.path() / STORED_THREADS_FILE));
    ASSERT_TRUE(on_disk);
    std::vector<StoredThread> in_memory;
    // Collected in the order of the map, so the comparison also requires the file to list its
    // entries in that order.
    for (const auto& [key, thread] : store_.stored_threads()) in_memory.push_back(thread);
    EXPECT_EQ(*on_disk, in_memory);
    EXPECT_EQ(history_on_disk(), store_.thread_history());
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        // A temporary file left behind under another extension would show up here.
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    }
}

TEST_F(StoredThreadsTest, a_store_never_writes_over_threads_it_has_not_loaded_yet) {
    write_file(dir_.path() / THREAD_HISTORY_FILE,
               R"([{"actorId":"actor-1","provider":"codex","workspaceKey":"old","sessionId":"h1","updatedAt":1}])");
    write_file(dir_.path() / STORED_THREADS_FILE,
               R"([{"actorId":"actor-1","provider":"codex","workspaceKey":"old","sessionId":"t1","updatedAt":2}])");
    // Called without load() first. Writing only what is in memory would wipe the entries on disk,
    // so the store has to take them in before it writes: t1 and s1 make two.
    store(Provider::Claude, "ws", "s1");
    auto threads = read_stored_threads(read_file(dir_.path() / STORED_THREADS_FILE));
    ASSERT_TRUE(threads);
    EXPECT_EQ(threads->size(), 2u);
    // s1 had no predecessor in its own triple, so the history still holds just h1.
    ASSERT_EQ(history_on_disk().size(), 1u);
    EXPECT_EQ(history_on_disk()[0].session_id, "h1");
}

TEST(StoredThreadMatching, needs_the_same_provider_workspace_and_actor_presence) {
    const StoredThread with_actor{ACTOR, Provider::Codex, "ws", "s", 0, std::nullopt, std::nullopt};
    const StoredThread without_actor{std::nullopt, Provider::Codex, "ws", "s", 0, std::nullopt, std::nullopt};
    EXPECT_TRUE(stored_thread_matches(with_actor, Provider::Codex, "ws", ACTOR));
    EXPECT_FALSE(stored_thread_matches(with_actor, Provider::Claude, "ws", ACTOR));
    // Workspace keys are compared with case.
    EXPECT_FALSE(stored_thread_matches(with_actor, Provider::Codex, "WS", ACTOR));
    EXPECT_FALSE(stored_thread_matches(with_actor, Provider::Codex, "ws", std::string("actor-2")));
    EXPECT_FALSE(stored_thread_matches(with_actor, Provider::Codex, "ws", std::nullopt));
    EXPECT_TRUE(stored_thread_matches(without_actor, Provider::Codex, "ws", std::nullopt));
    // An empty actor is not the same as no actor.
    EXPECT_FALSE(stored_thread_matches(without_actor, Provider::Codex, "ws", std::string("")));
}

TEST(StoredThreadFile, reads_objects_and_member_arrays_ignoring_members_it_does_not_know) {
    // Entries may be objects or arrays. An array holds actor, provider, workspace, session, time,
    // model and effort in that order, and the last two may be left out, as the third entry does.
    auto threads = read_stored_threads(R"([
        {"actorId": null, "provider": "claude", "workspaceKey": "w", "sessionId": "s", "updatedAt": 7,
         "model": "Codex_Astra", "effort": null, "colour": "blue"},
        {"provider": "codex", "workspaceKey": "w", "sessionId": "t", "updatedAt": 0},
        ["a", "codex", "w", "u", 9],
        ["a", "codex", "w", "v", 9, "codex_astra", "ultra"]
    ])");
    ASSERT_TRUE(threads) << threads.error();
    ASSERT_EQ(threads->size(), 4u);
    // The mixed-case name is kept as a custom model with its spelling unchanged, and the unknown
    // "colour" is skipped.
    EXPECT_EQ((*threads)[0], (StoredThread{std::nullopt, Provider::Claude, "w", "s", 7,
                                           ModelChoice{ModelChoice::Kind::Custom, "Codex_Astra"}, std::nullopt}));
    // A missing actorId reads the same as null.
    EXPECT_EQ((*threads)[1].actor_id, std::nullopt);
    EXPECT_EQ((*threads)[2],
              (StoredThread{std::string("a"), Provider::Codex, "w", "u", 9, std::nullopt, std::nullopt}));
    EXPECT_EQ((*threads)[3].model, model_choice_from_text("codex_astra"));
    EXPECT_EQ((*threads)[3].effort, Effort::Ultra);
}

TEST(StoredThreadFile, fails_the_whole_text_for_any_bad_element_or_shape) {
    // One bad entry is enough to fail the text; it is not skipped. Beyond broken JSON this covers
    // a wrong outer type, an unknown provider, an effort in the wrong case, a repeated member, a
    // negative or fractional time, and a missing or null required member. Arrays must have five to
    // seven elements: four lack the time and eight are too many.
    const char* const cases[] = {
        "",
        "[",
        R"([{"provider":"codex","workspaceKey":"w","sessionId":"s","updatedAt":1}] x)",
        R"({"provider":"codex"})",
        R"("[]")",
        R"([{"provider":"gemini","workspaceKey":"w","sessionId":"s","updatedAt":1}])",
        R"([{"provider":"codex","workspaceKey":"w","sessionId":"s","updatedAt":1,"effort":"High"}])",
        R"([{"provider":"codex","provider":"codex","workspaceKey":"w","sessionId":"s","updatedAt":1}])",
        R"([{"provider":"codex","workspaceKey":"w","sessionId":"s","updatedAt":-1}])",
        R"([{"provider":"codex","workspaceKey":"w","sessionId":"s","updatedAt":1.5}])",
        R"([{"provider":"codex","workspaceKey":"w","sessionId":"s"}])",
        R"([{"provider":"codex","workspaceKey":"w","sessionId":null,"updatedAt":1}])",
        R"([{"provider":"codex","workspaceKey":"w","sessionId":"s","updatedAt":1,"model":3}])",
        R"([["a","codex","w","s"]])",
        R"([["a","codex","w","s",1,null,null,"extra"]])",
        R"([42])",
    };
    for (const char* text : cases) EXPECT_FALSE(read_stored_threads(text)) << text;
}

TEST(StoredThreadFile, keeps_only_entries_with_a_valid_workspace_key_and_a_session) {
    auto entry = [](std::string workspace, std::string session) {
        return StoredThread{std::nullopt, Provider::Codex, std::move(workspace), std::move(session), 0,
                            std::nullopt, std::nullopt};
    };
    // The first four go: a slash, an empty session, a space, and a key of 161 bytes. A key of 160
    // stays, as does one using each allowed punctuation mark, and those kept hold their order.
    auto kept = retain_valid_threads({entry("a/b", "s"), entry("ok", ""), entry("has space", "s"),
                                      entry(std::string(161, 'w'), "s"), entry(std::string(160, 'w'), "s1"),
                                      entry("A-z.0:_", "s2")});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].session_id, "s1");
    EXPECT_EQ(kept[1].session_id, "s2");
}

TEST(StoredThreadFile, writes_an_empty_list_as_brackets_without_a_newline) {
    EXPECT_EQ(write_stored_threads({}), "[]");
}

// Builds an entry where only the triple and the session matter; time, model and effort are fixed.
StoredThread thread(std::optional<std::string> actor, Provider provider, std::string workspace, std::string session) {
    return StoredThread{std::move(actor), provider,    std::move(workspace), std::move(session), 1,
                        std::nullopt,     std::nullopt};
}

// One current session for actor "a", and three history entries with the same provider and
// workspace but different actors: "a", "b" and none. A lookup that ignored the actor would
// therefore find the wrong sessions.
class StoredSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const StoredThread stored = thread(std::string("a"), Provider::Codex, "ws", "current");
        // The map key has to be the thread_key of the entry's own triple, as it is for entries
        // made by store().
        store_.set_stored_threads({{thread_key(Provider::Codex, "ws", stored.actor_id), stored}});
        store_.set_thread_history({thread(std::string("a"), Provider::Codex, "ws", "older"),
                                   thread(std::string("b"), Provider::Codex, "ws", "bs-session"),
                                   thread(std::nullopt, Provider::Codex, "ws", "anonymous")});
    }

    LocalAgentRequest request(std::optional<std::string> actor) {
        LocalAgentRequest out;
        out.provider = Provider::Codex;
        out.prompt = "Gör en quiz";
        out.workspace_key = "ws";
        out.actor_id = std::move(actor);
        return out;
    }

    ThreadStore store_;
};

TEST_F(StoredSessionsTest, a_known_session_is_found_in_the_stored_thread_or_the_triples_history_only) {
    const auto stored = store_.stored_threads();
    const auto history = store_.thread_history();
    const std::optional<std::string> a = std::string("a");
    EXPECT_EQ(find_known_session(stored, history, Provider::Codex, "ws", a, "current"), "current");
    EXPECT_EQ(find_known_session(stored, history, Provider::Codex, "ws", a, "older"), "older");
    // The session exists, but in the history of actor "b".
    EXPECT_EQ(find_known_session(stored, history, Provider::Codex, "ws", a, "bs-session"), std::nullopt);
    EXPECT_EQ(find_known_session(stored, history, Provider::Claude, "ws", a, "current"), std::nullopt);
    // An entry without an actor does match this triple, yet it is not found: without an actor no
    // session counts as known.
    EXPECT_EQ(find_known_session(stored, history, Provider::Codex, "ws", std::nullopt, "anonymous"), std::nullopt);
    EXPECT_EQ(stored_session_id(stored, Provider::Codex, "ws", a), "current");
    EXPECT_EQ(stored_session_id(stored, Provider::Codex, "ws", std::string("b")), std::nullopt);
    EXPECT_EQ(stored_session_id(stored, Provider::Codex, "ws", std::nullopt), std::nullopt);
}

TEST_F(StoredSessionsTest, the_start_continues_a_requested_known_session_even_for_a_new_thread) {
    LocalAgentRequest resume = request(std::string("a"));
    resume.resume_session = "older";
    // Both are set on purpose: a named session wins over the wish for a new thread.
    resume.new_thread = true;
    EXPECT_EQ(store_.start_session(resume).value(), std::optional<std::string>("older"));

    // A session that isn't known gives an error and does not quietly start a new thread, even
    // though new_thread is still set.
    resume.resume_session = "nobody-knows";
    auto unknown = store_.start_session(resume);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), UNKNOWN_SESSION_TEXT);

    LocalAgentRequest fresh = request(std::string("a"));
    fresh.new_thread = true;
    // Three ways without a named session: new_thread passes over the stored "current", a plain
    // request continues it, and a request without an actor succeeds with no session.
    EXPECT_EQ(store_.start_session(fresh).value(), std::nullopt);
    EXPECT_EQ(store_.start_session(request(std::string("a"))).value(), std::optional<std::string>("current"));
    EXPECT_EQ(store_.start_session(request(std::nullopt)).value(), std::nullopt);

    // start_session accepts a missing actor, so refusing one is left to this separate check.
    auto signed_out = require_actor(request(std::nullopt));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), SIGN_IN_REQUIRED_TEXT);
    EXPECT_TRUE(require_actor(request(std::string("a"))));
}

// Valid texts for the load tests, each with one entry. The session ids differ, so a test can tell
// which file an entry came from.
constexpr const char* ONE_THREAD =
    R"([{"actorId":"a","provider":"codex","workspaceKey":"ws","sessionId":"s1","updatedAt":1}])";
constexpr const char* ONE_HISTORY_ENTRY =
    R"([{"actorId":"a","provider":"codex","workspaceKey":"ws","sessionId":"h1","updatedAt":1}])";

TEST(LoadThreadStores, loads_valid_entries_with_later_ones_replacing_earlier_ones_of_the_same_triple) {
    TempDir dir;
    // Only "second" survives. It replaces "first", which has the same triple, and the other three
    // are dropped for a space in the key, an empty session and a key of 10,000 bytes. Such entries
    // are well formed, so they are left out one by one and the load goes on. The literal is split
    // to insert the long key.
    write_file(dir.path() / STORED_THREADS_FILE, R"([
        {"actorId":"a","provider":"codex","workspaceKey":"ws","sessionId":"first","updatedAt":1},
        {"actorId":"a","provider":"codex","workspaceKey":"ws","sessionId":"second","updatedAt":2},
        {"actorId":"a","provider":"codex","workspaceKey":"has space","sessionId":"x","updatedAt":3},
        {"actorId":"a","provider":"claude","workspaceKey":"ws","sessionId":"","updatedAt":4},
        {"actorId":"a","provider":"claude","workspaceKey":")" +
                                                     std::string(10'000, 'w') + R"(","sessionId":"y","updatedAt":5}
    ])");
    write_file(dir.path() / THREAD_HISTORY_FILE, ONE_HISTORY_ENTRY);
    ThreadStore state;
    ASSERT_TRUE(state.load(dir.path()));
    ASSERT_EQ(state.stored_threads().size(), 1u);
    EXPECT_EQ(state.stored_threads().begin()->second.session_id, "second");
    ASSERT_EQ(state.thread_history().size(), 1u);
    EXPECT_TRUE(state.loaded());
}

TEST(LoadThreadStores, moves_a_corrupt_file_aside_once_and_still_reads_the_history) {
    // An empty file, cut-off JSON, an object in place of a list, and an unknown provider. The last
    // is valid JSON, but an entry that can't be read condemns the whole file, unlike an entry that
    // merely has a bad key.
    const char* const corrupt_texts[] = {
        "",
        "[{\"actorId\":\"a\",",
        "{}",
        R"([{"actorId":"a","provider":"gemini","workspaceKey":"ws","sessionId":"s1","updatedAt":1}])",
    };
    for (const char* corrupt : corrupt_texts) {
        TempDir dir;
        write_file(dir.path() / STORED_THREADS_FILE, corrupt);
        write_file(dir.path() / THREAD_HISTORY_FILE, ONE_HISTORY_ENTRY);
        ThreadStore state;
        // A corrupt file doesn't fail the load: the threads start empty and the history is still
        // read. The bad text is kept under the .corrupt name.
        ASSERT_TRUE(state.load(dir.path())) << corrupt;
        EXPECT_TRUE(state.stored_threads().empty()) << corrupt;
        EXPECT_EQ(state.thread_history().size(), 1u) << corrupt;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / STORED_THREADS_FILE)) << corrupt;
        EXPECT_EQ(read_file(dir.path() / "local-agent-threads.json.corrupt"), corrupt);

        // Later calls in the process read nothing again.
        write_file(dir.path() / STORED_THREADS_FILE, "not json");
        ASSERT_TRUE(state.load(dir.path()));
        // A second read would have moved this text aside too, so finding it in place shows that
        // the file was not read again.
        EXPECT_EQ(read_file(dir.path() / STORED_THREADS_FILE), "not json");
    }
}

TEST(LoadThreadStores, reads_the_history_when_the_threads_file_is_missing_and_moves_a_corrupt_history_aside) {
    TempDir dir;
    write_file(dir.path() / THREAD_HISTORY_FILE, ONE_HISTORY_ENTRY);
    ThreadStore state;
    ASSERT_TRUE(state.load(dir.path()));
    ASSERT_EQ(state.thread_history().size(), 1u);
    EXPECT_EQ(state.thread_history()[0].session_id, "h1");

    TempDir other;
    // The reverse case: a corrupt history must not cost the valid threads.
    write_file(other.path() / STORED_THREADS_FILE, ONE_THREAD);
    write_file(other.path() / THREAD_HISTORY_FILE, "[1, 2");
    ThreadStore second;
    ASSERT_TRUE(second.load(other.path()));
    EXPECT_EQ(second.stored_threads().size(), 1u);
    EXPECT_TRUE(second.thread_history().empty());
    EXPECT_TRUE(std::filesystem::exists(other.path() / "local-agent-thread-history.json.corrupt"));
}

TEST(LoadThreadStores, answers_the_data_folder_error_and_does_not_try_again) {
    ThreadStore state;
    const Result<std::filesystem::path> missing = fail("no data folder");
    auto status = state.load(missing);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "no data folder");
    // The error is answered once. The failed attempt counts as the one load, so the same call now
    // succeeds without trying again.
    EXPECT_TRUE(state.load(missing));
}

TEST(LoadThreadStores, callers_that_arrive_during_the_load_wait_for_it_to_finish) {
    TempDir dir;
    std::string many = "[";
    // Each entry has its own workspace, so none replaces another and all 5,000 count. The size
    // also stretches the load, giving the other threads time to arrive while it runs.
    for (int i = 0; i < 5'000; ++i) {
        if (i > 0) many += ",";
        many += R"({"actorId":"a","provider":"codex","workspaceKey":"ws-)" + std::to_string(i) +
                R"(","sessionId":"s","updatedAt":1})";
    }
    write_file(dir.path() / STORED_THREADS_FILE, many + "]");
    ThreadStore state;
    std::promise<void> go;
    // Holds all eight threads back until go is set, so that their load() calls overlap.
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<std::size_t>> seen;
    for (int t = 0; t < 8; ++t) {
        seen.push_back(std::async(std::launch::async, [&] {
            start.wait();
            EXPECT_TRUE(state.load(dir.path()));
            return state.stored_threads().size();
        }));
    }
    go.set_value();
    // A caller let through before the load had finished would have counted fewer entries.
    for (auto& each : seen) EXPECT_EQ(each.get(), 5'000u);
}

}  // namespace
}  // namespace zelk
