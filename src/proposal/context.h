// What the proposal commands and workers need from the rest of the application, handed over by
// the shell: the proposals' owner, the data folder, how the agent programs are found,
// and the limits of a run (the defaults are the real ones; tests inject short ones).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/types.h"
#include "base/result.h"
#include "proposal/state.h"

namespace zelk {

// An agent program still running this long after its start is killed and the job fails.
inline constexpr std::chrono::seconds PROPOSAL_TIME_LIMIT_SECS{600};
// The largest answer accepted; one byte more fails the job.
inline constexpr std::size_t PROPOSAL_OUTPUT_LIMIT_BYTES = 1'000'000;
// After the program has ended, the time within which the prompt writer and the output reader
// must both have reported, counted once for both.
inline constexpr std::chrono::seconds PROPOSAL_OUTPUT_WINDOW{2};
// The pause between two checks of the running program.
inline constexpr std::chrono::milliseconds PROPOSAL_POLL_INTERVAL{20};

struct ProposalLimits {
    std::chrono::steady_clock::duration run_time = PROPOSAL_TIME_LIMIT_SECS;
    std::chrono::steady_clock::duration output_window = PROPOSAL_OUTPUT_WINDOW;
    std::size_t output_bytes = PROPOSAL_OUTPUT_LIMIT_BYTES;
    std::chrono::steady_clock::duration poll_interval = PROPOSAL_POLL_INTERVAL;
};

// The absolute path of the provider's program, or none when it is not installed. Blocks.
using AgentProgramFinder = std::function<std::optional<std::string>(Provider)>;

// The default finder: the newest installed program on the usual search list.
AgentProgramFinder installed_agent_programs();

// Copied into every worker, so everything in it must stay valid on its own: the owner is shared
// by reference count, the finder must not refer to anything that can go away before the worker.
struct ProposalContext {
    std::shared_ptr<ProposalState> state;
    // The application data folder, or why the shell could not name it.
    Result<std::filesystem::path> data_dir = fail("no data folder");
    AgentProgramFinder find_program = installed_agent_programs();
    ProposalLimits limits;
};

}  // namespace zelk
