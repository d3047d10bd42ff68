#include "proposal/start.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "proposal/worker.h"

namespace zelk {

namespace {

enum class JobFile { Missing, Present, Unknown };

// Only a file that is certainly absent makes a new job: any other failure to look (a folder that
// may not be searched, for instance) could hide an existing job, which a new one would overwrite.
JobFile look_up(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return JobFile::Present;
    return errno == ENOENT ? JobFile::Missing : JobFile::Unknown;
}

}  // namespace

Result<OrderedJson> local_course_proposal_start(const ProposalContext& context, const ProposalRequest& request) {
    ZELK_TRY(check_proposal_input(request));
    auto path =
        ZELK_TRY_VALUE(resolve_proposal_job_path(context.data_dir, request.workspace_id, request.actor_id, request.id));
    ProposalState& state = *context.state;
    // The record of a new job that is now running and needs its worker.
    std::optional<ProposalRecord> started;
    auto answer = state.with_job(path, [&](LockedProposalJob& job) -> Result<OrderedJson> {
        switch (look_up(path)) {
            case JobFile::Unknown: return fail(std::string(PROPOSAL_STORAGE_UNAVAILABLE));
            case JobFile::Missing: {
                if (!job.enter()) return fail(std::string(PROPOSAL_BUSY));
                ProposalRecord record{request, std::string(PROPOSAL_RUNNING), std::nullopt};
                if (const auto written = write_proposal_job(path, record); !written) {
                    job.leave();
                    return fail(written.error());
                }
                auto status = build_proposal_status(record);
                started = std::move(record);
                return status;
            }
            case JobFile::Present: break;
        }
        auto record = ZELK_TRY_VALUE(read_proposal_job(path));
        if (compare_proposal_requests(record.request, request)) return fail(std::string(PROPOSAL_CONFLICT));
        if (record.status == PROPOSAL_RUNNING && !job.running()) {
            record.status = std::string(PROPOSAL_FAILED);
            ZELK_TRY(write_proposal_job(path, record));
        }
        return build_proposal_status(record);
    });
    if (!answer || !started) return answer;

    // The state owns the worker, which holds a copy of the context and so the state: the
    // application joins it at quit, before letting the state go.
    const Status worker =
        state.start_worker(path, [context, record = *started, path] { run_course_proposal(context, record, path); });
    if (worker) return answer;
    // No worker will ever end this job: end it here, as its worker would have.
    ProposalRecord record = std::move(*started);
    record.status = std::string(PROPOSAL_FAILED);
    return state.with_job(path, [&](LockedProposalJob& job) -> Result<OrderedJson> {
        const auto written = write_proposal_job(path, record);
        job.leave();
        if (!written) return fail(written.error());
        return build_proposal_status(record);
    });
}

}  // namespace zelk
