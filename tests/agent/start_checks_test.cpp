#include "agent/start_checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent/state.h"
#include "agent/stored_threads.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

LocalAgentRequest valid_request() {
    LocalAgentRequest request;
    request.provider = Provider::Codex;
    request.prompt = "Gör en quiz";
    request.workspace_key = "ws-1";
    request.actor_id = "actor-1";
    return request;
}

std::vector<SourceMaterial> materials(std::size_t count, std::size_t chars_each) {
    std::vector<SourceMaterial> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back({"m-" + std::to_string(i), "fil.txt", std::string(chars_each, 'x')});
    }
    return out;
}

struct StartCase {
    const char* name;
    std::function<void(LocalAgentRequest&)> change;
    std::string_view error;  // empty: passes
};

TEST(StartChecks, answer_the_first_failing_check_with_its_text_at_each_boundary) {
    const StartCase cases[] = {
        {"a valid request", [](LocalAgentRequest&) {}, ""},
        {"empty actor", [](LocalAgentRequest& r) { r.actor_id = ""; }, INVALID_ACTOR_TEXT},
        {"actor with a slash", [](LocalAgentRequest& r) { r.actor_id = "a/b"; }, INVALID_ACTOR_TEXT},
        {"actor of 161", [](LocalAgentRequest& r) { r.actor_id = std::string(161, 'a'); }, INVALID_ACTOR_TEXT},
        {"actor of 160", [](LocalAgentRequest& r) { r.actor_id = std::string(160, 'a'); }, ""},
        {"no actor", [](LocalAgentRequest& r) { r.actor_id.reset(); }, ""},
        {"codex_sol with claude, before the bad workspace",
         [](LocalAgentRequest& r) {
             r.provider = Provider::Claude;
             r.model = model_choice_from_text("codex_sol");
             r.workspace_key = "bad key";
         },
         MODEL_NOT_FOR_PROVIDER_TEXT},
        {"claude_opus with codex", [](LocalAgentRequest& r) { r.model = model_choice_from_text("claude_opus"); },
         MODEL_NOT_FOR_PROVIDER_TEXT},
        {"codex_astra with codex", [](LocalAgentRequest& r) { r.model = model_choice_from_text("codex_astra"); }, ""},
        {"default with claude",
         [](LocalAgentRequest& r) {
             r.provider = Provider::Claude;
             r.model = model_choice_from_text("default");
         },
         ""},
        {"empty custom model", [](LocalAgentRequest& r) { r.model = model_choice_from_text(""); },
         MODEL_NOT_FOR_PROVIDER_TEXT},
        {"custom model in mixed case", [](LocalAgentRequest& r) { r.model = model_choice_from_text("Codex_Astra"); }, ""},
        {"workspace of 160", [](LocalAgentRequest& r) { r.workspace_key = std::string(160, 'w'); }, ""},
        {"workspace of 161", [](LocalAgentRequest& r) { r.workspace_key = std::string(161, 'w'); },
         INVALID_WORKSPACE_TEXT},
        {"workspace with a space", [](LocalAgentRequest& r) { r.workspace_key = "a b"; }, INVALID_WORKSPACE_TEXT},
        {"workspace with a slash", [](LocalAgentRequest& r) { r.workspace_key = "a/b"; }, INVALID_WORKSPACE_TEXT},
        {"empty workspace", [](LocalAgentRequest& r) { r.workspace_key = ""; }, INVALID_WORKSPACE_TEXT},
        {"blank prompt", [](LocalAgentRequest& r) { r.prompt = " \n\t\u3000 "; }, EMPTY_PROMPT_TEXT},
        {"prompt of 16,000 bytes", [](LocalAgentRequest& r) { r.prompt = std::string(16'000, 'p'); }, ""},
        {"prompt of 16,001 bytes", [](LocalAgentRequest& r) { r.prompt = std::string(16'001, 'p'); },
         PROMPT_TOO_LONG_TEXT},
        {"prompt of 16,001 bytes counted before trimming",
         [](LocalAgentRequest& r) { r.prompt = "x" + std::string(16'000, ' '); }, PROMPT_TOO_LONG_TEXT},
        {"12 materials of 7,500 characters", [](LocalAgentRequest& r) { r.source_materials = materials(12, 7'500); },
         ""},
        {"13 materials", [](LocalAgentRequest& r) { r.source_materials = materials(13, 10); },
         SOURCE_MATERIALS_REFUSED_TEXT},
        {"materials without an actor",
         [](LocalAgentRequest& r) {
             r.actor_id.reset();
             r.source_materials = materials(1, 10);
         },
         SOURCE_MATERIALS_REFUSED_TEXT},
        {"90,000 characters in all",
         [](LocalAgentRequest& r) { r.source_materials = materials(3, 30'000); }, ""},
        {"90,001 characters in all",
         [](LocalAgentRequest& r) {
             r.source_materials = materials(3, 30'000);
             r.source_materials.push_back({"extra", "f", "y"});
         },
         SOURCE_MATERIALS_REFUSED_TEXT},
        {"characters, not bytes, count",
         [](LocalAgentRequest& r) {
             std::string text;
             for (int i = 0; i < 30'000; ++i) text += "å";
             r.source_materials = {{"a", "f", text}, {"b", "f", text}, {"c", "f", text}};
         },
         ""},
        {"duplicate material ids",
         [](LocalAgentRequest& r) {
             r.source_materials = materials(2, 5);
             r.source_materials[1].id = r.source_materials[0].id;
         },
         SOURCE_MATERIALS_REFUSED_TEXT},
        {"route of one slash", [](LocalAgentRequest& r) { r.route = "/"; }, ""},
        {"route of 512 bytes", [](LocalAgentRequest& r) { r.route = "/" + std::string(511, 'r'); }, ""},
        {"route of 513 bytes", [](LocalAgentRequest& r) { r.route = "/" + std::string(512, 'r'); }, INVALID_ROUTE_TEXT},
        {"route with two slashes", [](LocalAgentRequest& r) { r.route = "//evil.example"; }, INVALID_ROUTE_TEXT},
        {"route without a slash", [](LocalAgentRequest& r) { r.route = "kurs"; }, INVALID_ROUTE_TEXT},
        {"empty route", [](LocalAgentRequest& r) { r.route = ""; }, INVALID_ROUTE_TEXT},
    };
    for (const StartCase& c : cases) {
        LocalAgentRequest request = valid_request();
        c.change(request);
        const Status status = check_start_request(request);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << c.name << ": " << status.error();
        } else {
            ASSERT_FALSE(status) << c.name;
            EXPECT_EQ(status.error(), c.error) << c.name;
        }
    }
}

TEST(StartChecks, model_ids_follow_the_character_and_length_rule) {
    EXPECT_TRUE(is_valid_model_id("org/model@v1[beta]:2.0_x-y"));
    EXPECT_TRUE(is_valid_model_id(std::string(200, 'm')));
    EXPECT_FALSE(is_valid_model_id(std::string(201, 'm')));
    EXPECT_FALSE(is_valid_model_id("-model"));
    EXPECT_FALSE(is_valid_model_id("my model"));
    EXPECT_FALSE(is_valid_model_id(""));
    EXPECT_FALSE(is_valid_model_id("modèle"));
}

TEST(StartChecks, material_ids_filenames_and_texts_are_each_checked_in_order) {
    struct {
        const char* name;
        SourceMaterial material;
        bool refused;
    } cases[] = {
        {"valid", {"Ab-9", "fil.txt", "text"}, false},
        {"id of 80", {std::string(80, 'i'), "f", "t"}, false},
        {"id of 81", {std::string(81, 'i'), "f", "t"}, true},
        {"empty id", {"", "f", "t"}, true},
        {"id with underscore", {"a_b", "f", "t"}, true},
        {"blank filename", {"a", "   ", "t"}, true},
        {"filename of 250 characters", {"a", std::string(250, 'f'), "t"}, false},
        {"filename of 251 characters", {"a", std::string(251, 'f'), "t"}, true},
        {"blank text", {"a", "f", "\n \t"}, true},
        {"text of 30,000 characters", {"a", "f", std::string(30'000, 't')}, false},
        {"text of 30,001 characters", {"a", "f", std::string(30'001, 't')}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(check_material_ids({c.material}), c.refused) << c.name;
    EXPECT_TRUE(check_material_ids({{"a", "f", "t"}, {"a", "g", "u"}}));
    EXPECT_FALSE(check_material_ids({}));
}

TEST(StartChecks, a_second_start_of_the_same_provider_and_workspace_is_refused_while_the_first_is_under_way) {
    LocalAgentState state;
    ASSERT_TRUE(try_begin_start(state, Provider::Codex, "W"));
    auto again = try_begin_start(state, Provider::Codex, "W");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), START_IN_PROGRESS_TEXT);
    EXPECT_TRUE(try_begin_start(state, Provider::Claude, "W"));
    EXPECT_TRUE(try_begin_start(state, Provider::Codex, "V"));
    EXPECT_EQ(state.starts_in_progress.size(), 3u);
}

TEST(StartChecks, an_active_run_of_the_same_provider_and_workspace_blocks_a_start_whatever_its_actor) {
    LocalAgentState state;
    auto run = std::make_shared<RunControl>();
    run->run_id = "local-1-1";
    run->provider = Provider::Claude;
    run->workspace_key = "W";
    run->actor_id = "someone-else";
    state.active_runs[run->run_id] = run;
    auto blocked = check_no_active_run(state, Provider::Claude, "W");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), RUN_IN_PROGRESS_TEXT);
    EXPECT_TRUE(check_no_active_run(state, Provider::Codex, "W"));
    EXPECT_TRUE(check_no_active_run(state, Provider::Claude, "V"));
}

TEST(ApprovalKeys, join_their_parts_with_nul_characters) {
    EXPECT_EQ(start_approval_key("codex", "ws", std::string("actor")), std::string("codex\0ws\0actor", 14));
    const std::string without_actor = start_approval_key("claude", "ws", std::nullopt);
    EXPECT_EQ(without_actor, std::string("claude\0ws\0", 10));
    EXPECT_EQ(without_actor.back(), '\0');
    EXPECT_EQ(executable_approval_key("claude", "/usr/bin/claude"), std::string("claude\0/usr/bin/claude", 22));
}

StoredThread thread(std::optional<std::string> actor, Provider provider, std::string workspace, std::string session) {
    return StoredThread{std::move(actor), provider, std::move(workspace), std::move(session), 1, std::nullopt,
                        std::nullopt};
}

class StoredSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const StoredThread stored = thread(std::string("a"), Provider::Codex, "ws", "current");
        state_.stored_threads[thread_key(Provider::Codex, "ws", stored.actor_id)] = stored;
        state_.thread_history = {thread(std::string("a"), Provider::Codex, "ws", "older"),
                                 thread(std::string("b"), Provider::Codex, "ws", "bs-session"),
                                 thread(std::nullopt, Provider::Codex, "ws", "anonymous")};
    }

    LocalAgentRequest request(std::optional<std::string> actor) {
        LocalAgentRequest out = valid_request();
        out.workspace_key = "ws";
        out.actor_id = std::move(actor);
        return out;
    }

    LocalAgentState state_;
};

TEST_F(StoredSessionsTest, a_known_session_is_found_in_the_stored_thread_or_the_triples_history_only) {
    const auto& stored = state_.stored_threads;
    const auto& history = state_.thread_history;
    const std::optional<std::string> a = std::string("a");
    EXPECT_EQ(find_known_session(stored, history, Provider::Codex, "ws", a, "current"), "current");
    EXPECT_EQ(find_known_session(stored, history, Provider::Codex, "ws", a, "older"), "older");
    EXPECT_EQ(find_known_session(stored, history, Provider::Codex, "ws", a, "bs-session"), std::nullopt);
    EXPECT_EQ(find_known_session(stored, history, Provider::Claude, "ws", a, "current"), std::nullopt);
    EXPECT_EQ(find_known_session(stored, history, Provider::Codex, "ws", std::nullopt, "anonymous"), std::nullopt);
    EXPECT_EQ(stored_session_id(stored, Provider::Codex, "ws", a), "current");
    EXPECT_EQ(stored_session_id(stored, Provider::Codex, "ws", std::string("b")), std::nullopt);
    EXPECT_EQ(stored_session_id(stored, Provider::Codex, "ws", std::nullopt), std::nullopt);
}

TEST_F(StoredSessionsTest, the_start_continues_a_requested_known_session_even_for_a_new_thread) {
    LocalAgentRequest resume = request(std::string("a"));
    resume.resume_session = "older";
    resume.new_thread = true;
    EXPECT_EQ(choose_start_session(state_, resume).value(), std::optional<std::string>("older"));

    resume.resume_session = "nobody-knows";
    auto unknown = choose_start_session(state_, resume);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), UNKNOWN_SESSION_TEXT);

    LocalAgentRequest fresh = request(std::string("a"));
    fresh.new_thread = true;
    EXPECT_EQ(choose_start_session(state_, fresh).value(), std::nullopt);
    EXPECT_EQ(choose_start_session(state_, request(std::string("a"))).value(), std::optional<std::string>("current"));
    EXPECT_EQ(choose_start_session(state_, request(std::nullopt)).value(), std::nullopt);

    auto signed_out = require_actor(request(std::nullopt));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), SIGN_IN_REQUIRED_TEXT);
    EXPECT_TRUE(require_actor(request(std::string("a"))));
}

constexpr const char* ONE_THREAD =
    R"([{"actorId":"a","provider":"codex","workspaceKey":"ws","sessionId":"s1","updatedAt":1}])";
constexpr const char* ONE_HISTORY_ENTRY =
    R"([{"actorId":"a","provider":"codex","workspaceKey":"ws","sessionId":"h1","updatedAt":1}])";

TEST(LoadThreadStores, loads_valid_entries_with_later_ones_replacing_earlier_ones_of_the_same_triple) {
    TempDir dir;
    write_file(dir.path() / STORED_THREADS_FILE, R"([
        {"actorId":"a","provider":"codex","workspaceKey":"ws","sessionId":"first","updatedAt":1},
        {"actorId":"a","provider":"codex","workspaceKey":"ws","sessionId":"second","updatedAt":2},
        {"actorId":"a","provider":"codex","workspaceKey":"has space","sessionId":"x","updatedAt":3},
        {"actorId":"a","provider":"claude","workspaceKey":"ws","sessionId":"","updatedAt":4},
        {"actorId":"a","provider":"claude","workspaceKey":")" + std::string(10'000, 'w') + R"(","sessionId":"y","updatedAt":5}
    ])");
    write_file(dir.path() / THREAD_HISTORY_FILE, ONE_HISTORY_ENTRY);
    LocalAgentState state;
    ASSERT_TRUE(load_thread_stores(state, dir.path()));
    ASSERT_EQ(state.stored_threads.size(), 1u);
    EXPECT_EQ(state.stored_threads.begin()->second.session_id, "second");
    ASSERT_EQ(state.thread_history.size(), 1u);
    EXPECT_TRUE(state.stores_loaded);
}

TEST(LoadThreadStores, moves_a_corrupt_file_aside_once_and_still_reads_the_history) {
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
        LocalAgentState state;
        ASSERT_TRUE(load_thread_stores(state, dir.path())) << corrupt;
        EXPECT_TRUE(state.stored_threads.empty()) << corrupt;
        EXPECT_EQ(state.thread_history.size(), 1u) << corrupt;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / STORED_THREADS_FILE)) << corrupt;
        EXPECT_EQ(read_file(dir.path() / "local-agent-threads.json.corrupt"), corrupt);

        // Later calls in the process read nothing again.
        write_file(dir.path() / STORED_THREADS_FILE, "not json");
        ASSERT_TRUE(load_thread_stores(state, dir.path()));
        EXPECT_EQ(read_file(dir.path() / STORED_THREADS_FILE), "not json");
    }
}

TEST(LoadThreadStores, reads_the_history_when_the_threads_file_is_missing_and_moves_a_corrupt_history_aside) {
    TempDir dir;
    write_file(dir.path() / THREAD_HISTORY_FILE, ONE_HISTORY_ENTRY);
    LocalAgentState state;
    ASSERT_TRUE(load_thread_stores(state, dir.path()));
    ASSERT_EQ(state.thread_history.size(), 1u);
    EXPECT_EQ(state.thread_history[0].session_id, "h1");

    TempDir other;
    write_file(other.path() / STORED_THREADS_FILE, ONE_THREAD);
    write_file(other.path() / THREAD_HISTORY_FILE, "[1, 2");
    LocalAgentState second;
    ASSERT_TRUE(load_thread_stores(second, other.path()));
    EXPECT_EQ(second.stored_threads.size(), 1u);
    EXPECT_TRUE(second.thread_history.empty());
    EXPECT_TRUE(std::filesystem::exists(other.path() / "local-agent-thread-history.json.corrupt"));
}

TEST(LoadThreadStores, answers_the_data_folder_error_and_does_not_try_again) {
    LocalAgentState state;
    const Result<std::filesystem::path> missing = fail("no data folder");
    auto status = load_thread_stores(state, missing);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "no data folder");
    EXPECT_TRUE(load_thread_stores(state, missing));
}

TEST(LoadThreadStores, callers_that_arrive_during_the_load_wait_for_it_to_finish) {
    TempDir dir;
    std::string many = "[";
    for (int i = 0; i < 5'000; ++i) {
        if (i > 0) many += ",";
        many += R"({"actorId":"a","provider":"codex","workspaceKey":"ws-)" + std::to_string(i) +
                R"(","sessionId":"s","updatedAt":1})";
    }
    write_file(dir.path() / STORED_THREADS_FILE, many + "]");
    LocalAgentState state;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<std::size_t>> seen;
    for (int t = 0; t < 8; ++t) {
        seen.push_back(std::async(std::launch::async, [&] {
            start.wait();
            EXPECT_TRUE(load_thread_stores(state, dir.path()));
            std::lock_guard lock(state.stored_threads_mutex);
            return state.stored_threads.size();
        }));
    }
    go.set_value();
    for (auto& each : seen) EXPECT_EQ(each.get(), 5'000u);
}

}  // namespace
}  // namespace zelk
