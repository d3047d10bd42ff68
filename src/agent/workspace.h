// The agent folder of a Vaskor actor and workspace, with the managed workflow block in its
// instruction files, and the MCP configuration file of Claude runs.
//
// The agent program runs with the agent folder as its working folder. Its `AGENTS.md` and
// `CLAUDE.md` carry the application's workflow instructions between two markers; the application
// keeps that block current and never touches the user's own text around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/result.h"

namespace zelk {

// The MCP endpoint of the maker's API: "https://", the host of the compiled-in API base, "/mcp".
// Thread-safe.
std::string zelk_mcp_endpoint_url();

// Where the block that the application owns begins and ends inside an instruction file.
inline constexpr std::string_view MANAGED_BLOCK_START = "<!-- zelk-vaskor-managed-workflow:start -->";
inline constexpr std::string_view MANAGED_BLOCK_END = "<!-- zelk-vaskor-managed-workflow:end -->";

// The instruction files of an agent folder, in the order they are prepared.
inline constexpr std::string_view INSTRUCTION_FILES[] = {"AGENTS.md", "CLAUDE.md"};

// Prepared for a file whose markers are incomplete or misplaced; such a file is left as it is.
inline constexpr std::string_view INCOMPLETE_MARKERS_NOTICE =
    "Instruktionsfilens Zelk-markering är ofullständig; din egen text har bevarats";

// Milliseconds a call of the local upload tool may take, as told to Claude.
inline constexpr std::uint64_t MCP_TOOL_TIMEOUT_MS = 600000;

// The Swedish workflow document addressed to the agent: the body of the managed block and of the
// system prompt of Claude runs with the Vaskor profile. Ends with a line feed. It names the MCP
// endpoint of the compiled-in API base, so it is built once at start-up.
extern const std::string WORKFLOW_INSTRUCTIONS;

// The managed block for a workspace: start marker, the workspace line, the workflow document and
// the end marker (nothing after it). Thread-safe.
std::string build_managed_block(std::string_view workspace_key);

// The instruction file's new text with `block` in place: replacing everything from the start
// marker to the end of the end marker, or, without any marker, the block, two line feeds and the
// old text. None when only one marker is found or the end marker comes first; such a file keeps
// the user's text untouched. Thread-safe.
std::optional<std::string> apply_managed_block(std::string_view old_text, std::string_view block);

// The agent folder of an actor and workspace under `data_dir`:
// agent-workspaces/actors/<sha256 of actorId>/<sha256 of workspaceKey>. Thread-safe.
std::filesystem::path agent_workspace_path(const std::filesystem::path& data_dir, std::string_view workspace_key,
                                           std::string_view actor_id);

// Creates the agent folder under the data folder and brings the managed block of both instruction
// files up to date (a symbolic link is left alone; an unchanged text is not written again; a new
// text is written through an exclusive temporary file and a rename). Answers the folder, the data
// folder's own error, or the error text of the first failure. Thread-safe.
Result<std::filesystem::path> prepare_agent_workspace(const Result<std::filesystem::path>& data_dir,
                                                      std::string_view workspace_key, std::string_view actor_id);

// The MCP configuration file's text: the maker's MCP server and the run's loopback upload
// endpoint at `upload_url`, whose Authorization header names the environment variable
// ZELK_VASKOR_FILE_TOKEN instead of holding the token. Pretty-printed, keys sorted, no final line
// feed. Thread-safe.
std::string claude_mcp_config_text(std::string_view upload_url);

// Writes "zelk-mcp-<workspaceKey>.json" in the data folder for a Claude run and answers its path;
// for a Codex run writes nothing and answers none. `upload_url` is the URL of the run's loopback
// upload endpoint. Thread-safe.
Result<std::optional<std::filesystem::path>> write_claude_mcp_config(Provider provider,
                                                                     const Result<std::filesystem::path>& data_dir,
                                                                     std::string_view upload_url,
                                                                     std::string_view workspace_key);

}  // namespace zelk
