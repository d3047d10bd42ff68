// Course-proposal jobs: the page's request, the rules its input must meet, and the job's one file,
// "job.json", under "course-proposals/<workspace>/<actor>/<proposal>/" in the application data
// folder. Every failure is one of the snake_case codes below, which the page sees as they are.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

inline constexpr std::string_view PROPOSAL_INVALID_INPUT = "invalid_proposal_input";
inline constexpr std::string_view PROPOSAL_INVALID_IDENTITY = "invalid_proposal_identity";
inline constexpr std::string_view PROPOSAL_STORAGE_UNAVAILABLE = "proposal_storage_unavailable";
inline constexpr std::string_view PROPOSAL_INVALID = "invalid_proposal";
inline constexpr std::string_view PROPOSAL_BUSY = "proposal_busy";
inline constexpr std::string_view PROPOSAL_CONFLICT = "proposal_conflict";
inline constexpr std::string_view PROPOSAL_NOT_FOUND = "proposal_not_found";
inline constexpr std::string_view PROPOSAL_UNREADABLE = "proposal_unreadable";
inline constexpr std::string_view PROPOSAL_IDENTITY_MISMATCH = "proposal_identity_mismatch";

inline constexpr std::string_view PROPOSAL_RUNNING = "running";
inline constexpr std::string_view PROPOSAL_COMPLETED = "completed";
inline constexpr std::string_view PROPOSAL_FAILED = "failed";

// A job file larger than this is not read.
inline constexpr std::size_t MAX_PROPOSAL_JOB_BYTES = 1'000'000;
// The deepest nesting of arrays and objects a job file may hold, the record itself being the
// first level: its values are walked recursively, and a damaged file must answer an error rather
// than exhaust the stack.
inline constexpr std::size_t MAX_PROPOSAL_JOB_DEPTH = 127;
// The deepest preview a job file can hold, one level inside the record. An answer nested deeper
// would be stored as completed and never read back, so the output check refuses it.
inline constexpr std::size_t MAX_PROPOSAL_PREVIEW_DEPTH = MAX_PROPOSAL_JOB_DEPTH - 1;

// The page's request; stored unchanged inside the job file (the ids keep their letter case).
struct ProposalRequest {
    std::string id;
    Provider provider = Provider::Codex;
    std::string workspace_id;
    std::string actor_id;
    std::string locale;
    // Any JSON value until check_proposal_input has passed it.
    Json input;
};

// One job as its file holds it. `status` is any text when read; the program writes only
// "running", "completed" and "failed".
struct ProposalRecord {
    ProposalRequest request;
    std::string status;
    std::optional<Json> preview;
};

// Reads a request strictly: an object with exactly the members id, provider, workspaceId, actorId,
// locale and input (or an array of those six values in that order). A missing or unknown member, a
// provider other than "codex" and "claude", or an id, workspaceId, actorId or locale that is not a
// string fails with the reader's message. Nothing else is checked. Thread-safe.
Result<ProposalRequest> read_proposal_request(const OrderedJson& value);
Result<ProposalRequest> read_proposal_request(const Json& value);

// The request as the job file writes it: members in declared order, objects inside `input` sorted.
OrderedJson proposal_request_to_json(const ProposalRequest& request);

// True when `value` is a string that counts at most `maximum` UTF-16 code units and, for a
// `minimum` of 1, is not empty after Unicode white space is trimmed from both ends. Thread-safe.
bool check_text_limits(const Json& value, std::size_t minimum, std::size_t maximum);
bool check_text_limits(const OrderedJson& value, std::size_t minimum, std::size_t maximum);

// The rules of a proposal's input and locale; fails with "invalid_proposal_input". Thread-safe.
Status check_proposal_input(const ProposalRequest& request);

// <data folder>/course-proposals/<workspaceId>/<actorId>/<id>/job.json with the ids lower-cased.
// Each id must be UUID-shaped ("invalid_proposal_identity"); a data folder that could not be had
// gives "proposal_storage_unavailable". Touches no file. Thread-safe.
Result<std::filesystem::path> resolve_proposal_job_path(const Result<std::filesystem::path>& data_dir,
                                                        std::string_view workspace_id, std::string_view actor_id,
                                                        std::string_view id);

// The exact bytes of a job file: one compact JSON object {request, status, preview}, no line feed.
// A record that has no faithful JSON text (text that is not UTF-8, a number that is not finite)
// gives "invalid_proposal". Thread-safe.
Result<std::string> serialize_proposal_job(const ProposalRecord& record);

// Creates the job folder (mode 0700) and replaces the job file in one step through a temporary
// file of this writer's own, so a reader sees the old or the new file whole and two writers never
// share a temporary file. Errors: "invalid_proposal" (nothing is touched then) or
// "proposal_storage_unavailable" (the old file stays as it was). Thread-safe.
Status write_proposal_job(const std::filesystem::path& path, const ProposalRecord& record);

// Removes what writes of job files left behind when the process was killed mid-write: the
// temporary files beside every "job.json" under <data folder>/course-proposals. Follows no link.
// Only for the start of the program, when no job file is being written.
void remove_stale_proposal_temp_files(const std::filesystem::path& data_dir);

// Reads a job file: "proposal_not_found" when it cannot be opened, "proposal_unreadable" when it
// cannot be read, is larger than MAX_PROPOSAL_JOB_BYTES, or is not a job record. Never writes.
// Thread-safe.
Result<ProposalRecord> read_proposal_job(const std::filesystem::path& path);

// Parses the text of a job file (see read_proposal_job); the reader's message on failure.
Result<ProposalRecord> parse_proposal_job(std::string_view text);

// True when the two requests DIFFER: any of id, provider, workspaceId, actorId and locale differs
// byte for byte, or the inputs differ as JSON values (object member order does not count; a
// number equals only a number of the same kind, so 1 and 1.0 differ). Thread-safe.
bool compare_proposal_requests(const ProposalRequest& stored, const ProposalRequest& incoming);

// The answer of both proposal commands: {"id", "status", "preview"} with preview null when absent.
OrderedJson build_proposal_status(const ProposalRecord& record);

}  // namespace zelk
