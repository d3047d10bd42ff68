/*
 * Answers a job's status from its stored record and, under the running-jobs lock, settles a record
 * whose worker is gone.
 */
#include "proposal/read_command.h"

#include "proposal/job.h"
#include "proposal/state.h"

namespace zelk {

Result<OrderedJson> local_course_proposal_read(ProposalState& state, const Result<std::filesystem::path>& data_dir,
                                               const std::string& workspace_id, const std::string& actor_id,
                                               const std::string& id) {
    auto path = ZELK_TRY_VALUE(resolve_proposal_job_path(data_dir, workspace_id, actor_id, id));
    // The read and the rewrite happen while no worker adds or removes the job.
    return state.with_job(path, [&](LockedProposalJob& job) -> Result<OrderedJson> {
        auto record = ZELK_TRY_VALUE(read_proposal_job(path));
        // The record must name the same three ids that the path was resolved from, so a file
        // holding another job's record is neither answered nor rewritten.
        if (record.request.workspace_id != workspace_id || record.request.actor_id != actor_id ||
            record.request.id != id) {
            return fail(std::string(PROPOSAL_IDENTITY_MISMATCH));
        }
        if (record.status == PROPOSAL_RUNNING && !job.running()) {
            record.status = std::string(PROPOSAL_FAILED);
            // A failed write returns its error here, so "failed" is answered only once it is
            // stored.
            ZELK_TRY(write_proposal_job(path, record));
        }
        return build_proposal_status(record);
    });
}

}  // namespace zelk
