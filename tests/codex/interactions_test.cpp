/*
 * Exercises how requests from the app server become events for the page and how the decisions
 * travel back. A test hands a server request straight to the handler on a pipe-backed connection
 * that is running one turn. It then reads the recorder for the events raised and the pipe for what
 * was written to the server. An accepted request stays pending under its own interaction id until
 * it is answered or its turn completes, and that id is what the confirmation lookup and the answer
 * take. The result builder is also tested alone, without a connection.
 */
#include "codex/interactions.h"

#include "codex/turn_events.h"
#include "codex_fixture.h"

namespace zelk::test {
namespace {

class InteractionsTest : public ::testing::Test {
protected:
    // The turn must be running before a request arrives: a request that names another thread or
    // turn is declined at once and raises no event.
    InteractionsTest() : pipe(test_environment(clock, gate)) { pipe.start_turn("thr", "turn"); }

    // The id is Json because the server picks it, and the tests use both numbers and strings. The
    // handler is called directly, so its events can be read as soon as this returns.
    void request(Json id, const std::string& method, Json params) {
        handle_codex_server_request(*pipe.connection,
                                    {{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}});
    }
    // Addresses the params to the turn the constructor started. With `{}` the params begin as
    // null, and the first keyed assignment turns them into an object.
    static Json of_turn(Json params) {
        params["threadId"] = "thr";
        params["turnId"] = "turn";
        return params;
    }
    std::vector<CodexSessionEvent::Approval> approvals() { return pipe.recorder.of<CodexSessionEvent::Approval>(); }
    // Empty when the interaction needs no native prompt, which is different from there being no
    // approval event.
    std::optional<InteractionConfirmation> confirmation_of(const std::string& request_id) {
        return codex_interaction_confirmation(*pipe.connection, request_id);
    }

    // The clock and the gate must stay declared before the pipe: members are initialised in
    // declaration order, and the constructor passes both on to build the pipe's environment.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TickGate gate;
    PipeConnection pipe;
};

TEST_F(InteractionsTest, approval_requests_become_approvals_with_their_native_confirmation) {
    struct Case {
        const char* name;
        std::string method;
        Json params;
        std::string title;
        std::string message;
        std::optional<InteractionAction> action;
        std::string detail;
    };
    {
        // The paths of a file change come from its item, seen when it started.
        handle_codex_notification(
            *pipe.connection, "item/started",
            of_turn({{"item",
                      {{"type", "fileChange"},
                       {"id", "fc"},
                       {"changes", Json::array({{{"path", "/w/a.md"}}, {{"path", "/w/b.md"}}})}}}}));
    }
    // A blank reason counts as none, so the first row gets the standard message. In the word list,
    // a word is quoted when it holds a space, a quote or a non-ASCII letter, while "-_./=:,@%+"
    // stays bare. Both the empty word and the number 3, which is no string, come out as ''. The
    // patch files are listed by name, so a.txt precedes b.txt although it was given second, and a
    // move adds its target on a line of its own.
    const Case cases[] = {
        {"command", "item/commandExecution/requestApproval",
         of_turn({{"command", "ls -la"}, {"cwd", "/w"}, {"reason", "  "}}), "Kör ett lokalt kommando",
         "Codex behöver ditt tillstånd innan kommandot körs.", InteractionAction::RunCommand, "ls -la\n\nMapp: /w"},
        {"legacy_command_words",
         "execCommandApproval",
         {{"conversationId", "thr"},
          {"command", Json::array({"echo", "a b", "it's", "-_./=:,@%+", "", 3, "å"})},
          {"reason", "behövs"}},
         "Kör ett lokalt kommando",
         "behövs",
         InteractionAction::RunCommand,
         "echo 'a b' 'it'\\''s' -_./=:,@%+ '' '' 'å'"},
        {"file_change", "item/fileChange/requestApproval", of_turn({{"itemId", "fc"}, {"grantRoot", "/w"}}),
         "Ändra lokala filer", "Codex behöver ditt tillstånd innan filerna ändras.", InteractionAction::ChangeFiles,
         "/w/a.md\n/w/b.md\n\nOch skrivrätt under: /w"},
        {"legacy_patch", "applyPatchApproval",
         of_turn({{"fileChanges", {{"b.txt", Json::object()}, {"a.txt", {{"move_path", "c.txt"}}}}}}),
         "Ändra lokala filer", "Codex behöver ditt tillstånd innan filerna ändras.", InteractionAction::ChangeFiles,
         "a.txt\n→ c.txt\nb.txt"},
        {"unknown_files", "item/fileChange/requestApproval", of_turn({{"itemId", "none"}}), "Ändra lokala filer",
         "Codex behöver ditt tillstånd innan filerna ändras.", InteractionAction::ChangeFiles,
         "(Codex angav inte vilka filer.)"},
        {"permissions", "item/permissions/requestApproval",
         of_turn({{"permissions", {{"network", {{"enabled", true}}}}}}), "Utöka lokala behörigheter",
         "Codex behöver tillgång utanför den nuvarande skyddade miljön.", InteractionAction::BroaderAccess,
         "{\n  \"network\": {\n    \"enabled\": true\n  }\n}"},
        {"elicitation", "mcpServer/elicitation/request",
         of_turn({{"serverName", "github"},
                  {"message", "Skapa issue?"},
                  {"_meta", {{"toolTitle", "Ny issue"}, {"toolParams", {{"t", 1}}}}}}),
         "Ny issue", "Skapa issue?", InteractionAction::UseTool, "Skapa issue?\n\n{\n  \"t\": 1\n}"},
        {"maker_elicitation_needs_no_prompt", "mcpServer/elicitation/request", of_turn({{"serverName", "zelk-mirt"}}),
         "Verktygsanrop", "Tillåt verktyget att utföra åtgärden?", std::nullopt, ""},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request(static_cast<int>(100 + index), c.method, c.params);
        auto all = approvals();
        // No row is answered, so the approvals pile up: after the row at index 2 there are three.
        // Stopping here on a mismatch also keeps `back()` from being called on an empty list.
        ASSERT_EQ(all.size(), index + 1);
        const auto& approval = all.back();
        EXPECT_EQ(approval.tool_title, c.title);
        EXPECT_EQ(approval.message, c.message);
        auto confirmation = confirmation_of(approval.request_id);
        // The last row expects an approval without a confirmation, so its empty detail is never
        // compared.
        ASSERT_EQ(confirmation.has_value(), c.action.has_value());
        if (confirmation) {
            EXPECT_EQ(confirmation->action, *c.action);
            EXPECT_EQ(confirmation->detail, c.detail);
        }
        ++index;
    }
    // These indexes follow the order of the table: 6 is the elicitation row and 0 the command row.
    // A row inserted before them shifts the numbers.
    EXPECT_EQ(approvals()[6].server_name, "github");
    EXPECT_EQ(approvals()[6].arguments, Json({{"t", 1}}));
    EXPECT_EQ(approvals()[0].server_name, CODEX_REQUESTER);
    EXPECT_EQ(pipe.next_written(50ms), nullptr);  // nothing was answered yet
}

TEST_F(InteractionsTest, interaction_ids_share_the_request_counter) {
    // Uses up ids until 6 has been handed out, however many the setup already took below that. The
    // two interactions then get 7 and 8, and the next plain id is 9.
    while (pipe.connection->next_id() < 6) {}
    request(1, "item/commandExecution/requestApproval", of_turn({}));
    request(2, "item/commandExecution/requestApproval", of_turn({}));
    auto all = approvals();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].request_id, "interaction-7");
    EXPECT_EQ(all[1].request_id, "interaction-8");
    EXPECT_EQ(pipe.connection->next_id(), 9u);
}

TEST_F(InteractionsTest, user_input_questions_are_parsed_and_bounded) {
    Json options = Json::array();
    for (int i = 0; i < 10; ++i) options.push_back({{"label", " val " + std::to_string(i) + " "}});
    // The blank label takes one of the eight places looked at: options 0 to 7 are considered, 0 is
    // dropped, and "val 1" to "val 7" remain.
    options[0] = {{"label", "   "}};
    // q2 has no text and is dropped but still uses one of the three places, so q1 and q3 are left
    // and q4 does not move up.
    Json questions = Json::array({
        {{"id", " q1 "}, {"question", " Vilken? "}, {"options", options}, {"isSecret", true}},
        {{"id", "q2"}, {"question", ""}},
        {{"id", "q3"}, {"header", ""}, {"question", "Tre?"}},
        {{"id", "q4"}, {"question", "Fyra?"}},
    });
    request("r", "item/tool/requestUserInput", of_turn({{"questions", questions}}));
    auto asked = pipe.recorder.of<CodexSessionEvent::Question>();
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(asked[0].questions.size(), 2u);  // q4 is beyond the first three
    const CodexQuestion& q1 = asked[0].questions[0];
    EXPECT_EQ(q1.id, "q1");
    EXPECT_EQ(q1.header, "Fråga");
    EXPECT_EQ(q1.question, "Vilken?");
    EXPECT_TRUE(q1.is_secret);
    ASSERT_EQ(q1.options.size(), 7u);  // the first eight looked at, the blank one skipped
    EXPECT_EQ(q1.options[0].label, "val 1");
    // An empty header that was sent is kept as it is; only a missing one, as in q1, gets the
    // default.
    EXPECT_EQ(asked[0].questions[1].header, "");
}

TEST_F(InteractionsTest, requests_that_cannot_be_served_are_answered_at_once_without_an_event) {
    // The only question has no text, so nothing is left to ask, and the server gets an error
    // instead of waiting for an answer.
    request(5, "item/tool/requestUserInput", of_turn({{"questions", Json::array({{{"id", "q"}}})}}));
    EXPECT_EQ(
        pipe.next_written(),
        Json::parse(R"({"id":5,"error":{"code":-32601,"message":"Zelk Vaskor stöder inte detta interaktiva anrop"}})"));
    request("s", "account/login", of_turn({}));
    EXPECT_EQ(pipe.next_written()["error"]["code"], -32601);

    struct Case {
        const char* name;
        std::string method;
        Json params;
        Json result;
    };
    // The connection is running thr/turn. The first row differs only in its turn, the others in
    // their thread. The reply is an ordinary refusal in the form of the method called, not an
    // error.
    const Case other_turn[] = {
        {"decision",
         "item/commandExecution/requestApproval",
         {{"threadId", "thr"}, {"turnId", "old"}},
         {{"decision", "decline"}}},
        {"legacy",
         "execCommandApproval",
         {{"conversationId", "other"}},
         {{"decision", {{"denied", {{"rejection", LEGACY_REFUSAL_REASON}}}}}}},
        {"question",
         "item/tool/requestUserInput",
         {{"threadId", "other"}, {"questions", Json::array({{{"id", "q"}, {"question", "?"}}})}},
         {{"answers", Json::object()}}},
    };
    for (const Case& c : other_turn) {
        SCOPED_TRACE(c.name);
        request("x", c.method, c.params);
        EXPECT_EQ(pipe.next_written(), Json({{"id", "x"}, {"result", c.result}}));
    }
    // Covers the whole test: neither the two errors nor the three refusals raised an event.
    EXPECT_EQ(pipe.recorder.size(), 0u);
    EXPECT_FALSE(pipe.connection->has_interactions());
}

TEST(CodexInteractionResults, each_kind_answers_allow_and_refusal_in_the_servers_form) {
    using T = InteractionKind::Type;
    struct Case {
        const char* name;
        InteractionKind kind;
        Json allow;
        Json refuse;
    };
    // Allowing hands back exactly the permissions that were asked for; refusing grants an empty
    // set under the same turn scope.
    const Json permissions = {{"fileSystem", {{"write", Json::array({"/x"})}}}};
    const Case cases[] = {
        {"decision", {T::Decision, nullptr, {}}, {{"decision", "accept"}}, {{"decision", "decline"}}},
        {"legacy",
         {T::LegacyDecision, nullptr, {}},
         {{"decision", "approved"}},
         {{"decision", {{"denied", {{"rejection", LEGACY_REFUSAL_REASON}}}}}}},
        {"permissions",
         {T::Permissions, permissions, {}},
         {{"permissions", permissions}, {"scope", "turn"}},
         {{"permissions", Json::object()}, {"scope", "turn"}}},
        {"elicitation",
         {T::McpElicitation, nullptr, {}},
         {{"action", "accept"}, {"content", Json::object()}},
         {{"action", "decline"}, {"content", nullptr}}},
        {"no_answers", {T::UserInput, nullptr, {"q1"}}, {{"answers", Json::object()}}, {{"answers", Json::object()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_interaction_result(c.kind, true, std::nullopt), c.allow);
        EXPECT_EQ(build_interaction_result(c.kind, false, std::nullopt), c.refuse);
    }

    // q1 gets ten answers, of which the first eight are kept, so the last one kept is "7", and the
    // first is cut from 2500 letters to 2000. q3 is dropped because the kind does not list it, and
    // q2 is left out because it has no answer, which leaves one entry.
    InteractionAnswers answers;
    for (int i = 0; i < 10; ++i) answers["q1"].push_back(i == 0 ? std::string(2500, 'y') : std::to_string(i));
    answers["q3"] = {"ignored"};
    Json result = build_interaction_result({T::UserInput, nullptr, {"q1", "q2"}}, true, answers);
    ASSERT_EQ(result["answers"].size(), 1u);
    const Json& q1 = result["answers"]["q1"]["answers"];
    ASSERT_EQ(q1.size(), 8u);
    EXPECT_EQ(q1[0].get_ref<const std::string&>().size(), 2000u);
    EXPECT_EQ(q1[7], "7");
}

TEST_F(InteractionsTest, an_answer_is_sent_once_with_the_servers_own_id) {
    request("srv-7", "item/commandExecution/requestApproval", of_turn({}));
    const std::string id = approvals().at(0).request_id;
    ASSERT_TRUE(respond_codex_interaction(*pipe.connection, id, true, std::nullopt));
    EXPECT_EQ(pipe.next_written(), Json({{"id", "srv-7"}, {"result", {{"decision", "accept"}}}}));
    // Answering also raises a withdrawal for the same interaction id, so whoever shows the
    // approval learns that it is settled.
    auto withdrawn = pipe.recorder.of<CodexSessionEvent::ApprovalWithdrawn>();
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(withdrawn[0].request_id, id);

    // The second answer is the opposite one, yet it is refused with an error because the first
    // already removed the interaction.
    auto again = respond_codex_interaction(*pipe.connection, id, false, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), INTERACTION_GONE_TEXT);
}

TEST_F(InteractionsTest, a_failed_write_keeps_the_interaction_pending) {
    request(3, "item/commandExecution/requestApproval", of_turn({}));
    const std::string id = approvals().at(0).request_id;
    // With the server's end closed, the write of the answer fails. The interaction may be removed
    // only after a successful write; otherwise the decision would be lost with no way to give it
    // again.
    pipe.close_server_input();
    auto answer = respond_codex_interaction(*pipe.connection, id, true, std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Broken pipe (os error 32)");
    EXPECT_TRUE(confirmation_of(id).has_value());
    EXPECT_TRUE(pipe.recorder.of<CodexSessionEvent::ApprovalWithdrawn>().empty());
}

TEST_F(InteractionsTest, a_completed_turn_drops_its_pending_interactions_unanswered) {
    request(3, "item/commandExecution/requestApproval", of_turn({}));
    handle_codex_notification(*pipe.connection, "turn/completed",
                              {{"threadId", "thr"}, {"turn", {{"id", "turn"}, {"status", "interrupted"}}}});
    EXPECT_FALSE(pipe.connection->has_interactions());
    // The turn is over, so even a refusal would be unwanted. The short wait gives a stray answer
    // time to show up in the pipe.
    EXPECT_EQ(pipe.next_written(50ms), nullptr);
}

}  // namespace
}  // namespace zelk::test
