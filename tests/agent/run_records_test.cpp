/*
 * Checks the helpers that prepare and look up run record data: clipping and cleaning text,
 * matching receipts and records by identity, sorting out which message is the answer, and writing
 * approvals and receipts as JSON. The helpers are called directly with small values, with no
 * window, loop or clock. Limits are tried with characters of more than one byte, as they count
 * characters. Many cases pin down what counts as equal or absent, which the folding of events
 * relies on.
 */
#include "agent/run_records.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk {
namespace {

TEST(ClipRunText, counts_characters_not_bytes) {
    // Exactly at the limit, so nothing may be cut and the count is 0.
    const std::string exact(24'000, 'x');
    EXPECT_EQ(clip_run_text(exact), std::make_pair(exact, std::uint64_t{0}));

    std::string multi;
    for (int i = 0; i < 24'001; ++i) multi += "\u00e5";  // two bytes each
    const auto [kept, cut] = clip_run_text(multi);
    // 24,001 characters of two bytes are 48,002 bytes. One character is cut, which leaves 48,000
    // bytes and a count of 1, not 2.
    EXPECT_EQ(kept.size(), 48'000u);
    EXPECT_EQ(cut, 1u);
}

struct DisplayCase {
    const char* name;
    std::string input;
    std::string expected;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of DisplayCase. It
// prints the name alone, which keeps raw control characters out of the test output.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class ClipDisplayText : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ClipDisplayText, cleans_text_for_an_approval_dialog) {
    EXPECT_EQ(clip_display_text(GetParam().input), GetParam().expected) << GetParam().name;
}

// Some literals are split in two because a hex escape takes in every hex digit that follows:
// "\x1b" and "7two" written as one would be read as the escape \x1b7. The text with NUL gives its
// length, 9, since it would otherwise end after the "a".
INSTANTIATE_TEST_SUITE_P(
    Table, ClipDisplayText,
    ::testing::Values(DisplayCase{"colour sequences", "\x1b[31m red \x1b[0m", " red "},
                      DisplayCase{"escape with a plain character",
                                  "one \x1b"
                                  "7two",
                                  "one two"},
                      DisplayCase{"unfinished sequence swallows the rest", "keep\x1b[12;", "keep"},
                      DisplayCase{"escape at the very end", "end\x1b", "end"},
                      DisplayCase{"NUL goes, tab, LF and CR stay", std::string("a\0b\tc\nd\re", 9), "ab\tc\nd\re"},
                      DisplayCase{"DEL and C1 controls go",
                                  "a\x7f"
                                  "b\u0085c\u009fd",
                                  "abcd"},
                      DisplayCase{"non-ASCII kept", "r\u00e4ksm\u00f6rg\u00e5s \u2026",
                                  "r\u00e4ksm\u00f6rg\u00e5s \u2026"},
                      DisplayCase{"secret redacted", "use zk_live_abcdef now", "use [redacted] now"}),
    test::CaseName{});

TEST(ClipDisplayText, keeps_six_hundred_characters_not_counting_dropped_controls) {
    EXPECT_EQ(clip_display_text(std::string(1000, 'a')), std::string(600, 'a'));

    std::string with_controls;
    // The two parts are joined at run time because "\x01b" in one literal would be the single
    // character 0x1B. The input has 1,400 characters, and all 600 places go to b's, so controls
    // are dropped before the limit is applied.
    for (int i = 0; i < 700; ++i) with_controls += std::string("\x01") + "b";
    EXPECT_EQ(clip_display_text(with_controls), std::string(600, 'b'));

    std::string wide;
    for (int i = 0; i < 700; ++i) wide += "\u00f6";
    // 600 characters of two bytes each.
    EXPECT_EQ(clip_display_text(wide).size(), 1200u);
}

TEST(RemoveReceiptsByCallId, removes_every_receipt_of_the_same_call_keeping_order) {
    std::vector<Json> receipts = {Json{{"call_id", "a"}, {"n", 1}}, Json{{"call_id", "b"}},
                                  Json{{"call_id", "a"}, {"n", 2}}, Json{{"call_id", 1}}};
    // The second argument is a whole receipt, of which only the call id is compared. Both "a"
    // receipts go although their "n" differs.
    remove_receipts_by_call_id(receipts, Json{{"call_id", "a"}});
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0], (Json{{"call_id", "b"}}));
    // Numbers compare by value.
    remove_receipts_by_call_id(receipts, Json{{"call_id", 1.0}});
    EXPECT_EQ(receipts.size(), 1u);
}

TEST(RemoveReceiptsByCallId, receipts_without_call_id_share_the_null_id) {
    std::vector<Json> receipts = {Json{{"x", 1}}, Json("not an object"), Json{{"call_id", nullptr}},
                                  Json{{"call_id", "kept"}}};
    // A missing call id, a value that is not an object and an explicit null all count as the id
    // null. The receipt passed in has none either, so it takes out the first three.
    remove_receipts_by_call_id(receipts, Json{{"y", 2}});
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0]["call_id"], "kept");
    EXPECT_FALSE(call_id_differs(Json(nullptr), Json::array()));
    EXPECT_TRUE(call_id_differs(Json{{"call_id", "a"}}, Json{{"call_id", "A"}}));
}

TEST(MatchRunRecord, needs_all_three_identity_members_as_equal_strings) {
    AgentRun record;
    record.run_id = "local-1-1";
    record.provider = "claude";
    record.workspace_key = "ws";
    const Json event = {{"runId", "local-1-1"}, {"provider", "claude"}, {"workspaceKey", "ws"}};
    // The result points at the very record passed in, not at a copy, so it is valid only as long
    // as that record is.
    EXPECT_EQ(match_run_record(event, record), &record);

    // Each member is spoiled in three ways while the other two stay right: left out, made longer
    // by one "x", and turned into a number. The longer text rules out matching by prefix.
    for (const char* member : {"runId", "provider", "workspaceKey"}) {
        Json missing = event;
        missing.erase(member);
        EXPECT_EQ(match_run_record(missing, record), nullptr) << member;
        Json other = event;
        other[member] = std::string(other[member]) + "x";
        EXPECT_EQ(match_run_record(other, record), nullptr) << member;
        Json not_string = event;
        not_string[member] = 1;
        EXPECT_EQ(match_run_record(not_string, record), nullptr) << member;
    }
}

TEST(ClassifyCodexAgentMessage, commentary_is_progress_and_everything_else_an_answer_candidate) {
    using Kind = CodexAgentMessage::Kind;
    // Without text there is no message at all, whatever the phase says.
    EXPECT_FALSE(classify_codex_agent_message(std::nullopt, Json{{"phase", "final_answer"}}));

    const std::optional<std::string> text = "hej";
    EXPECT_EQ(classify_codex_agent_message(text, Json{{"phase", "commentary"}})->kind, Kind::Progress);
    EXPECT_EQ(classify_codex_agent_message(text, Json{{"phase", "commentary"}})->text, "hej");
    EXPECT_EQ(classify_codex_agent_message(text, Json{{"phase", "final_answer"}})->kind, Kind::FinalAnswer);
    // Only the phase "commentary" makes progress. A phase that is missing or not a string, or an
    // item that is not an object, counts as a possible answer, so an answer is not lost for want
    // of a label.
    EXPECT_EQ(classify_codex_agent_message(text, Json::object())->kind, Kind::FinalAnswer);
    EXPECT_EQ(classify_codex_agent_message(text, Json{{"phase", 3}})->kind, Kind::FinalAnswer);
    EXPECT_EQ(classify_codex_agent_message(text, Json("item"))->kind, Kind::FinalAnswer);
}

TEST(SetFinalAnswer, keeps_the_last_qualifying_message_and_clears_otherwise) {
    std::optional<std::string> slot;
    // The text is kept with its outer spaces, though one made only of spaces clears the slot
    // further down.
    set_final_answer(slot, " first ", std::nullopt);
    EXPECT_EQ(slot, " first ");
    set_final_answer(slot, "second", std::string("final_answer"));
    EXPECT_EQ(slot, "second");
    set_final_answer(slot, "   ", std::nullopt);
    EXPECT_EQ(slot, std::nullopt);
    slot = "kept?";
    // Commentary does not just leave the slot alone, it empties it: an earlier message followed by
    // more progress was not the final answer.
    set_final_answer(slot, "thinking", std::string("commentary"));
    EXPECT_EQ(slot, std::nullopt);
}

TEST(SerializeApprovalMember, writes_sorted_keys_and_questions_only_when_present) {
    PendingApproval approval;
    approval.request_id = "r1";
    approval.server_name = "zelk-mirt";
    approval.tool_title = "Spara";
    approval.message = "Får jag?";
    approval.arguments = Json::array({1, "two"});

    Json object = Json::object();
    // Adds the approval under its own key to an object the caller supplies. The questions are
    // unset here, so their key is left out.
    serialize_approval_member(object, approval);
    EXPECT_EQ(
        dump_compact(object),
        R"({"approval":{"arguments":[1,"two"],"message":"Får jag?","requestId":"r1","serverName":"zelk-mirt","toolTitle":"Spara"}})");

    approval.arguments = nullptr;
    // An empty list is not the same as no list, and is written as [].
    approval.questions = std::vector<ApprovalQuestion>{};
    EXPECT_EQ(
        dump_compact(pending_approval_value(approval)),
        R"({"arguments":null,"message":"Får jag?","questions":[],"requestId":"r1","serverName":"zelk-mirt","toolTitle":"Spara"})");

    approval.questions->push_back(ApprovalQuestion{"q1", "Rubrik", "Vad?", {{"Ja", "gör det"}}, true});
    EXPECT_EQ(
        dump_compact(pending_approval_value(approval)["questions"]),
        R"([{"header":"Rubrik","id":"q1","isSecret":true,"options":[{"description":"gör det","label":"Ja"}],"question":"Vad?"}])");
}

TEST(ActionReceiptText, is_the_strict_compact_text_of_the_receipt_value_or_none_when_it_has_none) {
    // Filled with what is hard to write as JSON: quotes, control characters, non-ASCII letters,
    // nested evidence and keys out of order.
    ActionReceipt full;
    full.receipt_id = "receipt-local-1-1-call-1-1700000000250";
    full.call_id = "call-1";
    full.source = Provider::Codex;
    full.source_run_id = "local-1-1";
    full.workspace_key = "ws-\"9\"\n";
    full.action = "zelk_api_write";
    full.server = "zelk-mirt";
    full.tier = ReceiptTier::draft;
    full.state = ReceiptState::accepted;
    full.success = false;
    full.result_status = "accepted \x01 å";
    full.evidence = Json{{"b", Json::array({1, -2, 2.5, nullptr})}, {"a", {{"text", "\u00e5\t"}}}};
    full.created_at = "1700000000";
    ActionReceipt bare;
    bare.success = true;
    // Every field is left at its default, unlike `bare`, which sets the success.
    ActionReceipt unknown;
    ActionReceipt bad_text = full;
    bad_text.action = "\xff";
    ActionReceipt bad_evidence = full;
    // 0xC3 begins a two-byte character whose second byte is missing, so the evidence is not valid
    // UTF-8 even though the receipt's own fields are.
    bad_evidence.evidence = Json{{"result", "\xc3"}};

    for (const ActionReceipt* receipt : {&full, &bare, &unknown, &bad_text, &bad_evidence}) {
        // The direct writer and the dump of the value must agree, also when both give no text.
        EXPECT_EQ(action_receipt_text(*receipt), dump_compact_strict(action_receipt_json(*receipt)));
    }
    // The loop would pass if both ways wrongly produced the same text, so the two bad receipts are
    // checked for having none.
    EXPECT_FALSE(action_receipt_text(bad_text));
    EXPECT_FALSE(action_receipt_text(bad_evidence));
}

}  // namespace
}  // namespace zelk
