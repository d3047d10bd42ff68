/*
 * Pins the exact JSON text that write_pending_approval_json appends for one approval, and which
 * entries remove_codex_approval takes out of a queue. One builder makes an approval with fixed
 * texts and arguments chosen by the test, and one helper writes it behind existing text. The queue
 * test uses the same builder but stores each entry's position in the arguments, so entries with
 * equal ids can still be told apart.
 */
#include "agent/pending_approvals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/run_records.h"
#include "base/json.h"

namespace zelk {
namespace {

// The quotes in the title and the line break in the message make the writer escape text. The
// questions stay unset here, which is a different state from an empty list.
PendingApproval approval(Json arguments) {
    PendingApproval pending;
    pending.request_id = "interaction-3";
    pending.server_name = "Codex";
    pending.tool_title = "Kör \"ls\"";
    pending.message = "Får jag\nköra?";
    pending.arguments = std::move(arguments);
    return pending;
}

std::string direct(const PendingApproval& pending) {
    // Starting from a non-empty string shows that the writer appends: an assignment would lose
    // "prefix:" and fail each exact comparison.
    std::string out = "prefix:";
    write_pending_approval_json(pending, out);
    return out;
}

TEST(PendingApprovalJson, writes_the_members_in_record_order_without_questions) {
    // "z" is given before "a" but comes out after it, because the JSON object sorts its names. The
    // approval's own members keep their record order instead.
    EXPECT_EQ(direct(approval(Json{{"z", 1}, {"a", {true, nullptr}}})),
              R"(prefix:{"requestId":"interaction-3","serverName":"Codex","toolTitle":"Kör \"ls\"",)"
              R"("message":"Får jag\nköra?","arguments":{"a":[true,null],"z":1}})");
}

TEST(PendingApprovalJson, writes_any_kind_of_arguments_as_that_value) {
    struct Case {
        Json arguments;
        const char* written;
    };
    for (const Case& c :
         {Case{nullptr, "null"}, Case{42, "42"}, Case{"text", "\"text\""}, Case{Json::array({1, "a"}), "[1,\"a\"]"}}) {
        std::string out = direct(approval(c.arguments));
        // The closing brace belongs to the searched text: it shows that arguments is the last
        // member when there are no questions.
        EXPECT_NE(out.find(std::string(",\"arguments\":") + c.written + "}"), std::string::npos) << out;
    }
}

TEST(PendingApprovalJson, writes_questions_when_present_even_an_empty_list) {
    PendingApproval empty = approval(nullptr);
    empty.questions = std::vector<ApprovalQuestion>{};
    EXPECT_EQ(direct(empty), R"(prefix:{"requestId":"interaction-3","serverName":"Codex","toolTitle":"Kör \"ls\"",)"
                             R"("message":"Får jag\nköra?","arguments":null,"questions":[]})");

    PendingApproval asking = approval(nullptr);
    asking.questions = std::vector<ApprovalQuestion>{
        ApprovalQuestion{"q1", "Miljö", "Vilken?", {{"Test", "Säker"}, {"Prod", ""}}, false},
        ApprovalQuestion{"q2", "Nyckel", "Ange nyckeln", {}, true},
    };
    EXPECT_EQ(direct(asking),
              R"(prefix:{"requestId":"interaction-3","serverName":"Codex","toolTitle":"Kör \"ls\"",)"
              R"("message":"Får jag\nköra?","arguments":null,"questions":[)"
              R"({"id":"q1","header":"Miljö","question":"Vilken?","options":[{"label":"Test","description":"Säker"},)"
              R"({"label":"Prod","description":""}],"isSecret":false},)"
              R"({"id":"q2","header":"Nyckel","question":"Ange nyckeln","options":[],"isSecret":true}]})");

    // The direct form and the value form of page events carry the same data.
    std::string written;
    write_pending_approval_json(asking, written);
    // Equality of parsed objects ignores member order, so the literal text above is what fixes the
    // order.
    EXPECT_EQ(Json::parse(written), pending_approval_value(asking));
}

TEST(RemoveCodexApproval, removes_every_entry_of_the_id_and_keeps_the_order_of_the_rest) {
    auto queue_of = [](const std::vector<std::string>& ids) {
        std::deque<PendingApproval> queue;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The index becomes the arguments value: ids {1, 2, 1} give the marks 0, 1, 2, and
            // removing id 1 must leave mark 1.
            PendingApproval pending = approval(static_cast<int>(i));
            pending.request_id = ids[i];
            queue.push_back(pending);
        }
        return queue;
    };
    auto positions = [](const std::deque<PendingApproval>& queue) {
        std::vector<int> out;
        for (const PendingApproval& pending : queue) {
            out.push_back(pending.arguments.get<int>());
        }
        return out;
    };
    struct Case {
        std::vector<std::string> ids;
        std::string removed;
        std::vector<int> kept;
    };
    // The last case removes an id that is not queued, which must leave the queue as it was.
    for (const Case& c : {Case{{"interaction-1", "interaction-2", "interaction-1"}, "interaction-1", {1}},
                          Case{{"interaction-1", "interaction-2", "interaction-3"}, "interaction-2", {0, 2}},
                          Case{{"interaction-1"}, "interaction-9", {0}}}) {
        std::deque<PendingApproval> queue = queue_of(c.ids);
        remove_codex_approval(queue, c.removed);
        EXPECT_EQ(positions(queue), c.kept) << c.removed;
    }
}

}  // namespace
}  // namespace zelk
