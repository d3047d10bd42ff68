/*
 * Builds the one-line JSON messages sent to a Claude Code process and runs the blocking exchange
 * that waits for an answer to one. Both line writers dump a Json value and add the line feed
 * themselves, so a line break inside a message is escaped and cannot split the line. The exchange
 * writes its request first, then takes lines from the borrowed reader and drops those that are not
 * its answer, so nothing else should need that output meanwhile.
 */
#include "agent/claude_control.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/descriptors.h"
#include "base/utf8.h"

namespace zelk {

namespace {

tl::unexpected<std::string> profile_unavailable() { return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT)); }

}  // namespace

std::string write_control_response(const ClaudePermissionRequest& request, PermissionDecision decision,
                                   std::string_view message) {
    Json answer;
    if (decision == PermissionDecision::Allow) {
        answer = {{"behavior", "allow"}, {"toolUseID", request.tool_use_id}, {"updatedInput", request.input}};
    } else {
        answer = {{"behavior", "deny"}, {"message", std::string(message)}, {"toolUseID", request.tool_use_id}};
    }
    // The outer subtype is "success" for a denial too: it says the question was answered, while
    // the inner "behavior" carries the decision.
    Json line = {
        {"response", {{"request_id", request.request_id}, {"response", std::move(answer)}, {"subtype", "success"}}},
        {"type", "control_response"},
    };
    return dump_compact(line) + "\n";
}

std::string claude_control_request_line(std::string_view subtype, std::string_view request_id) {
    Json line = {
        {"request", {{"subtype", std::string(subtype)}}},
        {"request_id", std::string(request_id)},
        {"type", "control_request"},
    };
    return dump_compact(line) + "\n";
}

void remove_claude_approval(std::deque<QueuedApproval>& queue, std::string_view request_id) {
    auto kept_end = std::remove_if(queue.begin(), queue.end(), [request_id](const QueuedApproval& entry) {
        return entry.request.request_id == request_id;
    });
    // remove_if only moves the kept entries forward; without this erase the leftover tail would
    // stay queued.
    queue.erase(kept_end, queue.end());
}

Result<Json> send_claude_control_request(int child_stdin, BufferedLineReader& reader, std::string_view subtype,
                                         std::string_view request_id) {
    if (!write_all(child_stdin, claude_control_request_line(subtype, request_id))) {
        return profile_unavailable();
    }
    while (true) {
        Result<std::string> line = reader.read_line(CONTROL_LINE_MAX_BYTES);
        // An empty text ends the wait, unlike a line that is merely not JSON, which is skipped
        // below.
        if (!line || line->empty() || !is_valid_utf8(*line)) {
            return profile_unavailable();
        }
        Result<Json> parsed = parse_json(*line);
        if (!parsed || !parsed->is_object()) {
            continue;
        }
        auto type = parsed->find("type");
        if (type == parsed->end() || *type != "control_response") {
            continue;
        }
        auto response = parsed->find("response");
        if (response == parsed->end() || !response->is_object()) {
            continue;
        }
        auto answered_id = response->find("request_id");
        // The type test must come before get_ref, which throws on a non-string; a numeric id 7
        // therefore never matches "7".
        if (answered_id == response->end() || !answered_id->is_string() ||
            answered_id->get_ref<const std::string&>() != request_id) {
            continue;
        }
        auto answer_subtype = response->find("subtype");
        // Checked only once the id matches, so a failed answer to another request does not end
        // this wait.
        if (answer_subtype == response->end() || *answer_subtype != "success") {
            return profile_unavailable();
        }
        auto payload = response->find("response");
        return payload == response->end() ? Json(nullptr) : *payload;
    }
}

}  // namespace zelk
