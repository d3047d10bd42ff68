// Asking an installed agent program which models the user's account can use: the program is
// started in its line-protocol mode, asked once (Codex: page by page), and killed again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provider/provider_status.h"
#include "agent/types.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/descriptors.h"

namespace zelk {

inline constexpr std::chrono::seconds MODELS_PROBE_WAIT_SECS{12};
inline constexpr std::size_t MODELS_PROBE_READ_LIMIT_BYTES = 4'194'304;
inline constexpr int MODELS_PAGE_SIZE = 100;
inline constexpr std::uint64_t MODELS_MAX_REQUEST_ID = 10;
inline constexpr std::size_t MODELS_MAX_COLLECTED = 200;
inline constexpr std::size_t MODEL_ENTRIES_LIMIT = 200;
inline constexpr std::size_t MODEL_LABEL_MAX_CHARS = 160;

// The program's non-empty model list, or none. Waits at most `wait` for the answer, then kills the
// program's process group and reaps it in every case, and joins the conversation's thread. Blocks.
std::optional<std::vector<AgentModel>> list_agent_models(const std::filesystem::path& program, Provider provider,
                                                         std::chrono::milliseconds wait = MODELS_PROBE_WAIT_SECS);

// The conversation with the program over its input and output; the models read (possibly none
// of them), or none on any failure. Ends when the output ends or `interrupt` (may be null) is
// raised. Blocks.
std::optional<std::vector<AgentModel>> probe_agent_models(UniqueFd input, UniqueFd output, Provider provider,
                                                          const Interrupt* interrupt = nullptr);

// The models of one answer (`models` for Claude, `data` for Codex); none for a malformed answer.
std::optional<std::vector<AgentModel>> parse_agent_models(const Json& value, Provider provider);

// "low" ... "ultra" from a string or an object's `reasoningEffort`; none for anything else.
std::optional<std::string> parse_effort_level(const Json& value);

}  // namespace zelk
