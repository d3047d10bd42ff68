// The command with which the page asks for a course proposal.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "proposal/context.h"
#include "proposal/job.h"

namespace zelk {

// Checks the request, and for a new job stores it "running", registers it and starts its worker
// on a thread of its own; answers the job's status at once ({"id", "status", "preview"}). A start
// of an existing job starts nothing: it answers the job as stored ("proposal_conflict" when the
// stored request differs), after storing a "running" job that no worker owns as "failed". Errors
// are the snake_case codes of the proposal storage; a new job while MAX_RUNNING_PROPOSALS run is
// "proposal_busy", and a job file whose existence cannot be determined is
// "proposal_storage_unavailable". Keeps the running jobs locked (`ProposalState::with_job`) for at
// most one read and one write of the job file; never waits for the agent program. Thread-safe.
Result<OrderedJson> local_course_proposal_start(const ProposalContext& context, const ProposalRequest& request);

}  // namespace zelk
