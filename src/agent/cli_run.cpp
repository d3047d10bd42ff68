/*
 * Guards one child process, its input and its begun tool calls with separate mutexes, and builds
 * Claude's approval flow on top. A question enters the queue, and its head is mirrored as the
 * run's current approval. An answer is confirmed natively, written to the child's input, and only
 * then removed, which promotes the next question. The supervisor's looks at the child and the
 * reader's tool calls take other locks, so neither waits for an approval being written.
 */
#include "agent/cli_run.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/context.h"
#include "agent/run_events.h"

namespace zelk {
namespace {

// A denial needs no confirmation and gives false at once. An approval can still end as false here,
// or as an error, so callers must go by this result and not by `approved`.
Result<bool> confirm_claude_tool(AgentContext& agent, bool approved, const ClaudePermissionRequest& request) {
    if (!approved) return false;
    return confirm_agent_action(agent, "Claude Code", claude_tool_action(request.tool_name, request.input));
}

// Tells the page which approval the run now waits for, or that it waits for none.
void emit_current_claude_approval(AgentContext& agent, const RunControl& run,
                                  const std::optional<PendingApproval>& head) {
    if (head) {
        emit_approval(agent, run, *head);
        return;
    }
    LocalAgentEvent event;
    event.run_id = run.run_id;
    event.provider = run.provider;
    event.workspace_key = run.workspace_key;
    event.kind = AgentEventKind::ApprovalCancelled;
    emit_agent_event(agent, run.window_label, std::move(event));
}

}  // namespace

CliRunDriver::CliRunDriver(std::shared_ptr<ChildProcess> child, UniqueFd input)
    : child_(std::move(child)), input_(std::move(input)) {}

Status CliRunDriver::cancel(RunControl&) {
    kill_child();
    return {};
}

void CliRunDriver::stop(RunControl&) {
    std::lock_guard lock(child_mutex_);
    if (!child_) return;
    // The program is killed first, so it cannot see its descendants end and exit on its own, which
    // would no longer read as a cancel; its supervisor then ends the rest. Reaping is left to the
    // run's supervisor.
    kill_process_group(*child_);
}

pid_t CliRunDriver::child_pid() const {
    std::lock_guard lock(child_mutex_);
    return child_ ? child_->pid() : 0;
}

ChildResult<std::optional<ExitStatus>> CliRunDriver::check_child(
    const std::function<ChildResult<std::optional<ExitStatus>>(ChildProcess&)>& check) {
    // The mutex is not recursive and stays held while `check` runs, so `check` must work on the
    // child it is given and never call back into this driver's child methods.
    std::lock_guard lock(child_mutex_);
    if (!child_) return tl::unexpected(ChildError{ChildTrouble::LookFailed, "no child"});
    return check ? check(*child_) : child_->try_wait();
}

void CliRunDriver::kill_child() {
    std::lock_guard lock(child_mutex_);
    if (child_) kill_process_group(*child_);
}

void CliRunDriver::kill_and_reap_child(std::chrono::milliseconds grace) {
    // The lock is held for the whole bounded wait, so another thread's `stop` or `child_pid`
    // blocks until the child is reaped or the wait gives up.
    std::lock_guard lock(child_mutex_);
    if (!child_) return;
    (void)child_->stop_and_reap(grace);
}

ChildResult<ExitStatus> CliRunDriver::wait_child() {
    std::lock_guard lock(child_mutex_);
    if (!child_) return tl::unexpected(ChildError{ChildTrouble::LookFailed, "no child"});
    return child_->wait();
}

std::optional<ExitStatus> CliRunDriver::child_exit() const {
    std::lock_guard lock(child_mutex_);
    return child_ ? child_->exit_status() : std::nullopt;
}

bool CliRunDriver::child_stopped() const {
    std::lock_guard lock(child_mutex_);
    return child_ && child_->stopped();
}

Status CliRunDriver::keep_input(UniqueFd input, std::string_view first) {
    // Locking before the first write keeps an answer from another thread from reaching the child
    // ahead of the first turn. The write goes through the parameter, which must still own the
    // descriptor, so the move comes after it.
    std::lock_guard lock(input_mutex_);
    Status written = write_all(input.get(), first);
    input_ = std::move(input);
    return written;
}

Status CliRunDriver::write_input(std::string_view bytes) {
    std::lock_guard lock(input_mutex_);
    if (!input_) return fail(std::string(CLAUDE_INPUT_CLOSED_TEXT));
    return write_all(input_.get(), bytes);
}

void CliRunDriver::close_input() {
    // Locals are destroyed in reverse order: declared after the guard, this would close the
    // descriptor with the mutex still held.
    UniqueFd closing;  // closed after the lock is let go
    std::lock_guard lock(input_mutex_);
    closing = std::move(input_);
}

void CliRunDriver::begin_tool_call(const std::string& call_id, PendingToolCall call) {
    std::lock_guard lock(tool_calls_mutex_);
    // A repeated call id replaces the earlier entry: after two begins of "a", the count is 1, the
    // first finish returns the second call and the next finish returns none.
    tool_calls_.insert_or_assign(call_id, std::move(call));
}

std::optional<PendingToolCall> CliRunDriver::finish_tool_call(const std::string& call_id) {
    std::lock_guard lock(tool_calls_mutex_);
    const auto found = tool_calls_.find(call_id);
    if (found == tool_calls_.end()) return std::nullopt;
    PendingToolCall call = std::move(found->second);
    tool_calls_.erase(found);
    return call;
}

std::size_t CliRunDriver::begun_tool_calls() const {
    std::lock_guard lock(tool_calls_mutex_);
    return tool_calls_.size();
}

Result<std::optional<PendingApproval>> ClaudeRunDriver::answer_approval(
    AgentContext& agent, RunControl& run, const std::string& request_id, bool approved,
    const std::optional<InteractionAnswers>& answers) {
    // An empty set of answers counts as none and is let through.
    if (answers && !answers->empty()) return fail(std::string(CLAUDE_ANSWERS_REFUSED_TEXT));
    QueuedApproval asked;
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) return fail(std::string(CLAUDE_NOT_WAITING_TEXT));
        if (queue_.front().request.request_id != request_id) return fail(std::string(CLAUDE_APPROVAL_NOT_ACTIVE_TEXT));
        // A copy, because the queue may change once this block lets the lock go.
        asked = queue_.front();
    }
    // An error here returns before the queue is touched, so the question stays at the head and can
    // be answered again.
    Result<bool> allow = confirm_claude_tool(agent, approved, asked.request);
    if (!allow) return fail(allow.error());

    std::optional<PendingApproval> next;
    {
        std::lock_guard queue_lock(queue_mutex_);
        if (queue_.empty()) return fail(std::string(CLAUDE_NOT_WAITING_TEXT));
        // Compares the request itself and not just its id, so a decision is not applied to a
        // different question that took the head during the confirmation.
        if (!(queue_.front().request == asked.request)) return fail(std::string(CLAUDE_APPROVAL_NOT_ACTIVE_TEXT));
        // The decision follows the native confirmation: allowed on the page but declined there,
        // `approved` is true and `*allow` false, and Claude gets a deny.
        const std::string line = write_control_response(
            asked.request, *allow ? PermissionDecision::Allow : PermissionDecision::Deny, CLAUDE_DENIED_BY_USER_TEXT);
        std::lock_guard input_lock(input_mutex_);
        if (!input_) return fail(std::string(CLAUDE_INPUT_CLOSED_TEXT));
        if (auto written = write_all(input_.get(), line); !written) {
            return fail(std::string(CLAUDE_WRITE_FAILED_PREFIX) + written.error());
        }
        // Reached only after a successful write; a failed one leaves the head and the current
        // approval as they were. Both change under the queue lock, so a concurrent withdrawal
        // cannot slip between them.
        queue_.pop_front();
        if (!queue_.empty()) next = queue_.front().approval;
        run.set_current_approval(next);
    }
    emit_current_claude_approval(agent, run, next);
    return next;
}

// Starting empty, queueing "a" gives true, "b" gives false, and "a" again gives false although it
// is the head, so the page is not shown it twice.
bool ClaudeRunDriver::queue_approval(RunControl& run, QueuedApproval entry) {
    std::lock_guard lock(queue_mutex_);
    const bool queued = std::any_of(queue_.begin(), queue_.end(), [&](const QueuedApproval& waiting) {
        return waiting.request.request_id == entry.request.request_id;
    });
    if (queued) return false;
    const bool was_empty = queue_.empty();
    // Must precede the push, which moves `entry` away.
    if (was_empty) run.set_current_approval(entry.approval);
    queue_.push_back(std::move(entry));
    return was_empty;
}

ClaudeRunDriver::Withdrawn ClaudeRunDriver::withdraw_approval(RunControl& run, std::string_view request_id) {
    Withdrawn withdrawn;
    std::lock_guard lock(queue_mutex_);
    // Decided before the removal, after which the front may be another question. With "a" and "b"
    // waiting, withdrawing "a" gives `was_head` and "b" as `next`; withdrawing "b" instead gives
    // neither.
    withdrawn.was_head = !queue_.empty() && queue_.front().request.request_id == request_id;
    remove_claude_approval(queue_, request_id);
    if (withdrawn.was_head) {
        if (!queue_.empty()) withdrawn.next = queue_.front().approval;
        run.set_current_approval(withdrawn.next);
    }
    return withdrawn;
}

// Best effort: with the input closed or the write failing, the refusal is dropped and the caller
// is not told.
void ClaudeRunDriver::refuse_question(const ClaudePermissionRequest& request, std::string_view message) {
    const std::string line = write_control_response(request, PermissionDecision::Deny, message);
    std::lock_guard lock(input_mutex_);
    if (input_) (void)write_all(input_.get(), line);
}

std::vector<QueuedApproval> ClaudeRunDriver::queued_approvals() const {
    std::lock_guard lock(queue_mutex_);
    return {queue_.begin(), queue_.end()};
}

Result<std::optional<PendingApproval>> CodexExecRunDriver::answer_approval(AgentContext&, RunControl&,
                                                                           const std::string&, bool,
                                                                           const std::optional<InteractionAnswers>&) {
    return fail(std::string(NO_INTERACTIVE_APPROVALS_TEXT));
}

// For "Bash", an input of {"command": "ls"} gives the detail "ls"; if the member is missing or not
// a string, the whole input is shown as indented JSON instead.
PromptAction claude_tool_action(std::string_view tool_name, const Json& input) {
    auto string_member = [&](const char* name) -> std::optional<std::string> {
        if (!input.is_object()) return std::nullopt;
        auto it = input.find(name);
        if (it == input.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    PromptAction action;
    if (tool_name == "Bash") {
        action.kind = PromptActionKind::Command;
        action.detail = string_member("command").value_or(input.dump(2));
    } else if (tool_name == "Edit" || tool_name == "Write" || tool_name == "MultiEdit" || tool_name == "NotebookEdit") {
        action.kind = PromptActionKind::FileChange;
        auto path = string_member("file_path");
        // `file_path` wins when both members are strings.
        if (!path) path = string_member("notebook_path");
        action.detail = path.value_or(input.dump(2));
    } else {
        action.kind = PromptActionKind::Tool;
        action.tool_name = std::string(tool_name);
        action.detail = input.dump(2);
    }
    return action;
}

std::unique_ptr<CliRunDriver> make_cli_run_driver(Provider provider, std::shared_ptr<ChildProcess> child,
                                                  UniqueFd input) {
    // Every provider other than Claude gets the driver that refuses approvals.
    if (provider == Provider::Claude) return std::make_unique<ClaudeRunDriver>(std::move(child), std::move(input));
    return std::make_unique<CodexExecRunDriver>(std::move(child), std::move(input));
}

}  // namespace zelk
