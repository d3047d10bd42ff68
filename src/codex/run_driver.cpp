/*
 * Steers one run's turn on a Codex app server without holding the connection: cancels and answers
 * look it up again by key and serial, so a replaced connection is not used by mistake. The cancel
 * and bind_turn meet under turn_mutex_, where interrupt_sent_ decides who sends the interrupt.
 * Approvals pass through a queue of their own, and queue_approval and withdraw_approval keep the
 * run's current approval equal to its head.
 */
#include "codex/run_driver.h"

#include "agent/pending_approvals.h"
#include "codex/interactions.h"
#include "codex/sessions.h"
#include "codex/watchdog.h"

namespace zelk {

CodexAppServerDriver::CodexAppServerDriver(std::string thread_id, std::uint64_t connection_serial,
                                           std::string session_key, std::weak_ptr<CodexSessions> sessions)
    : thread_id_(std::move(thread_id)),
      connection_serial_(connection_serial),
      session_key_(std::move(session_key)),
      sessions_(std::move(sessions)) {}

std::shared_ptr<CodexConnection> CodexAppServerDriver::connection() const {
    // Null when the table is gone as well as when the serial no longer matches. The shared pointer
    // keeps the connection alive for as long as the caller works with it.
    auto sessions = sessions_.lock();
    return sessions ? sessions->find_serial(session_key_, connection_serial_) : nullptr;
}

Status CodexAppServerDriver::cancel(RunControl&) {
    std::shared_ptr<CodexConnection> current = connection();
    if (!current) return fail(std::string(CODEX_CONNECTION_GONE_TEXT));
    std::optional<std::string> turn;
    {
        std::lock_guard lock(turn_mutex_);
        cancel_requested_ = true;
        // Without a turn id the cancel is only noted and still succeeds; bind_turn picks it up.
        // With an interrupt already out, a second cancel succeeds without sending another.
        if (!turn_id_ || interrupt_sent_) return {};
        interrupt_sent_ = true;
        turn = turn_id_;
    }
    // Sent with the lock released, since interrupt_failed takes the same non-recursive mutex. The
    // flag set above keeps a concurrent cancel from sending too.
    auto sent = interrupt_codex_turn(*current, thread_id_, *turn);
    if (!sent) interrupt_failed();
    return sent;
}

Result<std::optional<PendingApproval>> CodexAppServerDriver::answer_approval(
    AgentContext& agent, RunControl& run, const std::string& request_id, bool approved,
    const std::optional<InteractionAnswers>& answers) {
    std::shared_ptr<CodexConnection> current = connection();
    if (!current) return fail(std::string(CODEX_CONNECTION_GONE_TEXT));
    std::optional<InteractionConfirmation> confirmation;
    // Checked before the prompt, so nobody is asked to confirm something already gone. It can
    // still disappear while the prompt is open, and then the respond call below fails.
    if (!current->interaction_pending(request_id, &confirmation)) {
        return fail(std::string(CODEX_APPROVAL_GONE_TEXT));
    }
    bool allow = approved;
    if (approved && confirmation) {
        PromptAction action;
        switch (confirmation->action) {
            case InteractionAction::RunCommand: action.kind = PromptActionKind::Command; break;
            case InteractionAction::ChangeFiles: action.kind = PromptActionKind::FileChange; break;
            case InteractionAction::BroaderAccess: action.kind = PromptActionKind::BroaderAccess; break;
            case InteractionAction::UseTool: action.kind = PromptActionKind::Tool; break;
        }
        action.tool_name = confirmation->tool_name;
        action.detail = confirmation->detail;
        Result<bool> confirmed = confirm_agent_action(agent, "Codex", action);
        // A prompt that fails sends no answer at all, whereas a prompt answered with no is sent on
        // as a refusal.
        if (!confirmed) return fail(confirmed.error());
        allow = *confirmed;
    }
    ZELK_TRY(respond_codex_interaction(*current, request_id, allow, answers));
    return run.current_approval();
}

void CodexAppServerDriver::stop(RunControl&) {}

bool CodexAppServerDriver::bind_turn(const std::string& turn_id) {
    std::lock_guard lock(turn_mutex_);
    turn_id_ = turn_id;
    // When the cancel came first, bind_turn("t1") sets the flag and returns true, and the caller
    // sends. When the id came first, this returns false and the later cancel sends.
    if (!cancel_requested_ || interrupt_sent_) return false;
    interrupt_sent_ = true;
    return true;
}

void CodexAppServerDriver::interrupt_failed() {
    std::lock_guard lock(turn_mutex_);
    interrupt_sent_ = false;
}

std::optional<std::string> CodexAppServerDriver::turn_id() const {
    std::lock_guard lock(turn_mutex_);
    return turn_id_;
}

bool CodexAppServerDriver::queue_approval(RunControl& run, PendingApproval approval) {
    std::lock_guard lock(approvals_mutex_);
    const bool was_empty = approvals_.empty();
    bool queued = false;
    for (const auto& entry : approvals_) queued = queued || entry.request_id == approval.request_id;
    // Copied, not moved, because the same approval may become the run's current one below.
    if (!queued) approvals_.push_back(approval);
    // One that is not the head waits until the ones ahead of it are answered or withdrawn.
    if (!was_empty) return false;
    run.set_current_approval(std::move(approval));
    return true;
}

std::optional<PendingApproval> CodexAppServerDriver::withdraw_approval(RunControl& run, std::string_view request_id) {
    std::lock_guard lock(approvals_mutex_);
    remove_codex_approval(approvals_, request_id);
    std::optional<PendingApproval> head;
    if (!approvals_.empty()) head = approvals_.front();
    // Set even when the head did not change: with a and b queued, withdrawing b sets a again,
    // while withdrawing a moves on to b.
    run.set_current_approval(head);
    return head;
}

std::vector<PendingApproval> CodexAppServerDriver::queued_approvals() const {
    std::lock_guard lock(approvals_mutex_);
    return {approvals_.begin(), approvals_.end()};
}

}  // namespace zelk
