// The proposal read command of the bridge.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace zelk {

class ProposalState;

// Reads a proposal job's status. A job left "running" with no worker (an earlier process) is
// stored as "failed" first. Errors are the storage's snake_case codes. Thread-safe.
Result<OrderedJson> local_course_proposal_read(ProposalState& state, const Result<std::filesystem::path>& data_dir,
                                               const std::string& workspace_id, const std::string& actor_id,
                                               const std::string& id);

}  // namespace zelk
