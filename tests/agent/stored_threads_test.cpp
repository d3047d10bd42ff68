#include "agent/stored_threads.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/start_checks.h"
#include "agent/state.h"
#include "base/clock.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const std::optional<std::string> ACTOR = std::string("actor-1");

class StoredThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<ManualClock>();
        clock_->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
        set_clock(clock_);
    }
    void TearDown() override { set_clock(nullptr); }

    void store(Provider provider, std::string_view workspace, std::string_view session,
               const std::optional<std::string>& actor = ACTOR, std::optional<ModelChoice> model = std::nullopt,
               std::optional<Effort> effort = std::nullopt) {
        store_session_thread(state_, dir_.path(), provider, workspace, session, actor, model, effort);
    }

    std::vector<StoredThread> history_on_disk() {
        auto threads = read_stored_threads(read_file(dir_.path() / THREAD_HISTORY_FILE));
        EXPECT_TRUE(threads) << threads.error();
        return threads ? *threads : std::vector<StoredThread>{};
    }

    std::vector<std::string> history_sessions() {
        std::vector<std::string> out;
        for (const StoredThread& thread : state_.thread_history) out.push_back(thread.session_id);
        return out;
    }

    std::shared_ptr<ManualClock> clock_;
    TempDir dir_;
    LocalAgentState state_;
};

TEST_F(StoredThreadsTest, ignores_an_empty_session_id_and_one_longer_than_256_bytes) {
    store(Provider::Claude, "ws", "");
    store(Provider::Claude, "ws", std::string(257, 's'));
    EXPECT_TRUE(state_.stored_threads.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / STORED_THREADS_FILE));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / THREAD_HISTORY_FILE));

    store(Provider::Claude, "ws", std::string(256, 's'));
    EXPECT_EQ(state_.stored_threads.size(), 1u);
}

TEST_F(StoredThreadsTest, first_store_writes_the_entry_in_the_file_layout_and_an_empty_history) {
    store(Provider::Codex, "ws-1", "thread-1", ACTOR, model_choice_from_text("codex_sol"), Effort::High);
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
    state_.thread_history.push_back(StoredThread{ACTOR, Provider::Claude, "ws", "s1", 5, std::nullopt, std::nullopt});
    clock_->advance(std::chrono::seconds(60));
    store(Provider::Claude, "ws", "s1", ACTOR, model_choice_from_text("my-model"), Effort::Max);

    const StoredThread& entry = state_.stored_threads.at(thread_key(Provider::Claude, "ws", ACTOR));
    EXPECT_EQ(entry.updated_at, 1'700'000'060u);
    EXPECT_EQ(entry.model, model_choice_from_text("my-model"));
    EXPECT_EQ(entry.effort, Effort::Max);
    EXPECT_TRUE(state_.thread_history.empty());
    EXPECT_TRUE(history_on_disk().empty());
}

TEST_F(StoredThreadsTest, a_new_session_pushes_the_old_entry_unchanged_to_the_front_of_the_history_once) {
    store(Provider::Claude, "ws", "s1", ACTOR, model_choice_from_text("claude_opus"), Effort::Low);
    const StoredThread first = state_.stored_threads.begin()->second;
    // An older copy of s1 already in the history must not be kept twice.
    state_.thread_history.push_back(StoredThread{ACTOR, Provider::Claude, "ws", "s1", 3, std::nullopt, std::nullopt});
    clock_->advance(std::chrono::seconds(10));
    store(Provider::Claude, "ws", "s2");

    ASSERT_EQ(state_.thread_history.size(), 1u);
    EXPECT_EQ(state_.thread_history[0], first);
    EXPECT_EQ(history_on_disk(), state_.thread_history);
    EXPECT_EQ(state_.stored_threads.begin()->second.session_id, "s2");
}

TEST_F(StoredThreadsTest, resuming_a_session_from_the_history_takes_it_out_and_puts_the_replaced_one_first) {
    store(Provider::Codex, "ws", "s1");
    store(Provider::Codex, "ws", "s2");
    store(Provider::Codex, "ws", "s3");
    EXPECT_EQ(history_sessions(), (std::vector<std::string>{"s2", "s1"}));
    store(Provider::Codex, "ws", "s1");
    EXPECT_EQ(history_sessions(), (std::vector<std::string>{"s3", "s2"}));
    EXPECT_EQ(state_.stored_threads.begin()->second.session_id, "s1");
}

TEST_F(StoredThreadsTest, the_21st_replacement_drops_only_the_oldest_entry_of_its_own_triple) {
    store(Provider::Claude, "other", "o1");
    store(Provider::Claude, "other", "o2");  // "o1" enters the history
    for (int i = 0; i <= 21; ++i) store(Provider::Claude, "ws", "s" + std::to_string(i));
    // s0..s20 were replaced: 21 sessions, of which the newest 20 stay.
    std::vector<std::string> expected;
    for (int i = 20; i >= 1; --i) expected.push_back("s" + std::to_string(i));
    expected.push_back("o1");
    EXPECT_EQ(history_sessions(), expected);
    EXPECT_EQ(state_.thread_history.size(), 21u);  // more than 20 in all is fine
    EXPECT_EQ(history_on_disk(), state_.thread_history);
}

TEST_F(StoredThreadsTest, triples_with_and_without_an_actor_are_kept_apart) {
    store(Provider::Claude, "ws", "a1", ACTOR);
    store(Provider::Claude, "ws", "n1", std::nullopt);
    store(Provider::Claude, "ws", "a1", std::nullopt);  // same id, other triple: the actor's entry stays
    store(Provider::Claude, "ws", "a2", ACTOR);
    EXPECT_EQ(state_.stored_threads.size(), 2u);
    EXPECT_EQ(history_sessions(), (std::vector<std::string>{"a1", "n1"}));
    EXPECT_EQ(state_.thread_history[0].actor_id, ACTOR);
    EXPECT_EQ(state_.thread_history[1].actor_id, std::nullopt);
}

TEST_F(StoredThreadsTest, concurrent_stores_leave_both_files_equal_to_the_final_state_and_no_temporary_files) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < 15; ++i) {
                store(Provider::Codex, "ws-" + std::to_string(t % 3), "s-" + std::to_string(t) + "-" + std::to_string(i));
            }
        });
    }
    for (std::thread& writer : writers) writer.join();

    auto on_disk = read_stored_threads(read_file(dir_.path() / STORED_THREADS_FILE));
    ASSERT_TRUE(on_disk);
    std::vector<StoredThread> in_memory;
    for (const auto& [key, thread] : state_.stored_threads) in_memory.push_back(thread);
    EXPECT_EQ(*on_disk, in_memory);
    EXPECT_EQ(history_on_disk(), state_.thread_history);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    }
}

TEST_F(StoredThreadsTest, a_store_never_writes_over_threads_it_has_not_loaded_yet) {
    write_file(dir_.path() / THREAD_HISTORY_FILE,
               R"([{"actorId":"actor-1","provider":"codex","workspaceKey":"old","sessionId":"h1","updatedAt":1}])");
    write_file(dir_.path() / STORED_THREADS_FILE,
               R"([{"actorId":"actor-1","provider":"codex","workspaceKey":"old","sessionId":"t1","updatedAt":2}])");
    store(Provider::Claude, "ws", "s1");
    auto threads = read_stored_threads(read_file(dir_.path() / STORED_THREADS_FILE));
    ASSERT_TRUE(threads);
    EXPECT_EQ(threads->size(), 2u);
    ASSERT_EQ(history_on_disk().size(), 1u);
    EXPECT_EQ(history_on_disk()[0].session_id, "h1");
}

TEST(StoredThreadMatching, needs_the_same_provider_workspace_and_actor_presence) {
    const StoredThread with_actor{ACTOR, Provider::Codex, "ws", "s", 0, std::nullopt, std::nullopt};
    const StoredThread without_actor{std::nullopt, Provider::Codex, "ws", "s", 0, std::nullopt, std::nullopt};
    EXPECT_TRUE(stored_thread_matches(with_actor, Provider::Codex, "ws", ACTOR));
    EXPECT_FALSE(stored_thread_matches(with_actor, Provider::Claude, "ws", ACTOR));
    EXPECT_FALSE(stored_thread_matches(with_actor, Provider::Codex, "WS", ACTOR));
    EXPECT_FALSE(stored_thread_matches(with_actor, Provider::Codex, "ws", std::string("actor-2")));
    EXPECT_FALSE(stored_thread_matches(with_actor, Provider::Codex, "ws", std::nullopt));
    EXPECT_TRUE(stored_thread_matches(without_actor, Provider::Codex, "ws", std::nullopt));
    EXPECT_FALSE(stored_thread_matches(without_actor, Provider::Codex, "ws", std::string("")));
}

TEST(StoredThreadFile, reads_objects_and_member_arrays_ignoring_members_it_does_not_know) {
    auto threads = read_stored_threads(R"([
        {"actorId": null, "provider": "claude", "workspaceKey": "w", "sessionId": "s", "updatedAt": 7,
         "model": "Codex_Astra", "effort": null, "colour": "blue"},
        {"provider": "codex", "workspaceKey": "w", "sessionId": "t", "updatedAt": 0},
        ["a", "codex", "w", "u", 9],
        ["a", "codex", "w", "v", 9, "codex_astra", "ultra"]
    ])");
    ASSERT_TRUE(threads) << threads.error();
    ASSERT_EQ(threads->size(), 4u);
    EXPECT_EQ((*threads)[0], (StoredThread{std::nullopt, Provider::Claude, "w", "s", 7,
                                           ModelChoice{ModelChoice::Kind::Custom, "Codex_Astra"}, std::nullopt}));
    EXPECT_EQ((*threads)[1].actor_id, std::nullopt);
    EXPECT_EQ((*threads)[2], (StoredThread{std::string("a"), Provider::Codex, "w", "u", 9, std::nullopt, std::nullopt}));
    EXPECT_EQ((*threads)[3].model, model_choice_from_text("codex_astra"));
    EXPECT_EQ((*threads)[3].effort, Effort::Ultra);
}

TEST(StoredThreadFile, fails_the_whole_text_for_any_bad_element_or_shape) {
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
        return StoredThread{std::nullopt, Provider::Codex, std::move(workspace), std::move(session), 0, std::nullopt,
                            std::nullopt};
    };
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

}  // namespace
}  // namespace zelk
