#include "local_agent/cancel.h"

#include <memory>
#include <mutex>

#include "agent/local_agent.h"
#include "agent/state.h"
#include "codex/app_server.h"

namespace zelk {

Result<OrderedJson> local_agent_cancel_run(AgentContext& agent, const std::string& run_id) {
    std::shared_ptr<RunControl> run;
    {
        std::lock_guard lock(agent.state->active_runs_mutex);
        auto found = agent.state->active_runs.find(run_id);
        if (found != agent.state->active_runs.end()) run = found->second;
    }
    if (!run || !run->codex_connection_id) return local_agent_cancel(agent, run_id);
    run->cancelled.store(true);
    if (auto interrupted = cancel_codex_run(*agent.state, *run); !interrupted) return fail(interrupted.error());
    return OrderedJson(nullptr);
}

}  // namespace zelk
