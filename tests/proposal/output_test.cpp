/*
 * Tests the text side of a proposal job, in the order the data takes: building the prompt from a
 * request, taking the JSON answer out of an agent program's output, and checking that answer
 * against the request. Most tests are tables whose rows pair an input with its expected result,
 * and small builders supply requests, program output and drafts. The check needs the request as
 * well as the answer, because cited source ids must be ones the request holds. The last test goes
 * on to the job file, writing a passing answer and reading it back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proposal/output.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// The two source ids differ only in case, so that tests can tell exact id matching from matching
// that ignores case.
ProposalRequest request_with_sources() {
    ProposalRequest request;
    request.id = "99999999-8888-4777-8666-555555555555";
    request.provider = Provider::Claude;
    request.workspace_id = "11111111-2222-4333-8444-555555555555";
    request.actor_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    request.locale = "sv";
    // The members stand out of alphabetical order at both levels and the brief holds escaped
    // quotes; the prompt test relies on this to show that members are sorted and quotes stay
    // escaped.
    request.input = Json::parse(R"({"sources":[{"text":"Alfa","id":"src-a","filename":"a.txt"},
                                              {"id":"Src-A","filename":"b.txt","text":"Beta"}],
                                    "brief":"Kurs om \"alfa\""})");
    return request;
}

// A draft of `modules` modules with `lessons` lessons each, every lesson citing "src-a".
Json draft(std::size_t modules, std::size_t lessons) {
    // sourcesByLesson runs parallel to the draft: its first index is the module, its second the
    // lesson, and the entry there is the list of cited ids. draft(1, 1) gives [[["src-a"]]], and
    // draft(0, 1) leaves both outer lists empty.
    Json out = {{"draft", {{"title", "Kurs"}, {"description", ""}, {"modules", Json::array()}}},
                {"sourcesByLesson", Json::array()}};
    for (std::size_t m = 0; m < modules; ++m) {
        Json module = {{"title", "Modul " + std::to_string(m)}, {"lessons", Json::array()}};
        Json cited = Json::array();
        for (std::size_t l = 0; l < lessons; ++l) {
            module["lessons"].push_back({{"title", "Lektion"}, {"text", "Text"}});
            cited.push_back(Json::array({"src-a"}));
        }
        out["draft"]["modules"].push_back(module);
        out["sourcesByLesson"].push_back(cited);
    }
    return out;
}

TEST(ProposalPrompt, is_the_fixed_instruction_then_locale_and_the_input_with_sorted_members) {
    // Pins the instruction's length in bytes, so that an edit outside the two quoted passages is
    // noticed too when it changes the length.
    EXPECT_EQ(PROPOSAL_PROMPT.size(), 784u);
    EXPECT_TRUE(PROPOSAL_PROMPT.starts_with("Create an unpublished text course proposal for human review. "));
    EXPECT_NE(PROPOSAL_PROMPT.find("At most six modules and six lessons per module, under 30000 characters total. "
                                   "Language: "),
              std::string_view::npos);
    // Only object members are sorted; the sources array keeps its own order, with "src-a" ahead of
    // "Src-A".
    EXPECT_EQ(build_proposal_prompt(request_with_sources()),
              std::string(PROPOSAL_PROMPT) +
                  "sv. Source data:\n"
                  R"({"brief":"Kurs om \"alfa\"","sources":[{"filename":"a.txt","id":"src-a","text":"Alfa"},)"
                  R"({"filename":"b.txt","id":"Src-A","text":"Beta"}]})");
}

struct FenceCase {
    std::string name;
    std::string text;
    std::string stripped;
};

TEST(StripJsonFence, removes_only_a_complete_fence_and_white_space) {
    const std::vector<FenceCase> cases = {
        {"bare_text_is_trimmed", " \u00a0{\"a\":1}\n", "{\"a\":1}"},
        {"json_fence", "```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"plain_fence", "\n```\n[1]\n```  ", "[1]"},
        {"unclosed_fence_stays", "```json\n{\"a\":1}", "```json\n{\"a\":1}"},
        {"upper_case_word_stays_inside", "```JSON\n{}\n```", "JSON\n{}"},
        {"lone_backticks", "```", "```"},
        {"empty_fence", "``````", ""},
    };
    // The case name labels a failure, and EXPECT lets the remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(strip_json_fence(c.text), c.stripped) << c.name;
}

struct AnswerCase {
    std::string name;
    Provider provider;
    std::string output;
    // Empty when the output must give no answer; the {} at the end of a table row means this, not
    // a JSON null or an empty object.
    std::optional<Json> answer;
};

std::string claude_result(const Json& members) {
    Json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}};
    // Members passed in replace the defaults of the same name, which is how a case turns is_error
    // to true or changes the subtype of an otherwise successful result.
    result.update(members);
    return dump_compact(result);
}

std::string lines(const std::vector<Json>& events, std::string_view separator = "\n") {
    std::string out;
    // The separator follows each event, the last one included, so "\r\n" produces output in which
    // every line ends in CRLF.
    for (const auto& event : events) out += dump_compact(event) + std::string(separator);
    return out;
}

// Takes Json rather than a string so that a case can pass nullptr and get a message whose text is
// null.
Json agent_message(const Json& text) {
    return {{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}};
}

const Json TURN_COMPLETED = {{"type", "turn.completed"}};

TEST(ParseProposalAnswer, takes_the_answer_out_of_each_programs_output) {
    const Json value = {{"draft", 1}};
    // For Claude the whole output must be one result object, and structured_output wins over the
    // result text. For Codex each line is an event, lines that are not JSON are skipped and the
    // last agent message counts, even if it has no text. Order matters there: an error before
    // turn.completed is forgiven, one after it voids the answer, and a failed turn is not undone
    // by a later completed one.
    const std::vector<AnswerCase> cases = {
        {"claude_result_text", Provider::Claude, claude_result({{"result", "{\"draft\":1}"}}) + "\n", value},
        {"claude_fenced_result", Provider::Claude, claude_result({{"result", "```json\n{\"draft\":1}\n```"}}), value},
        {"claude_unclosed_fence", Provider::Claude, claude_result({{"result", "```json\n{\"draft\":1}"}}), {}},
        {"claude_structured_output_wins", Provider::Claude,
         claude_result({{"structured_output", value}, {"result", "not json"}}), value},
        {"claude_is_error", Provider::Claude, claude_result({{"is_error", true}, {"result", "{\"draft\":1}"}}), {}},
        {"claude_other_subtype",
         Provider::Claude,
         claude_result({{"subtype", "error_max_turns"}, {"result", "{\"draft\":1}"}}),
         {}},
        {"claude_text_after_the_object", Provider::Claude, claude_result({{"result", "{\"draft\":1}"}}) + "x", {}},
        {"codex_completed_turn", Provider::Codex,
         lines({{{"type", "thread.started"}}, agent_message("{\"draft\":1}"), TURN_COMPLETED}), value},
        {"codex_crlf_lines_and_noise", Provider::Codex,
         "not json\r\n\r\n" + lines({agent_message("```\n{\"draft\":1}\n```"), TURN_COMPLETED}, "\r\n"), value},
        {"codex_last_message_counts", Provider::Codex,
         lines({agent_message("{\"draft\":0}"), agent_message("{\"draft\":1}"), TURN_COMPLETED}), value},
        {"codex_message_without_text_clears",
         Provider::Codex,
         lines({agent_message("{\"draft\":1}"), agent_message(nullptr), TURN_COMPLETED}),
         {}},
        {"codex_without_completed_turn", Provider::Codex, lines({agent_message("{\"draft\":1}")}), {}},
        {"codex_failed_turn",
         Provider::Codex,
         lines({agent_message("{\"draft\":1}"), {{"type", "turn.failed"}}, TURN_COMPLETED}),
         {}},
        // A transient error that Codex retries is followed by the turn it then completes.
        {"codex_error_then_completed_turn", Provider::Codex,
         lines(
             {{{"type", "error"}, {"message", "Reconnecting... 1/5"}}, agent_message("{\"draft\":1}"), TURN_COMPLETED}),
         value},
        {"codex_error_after_completed_turn",
         Provider::Codex,
         lines({agent_message("{\"draft\":1}"), TURN_COMPLETED, {{"type", "error"}}}),
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_proposal_answer(c.provider, c.output), c.answer) << c.name;
}

struct OutputCase {
    std::string name;
    // Edits the draft in place, or replaces it entirely as the cases that call draft do.
    std::function<void(Json&)> change;
    bool passes;
};

TEST(CheckProposalOutput, accepts_drafts_within_the_rules_and_keeps_extra_members) {
    const ProposalRequest request = request_with_sources();
    // Sits exactly on the limit for one lesson: this text passes, and with one more character,
    // 30001, it fails.
    const std::string long_text(30000, 'x');
    // The check allows more than the prompt asks for: the prompt names six modules of six lessons,
    // yet 7 by 7 and 20 by 30 pass, and only 21 modules or 31 lessons are refused.
    const std::vector<OutputCase> cases = {
        {"one_module_of_one_lesson", [](Json&) {}, true},
        {"empty_description", [](Json& v) { v["draft"]["description"] = ""; }, true},
        {"extra_members_everywhere",
         [](Json& v) {
             v["note"] = 1;
             v["draft"]["modules"][0]["lessons"][0]["summary"] = "kort";
         },
         true},
        {"ids_differing_in_case_are_both_known",
         [](Json& v) {
             // Braces around two plain strings make a JSON array, not an object with one member,
             // so the lesson cites two sources.
             v["sourcesByLesson"][0][0] = {"src-a", "Src-A"};
         },
         true},
        {"lesson_text_of_30000_units", [&](Json& v) { v["draft"]["modules"][0]["lessons"][0]["text"] = long_text; },
         true},
        {"not_an_object", [](Json& v) { v = Json::array(); }, false},
        {"empty_title", [](Json& v) { v["draft"]["title"] = ""; }, false},
        {"blank_module_title", [](Json& v) { v["draft"]["modules"][0]["title"] = " \n"; }, false},
        {"missing_description", [](Json& v) { v["draft"].erase("description"); }, false},
        {"no_modules", [](Json& v) { v = draft(0, 1); }, false},
        {"fewer_source_lists_than_modules", [](Json& v) { v["sourcesByLesson"].erase(0); }, false},
        {"fewer_source_lists_than_lessons", [](Json& v) { v["sourcesByLesson"][0] = Json::array(); }, false},
        {"lesson_without_text", [](Json& v) { v["draft"]["modules"][0]["lessons"][0].erase("text"); }, false},
        {"lesson_text_over_30000_units",
         [&](Json& v) { v["draft"]["modules"][0]["lessons"][0]["text"] = long_text + "x"; }, false},
        {"unknown_source_id", [](Json& v) { v["sourcesByLesson"][0][0] = {"src-c"}; }, false},
        {"source_id_in_other_case", [](Json& v) { v["sourcesByLesson"][0][0] = {"SRC-A"}; }, false},
        {"no_source_cited", [](Json& v) { v["sourcesByLesson"][0][0] = Json::array(); }, false},
        {"number_cited", [](Json& v) { v["sourcesByLesson"][0][0] = {1}; }, false},
        {"seven_modules_of_seven_lessons", [](Json& v) { v = draft(7, 7); }, true},
        {"twenty_modules_of_thirty_lessons", [](Json& v) { v = draft(20, 30); }, true},
        {"twenty_one_modules", [](Json& v) { v = draft(21, 1); }, false},
        {"thirty_one_lessons", [](Json& v) { v = draft(1, 31); }, false},
        {"stored_form_over_450000_bytes",
         [&](Json& v) {
             // Only the total size can fail here: 16 modules are within the limit and each text is
             // exactly 30000 long, but together the texts take 480000 bytes, over 450000.
             v = draft(16, 1);
             for (auto& module : v["draft"]["modules"]) module["lessons"][0]["text"] = long_text;
         },
         false},
    };
    for (const auto& c : cases) {
        // Each case starts from a new passing draft, so a refusal comes from that case's change
        // alone and no edit carries over to the next row.
        Json value = draft(1, 1);
        c.change(value);
        EXPECT_EQ(check_proposal_output(value, request), c.passes) << c.name;
    }
}

// A passing draft with an extra member of nested arrays that makes the whole answer `depth`
// levels deep.
Json draft_nested_to(std::size_t depth) {
    Json inner = Json::array();
    // The loop starts at 2 because the first empty array and the enclosing object already account
    // for two levels. For depth 10 it runs for levels 2 to 9, giving nine nested arrays, and the
    // object makes ten. The draft itself is six levels deep, so a smaller depth has no effect on
    // the whole. Json::array is spelled out because braces around a single Json value may copy it
    // instead of wrapping it.
    for (std::size_t level = 2; level < depth; ++level) inner = Json::array({inner});
    Json value = draft(1, 1);
    value["deep"] = inner;
    return value;
}

// The check and the job file's reader share one depth limit: an answer that passes must read back
// from its job file, or the job would say "completed" and stay unreadable for good.
TEST(CheckProposalOutput, passes_an_answer_only_as_deep_as_its_job_file_can_be_read_back) {
    const ProposalRequest request = request_with_sources();
    // Kept in a variable because the same answer is checked here, then stored and compared below.
    const Json deepest = draft_nested_to(MAX_PROPOSAL_PREVIEW_DEPTH);
    EXPECT_TRUE(check_proposal_output(deepest, request));
    EXPECT_FALSE(check_proposal_output(draft_nested_to(MAX_PROPOSAL_PREVIEW_DEPTH + 1), request));
    EXPECT_FALSE(check_proposal_output(draft_nested_to(254), request));

    test::TempDir dir;
    const auto path = *resolve_proposal_job_path(dir.path(), request.workspace_id, request.actor_id, request.id);
    // ASSERT ends the test here, since reading back means nothing if the write failed.
    ASSERT_TRUE(write_proposal_job(path, ProposalRecord{request, "completed", deepest}));
    const auto stored = read_proposal_job(path);
    // Must come before the preview is read through stored, which holds a record only on success;
    // otherwise the reader's error is printed.
    ASSERT_TRUE(stored) << stored.error();
    // Comparing the whole value shows that the nested extra member survives storage at full depth,
    // not just that the file can be parsed.
    EXPECT_EQ(stored->preview, deepest);
}

}  // namespace
}  // namespace zelk
