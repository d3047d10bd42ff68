/*
 * Looks up a run, flags it and hands the stop to its driver.
 */
#include "local_agent/cancel.h"

namespace zelk {

Result<OrderedJson> local_agent_cancel_run(AgentContext& agent, const std::string& run_id) {
    std::shared_ptr<RunControl> run = agent.registry->find_run(run_id);
    if (!run) return fail(std::string(RUN_ALREADY_ENDED_TEXT));
    // Set first, so the flag already stands when the driver acts.
    run->cancelled.store(true);
    if (RunDriver* driver = run->driver()) ZELK_TRY(driver->cancel(*run));
    return OrderedJson(nullptr);
}

}  // namespace zelk
