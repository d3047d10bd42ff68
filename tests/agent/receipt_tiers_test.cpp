/*
 * Pins down the rules that judge a tool call and its JSON result: which tier the call falls in,
 * which status the result reports, and whether it counts as failed or succeeded. Two tables feed
 * parameterised tests, one pairing a tool and action with a tier, the other sending one parsed
 * result through four readers so their answers can be compared side by side. Plain tests then
 * cover the pieces those readings rest on: the fixed texts of tiers and states, the HTTP envelope,
 * the saved draft receipt and the check on operation steps.
 */
#include "agent/receipt_tiers.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk {
namespace {

// One row of the tier table. The pointers refer to string literals, so rows can be copied freely;
// `name` labels the row in test output and plays no part in the verdict.
struct TierCase {
    const char* name;
    const char* tool;
    const char* action;
    ReceiptTier tier;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TierCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const TierCase& c, std::ostream* os) { *os << c.name; }

class ToolRiskTier : public ::testing::TestWithParam<TierCase> {};

TEST_P(ToolRiskTier, judges_a_call_by_its_tool_and_action) {
    const TierCase& c = GetParam();
    // Compares the texts rather than the enum values, so a failure shows words such as "draft" and
    // "operate". This works because the four tier texts differ, which ReceiptTexts checks below.
    EXPECT_EQ(receipt_tier_text(tool_risk_tier(c.tool, c.action)), receipt_tier_text(c.tier))
        << c.tool << " / " << c.action;
}

// The rows fix the order of the rules: read tool, then action. A read tool called with
// "delete_page" stays observe, since the tool name settles it first. "zelk_observe__" leaves an
// empty name after its last separator, so it is no read tool, and "run" falls through to operate,
// the tier for actions that match nothing. "remove" counts inside "bulk_remove", but "send" does
// not count inside "resend", and "edit" needs its underscore to be a draft.
INSTANTIATE_TEST_SUITE_P(Table, ToolRiskTier,
                         ::testing::Values(
                             // Vaskor read tools by the name after the last "__", whatever the action.
                             TierCase{"read_tool_name_after_the_last_separator", "mcp__zelk-mirt__ZELK_OBSERVE",
                                      "delete_page", ReceiptTier::observe},
                             TierCase{"api_read_tool_of_another_server", "mcp__other__zelk_api_read", "zelk_api_read",
                                      ReceiptTier::observe},
                             TierCase{"operation_registry_without_a_server", "zelk_operation_registry",
                                      "zelk_operation_registry", ReceiptTier::observe},
                             TierCase{"longer_name_is_not_a_read_tool", "mcp__x__zelk_observe_more",
                                      "zelk_observe_more", ReceiptTier::operate},
                             TierCase{"empty_name_after_the_separator", "zelk_observe__", "run", ReceiptTier::operate},
                             // Read actions.
                             TierCase{"get_action", "mcp__zelk-mirt__zelk_api", "get_pages", ReceiptTier::observe},
                             TierCase{"list_action_in_capitals", "anything", "LIST_COURSES", ReceiptTier::observe},
                             TierCase{"get_without_underscore", "anything", "getpages", ReceiptTier::operate},
                             // The delete rule comes before the draft rule.
                             TierCase{"delete_before_draft", "t", "delete_draft", ReceiptTier::irreversible},
                             TierCase{"send_before_draft", "t", "send_draft", ReceiptTier::irreversible},
                             TierCase{"delete_in_capitals", "t", "DELETE_PAGE", ReceiptTier::irreversible},
                             TierCase{"remove_inside_the_action", "t", "bulk_remove", ReceiptTier::irreversible},
                             TierCase{"save_draft", "t", "save_draft", ReceiptTier::draft},
                             TierCase{"create_action", "t", "create_page", ReceiptTier::draft},
                             TierCase{"update_in_mixed_case", "t", "Update_Course", ReceiptTier::draft},
                             TierCase{"edit_action", "t", "edit_page", ReceiptTier::draft},
                             TierCase{"edit_alone", "t", "edit", ReceiptTier::operate},
                             TierCase{"publish", "t", "publish", ReceiptTier::operate},
                             TierCase{"resend_is_not_send", "t", "resend", ReceiptTier::operate}),
                         test::CaseName{});

// These spellings end up in receipt JSON as the "tier" and "state" members, so changing one
// changes the receipts that are stored and sent.
TEST(ReceiptTexts, name_every_tier_and_state) {
    EXPECT_EQ(receipt_tier_text(ReceiptTier::observe), "observe");
    EXPECT_EQ(receipt_tier_text(ReceiptTier::draft), "draft");
    EXPECT_EQ(receipt_tier_text(ReceiptTier::operate), "operate");
    EXPECT_EQ(receipt_tier_text(ReceiptTier::irreversible), "irreversible");

    EXPECT_EQ(receipt_state_text(ReceiptState::pending), "pending");
    EXPECT_EQ(receipt_state_text(ReceiptState::observed), "observed");
    EXPECT_EQ(receipt_state_text(ReceiptState::drafted), "drafted");
    EXPECT_EQ(receipt_state_text(ReceiptState::accepted), "accepted");
    EXPECT_EQ(receipt_state_text(ReceiptState::verified), "verified");
    EXPECT_EQ(receipt_state_text(ReceiptState::needs_review), "needs_review");
    EXPECT_EQ(receipt_state_text(ReceiptState::failed), "failed");
    EXPECT_EQ(receipt_state_text(ReceiptState::unknown), "unknown");
}

// A completed operation whose record proves every step verified; `id` in the given form.
std::string completed_operation(const std::string& id, int total, int verified, const std::string& step_status) {
    std::string steps;
    // A total of 0 skips the loop and gives an empty "steps" array.
    for (int i = 0; i < total; ++i) {
        // The comma goes before each step but the first. Only "status" follows the argument;
        // "operation_status" stays "verified", so a row with "Verified" tests that single field.
        steps += std::string(i ? "," : "") + R"({"status":")" + step_status + R"(","operation_status":"verified"})";
    }
    // `verified` fills the progress count and leaves the steps alone. With total 3 and verified 2
    // there are still three verified steps, so the count is the one thing that denies the proof.
    return R"({"operation_status":"completed","id":")" + id + R"(","progress":{"total":)" + std::to_string(total) +
           R"(,"verified":)" + std::to_string(verified) + R"(},"steps":[)" + steps + "]}";
}

// One result text with the answers expected from the four readers. The three flags are
// independent: a bare 202 is neither failed nor succeeded.
struct StatusCase {
    const char* name;
    std::string result;
    // std::nullopt means that no status text was found, as for a bare 404.
    std::optional<std::string> status;
    // Set by an error code or `success: false`, not by a status text: {"status":"failed"} beside a
    // completed operation leaves it false.
    bool is_failure;
    // Wider than `is_failure`: it is also true for status texts such as "failed", "cancelled" and
    // "rejected".
    bool failed;
    bool succeeded;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ToolResultStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ToolResultStatus, reads_status_failure_and_success) {
    const StatusCase& c = GetParam();
    // Parsing throws on malformed text, so a typing error in a row fails that row instead of
    // passing as an odd result.
    const Json result = Json::parse(c.result);
    EXPECT_EQ(tool_operation_status(result), c.status);
    EXPECT_EQ(tool_result_is_failure(result), c.is_failure);
    EXPECT_EQ(tool_result_failed(result), c.failed);
    EXPECT_EQ(tool_result_succeeded(result), c.succeeded);
}

// Used both bare and in braces; either form is accepted as an operation id, while "op-1" keeps the
// status at "completed".
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// When candidates compete, failure beats a false verification, which beats "accepted"; "running"
// and a 202 each beat "completed". "completed" rises to "verified" only with a UUID id, a total
// above zero, a matching count and verified steps: 3 of 3 rises, 2 of 3 does not. Status is read
// inside the envelope, but success also looks at the outer code, so a body that says "queued"
// under status 200 still succeeds. A truncated body is not read for a status, yet its outer 200
// still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolResultStatus,
    ::testing::Values(
        StatusCase{"no_status", R"({"data":{}})", std::nullopt, false, false, false},
        StatusCase{"not_an_object", R"("ok")", std::nullopt, false, false, false},
        StatusCase{"envelope_body_data_status",
                   R"({"status":200,"body":{"data":{"status":"Queued"}},"truncated":false})", "queued", false, false,
                   true},
        StatusCase{"truncated_result_has_no_status",
                   R"({"status":200,"body":{"status":"failed","success":false},"truncated":true})", std::nullopt, false,
                   false, true},
        StatusCase{"failure_candidate_wins", R"({"operation_status":"completed","status":"failed"})", "failed", false,
                   true, false},
        StatusCase{"cancelled_under_data", R"({"data":{"operation_status":"CANCELLED"}})", "cancelled", false, true,
                   false},
        StatusCase{"verification_false_beats_accepted", R"({"status":"accepted","verification":{"ok":false}})",
                   "needs_review", false, false, false},
        StatusCase{"verification_false_loses_to_failure",
                   R"({"status":"rejected","data":{"verification":{"ok":false}}})", "rejected", false, true, false},
        StatusCase{"first_in_progress_candidate", R"({"operation_status":"completed","data":{"status":"running"}})",
                   "running", false, false, false},
        StatusCase{"bare_202", R"({"status":202})", "accepted", false, false, false},
        StatusCase{"202_with_completed", R"({"status":202,"data":{"status":"completed"}})", "accepted", false, false,
                   false},
        StatusCase{"completed_and_proved", completed_operation(kUuid, 3, 3, "verified"), "verified", false, false,
                   false},
        StatusCase{"completed_and_proved_braced_id", completed_operation("{" + kUuid + "}", 1, 1, "verified"),
                   "verified", false, false, false},
        StatusCase{"completed_and_proved_in_envelope",
                   R"({"status":200,"body":)" + completed_operation(kUuid, 2, 2, "verified") + "}", "verified", false,
                   false, true},
        StatusCase{"two_of_three_verified", completed_operation(kUuid, 3, 2, "verified"), "completed", false, false,
                   false},
        StatusCase{"total_of_zero", completed_operation(kUuid, 0, 0, "verified"), "completed", false, false, false},
        StatusCase{"step_spelled_with_capital", completed_operation(kUuid, 3, 3, "Verified"), "completed", false, false,
                   false},
        StatusCase{"id_not_a_uuid", completed_operation("op-1", 3, 3, "verified"), "completed", false, false, false},
        StatusCase{"bare_404", R"({"status":404})", std::nullopt, true, true, false},
        StatusCase{"success_false", R"({"success":false})", std::nullopt, true, true, false},
        StatusCase{"envelope_with_data_success_false", R"({"status":200,"body":{"data":{"success":false}}})",
                   std::nullopt, true, true, false},
        StatusCase{"success_true", R"({"success":true,"data":{"status":"completed"}})", "completed", false, false,
                   true},
        StatusCase{"status_200_as_float", R"({"status":200.0})", std::nullopt, false, false, false},
        StatusCase{"status_200_and_success_false", R"({"status":200,"success":false})", std::nullopt, true, true,
                   false},
        // A status of digits in a string is a status text, not an HTTP status: no unwrapping.
        StatusCase{"string_status_not_unwrapped", R"({"status":"200","body":{"status":"failed"}})", "200", false, false,
                   false},
        StatusCase{"negative_status_not_unwrapped", R"({"status":-1,"body":{"status":"failed"}})", std::nullopt, false,
                   false, false}),
    test::CaseName{});

TEST(UnwrapHttpEnvelope, unwraps_only_a_proper_envelope) {
    const Json envelope = Json::parse(R"({"status":200,"body":{"a":1}})");
    EXPECT_EQ(unwrap_http_envelope(envelope), Json::parse(R"({"a":1})"));
    // Each text breaks one condition: marked truncated, body not an object, status as text, status
    // with a fraction, status absent, and a value that is no object at all.
    for (const char* text :
         {R"({"status":200,"body":{"a":1},"truncated":true})", R"({"status":200,"body":[1]})",
          R"({"status":"200","body":{"a":1}})", R"({"status":1.5,"body":{"a":1}})", R"({"body":{"a":1}})", "[1]"}) {
        const Json value = Json::parse(text);
        // Compares addresses, not contents: a value that is not unwrapped comes back as a
        // reference to the argument itself. The caller must therefore keep the argument alive
        // while using the result.
        EXPECT_EQ(&unwrap_http_envelope(value), &value) << text;
    }
}

TEST(IsSavedDraftReceipt, needs_every_member_with_its_type) {
    Json receipt = Json::parse(R"({"success":true,"data":{"saved_draft":true,"page_id":"p",
        "collaboration_generation_id":"g","collaboration_head_sequence":7,"operation_id":"o"}})");
    // The untouched receipt has to pass first; otherwise the refusals below would prove nothing
    // about the member being changed.
    EXPECT_TRUE(is_saved_draft_receipt(receipt));

    // Each entry swaps one member for a value of the wrong kind. "true" here is a text, not a
    // boolean, and the head sequence must be a non-negative integer, so 7.0 is refused although it
    // equals 7.
    const std::vector<std::pair<std::string, Json>> spoilers = {{"/success", "true"},
                                                                {"/data/saved_draft", false},
                                                                {"/data/page_id", 3},
                                                                {"/data/collaboration_generation_id", nullptr},
                                                                {"/data/collaboration_head_sequence", -1},
                                                                {"/data/collaboration_head_sequence", 7.0},
                                                                {"/data/operation_id", Json::array()}};
    for (const auto& [pointer, value] : spoilers) {
        // A fresh copy for each spoiler keeps exactly one member wrong at a time.
        Json spoiled = receipt;
        spoiled[Json::json_pointer(pointer)] = value;
        EXPECT_FALSE(is_saved_draft_receipt(spoiled)) << pointer << " = " << value.dump();
    }
    // Changes the shared receipt itself, so it must come after the loop that copies it.
    receipt["data"].erase("operation_id");
    EXPECT_FALSE(is_saved_draft_receipt(receipt));
    EXPECT_FALSE(is_saved_draft_receipt(Json::array()));
}

TEST(AllStepsVerified, wants_both_texts_exactly_verified) {
    // No steps means nothing unverified, so this passes. The zero-total row above still stays
    // "completed", so an empty operation is not proved by this check alone.
    EXPECT_TRUE(all_steps_verified({}));
    EXPECT_TRUE(all_steps_verified({Json::parse(R"({"status":"verified","operation_status":"verified"})")}));
    // One step without "operation_status" spoils the whole list, even beside a fully verified one.
    EXPECT_FALSE(all_steps_verified({Json::parse(R"({"status":"verified","operation_status":"verified"})"),
                                     Json::parse(R"({"status":"verified"})")}));
    // Letter case matters here, unlike in the tier rules, where "DELETE_PAGE" matches.
    EXPECT_FALSE(all_steps_verified({Json::parse(R"({"status":"VERIFIED","operation_status":"verified"})")}));
    EXPECT_FALSE(all_steps_verified({Json("verified")}));
}

}  // namespace
}  // namespace zelk
