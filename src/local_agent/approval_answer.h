// The page's answer to the approval a running agent waits for, handed to the run's driver: a
// Claude run gets a control answer on its input, after a native confirmation of the tool when the
// page allowed it (cli_run.h); a Codex app-server run gets the answer to its pending interaction,
// after a native confirmation when that interaction carries one (codex/run_driver.h); a
// `codex exec` run has no interactive approvals.
#pragma once

#include <optional>
#include <string>

#include "agent/cli_run.h"
#include "agent/context.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"
#include "codex/run_driver.h"
#include "local_agent/cancel.h"

namespace zelk {

// Answers the approval `request_id` of the run `run_id` and returns the approval the run waits for
// next, or none. Blocks while a native confirmation is open: call it on a worker thread. Thread-safe.
Result<std::optional<PendingApproval>> local_agent_respond_approval_blocking(
    AgentContext& agent, const std::string& run_id, const std::string& request_id, bool approved,
    const std::optional<InteractionAnswers>& answers);

// The page's command: the next approval in its JSON form, or null. Thread-safe.
Result<OrderedJson> local_agent_respond_approval(AgentContext& agent, const std::string& run_id,
                                                 const std::string& request_id, bool approved,
                                                 const std::optional<InteractionAnswers>& answers);

}  // namespace zelk
