/*
 * Keeps a run's pending approval and its receipts behind one mutex each, handing out copies that
 * stay valid after unlocking, and turns the native prompt's answer into a result.
 */
#include "agent/run.h"

#include "agent/context.h"

namespace zelk {

std::optional<PendingApproval> RunControl::current_approval() const {
    std::lock_guard lock(approval_mutex_);
    return current_approval_;
}

// The answer may be outdated on return, so a caller needing the approval itself should test one
// copy from current_approval.
bool RunControl::has_current_approval() const {
    std::lock_guard lock(approval_mutex_);
    return current_approval_.has_value();
}

void RunControl::set_current_approval(std::optional<PendingApproval> approval) {
    std::lock_guard lock(approval_mutex_);
    current_approval_ = std::move(approval);
}

void RunControl::keep_receipt(const std::string& call_id, std::string receipt_text) {
    std::lock_guard lock(receipts_mutex_);
    // The index keeps the replacement of a call's receipt constant-time however long the run.
    const auto [it, inserted] = receipt_index_.try_emplace(call_id, receipts_.size());
    // With two receipts kept, a new call is indexed at 2, where push_back then puts it; a repeat
    // overwrites slot 2, so order holds.
    if (inserted) {
        receipts_.push_back(std::move(receipt_text));
    } else {
        receipts_[it->second] = std::move(receipt_text);
    }
}

std::vector<std::string> RunControl::receipts() const {
    std::lock_guard lock(receipts_mutex_);
    return receipts_;
}

Result<bool> confirm_agent_action(AgentContext& agent, std::string_view agent_name, const PromptAction& action) {
    const Language language = agent.language();
    switch (show_native_prompt(agent.prompts, build_action_prompt(agent_name, action, language))) {
        case PromptAnswer::Accept: return true;
        case PromptAnswer::Deny: return false;
        case PromptAnswer::Busy: return fail(native_prompt_busy_text(language));
    }
    // Reached only by a value outside the three answers, which counts as a refusal.
    return false;
}

}  // namespace zelk
