// The worker of one proposal job: it runs the provider's agent program once, without tools and
// non-interactively, with the fixed prompt on its input; waits for it within the run-time limit;
// checks its answer; and writes the job's final status.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/descriptors.h"
#include "base/result.h"
#include "proposal/context.h"
#include "proposal/job.h"

namespace zelk {

// The prompt comes on standard input; an empty tool list leaves the program without tools.
inline constexpr std::array<std::string_view, 15> CLAUDE_PROPOSAL_ARGS = {"-p",
                                                                          "--output-format",
                                                                          "json",
                                                                          "--safe-mode",
                                                                          "--tools",
                                                                          "",
                                                                          "--strict-mcp-config",
                                                                          "--no-session-persistence",
                                                                          "--permission-mode",
                                                                          "dontAsk",
                                                                          "--no-chrome",
                                                                          "--model",
                                                                          "opus",
                                                                          "--effort",
                                                                          "medium"};

// The final "-" makes the program read the prompt from standard input. No `tools.view_image`
// setting: current Codex programs refuse to start on that unknown field, which failed every job.
inline constexpr std::array<std::string_view, 33> CODEX_PROPOSAL_ARGS = {"exec",
                                                                         "--ignore-user-config",
                                                                         "--ignore-rules",
                                                                         "--ephemeral",
                                                                         "--skip-git-repo-check",
                                                                         "--sandbox",
                                                                         "read-only",
                                                                         "--json",
                                                                         "--color",
                                                                         "never",
                                                                         "-m",
                                                                         "gpt-6-astra",
                                                                         "--disable",
                                                                         "shell_tool",
                                                                         "--disable",
                                                                         "apps",
                                                                         "--disable",
                                                                         "plugins",
                                                                         "--disable",
                                                                         "remote_plugin",
                                                                         "--disable",
                                                                         "hooks",
                                                                         "--disable",
                                                                         "multi_agent",
                                                                         "--disable",
                                                                         "memories",
                                                                         "-c",
                                                                         R"(web_search="disabled")",
                                                                         "-c",
                                                                         "project_doc_max_bytes=0",
                                                                         "-c",
                                                                         R"(model_reasoning_effort="medium")",
                                                                         "-"};

// The provider's arguments for a proposal run; the prompt comes on standard input. Thread-safe.
std::vector<std::string> proposal_arguments(Provider provider);

// Writes the whole prompt to the program's input and closes it, so the program sees the end of its
// input. Fails with the os error text when the pipe breaks, or with "timed_out" at `deadline`
// (something that keeps the input open without reading cannot hold the writer for ever), or with
// "stopped" once `wake_fd` (none when negative) is readable: the worker that owns the writer's
// thread ends it so. SIGPIPE is blocked on the calling thread while it writes. Thread-safe.
Status write_proposal_prompt(UniqueFd input, std::string_view prompt, std::chrono::steady_clock::time_point deadline,
                             int wake_fd = -1);

// Reads the program's output to its end, but at most `max_bytes` bytes, and closes it. Fails with
// the os error text, or with "timed_out" when the end does not come by `deadline`, or with
// "stopped" once `wake_fd` (none when negative) is readable. Thread-safe.
Result<std::string> read_proposal_output(UniqueFd output, std::size_t max_bytes,
                                         std::chrono::steady_clock::time_point deadline, int wake_fd = -1);

// The worker's body: runs the job whose "running" record is stored at `path` and which is among
// the state's running jobs, and ends with its final status in the file; the state takes the job
// out of its running jobs once this has returned (`ProposalState::start_worker`). Returns nothing:
// the outcome is the job file. Blocks up to the run-time limit and the output window; meant for a
// thread of the state's own. The prompt writer and the output reader it starts are joined before
// it returns.
void run_course_proposal(ProposalContext context, ProposalRecord record, std::filesystem::path path);

}  // namespace zelk
