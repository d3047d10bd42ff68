/*
 * Pins the rules a start request must keep, the text answered when one is broken, and the exact
 * bytes of the approval keys. The main test takes a request that passes, lets each case change it,
 * and runs it through check_start_request. The answer is the text of the first failing check, so a
 * case either breaks a single rule or breaks two to show which is checked first. Model ids, source
 * materials and approval keys are then tested through their own functions, apart from a whole
 * request.
 */
#include "agent/start_checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent/run_registry.h"
#include "agent/stored_threads.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Must pass every check as it stands. Each case below changes this request, so a default that
// broke a rule would make cases fail for the wrong reason.
LocalAgentRequest valid_request() {
    LocalAgentRequest request;
    request.provider = Provider::Codex;
    request.prompt = "Gör en quiz";
    request.workspace_key = "ws-1";
    request.actor_id = "actor-1";
    return request;
}

// Gives each material its own id, m-0, m-1 and so on, so that a refusal in a count or length case
// can't come from duplicate ids. The text is ASCII, so bytes and characters are equal in number
// here.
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
    // Limits are tested on both sides: an actor id or workspace key of 160 bytes passes and one of
    // 161 fails. The route cases count the leading slash, so "/" with 511 more bytes makes the
    // allowed 512. The prompt of "x" and 16,000 spaces is 16,001 bytes and is refused, although
    // trimming would leave a single byte. An absent actor passes, while an empty one is refused.
    const StartCase cases[] = {
        {"a valid request", [](LocalAgentRequest&) {}, ""},
        {"empty actor", [](LocalAgentRequest& r) { r.actor_id = ""; }, INVALID_ACTOR_TEXT},
        {"actor with a slash", [](LocalAgentRequest& r) { r.actor_id = "a/b"; }, INVALID_ACTOR_TEXT},
        {"actor of 161", [](LocalAgentRequest& r) { r.actor_id = std::string(161, 'a'); }, INVALID_ACTOR_TEXT},
        {"actor of 160", [](LocalAgentRequest& r) { r.actor_id = std::string(160, 'a'); }, ""},
        {"no actor", [](LocalAgentRequest& r) { r.actor_id.reset(); }, ""},
        {"codex_sol with claude, before the bad workspace",
         [](LocalAgentRequest& r) {
             // The model and the workspace key are both wrong here. Expecting the model's text
             // fixes the order: the model is checked before the workspace.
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
        {"custom model in mixed case", [](LocalAgentRequest& r) { r.model = model_choice_from_text("Codex_Astra"); },
         ""},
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
             // The single short material is fine in itself; only the missing actor makes it
             // refused. The "no actor" case above passes because it has no materials.
             r.actor_id.reset();
             r.source_materials = materials(1, 10);
         },
         SOURCE_MATERIALS_REFUSED_TEXT},
        {"90,000 characters in all", [](LocalAgentRequest& r) { r.source_materials = materials(3, 30'000); }, ""},
        {"90,001 characters in all",
         [](LocalAgentRequest& r) {
             // Three texts of 30,000 make exactly 90,000, and the one-character extra makes
             // 90,001. No text is over its own limit of 30,000 and four materials are well under
             // 12, so only the total can cause the refusal.
             r.source_materials = materials(3, 30'000);
             r.source_materials.push_back({"extra", "f", "y"});
         },
         SOURCE_MATERIALS_REFUSED_TEXT},
        {"characters, not bytes, count",
         [](LocalAgentRequest& r) {
             std::string text;
             // "å" takes two bytes in UTF-8, so the three texts hold 90,000 characters in 180,000
             // bytes. Counting bytes would refuse this request.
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
        // A fresh request for each case keeps one case's change from leaking into the next.
        LocalAgentRequest request = valid_request();
        c.change(request);
        const Status status = check_start_request(request);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << c.name << ": " << status.error();
        } else {
            // ASSERT rather than EXPECT, because the next line reads the error, which calls for a
            // failed status.
            ASSERT_FALSE(status) << c.name;
            EXPECT_EQ(status.error(), c.error) << c.name;
        }
    }
}

TEST(StartChecks, model_ids_follow_the_character_and_length_rule) {
    // One id with each accepted punctuation mark. A hyphen is fine inside an id but not as its
    // first character, as "-model" below shows.
    EXPECT_TRUE(is_valid_model_id("org/model@v1[beta]:2.0_x-y"));
    EXPECT_TRUE(is_valid_model_id(std::string(200, 'm')));
    EXPECT_FALSE(is_valid_model_id(std::string(201, 'm')));
    EXPECT_FALSE(is_valid_model_id("-model"));
    EXPECT_FALSE(is_valid_model_id("my model"));
    EXPECT_FALSE(is_valid_model_id(""));
    // Letters outside ASCII are refused too.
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
    // The result is true when the materials are refused, not when they are good, so it is compared
    // with `refused`.
    for (const auto& c : cases) EXPECT_EQ(check_material_ids({c.material}), c.refused) << c.name;
    // Each of the two would pass alone; the shared id "a" gets the list refused, even though
    // filename and text differ. An empty list is not refused.
    EXPECT_TRUE(check_material_ids({{"a", "f", "t"}, {"a", "g", "u"}}));
    EXPECT_FALSE(check_material_ids({}));
}

TEST(ApprovalKeys, join_their_parts_with_nul_characters) {
    // The expected strings are built with a length because a plain literal would end at its first
    // NUL. Here that is 5 + 1 + 2 + 1 + 5 = 14 bytes.
    EXPECT_EQ(start_approval_key("codex", "ws", std::string("actor")), std::string("codex\0ws\0actor", 14));
    const std::string without_actor = start_approval_key("claude", "ws", std::nullopt);
    // Without an actor the key still ends in the second separator: 6 + 1 + 2 + 1 = 10 bytes.
    EXPECT_EQ(without_actor, std::string("claude\0ws\0", 10));
    EXPECT_EQ(without_actor.back(), '\0');
    EXPECT_EQ(executable_approval_key("claude", "/usr/bin/claude"), std::string("claude\0/usr/bin/claude", 22));
}

}  // namespace
}  // namespace zelk
