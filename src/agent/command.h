// Command lines of the agent programs (`claude`, `codex`) and the search path their children get.
//
// A desktop application is often started with a minimal PATH, yet the agent programs start further
// programs of their own (a Node runtime, tools in package-manager folders). Every child that runs
// an agent program is therefore built on `new_agent_command`, which gives it a PATH that covers the
// usual install folders.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "agent/workspace.h"
#include "child/spawn.h"

namespace zelk {

// The PATH used when the folders cannot be joined (one of them holds a colon).
inline constexpr std::string_view FALLBACK_AGENT_PATH =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The first paragraph of the system prompt of Claude runs with the Vaskor profile; the workflow
// instructions follow it directly.
inline constexpr std::string_view SYSTEM_PROMPT_LEAD_IN =
    "Du är användarens egen lokala AI i Zelk Mirt Vaskor. Du arbetar i en bestämd Zelk-arbetsyta genom Zelks "
    "MCP-verktyg (zelk_start, zelk_observe, zelk_action) och Vaskors lokala filverktyg. Varje meddelande anger "
    "arbetsyta, Vaskor-sida och uppdrag. Arbetssättet nedan gäller hela sessionen.\n\n";

// A command that runs an agent program, not yet started. It differs from `SpawnOptions` in one way:
// `env` holds only the variables set on top of this process's environment, so that callers (and
// tests) see exactly what the command adds. `to_spawn_options` gives the complete options.
struct AgentCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
    // Variables set for the child in addition to (or in place of) the inherited ones.
    std::map<std::string, std::string> env;
    StdioMode stdin_mode = StdioMode::Inherit;
    StdioMode stdout_mode = StdioMode::Inherit;
    StdioMode stderr_mode = StdioMode::Inherit;
    bool new_process_group = false;

    // The spawn options: this process's environment at the time of the call with `env` laid over
    // it. Thread-safe as long as nobody changes the process environment at the same time.
    SpawnOptions to_spawn_options() const;
};

// The run settings that the start has validated.
struct AgentCommandParams {
    std::optional<ModelChoice> model;
    PermissionMode permission_mode = PermissionMode::Ask;
    std::optional<Effort> effort;
    std::filesystem::path working_folder;
    // "Zelk · " followed by the workspace label (or the workspaceKey).
    std::string session_name;
    std::optional<std::string> resume_session_id;
    std::optional<std::filesystem::path> mcp_config_path;
    // The program's version has the Vaskor profile.
    bool vaskor_profile = false;
};

// The PATH text for the children of `program`: its own folder; with HOME set, the user's
// package-manager folders and every Node version installed by nvm; then the system folders.
// Adjacent equal folders are merged; a folder holding a colon makes the answer
// `FALLBACK_AGENT_PATH`. Reads HOME and the nvm folder. Thread-safe.
std::string build_agent_path(const std::filesystem::path& program);

// A command for `program` with PATH set to `build_agent_path(program)`; everything else is left to
// the caller. Thread-safe.
AgentCommand new_agent_command(const std::filesystem::path& program);

// The command line of one local agent run: the provider's stream-json (Claude) or `exec` (Codex)
// arguments for `params`, working in `params.working_folder`. Starts nothing. Thread-safe.
AgentCommand build_agent_command(const std::filesystem::path& program, Provider provider,
                                 const AgentCommandParams& params);

}  // namespace zelk
