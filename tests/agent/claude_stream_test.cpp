/*
 * Checks the translation of agent output lines into events, and of user text into an input line.
 * Nearly every test hands one JSON line to parse_claude_line and compares the returned optional
 * event as a whole, so a wrong field anywhere fails the test; std::nullopt means the line yields
 * no event. Plain lines run through a table of cases, while tool calls, tool results and
 * permission requests have their own tests, built from small helpers that write a line and its
 * expected ToolEvent. Permission requests are also parsed directly from Json. No test keeps state
 * between lines, so each line is decoded on its own.
 */
#include "agent/claude_stream.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/test_support.h"

namespace zelk {

// Readable failure messages for the decoded events.
void PrintTo(const ToolEvent& tool, std::ostream* os) {
    *os << "{call_id=" << tool.call_id << " tool_name=" << tool.tool_name
        << " server=" << (tool.server ? "\"" + *tool.server + "\"" : std::string("none")) << " status=" << tool.status
        << " data=" << dump_compact(tool.data) << " is_error=" << tool.is_error
        << " success=" << (tool.success ? (*tool.success ? "true" : "false") : "none")
        << " tier=" << receipt_tier_text(tool.tier) << " state=" << receipt_state_text(tool.state) << "}";
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of AgentStreamEvent and outside the anonymous namespace below. An alternative without a branch
// here still compiles but prints as empty text, so a new event kind needs its own branch to be
// readable in a failure.
void PrintTo(const AgentStreamEvent& event, std::ostream* os) {
    std::visit(
        [os](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // The branches must be `if constexpr`: the payload types have different members, and
            // in a generic lambda the branches that don't match T are discarded before their
            // member accesses are checked. T is decayed because payload arrives as a const
            // reference, which std::is_same_v would not match.
            if constexpr (std::is_same_v<T, AgentStreamEvent::SessionStarted>) {
                *os << "SessionStarted(" << payload.session_id << ")";
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::TextDelta>) {
                *os << "TextDelta(" << payload.text << ")";
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::AssistantText>) {
                *os << "AssistantText(" << payload.text << ")";
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::Progress>) {
                *os << "Progress(" << payload.text << ")";
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::Activity>) {
                *os << "Activity(" << payload.text << ")";
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::PermissionRequest>) {
                *os << "PermissionRequest(" << payload.request.request_id << ")";
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::PermissionCancelled>) {
                *os << "PermissionCancelled(" << payload.request_id << ")";
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::ToolCall>) {
                *os << "ToolCall";
                PrintTo(payload.tool, os);
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::ToolResult>) {
                *os << "ToolResult";
                PrintTo(payload.tool, os);
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::Failed>) {
                *os << "Failed(" << payload.text << ")";
            } else if constexpr (std::is_same_v<T, AgentStreamEvent::Completed>) {
                *os << "Completed(" << (payload.text ? *payload.text : std::string("<none>")) << ")";
            }
        },
        event.value);
}

namespace {

using Event = AgentStreamEvent;
using MaybeEvent = std::optional<AgentStreamEvent>;

// Owning strings made from the library's constants, so the expected events below follow the
// constants; the literal wording is pinned separately in ClaudeStreamTexts.
const std::string ACTIVITY(CLAUDE_ACTIVITY_TEXT);
const std::string FAILURE(CLAUDE_FAILURE_TEXT);

// One row of the line tables: the raw line and the event it must give, with std::nullopt for a
// line that must be ignored.
struct LineCase {
    const char* name;
    std::string line;
    MaybeEvent expected;
};

// Without this overload GoogleTest has no readable form for the parameter and falls back to a dump
// of its bytes. It sits in the same anonymous namespace as LineCase so that argument-dependent
// lookup reaches it.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Needs no set-up, because the parser is called as a free function. The three instantiations below
// share this fixture and its single test body.
class ClaudeLine : public ::testing::TestWithParam<LineCase> {};

// Both sides are optionals, so the one comparison covers an event where none was expected, a
// missing event, a wrong kind and a wrong payload. The line is appended to the failure because the
// parameter itself prints only its name.
TEST_P(ClaudeLine, decodes_the_line_into_its_event) {
    const LineCase& c = GetParam();
    EXPECT_EQ(parse_claude_line(c.line), c.expected) << c.line;
}

// Three sorts of line must give no event: text that does not parse as a JSON object, known types
// whose needed member is missing or of the wrong type (such as a numeric session_id), and
// well-formed lines that carry nothing to report. The truncated case lacks only its last brace.
// The UTF-8 case uses an ordinary literal because a raw string would keep \xff as four characters
// instead of the single invalid byte; that byte must cost the line its event, not raise an
// exception.
INSTANTIATE_TEST_SUITE_P(
    NoEvent, ClaudeLine,
    ::testing::Values(
        LineCase{"empty_line", "", std::nullopt}, LineCase{"not_json", "Claude Code v2 starting", std::nullopt},
        LineCase{"truncated_json", R"({"type":"system","subtype":"init","session_id":"abc")", std::nullopt},
        LineCase{"empty_object", "{}", std::nullopt}, LineCase{"array", R"([{"type":"system"}])", std::nullopt},
        LineCase{"type_not_a_string", R"({"type":3})", std::nullopt},
        LineCase{"unknown_type", R"({"type":"rate_limit_event","session_id":"s"})", std::nullopt},
        LineCase{"invalid_utf8_inside_a_string",
                 "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":"
                 "\"text_delta\",\"text\":\"a\xff\"}}}",
                 std::nullopt},
        LineCase{"system_other_subtype", R"({"type":"system","subtype":"status","session_id":"abc"})", std::nullopt},
        LineCase{"system_init_without_string_id", R"({"type":"system","subtype":"init","session_id":7})", std::nullopt},
        LineCase{
            "tool_input_delta",
            R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\""}}})",
            std::nullopt},
        LineCase{"block_start", R"({"type":"stream_event","event":{"type":"content_block_start","index":0}})",
                 std::nullopt},
        LineCase{
            "text_delta_without_text",
            R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":null}}})",
            std::nullopt},
        LineCase{"cancel_without_string_id", R"({"type":"control_cancel_request","request_id":5})", std::nullopt},
        LineCase{
            "control_request_of_another_subtype",
            R"({"type":"control_request","request_id":"r1","request":{"subtype":"hook_callback","tool_name":"Bash","tool_use_id":"t","input":{}}})",
            std::nullopt},
        LineCase{"user_line_without_content_array", R"({"type":"user","message":{"content":"hello"}})", std::nullopt},
        LineCase{"user_line_without_tool_result",
                 R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})", std::nullopt}),
    test::CaseName{});

// Deltas pass through untouched, so "Hej på " keeps its trailing space and an empty delta is still
// an event; trimming them would glue words together when the pieces are appended. Whole assistant
// messages are treated differently: "a" and " b " are joined with a newline to "a\n b ", then only
// the ends are trimmed, giving "a\n b". The trimming covers U+3000 and U+00A0 too. When no text is
// left, the line becomes the fixed activity text instead of disappearing.
INSTANTIATE_TEST_SUITE_P(
    TextEvents, ClaudeLine,
    ::testing::Values(
        LineCase{"system_init", R"({"type":"system","subtype":"init","session_id":"7f1c-22","tools":[]})",
                 Event{Event::SessionStarted{"7f1c-22"}}},
        LineCase{
            "text_delta",
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hej på "}}})",
            Event{Event::TextDelta{"Hej på "}}},
        LineCase{
            "empty_text_delta",
            R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
            Event{Event::TextDelta{""}}},
        LineCase{"line_with_carriage_return", "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\r",
                 Event{Event::SessionStarted{"s"}}},
        LineCase{
            "assistant_texts_joined_and_outer_space_trimmed",
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":" b "}]}})",
            Event{Event::AssistantText{"a\n b"}}},
        LineCase{
            "assistant_unicode_space_trimmed",
            "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"\u3000Klart\u00a0\"}]}}",
            Event{Event::AssistantText{"Klart"}}},
        LineCase{
            "assistant_skips_non_text_items",
            R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"},"x",{"type":"text","text":5},{"type":"text","text":"svar"}]}})",
            Event{Event::AssistantText{"svar"}}},
        LineCase{"assistant_thinking_only",
                 R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"plan"}]}})",
                 Event{Event::Activity{ACTIVITY}}},
        LineCase{
            "assistant_blank_texts",
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "},{"type":"text","text":"\n"}]}})",
            Event{Event::Activity{ACTIVITY}}},
        LineCase{"assistant_without_content", R"({"type":"assistant","message":{}})", Event{Event::Activity{ACTIVITY}}},
        LineCase{"cancel_request", R"({"type":"control_cancel_request","request_id":"req-9"})",
                 Event{Event::PermissionCancelled{"req-9"}}}),
    test::CaseName{});

// A result fails when is_error is the boolean true or subtype is a string other than "success";
// members of another type count as absent, so is_error "true" still completes. The failure text is
// the result if it is not blank, else the joined errors, else the fixed text. Blank and non-string
// errors are skipped before the limit of eight applies: in "1","2","","3" up to "9" the empty
// entry uses no place, so "8" is kept and "9" is dropped. Blankness only decides whether an entry
// is kept, so "  a  " retains its spaces.
INSTANTIATE_TEST_SUITE_P(
    Results, ClaudeLine,
    ::testing::Values(LineCase{"success_with_text",
                               R"({"type":"result","subtype":"success","is_error":false,"result":"Klart."})",
                               Event{Event::Completed{"Klart."}}},
                      LineCase{"success_keeps_a_blank_text", R"({"type":"result","subtype":"success","result":"  "})",
                               Event{Event::Completed{"  "}}},
                      LineCase{"no_subtype_is_success", R"({"type":"result"})", Event{Event::Completed{std::nullopt}}},
                      LineCase{"non_string_subtype_is_success", R"({"type":"result","subtype":1,"result":"ok"})",
                               Event{Event::Completed{"ok"}}},
                      LineCase{"is_error_as_text_is_not_an_error",
                               R"({"type":"result","is_error":"true","result":"ok"})", Event{Event::Completed{"ok"}}},
                      LineCase{"other_subtype_fails_with_the_fixed_text",
                               R"({"type":"result","subtype":"error_max_turns"})", Event{Event::Failed{FAILURE}}},
                      LineCase{"error_flag_with_result_text",
                               R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 529"})",
                               Event{Event::Failed{"API Error: 529"}}},
                      LineCase{"blank_result_falls_back_to_errors",
                               R"({"type":"result","is_error":true,"result":" ","errors":["","x",3,"y"]})",
                               Event{Event::Failed{"x\ny"}}},
                      LineCase{"errors_are_not_trimmed",
                               R"({"type":"result","subtype":"error_during_execution","errors":["  a  ","\t"]})",
                               Event{Event::Failed{"  a  "}}},
                      LineCase{"only_eight_errors_are_joined",
                               R"({"type":"result","is_error":true,"errors":["1","2","","3","4","5","6","7","8","9"]})",
                               Event{Event::Failed{"1\n2\n3\n4\n5\n6\n7\n8"}}},
                      LineCase{"errors_not_an_array", R"({"type":"result","is_error":true,"errors":"bad"})",
                               Event{Event::Failed{FAILURE}}}),
    test::CaseName{});

// Expected event for a tool that has been asked for but has not answered: status and state are
// pending, and success is empty, not false, because there is no outcome yet. Only the values that
// depend on the line are parameters.
ToolEvent call(std::string id, std::string name, std::optional<std::string> server, Json data, ReceiptTier tier) {
    ToolEvent tool;
    tool.call_id = std::move(id);
    tool.tool_name = std::move(name);
    tool.server = std::move(server);
    tool.status = "pending";
    tool.data = std::move(data);
    tool.is_error = false;
    tool.success = std::nullopt;
    tool.tier = tier;
    tool.state = ReceiptState::pending;
    return tool;
}

// Serialises through dump_compact so the parser gets one line, even when the content was written
// over several lines in the test.
std::string assistant_line(const Json& content) {
    return dump_compact(Json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}});
}

// A tool_use takes precedence over text that comes before it, and only the first of the two is
// reported, so neither the text nor toolu_2 shows up in the event. The irreversible tier comes
// from the "delete_page" action in the input; the tool name itself only says zelk_execute.
TEST(ClaudeToolCall, takes_the_first_tool_use_with_its_server_input_and_tier) {
    Json content = Json::parse(R"([
        {"type":"text","text":"Jag tittar på sidan."},
        {"type":"tool_use","id":"toolu_1","name":"mcp__zelk-mirt__zelk_execute","input":{"action":"delete_page","id":4}},
        {"type":"tool_use","id":"toolu_2","name":"Bash","input":{"command":"ls"}}
    ])");
    EXPECT_EQ(parse_claude_line(assistant_line(content)),
              Event{Event::ToolCall{call("toolu_1", "mcp__zelk-mirt__zelk_execute", "zelk-mirt",
                                         Json{{"action", "delete_page"}, {"id", 4}}, ReceiptTier::irreversible)}});
}

// The server is what stands between a leading "mcp__" and the next "__". For "mcp__a__b__c" the
// rest is "a__b__c", which is cut at its first separator to "a"; "mcp__files" has no second
// separator, so all of "files" is taken. A bare "mcp__" gives an empty server, which is not the
// same as none, and "xmcp__a__b" gives none because the prefix must be at the start.
TEST(ClaudeToolCall, reads_the_server_from_the_tool_name) {
    struct Case {
        const char* name;
        std::optional<std::string> server;
    };
    for (const Case& c :
         {Case{"mcp__zelk-mirt__zelk_observe", "zelk-mirt"}, Case{"mcp__files", "files"}, Case{"mcp__", ""},
          Case{"mcp__a__b__c", "a"}, Case{"Bash", std::nullopt}, Case{"xmcp__a__b", std::nullopt}}) {
        // The outer braces list the array's elements and the next pair makes the single object, so
        // content stays an array of items as the parser expects.
        Json content = Json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", c.name}, {"input", Json::object()}}});
        MaybeEvent event = parse_claude_line(assistant_line(content));
        // ASSERT leaves the test at once, which the next lines rely on: event is dereferenced
        // right after this, and get_if returns null when the event is of another kind.
        ASSERT_TRUE(event.has_value()) << c.name;
        const auto* tool_call = std::get_if<Event::ToolCall>(&event->value);
        ASSERT_NE(tool_call, nullptr) << c.name;
        EXPECT_EQ(tool_call->tool.server, c.server) << c.name;
    }
}

TEST(ClaudeToolCall, judges_the_tier_by_the_tool_name_when_the_input_has_no_text_action) {
    // A read tool is observed; without an "action" text the name decides, and a missing input is null.
    Json read = Json::array({{{"type", "tool_use"}, {"id", "a"}, {"name", "mcp__zelk-mirt__zelk_observe"}}});
    EXPECT_EQ(
        parse_claude_line(assistant_line(read)),
        Event{Event::ToolCall{call("a", "mcp__zelk-mirt__zelk_observe", "zelk-mirt", nullptr, ReceiptTier::observe)}});

    // An "action" that is the number 5 is no text, so the tier is judged from "delete_page" in the
    // tool name. The input is still passed on unchanged, with its number, as the event's data.
    Json named = Json::array(
        {{{"type", "tool_use"}, {"id", "b"}, {"name", "mcp__zelk-mirt__delete_page"}, {"input", {{"action", 5}}}}});
    EXPECT_EQ(parse_claude_line(assistant_line(named)),
              Event{Event::ToolCall{call("b", "mcp__zelk-mirt__delete_page", "zelk-mirt", Json{{"action", 5}},
                                         ReceiptTier::irreversible)}});

    // Input need not be an object: the plain string "ls" becomes the data as it is. With no action
    // to read, the name Bash gives the operate tier.
    Json listed = Json::array({{{"type", "tool_use"}, {"id", "c"}, {"name", "Bash"}, {"input", "ls"}}});
    EXPECT_EQ(parse_claude_line(assistant_line(listed)),
              Event{Event::ToolCall{call("c", "Bash", std::nullopt, "ls", ReceiptTier::operate)}});
}

TEST(ClaudeToolCall, an_incomplete_first_tool_use_falls_back_to_the_texts) {
    // The first tool_use item has no id, so the complete one after it is not looked at.
    Json content = Json::parse(R"([
        {"type":"tool_use","name":"Bash","input":{}},
        {"type":"text","text":"Jag kör kommandot."},
        {"type":"tool_use","id":"toolu_2","name":"Bash","input":{}}
    ])");
    EXPECT_EQ(parse_claude_line(assistant_line(content)), Event{Event::AssistantText{"Jag kör kommandot."}});

    // A null name makes the item as incomplete as a missing id does. With no text item to fall
    // back on, the line ends as the activity text.
    Json without_name = Json::parse(R"([{"type":"tool_use","id":"x","name":null}])");
    EXPECT_EQ(parse_claude_line(assistant_line(without_name)), Event{Event::Activity{ACTIVITY}});
}

// Expected event for a tool's answer. A tool_result item carries only the call id, not which tool
// ran, so the name, server and tier are fixed placeholders here; whoever needs the real ones must
// match on call_id. is_error repeats the flag in the line while success is the judged outcome, and
// the two can differ, as in the status 500 case below.
ToolEvent result(std::string id, std::string status, Json data, bool is_error, bool success, ReceiptState state) {
    ToolEvent tool;
    tool.call_id = std::move(id);
    tool.tool_name = "unknown_tool";
    tool.server = std::nullopt;
    tool.status = std::move(status);
    tool.data = std::move(data);
    tool.is_error = is_error;
    tool.success = success;
    tool.tier = ReceiptTier::operate;
    tool.state = state;
    return tool;
}

// Wraps the one item in an explicit array, since a user line whose content is not an array gives
// no event.
std::string user_line(const Json& item) {
    return dump_compact(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({item})}}}});
}

// The is_error key is written only when a value is given, so the default exercises a line without
// the key, which must read as false.
Json tool_result_item(const Json& content, std::optional<bool> is_error = std::nullopt) {
    Json item = {{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", content}};
    if (is_error) {
        item["is_error"] = *is_error;
    }
    return item;
}

// Text that does not parse as JSON is no failure by itself: it is kept as a string and accepted.
// Only the is_error flag turns the second case into a failed one, since its words "permission
// denied" are not interpreted.
TEST(ClaudeToolResult, keeps_content_that_is_not_json_as_its_data) {
    EXPECT_EQ(parse_claude_line(user_line(tool_result_item("total 0\nfile.txt"))),
              Event{Event::ToolResult{
                  result("toolu_1", "accepted", "total 0\nfile.txt", false, true, ReceiptState::accepted)}});
    EXPECT_EQ(
        parse_claude_line(user_line(tool_result_item("permission denied", true))),
        Event{Event::ToolResult{result("toolu_1", "failed", "permission denied", true, false, ReceiptState::failed)}});
}

TEST(ClaudeToolResult, judges_the_json_inside_a_single_text_block) {
    // The single block is unwrapped and its text parsed, so the data is the inner object and not
    // the block around it. The line has no error flag, so is_error stays false, yet the inner
    // status 500 makes the result failed.
    Json server_error = Json::array({{{"type", "text"}, {"text", R"({"status":500,"body":{"message":"fel"}})"}}});
    EXPECT_EQ(parse_claude_line(user_line(tool_result_item(server_error))),
              Event{Event::ToolResult{result("toolu_1", "failed", Json{{"status", 500}, {"body", {{"message", "fel"}}}},
                                             false, false, ReceiptState::failed)}});

    // Two blocks are not read as JSON: the raw array is the data.
    Json two_blocks =
        Json::array({{{"type", "text"}, {"text", R"({"status":500})"}}, {{"type", "text"}, {"text", "x"}}});
    EXPECT_EQ(parse_claude_line(user_line(tool_result_item(two_blocks))),
              Event{Event::ToolResult{result("toolu_1", "accepted", two_blocks, false, true, ReceiptState::accepted)}});
}

// The content may be an object or text holding JSON; both end up as parsed data, and the state is
// then read from that data. Statuses are looked for at the top level, under "data" and as
// "operation_status".
TEST(ClaudeToolResult, reads_the_state_from_the_result) {
    // The numeric status 200 is a success code and not a status word, so the event's status falls
    // back to "accepted"; the nested saved_draft data is what raises the state to drafted.
    Json draft = {{"status", 200},
                  {"body",
                   {{"success", true},
                    {"data",
                     {{"saved_draft", true},
                      {"page_id", "p1"},
                      {"collaboration_generation_id", "g1"},
                      {"operation_id", "op1"},
                      {"collaboration_head_sequence", 3}}}}}};
    // `content` goes into the line and `data` is what must come out, which differ when the content
    // is JSON text: "42" comes back as the number 42. `status` is lower-cased in the event, so
    // "Verified" gives "verified" while the data keeps its capital.
    struct Case {
        const char* name;
        Json content;
        Json data;
        std::string status;
        ReceiptState state;
    };
    for (const Case& c : {
             Case{"saved draft as text", dump_compact(draft), draft, "accepted", ReceiptState::drafted},
             Case{"verified object", Json{{"status", "Verified"}}, Json{{"status", "Verified"}}, "verified",
                  ReceiptState::verified},
             Case{"needs review", Json{{"data", {{"status", "needs_review"}}}},
                  Json{{"data", {{"status", "needs_review"}}}}, "needs_review", ReceiptState::needs_review},
             Case{"running", R"({"operation_status":"running"})", Json{{"operation_status", "running"}}, "running",
                  ReceiptState::accepted},
             Case{"json number text", "42", 42, "accepted", ReceiptState::accepted},
         }) {
        EXPECT_EQ(parse_claude_line(user_line(tool_result_item(c.content))),
                  Event{Event::ToolResult{result("toolu_1", c.status, c.data, false, true, c.state)}})
            << c.name;
    }

    // A failed status wins over the draft and reports its own text.
    Json rejected = {{"status", "rejected"}};
    // The event keeps the word "rejected" as its status although its state is failed, and is_error
    // stays false because the line set no flag.
    EXPECT_EQ(parse_claude_line(user_line(tool_result_item(rejected))),
              Event{Event::ToolResult{result("toolu_1", "rejected", rejected, false, false, ReceiptState::failed)}});
}

TEST(ClaudeToolResult, needs_the_first_tool_results_call_id) {
    // Missing content is allowed: the data becomes JSON null and the result counts as accepted.
    // Only the call id is required, because without it an answer can't be tied to its call.
    Json missing_content = {{"type", "tool_result"}, {"tool_use_id", "toolu_7"}};
    EXPECT_EQ(parse_claude_line(user_line(missing_content)),
              Event{Event::ToolResult{result("toolu_7", "accepted", nullptr, false, true, ReceiptState::accepted)}});

    // The first tool_result decides; a later complete one is not looked at.
    Json line = {{"type", "user"},
                 {"message",
                  {{"content", Json::array({{{"type", "text"}, {"text", "x"}},
                                            {{"type", "tool_result"}, {"tool_use_id", 3}, {"content", "a"}},
                                            {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", "b"}}})}}}};
    // The numeric id 3 makes the first tool_result unusable, and the whole line then gives no
    // event. Text in a user line is no fallback here, unlike in assistant lines.
    EXPECT_EQ(parse_claude_line(dump_compact(line)), std::nullopt);
}

// The raw string has real line breaks between its members, which JSON allows as white space, so
// the parser must take the whole string and not stop at the first newline. permission_suggestions
// is present in the line but sets nothing in the expected request.
TEST(ClaudePermissionRequestLine, reads_every_member_of_a_can_use_tool_request) {
    std::string line = R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool",
        "tool_name":"mcp__zelk-mirt__zelk_execute","tool_use_id":"toolu_9","input":{"action":"send_mail","to":["a"]},
        "title":"Skicka?","display_name":"Zelk","description":"Skickar ett mejl","decision_reason":"ask rule",
        "requires_user_interaction":true,"permission_suggestions":[]}})";
    ClaudePermissionRequest expected;
    expected.request_id = "req-1";
    expected.tool_name = "mcp__zelk-mirt__zelk_execute";
    expected.tool_use_id = "toolu_9";
    // The inner {"a"} is a one-element list, not a name and value pair, so it builds the array
    // ["a"] that the line contains.
    expected.input = Json{{"action", "send_mail"}, {"to", {"a"}}};
    expected.title = "Skicka?";
    expected.display_name = "Zelk";
    expected.description = "Skickar ett mejl";
    expected.decision_reason = "ask rule";
    expected.requires_user_interaction = true;
    EXPECT_EQ(parse_claude_line(line), Event{Event::PermissionRequest{expected}});
}

// A wrongly typed optional member is dropped without refusing the request: title 3 becomes empty,
// and the text "true" leaves requires_user_interaction false. "input":null is a different case, as
// the required member is present and its null value is kept. The function is called directly here
// so that single members can be checked.
TEST(ClaudePermissionRequestLine, reads_optional_members_only_of_their_own_type) {
    Json line = Json::parse(R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool",
        "tool_name":"Bash","tool_use_id":"t","input":null,"title":3,"display_name":null,
        "requires_user_interaction":"true"}})");
    std::optional<ClaudePermissionRequest> request = parse_permission_request(line);
    // The checks below dereference the optional, so the test must stop here if parsing failed.
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(request->input.is_null());
    EXPECT_EQ(request->title, std::nullopt);
    EXPECT_EQ(request->display_name, std::nullopt);
    EXPECT_EQ(request->description, std::nullopt);
    EXPECT_FALSE(request->requires_user_interaction);
}

TEST(ClaudePermissionRequestLine, refuses_a_request_that_lacks_a_required_member) {
    Json complete = Json::parse(R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool",
        "tool_name":"Bash","tool_use_id":"t","input":{}}})");
    // Shows first that the unmodified request is accepted; otherwise the refusals below could come
    // from some other mistake in the sample and prove nothing.
    ASSERT_TRUE(parse_permission_request(complete).has_value());
    for (const char* name : {"tool_name", "tool_use_id", "input", "subtype"}) {
        // A fresh copy for each name, so exactly one member is missing at a time. Refusals are
        // checked both through the direct parser and through parse_claude_line, which must give no
        // event instead of a half-filled request.
        Json line = complete;
        line["request"].erase(name);
        EXPECT_EQ(parse_permission_request(line), std::nullopt) << name;
        EXPECT_EQ(parse_claude_line(dump_compact(line)), std::nullopt) << name;
    }
    // request_id is a member of the outer object, not of "request", so the loop above can't cover
    // it. It must be present and be a string: the number 1 is refused as well.
    Json without_id = complete;
    without_id.erase("request_id");
    EXPECT_EQ(parse_permission_request(without_id), std::nullopt);
    Json number_id = complete;
    number_id["request_id"] = 1;
    EXPECT_EQ(parse_permission_request(number_id), std::nullopt);
    // A plain string has no members to look up, so this also shows that the shape of "request" is
    // checked before its contents are read.
    Json request_not_object = complete;
    request_not_object["request"] = "can_use_tool";
    EXPECT_EQ(parse_permission_request(request_not_object), std::nullopt);
}

TEST(ClaudeStreamTexts, are_the_fixed_swedish_texts) {
    // The ellipsis is the single character U+2026, not three dots.
    EXPECT_EQ(CLAUDE_ACTIVITY_TEXT, "Arbetar med Zelk\xE2\x80\xA6");
    // The size is in bytes, not characters: "Arbetar med Zelk" takes 16 and the ellipsis 3 in
    // UTF-8. Three ASCII dots would also make 19, so the comparison above is what tells them
    // apart.
    EXPECT_EQ(CLAUDE_ACTIVITY_TEXT.size(), 19u);
    // The ö is written as its two UTF-8 bytes. A hex escape runs on for as long as hex digits
    // follow; it ends correctly here because the next letter is r.
    EXPECT_EQ(CLAUDE_FAILURE_TEXT, "Claude-k\xC3\xB6rningen misslyckades");
}

// The message is framed by its final newline, so a line break inside the text must be written as
// the escape \n or it would split the message in two. Quotes and backslashes are escaped too,
// while Å and ✓ stay as plain UTF-8. The comparison is on exact text, so it also fixes the
// alphabetical key order at each level.
TEST(ClaudeUserMessage, writes_one_compact_line_with_sorted_keys) {
    EXPECT_EQ(
        claude_user_message("Hej \"Åsa\"\n\\ ✓"),
        "{\"message\":{\"content\":[{\"text\":\"Hej \\\"Åsa\\\"\\n\\\\ ✓\",\"type\":\"text\"}],\"role\":\"user\"},"
        "\"parent_tool_use_id\":null,\"session_id\":\"\",\"type\":\"user\"}\n");
    // Empty text still gives a full message with one text block. The newline is a separate
    // ordinary literal joined to the raw one, since \n inside a raw string would be two
    // characters.
    EXPECT_EQ(
        claude_user_message(""),
        R"({"message":{"content":[{"text":"","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"
        "\n");
}

}  // namespace
}  // namespace zelk
