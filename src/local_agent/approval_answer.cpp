/*
 * Passes the page's answer to the driver of the run it names and turns the approval that follows
 * into JSON. The blocking function finds the run and delegates; the page's command wraps it and
 * turns exceptions into failures.
 */
#include "local_agent/approval_answer.h"

#include <exception>
#include <memory>

#include "agent/pending_approvals.h"

namespace zelk {

Result<std::optional<PendingApproval>> local_agent_respond_approval_blocking(
    AgentContext& agent, const std::string& run_id, const std::string& request_id, bool approved,
    const std::optional<InteractionAnswers>& answers) {
    // This shared pointer keeps the run alive during the answer, even if the registry drops it
    // meanwhile.
    std::shared_ptr<RunControl> run = agent.registry->find_run(run_id);
    if (!run) return fail(std::string(RUN_ALREADY_ENDED_TEXT));
    RunDriver* driver = run->driver();
    if (driver == nullptr) return fail(std::string(NO_INTERACTIVE_APPROVALS_TEXT));
    return driver->answer_approval(agent, *run, request_id, approved, answers);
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
    // The outer result tells whether the answer went through, the inner optional whether another
    // approval is waiting.
    if (!next) return fail(next.error());
    if (!*next) return OrderedJson(nullptr);
    std::string text;
    write_pending_approval_json(**next, text);
    return OrderedJson::parse(text);
}

}  // namespace zelk
