#include "proposal/start.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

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
    std::unique_lock lock(state.running_jobs_mutex);

    switch (look_up(path)) {
        case JobFile::Unknown: return fail(std::string(PROPOSAL_STORAGE_UNAVAILABLE));
        case JobFile::Missing: {
            if (state.running_jobs.size() >= MAX_RUNNING_PROPOSALS) return fail(std::string(PROPOSAL_BUSY));
            ProposalRecord record{request, std::string(PROPOSAL_RUNNING), std::nullopt};
            ZELK_TRY(write_proposal_job(path, record));
            state.running_jobs.insert(path);
            lock.unlock();
            auto answer = build_proposal_status(record);
            // The state owns the worker, which holds a copy of the context and so the state: the
            // application joins it at quit, before letting the state go.
            const auto started =
                state.workers.start([context, record, path] { run_course_proposal(context, record, path); });
            if (!started) {
                // No worker will ever end this job: end it here, as its worker would have.
                record.status = std::string(PROPOSAL_FAILED);
                lock.lock();
                const auto written = write_proposal_job(path, record);
                state.running_jobs.erase(path);
                if (!written) return fail(written.error());
                return build_proposal_status(record);
            }
            return answer;
        }
        case JobFile::Present: break;
    }

    auto record = ZELK_TRY_VALUE(read_proposal_job(path));
    if (compare_proposal_requests(record.request, request)) return fail(std::string(PROPOSAL_CONFLICT));
    if (record.status == PROPOSAL_RUNNING && state.running_jobs.count(path) == 0) {
        record.status = std::string(PROPOSAL_FAILED);
        ZELK_TRY(write_proposal_job(path, record));
    }
    return build_proposal_status(record);
}

}  // namespace zelk
