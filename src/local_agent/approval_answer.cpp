#include "local_agent/approval_answer.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>

#include "agent/claude_control.h"
#include "agent/pending_approvals.h"
#include "agent/run_events.h"
#include "agent/state.h"
#include "base/process.h"
#include "codex/connection.h"

namespace zelk {
namespace {

Language prompt_language(const AgentContext& agent) {
    return prefers_swedish(agent.prompts.desktop) ? Language::Swedish : Language::English;
}

// Accept allows, deny refuses, busy is the busy text.
Result<bool> confirm_action(AgentContext& agent, std::string_view agent_name, const PromptAction& action) {
    const Language language = prompt_language(agent);
    switch (show_native_prompt(agent.prompts, build_action_prompt(agent_name, action, language))) {
        case PromptAnswer::Accept: return true;
        case PromptAnswer::Deny: return false;
        case PromptAnswer::Busy: return fail(native_prompt_busy_text(language));
    }
    return false;
}

Result<bool> confirm_claude_tool(AgentContext& agent, bool approved, const ClaudePermissionRequest& request) {
    if (!approved) return false;
    return confirm_action(agent, "Claude Code", claude_tool_action(request.tool_name, request.input));
}

// Tells the page which approval the run now waits for, or that it waits for none.
void emit_current_approval(AgentContext& agent, const RunControl& run, const std::optional<PendingApproval>& head) {
    if (head) {
        emit_approval(agent, run, *head);
        return;
    }
    LocalAgentEvent event;
    event.run_id = run.run_id;
    event.provider = run.provider;
    event.workspace_key = run.workspace_key;
    event.kind = "approval_cancelled";
    emit_agent_event(agent, run.window_label, std::move(event));
}

Result<std::optional<PendingApproval>> answer_claude(AgentContext& agent, RunControl& run,
                                                     const std::string& request_id, bool approved,
                                                     const std::optional<InteractionAnswers>& answers) {
    if (answers && !answers->empty()) return fail(std::string(CLAUDE_ANSWERS_REFUSED_TEXT));
    QueuedApproval asked;
    {
        std::lock_guard lock(run.approval_queue_mutex);
        if (run.approval_queue.empty()) return fail(std::string(CLAUDE_NOT_WAITING_TEXT));
        if (run.approval_queue.front().request.request_id != request_id) {
            return fail(std::string(CLAUDE_APPROVAL_NOT_ACTIVE_TEXT));
        }
        asked = run.approval_queue.front();
    }
    // No lock is held while the user decides; Claude may withdraw or add questions meanwhile.
    Result<bool> allow = confirm_claude_tool(agent, approved, asked.request);
    if (!allow) return fail(allow.error());

    std::optional<PendingApproval> next;
    {
        std::lock_guard queue_lock(run.approval_queue_mutex);
        if (run.approval_queue.empty()) return fail(std::string(CLAUDE_NOT_WAITING_TEXT));
        if (!(run.approval_queue.front().request == asked.request)) {
            return fail(std::string(CLAUDE_APPROVAL_NOT_ACTIVE_TEXT));
        }
        const std::string line =
            write_control_response(asked.request, *allow ? PermissionDecision::Allow : PermissionDecision::Deny,
                                   CLAUDE_DENIED_BY_USER_TEXT);
        std::lock_guard input_lock(run.child_stdin_mutex);
        if (!run.child_stdin) return fail(std::string(CLAUDE_INPUT_CLOSED_TEXT));
        if (auto written = write_all(run.child_stdin.get(), line); !written) {
            return fail(std::string(CLAUDE_WRITE_FAILED_PREFIX) + written.error());
        }
        run.approval_queue.pop_front();
        if (!run.approval_queue.empty()) next = run.approval_queue.front().approval;
        std::lock_guard current_lock(run.current_approval_mutex);
        run.current_approval = next;
    }
    emit_current_approval(agent, run, next);
    return next;
}

Result<std::optional<PendingApproval>> answer_codex(AgentContext& agent, RunControl& run,
                                                    const std::string& request_id, bool approved,
                                                    const std::optional<InteractionAnswers>& answers) {
    LocalAgentState& state = *agent.state;
    std::shared_ptr<CodexConnection> connection;
    {
        std::lock_guard lock(state.codex_sessions_mutex);
        auto found = state.codex_sessions.find(thread_key(Provider::Codex, run.workspace_key, run.actor_id));
        if (found == state.codex_sessions.end() || !found->second ||
            found->second->serial != run.codex_connection_id) {
            return fail(std::string(CODEX_CONNECTION_GONE_TEXT));
        }
        connection = found->second;
    }
    std::optional<InteractionConfirmation> confirmation;
    {
        std::lock_guard lock(connection->pending_interactions_mutex);
        auto found = connection->pending_interactions.find(request_id);
        if (found == connection->pending_interactions.end()) return fail(std::string(CODEX_APPROVAL_GONE_TEXT));
        confirmation = found->second.confirmation;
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
        Result<bool> confirmed = confirm_action(agent, "Codex", action);
        if (!confirmed) return fail(confirmed.error());
        allow = *confirmed;
    }
    if (auto answered = respond_codex_interaction(*connection, request_id, allow, answers); !answered) {
        return fail(answered.error());
    }
    std::lock_guard lock(run.current_approval_mutex);
    return run.current_approval;
}

}  // namespace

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
        if (!path) path = string_member("notebook_path");
        action.detail = path.value_or(input.dump(2));
    } else {
        action.kind = PromptActionKind::Tool;
        action.tool_name = std::string(tool_name);
        action.detail = input.dump(2);
    }
    return action;
}

Result<std::optional<PendingApproval>> local_agent_respond_approval_blocking(
    AgentContext& agent, const std::string& run_id, const std::string& request_id, bool approved,
    const std::optional<InteractionAnswers>& answers) {
    std::shared_ptr<RunControl> run;
    {
        std::lock_guard lock(agent.state->active_runs_mutex);
        auto found = agent.state->active_runs.find(run_id);
        if (found == agent.state->active_runs.end() || !found->second) return fail(std::string(RUN_ALREADY_ENDED_TEXT));
        run = found->second;
    }
    if (run->codex_connection_id) return answer_codex(agent, *run, request_id, approved, answers);
    if (run->provider == Provider::Codex) return fail(std::string(NO_INTERACTIVE_APPROVALS_TEXT));
    return answer_claude(agent, *run, request_id, approved, answers);
}

Result<OrderedJson> local_agent_respond_approval(AgentContext& agent, const std::string& run_id,
                                                 const std::string& request_id, bool approved,
                                                 const std::optional<InteractionAnswers>& answers) {
    Result<std::optional<PendingApproval>> next;
    try {
        next = local_agent_respond_approval_blocking(agent, run_id, request_id, approved, answers);
    } catch (const std::exception& error) {
        return fail(std::string(APPROVAL_JOB_FAILED_PREFIX) + error.what());
    }
    if (!next) return fail(next.error());
    if (!*next) return OrderedJson(nullptr);
    std::string text;
    write_pending_approval_json(**next, text);
    return OrderedJson::parse(text);
}

}  // namespace zelk
