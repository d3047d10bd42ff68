// The control lines a Claude Code run exchanges besides its stream lines: the answer to a
// tool-permission question, the application's own control requests (the Vaskor profile check asks
// with them before the first turn) and the wait for their answers, and the removal of withdrawn
// questions from a run's approval queue.
//
// Every line the application writes is a JSON object built as a value: keys sorted at every level,
// compact, strings escaped, followed by one line feed, so an answer is always exactly one line.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "agent/tool_event.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/result.h"

namespace zelk {

// The longest output line, line feed included, accepted while waiting for a control answer.
inline constexpr std::size_t CONTROL_LINE_MAX_BYTES = 2'000'000;

// Every failure of `send_claude_control_request` reports this one text.
inline constexpr std::string_view PROFILE_METADATA_UNAVAILABLE_TEXT = "Vaskor profile metadata unavailable";

// The deny message when the user or the page refused the tool.
inline constexpr std::string_view CLAUDE_DENIED_BY_USER_TEXT = "Användaren nekade åtgärden i Zelk Vaskor.";
// The deny message of a question that needs an interactive form; such a question is answered at
// once and never queued.
inline constexpr std::string_view CLAUDE_INTERACTIVE_FORM_TEXT =
    "Zelk Vaskor kan inte besvara verktygets interaktiva formulär. Be användaren om uppgifterna i chatten i "
    "stället.";

// A Claude permission question waiting in a run's queue, with the approval the page is shown for it.
struct QueuedApproval {
    ClaudePermissionRequest request;
    PendingApproval approval;
};

// Whether a tool-permission answer lets the tool run.
enum class PermissionDecision { Deny, Allow };

// The complete answer line to a tool-permission question, line feed included. An allow answer
// echoes the request's `tool_use_id` and its unchanged `input` as `updatedInput` (the message is
// not used); a deny answer carries the message. Pure; thread-safe.
std::string write_control_response(const ClaudePermissionRequest& request, PermissionDecision decision,
                                   std::string_view message);

// The line of a control request of the application to the program, line feed included:
// {"request":{"subtype":…},"request_id":…,"type":"control_request"}. Pure; thread-safe.
std::string claude_control_request_line(std::string_view subtype, std::string_view request_id);

// Removes every queued question whose request has this `request_id` (byte for byte), keeping the
// order of the rest; an id that is not queued changes nothing. The caller holds the queue's lock.
void remove_claude_approval(std::deque<QueuedApproval>& queue, std::string_view request_id);

// Sends a control request to the program and waits for its answer: writes the request line to
// `child_stdin`, then reads lines until a "control_response" whose `response.request_id` is this
// id. Lines before it (not JSON, stream events, answers to other ids) are consumed and skipped.
// The result is the answer's `response.response` (null when it has none) when its subtype is
// "success"; every failure (the write, the end or a read error of the output, a line that is not
// UTF-8 or is longer than CONTROL_LINE_MAX_BYTES, an answer that is not a success) gives
// PROFILE_METADATA_UNAVAILABLE_TEXT. There is no time limit: the caller bounds the wait. Blocks;
// takes no lock; the descriptor and the reader are borrowed.
Result<Json> send_claude_control_request(int child_stdin, BufferedLineReader& reader, std::string_view subtype,
                                         std::string_view request_id);

}  // namespace zelk
