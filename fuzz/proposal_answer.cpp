// The answer of the agent program of a course proposal, which reads whatever the program prints:
// Claude's one result object or Codex's stream of JSON lines (the first byte picks the provider).
// An answer that passes the output check meets its limits, and the job file that stores it as
// the preview reads back to the same preview: a job is never stored as completed and then found
// unreadable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "proposal/job.h"
#include "proposal/output.h"

namespace {

zelk::ProposalRequest fuzz_request(zelk::Provider provider) {
    zelk::ProposalRequest request;
    request.id = "99999999-8888-4777-8666-555555555555";
    request.provider = provider;
    request.workspace_id = "11111111-2222-4333-8444-555555555555";
    request.actor_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    request.locale = "sv";
    request.input = zelk::Json::parse(R"({"brief":"En kort kurs om alfa.","sources":[
        {"id":"src-a","filename":"alfa.txt","text":"Alfa är A."},{"id":"Src-B","filename":"b.txt","text":"Beta."}]})");
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const zelk::Provider provider = data[0] % 2 == 0 ? zelk::Provider::Claude : zelk::Provider::Codex;
    const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const zelk::ProposalRequest claude = fuzz_request(zelk::Provider::Claude);
    static const zelk::ProposalRequest codex = fuzz_request(zelk::Provider::Codex);
    const zelk::ProposalRequest& request = provider == zelk::Provider::Claude ? claude : codex;

    (void)zelk::strip_json_fence(output);
    auto answer = zelk::parse_proposal_answer(provider, output);
    if (!answer || !zelk::check_proposal_output(*answer, request)) return 0;

    if (zelk::dump_compact(*answer).size() > zelk::PROPOSAL_PREVIEW_LIMIT_BYTES) std::abort();
    const zelk::Json& modules = answer->at("draft").at("modules");
    if (modules.empty() || modules.size() > 20 || modules.size() != answer->at("sourcesByLesson").size()) std::abort();
    // Stored as the job's preview, it reads back as itself.
    auto stored = zelk::serialize_proposal_job(zelk::ProposalRecord{request, "completed", *answer});
    if (!stored) std::abort();
    auto record = zelk::parse_proposal_job(*stored);
    if (!record || record->status != "completed" || record->preview != *answer) std::abort();
    return 0;
}
