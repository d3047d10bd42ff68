/*
 * Checks that JSON text is turned into a local agent request, or refused with an exact error text,
 * and that the enumeration names are looked up exactly. Most cases take MINIMAL, which reads, and
 * add a member through with_member, so that a refusal can be put down to the added member. The
 * larger tables each run through one loop that puts the case into the failure output. The tests
 * share constants only, so they can run in any order.
 */
#include "agent/request.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// The smallest request that reads: the three required members.
constexpr const char* MINIMAL = R"({"provider":"claude","prompt":"Hej","workspaceKey":"ws-1"})";

// The minimal request with one more member written in as raw JSON text.
std::string with_member(std::string_view member) {
    // The closing brace is taken off, the member is put after a comma, and the brace is added
    // back: `..."workspaceKey":"ws-1"}` with `"newThread":null` becomes
    // `..."workspaceKey":"ws-1","newThread":null}`. The member must come without a comma at either
    // end, but may be several members with commas between them. Naming one that MINIMAL already
    // has gives a duplicate, which the refusal table uses.
    std::string text = MINIMAL;
    text.pop_back();
    return text + "," + std::string(member) + "}";
}

TEST(AgentRunRequest, reads_a_minimal_request_with_every_other_member_at_its_default) {
    auto request = read_local_agent_request_text(MINIMAL);
    // An assertion that stops the test, because the lines below dereference the result.
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->provider, Provider::Claude);
    EXPECT_EQ(request->prompt, "Hej");
    EXPECT_EQ(request->workspace_key, "ws-1");
    // An absent model or effort stays empty. That differs from the text "default", which reads as
    // a value of its own.
    EXPECT_FALSE(request->model);
    EXPECT_FALSE(request->effort);
    // The permission mode has no empty state to check: leaving it out means Ask.
    EXPECT_EQ(request->permission_mode, PermissionMode::Ask);
    EXPECT_TRUE(request->source_materials.empty());
    EXPECT_FALSE(request->new_thread);
    EXPECT_FALSE(request->actor_id);
    EXPECT_FALSE(request->workspace_label);
    EXPECT_FALSE(request->route);
    EXPECT_FALSE(request->context);
    EXPECT_FALSE(request->resume_session);
    EXPECT_FALSE(request->previous_thread);
    EXPECT_FALSE(request->locale);
}

TEST(AgentRunRequest, reads_every_member_of_a_full_request) {
    // Each member differs from its default here, so one that was read but not stored would show.
    auto request = read_local_agent_request_text(R"({
        "provider": "codex", "model": "codex_sol", "effort": "xhigh", "permissionMode": "bypass",
        "prompt": "Gör en quiz", "sourceMaterials": [{"id": "m-1", "filename": "a.txt", "text": "Text"}],
        "actorId": "actor:1", "workspaceKey": "ws", "workspaceLabel": "Min kurs", "route": "/kurs/1",
        "context": {"b": 1, "a": [true]}, "newThread": true, "resumeSession": "sess-9",
        "previousThread": {"title": "T", "endedAt": "igår", "page": "/p", "requests": ["x", "y"], "outcome": "klart"},
        "locale": "sv"})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->provider, Provider::Codex);
    EXPECT_EQ(request->model, model_choice_from_text("codex_sol"));
    EXPECT_EQ(request->effort, Effort::XHigh);
    EXPECT_EQ(request->permission_mode, PermissionMode::Bypass);
    ASSERT_EQ(request->source_materials.size(), 1u);
    // SourceMaterial is filled by position, as id, filename, text, so reordering its fields
    // changes what this expects.
    EXPECT_EQ(request->source_materials[0], (SourceMaterial{"m-1", "a.txt", "Text"}));
    EXPECT_EQ(request->actor_id, "actor:1");
    EXPECT_EQ(request->workspace_label, "Min kurs");
    EXPECT_EQ(request->route, "/kurs/1");
    // The request wrote "b" before "a" and this value has them the other way round. The context is
    // compared as a JSON value, so member order does not count.
    EXPECT_EQ(request->context, Json::parse(R"({"a":[true],"b":1})"));
    EXPECT_TRUE(request->new_thread);
    EXPECT_EQ(request->resume_session, "sess-9");
    // The title is a plain string, while endedAt, page and outcome are optional ones.
    EXPECT_EQ(request->previous_thread,
              (PreviousThread{"T", std::string("igår"), std::string("/p"), {"x", "y"}, std::string("klart")}));
    EXPECT_EQ(request->locale, "sv");
}

// The error is compared whole, not as a part of a longer text, so any rewording in the reader has
// to be made here too.
struct RefusedCase {
    const char* name;
    std::string text;
    const char* error;
};

TEST(AgentRunRequest, refuses_missing_null_mistyped_duplicated_and_unknown_members_with_the_readers_texts) {
    // An empty object lacks three members, but only `provider` is named, so one error is reported
    // and the provider comes first. Null is refused for members with a plain type, such as
    // newThread and sourceMaterials, though it counts as absent for the optional ones tested
    // further down. An unknown member is refused only inside a material.
    const RefusedCase cases[] = {
        {"missing provider", R"({"prompt":"p","workspaceKey":"w"})", "missing field `provider`"},
        {"missing prompt", R"({"provider":"codex","workspaceKey":"w"})", "missing field `prompt`"},
        {"missing workspaceKey", R"({"provider":"codex","prompt":"p"})", "missing field `workspaceKey`"},
        {"every member missing", "{}", "missing field `provider`"},
        {"provider null", R"({"provider":null,"prompt":"p","workspaceKey":"w"})",
         "invalid type: null, expected enum Provider"},
        {"unknown provider", R"({"provider":"gemini","prompt":"p","workspaceKey":"w"})",
         "unknown variant `gemini`, expected `codex` or `claude`"},
        {"provider in capitals", R"({"provider":"Claude","prompt":"p","workspaceKey":"w"})",
         "unknown variant `Claude`, expected `codex` or `claude`"},
        {"prompt null", R"({"provider":"codex","prompt":null,"workspaceKey":"w"})",
         "invalid type: null, expected a string"},
        {"workspaceKey a number", R"({"provider":"codex","prompt":"p","workspaceKey":5})",
         "invalid type: integer `5`, expected a string"},
        {"permissionMode null", with_member(R"("permissionMode":null)"),
         "invalid type: null, expected enum PermissionMode"},
        {"unknown permissionMode", with_member(R"("permissionMode":"all")"),
         "unknown variant `all`, expected one of `ask`, `edits`, `bypass`"},
        {"newThread null", with_member(R"("newThread":null)"), "invalid type: null, expected a boolean"},
        {"newThread a string", with_member(R"("newThread":"true")"),
         R"(invalid type: string "true", expected a boolean)"},
        {"sourceMaterials null", with_member(R"("sourceMaterials":null)"), "invalid type: null, expected a sequence"},
        {"sourceMaterials an object", with_member(R"("sourceMaterials":{})"), "invalid type: map, expected a sequence"},
        {"effort with a capital", with_member(R"("effort":"High")"),
         "unknown variant `High`, expected one of `default`, `low`, `medium`, `high`, `xhigh`, `max`, `ultra`"},
        {"effort a number", with_member(R"("effort":2)"), "invalid type: integer `2`, expected enum Effort"},
        {"model a number", with_member(R"("model":1.5)"), "invalid type: floating point `1.5`, expected a string"},
        {"actorId an array", with_member(R"("actorId":[])"), "invalid type: sequence, expected a string"},
        {"duplicated prompt", with_member(R"("prompt":"again")"), "duplicate field `prompt`"},
        {"duplicated member in a material",
         with_member(R"("sourceMaterials":[{"id":"a","id":"b","filename":"f","text":"t"}])"), "duplicate field `id`"},
        {"material without text", with_member(R"("sourceMaterials":[{"id":"a","filename":"f"}])"),
         "missing field `text`"},
        {"material with an extra member",
         with_member(R"("sourceMaterials":[{"id":"a","filename":"f","text":"t","size":1}])"),
         "unknown field `size`, expected one of `id`, `filename`, `text`"},
        {"material not an object", with_member(R"("sourceMaterials":["a"])"),
         R"(invalid type: string "a", expected struct SourceMaterial)"},
        {"material text null", with_member(R"("sourceMaterials":[{"id":"a","filename":"f","text":null}])"),
         "invalid type: null, expected a string"},
        {"previousThread title null", with_member(R"("previousThread":{"title":null})"),
         "invalid type: null, expected a string"},
        {"previousThread requests null", with_member(R"("previousThread":{"requests":null})"),
         "invalid type: null, expected a sequence"},
        {"previousThread request a number", with_member(R"("previousThread":{"requests":["a",1]})"),
         "invalid type: integer `1`, expected a string"},
        {"previousThread a string", with_member(R"("previousThread":"x")"),
         R"(invalid type: string "x", expected struct PreviousThread)"},
        {"request an array", "[]", "invalid type: sequence, expected struct LocalAgentRequest"},
        {"request null", "null", "invalid type: null, expected struct LocalAgentRequest"},
        {"request not JSON", "{\"provider\":", "invalid JSON"},
    };
    // A case that reads by mistake ends the whole test, since there is no error to compare, and
    // the cases after it do not run. A wrong error text only marks its own case and the loop goes
    // on.
    for (const RefusedCase& c : cases) {
        auto request = read_local_agent_request_text(c.text);
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error(), c.error) << c.name;
    }
}

TEST(AgentRunRequest, quotes_only_the_start_of_a_huge_mistyped_string) {
    // The value has the wrong type on purpose, since the error for a mistyped string quotes it.
    // Quoting it whole would put 100,000 characters into the message.
    auto request = read_local_agent_request_text(with_member("\"newThread\":\"" + std::string(100'000, 'x') + "\""));
    ASSERT_FALSE(request);
    // The 200 bytes have to hold the fixed wording as well as the quoted start.
    EXPECT_LT(request.error().size(), 200u);
    // A reverse search from position 0 can match only at the very beginning, so this is a check of
    // the prefix.
    EXPECT_EQ(request.error().rfind("invalid type: string \"xxx", 0), 0u);
}

// There is no expected value per case, because each case must leave the same five members empty.
struct AcceptedCase {
    const char* name;
    std::string text;
};

TEST(AgentRunRequest, treats_null_as_absent_where_a_member_is_optional_and_ignores_unknown_members) {
    // The first case is one text made of two adjacent literals, so seven null members reach the
    // reader in a single request. The "colour" case shows that an unknown member of the request
    // itself is skipped, unlike one inside a material.
    const AcceptedCase cases[] = {
        {"optional texts null", with_member(R"("model":null,"effort":null,"actorId":null,"workspaceLabel":null,)"
                                            R"("route":null,"resumeSession":null,"locale":null)")},
        {"context null", with_member(R"("context":null)")},
        {"previousThread null", with_member(R"("previousThread":null)")},
        {"extra request member", with_member(R"("colour":"blue")")},
    };
    for (const AcceptedCase& c : cases) {
        auto request = read_local_agent_request_text(c.text);
        ASSERT_TRUE(request) << c.name << ": " << request.error();
        EXPECT_FALSE(request->model) << c.name;
        EXPECT_FALSE(request->effort) << c.name;
        EXPECT_FALSE(request->actor_id) << c.name;
        EXPECT_FALSE(request->context) << c.name;
        EXPECT_FALSE(request->previous_thread) << c.name;
    }
}

TEST(AgentRunRequest, reads_an_empty_material_list_a_scalar_context_and_a_sparse_previous_thread) {
    // "mood" is no member of a previous thread and is ignored, so that object is as lenient as the
    // request and not as strict as a material.
    auto request = read_local_agent_request_text(
        with_member(R"("sourceMaterials":[],"context":"sida","previousThread":{"requests":["a"],"mood":"glad"})"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_TRUE(request->source_materials.empty());
    // The context may be any JSON value, not just an object. The text "sida" is kept as a JSON
    // string and, below, 42 as a JSON number.
    EXPECT_EQ(request->context, Json("sida"));
    ASSERT_TRUE(request->previous_thread);
    // A title left out becomes the empty string, whereas a null title is refused.
    EXPECT_EQ(request->previous_thread->title, "");
    EXPECT_EQ(request->previous_thread->requests, std::vector<std::string>{"a"});
    EXPECT_FALSE(request->previous_thread->outcome);

    auto number = read_local_agent_request_text(with_member(R"("context":42)"));
    ASSERT_TRUE(number);
    EXPECT_EQ(number->context, Json(42));
}

TEST(AgentRunRequest, reads_model_texts_as_aliases_only_when_they_match_exactly) {
    // Each text serves as the input and also as the name expected back from model_alias_name.
    // "Codex_Astra" differs from an alias only in case and is therefore Custom, and the empty text
    // is Custom too rather than an absent model.
    struct {
        const char* text;
        ModelChoice::Kind kind;
    } cases[] = {
        {"default", ModelChoice::Kind::Default},    {"codex_astra", ModelChoice::Kind::CodexAstra},
        {"codex_sol", ModelChoice::Kind::CodexSol}, {"claude_opus", ModelChoice::Kind::ClaudeOpus},
        {"Codex_Astra", ModelChoice::Kind::Custom}, {"", ModelChoice::Kind::Custom},
        {"gpt-5@x", ModelChoice::Kind::Custom},
    };
    for (const auto& c : cases) {
        // Dumping the text as JSON adds the quotes and any escapes, so codex_sol is sent as
        // `"model":"codex_sol"`.
        auto request =
            read_local_agent_request_text(with_member(std::string("\"model\":") + dump_compact(Json(c.text))));
        ASSERT_TRUE(request) << c.text;
        ASSERT_TRUE(request->model) << c.text;
        EXPECT_EQ(request->model->kind, c.kind) << c.text;
        // A custom text must come back unchanged, so no case is folded and nothing is trimmed.
        EXPECT_EQ(model_alias_name(*request->model), c.text);
    }
}

TEST(AgentRunRequest, reads_a_value_from_the_strict_parse_the_same_way) {
    // The minimal request is nested under "request" to reach the entry point that takes an already
    // parsed value. The text reader is not involved, so both ways in are covered.
    auto value = parse_json_strict(R"({"request":)" + std::string(MINIMAL) + "}", DuplicateMembers::Refuse);
    ASSERT_TRUE(value);
    auto request = read_local_agent_request(value->at("request"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->workspace_key, "ws-1");
}

TEST(AgentRunEnumerations, read_their_names_exactly_and_name_the_accepted_ones_otherwise) {
    EXPECT_EQ(provider_from_name("codex"), Provider::Codex);
    EXPECT_EQ(provider_from_name("claude"), Provider::Claude);
    // An empty name gets no wording of its own and shows as nothing between the backticks.
    EXPECT_EQ(provider_from_name("").error(), "unknown variant ``, expected `codex` or `claude`");
    EXPECT_EQ(effort_from_name("ultra"), Effort::Ultra);
    EXPECT_EQ(effort_from_name("default"), Effort::Default);
    // "max" is an accepted name, so this refusal is about case alone.
    EXPECT_FALSE(effort_from_name("MAX"));
    EXPECT_EQ(permission_mode_from_name("edits"), PermissionMode::Edits);
    EXPECT_EQ(permission_mode_from_name("Ask").error(),
              "unknown variant `Ask`, expected one of `ask`, `edits`, `bypass`");
}

}  // namespace
}  // namespace zelk
