/*
 * Appends a pending approval to a caller's string as JSON text, piece by piece, and drops
 * withdrawn approvals from a queue. The writer sets the brackets and the commas between array
 * elements itself, while one helper writes each plain member with its leading comma. The two jobs
 * share no state.
 */
#include "agent/pending_approvals.h"

#include <algorithm>

#include "base/json.h"

namespace zelk {

namespace {

// The first member after an opening brace must pass `first` as true, or the object would begin
// with a comma. A later "id" of "q1" appends ,"id":"q1".
void append_member(std::string& out, std::string_view name, const Json& value, bool first = false) {
    if (!first) {
        out += ',';
    }
    out += dump_compact(Json(std::string(name)));
    out += ':';
    out += dump_compact(value);
}

}  // namespace

void write_pending_approval_json(const PendingApproval& approval, std::string& out) {
    out += '{';
    append_member(out, "requestId", approval.request_id, true);
    append_member(out, "serverName", approval.server_name);
    append_member(out, "toolTitle", approval.tool_title);
    append_member(out, "message", approval.message);
    append_member(out, "arguments", approval.arguments);
    // A list that is present but empty still gives "questions":[], so readers can tell it from an
    // absent one.
    if (approval.questions) {
        out += ",\"questions\":[";
        bool first_question = true;
        for (const ApprovalQuestion& question : *approval.questions) {
            if (!first_question) {
                out += ',';
            }
            first_question = false;
            out += '{';
            append_member(out, "id", question.id, true);
            append_member(out, "header", question.header);
            append_member(out, "question", question.question);
            out += ",\"options\":[";
            // Starts afresh for each question, so no options array begins with a comma.
            bool first_option = true;
            for (const ApprovalOption& option : question.options) {
                if (!first_option) {
                    out += ',';
                }
                first_option = false;
                out += '{';
                append_member(out, "label", option.label, true);
                append_member(out, "description", option.description);
                out += '}';
            }
            out += ']';
            append_member(out, "isSecret", question.is_secret);
            out += '}';
        }
        out += ']';
    }
    out += '}';
}

void remove_codex_approval(std::deque<PendingApproval>& queue, std::string_view request_id) {
    auto kept_end = std::remove_if(queue.begin(), queue.end(), [request_id](const PendingApproval& approval) {
        return approval.request_id == request_id;
    });
    // `remove_if` only moves the kept entries forward; this cuts the leftover tail. Removing "a"
    // from a, b, a keeps b and erases two.
    queue.erase(kept_end, queue.end());
}

}  // namespace zelk
