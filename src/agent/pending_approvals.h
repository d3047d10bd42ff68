// The pure-data side of the approvals a run waits for: the direct JSON form of a `PendingApproval`
// (the form of command answers and of the active runs in the status answer) and the removal of
// withdrawn approvals from a Codex run's queue. The value form inside page events is
// `pending_approval_value` (run_records.h); the Claude queue's removal is `remove_claude_approval`
// (claude_control.h).
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "agent/types.h"

namespace zelk {

// Appends the direct form: compact JSON with the members in the record's order ("requestId",
// "serverName", "toolTitle", "message", "arguments", then "questions" only when present; a
// question as "id", "header", "question", "options", "isSecret"; an option as "label",
// "description"). `arguments` is written compactly as the value it is. Pure; thread-safe.
void write_pending_approval_json(const PendingApproval& approval, std::string& out);

// Removes every approval whose `request_id` equals the id byte for byte, keeping the order of the
// rest; an id that is not queued changes nothing. The caller holds the queue's lock.
void remove_codex_approval(std::deque<PendingApproval>& queue, std::string_view request_id);

}  // namespace zelk
