// Starting a local agent run on the Codex app server: obtaining (or reusing) the app-server
// connection of the workspace and actor, setting up the Codex thread with the Vaskor profile and
// checking its MCP tools, registering the run with its driver (run_driver.h) and starting its turn.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/command.h"
#include "agent/context.h"
#include "agent/request.h"
#include "agent/run_events.h"
#include "codex/connection.h"
#include "codex/sessions.h"

namespace zelk {

inline constexpr std::array<std::string_view, 3> PROFILE_CONFIG_OVERRIDES = {
    "memories.use_memories=false", "memories.generate_memories=false", "skills.include_instructions=false"};
inline constexpr std::array<std::string_view, 7> PROFILE_FEATURE_OVERRIDES = {
    "features.apps=false",        "features.memories=false",
    "features.plugins=false",     "features.skip_host_skill_discovery=true",
    "features.browser_use=false", "features.browser_use_external=false",
    "features.computer_use=false"};
inline constexpr std::size_t MCP_STATUS_PAGE_LIMIT = 100;
inline constexpr std::size_t MCP_STATUS_MAX_PAGES = 50;

inline constexpr std::string_view PROFILE_UNAVAILABLE_TEXT = "Vaskor profile metadata unavailable";
inline constexpr std::string_view NO_THREAD_TEXT = "Codex app-server returnerade ingen tråd";
inline constexpr std::string_view NOT_RESUMED_TEXT =
    "Codex återanslöt inte den begärda tråden. Inget nytt arbete startades.";
inline constexpr std::string_view ZELK_MCP_NOT_READY_PREFIX = "Zelks MCP-anslutning är inte redo";
inline constexpr std::string_view ZELK_MCP_NOT_READY_TEXT =
    "Zelks MCP-anslutning är inte redo. Kontrollera anslutningen i panelen. Ingen modellkörning har startats.";
inline constexpr std::string_view FILE_TOOL_NOT_CONNECTED_TEXT =
    "Vaskor file tool is not connected. No model turn has started.";
inline constexpr std::string_view NO_TURN_STARTED_TEXT = "Codex app-server startade inget arbete";
inline constexpr std::string_view CODEX_EVENTS_LOCKED_TEXT = "Codex händelser är låsta";

// "Kunde inte återansluta Codex-tråden: {error}. Inget nytt arbete startades. ..."
std::string codex_resume_failed_text(std::string_view error);

// What the run start uses of the rest of the application. `agent` and `sessions` must be set; the
// rest may be left empty.
struct CodexRunContext {
    // The agent context: the run registry (where the run is registered and its thread stored), the
    // data folder, the page events of the run and the language of the connection's questions. Must
    // outlive every connection the start makes.
    AgentContext* agent = nullptr;
    // The open connections, where the start looks for one to reuse and keeps the one it makes.
    std::shared_ptr<CodexSessions> sessions;
    // Shared by every connection this start creates.
    std::shared_ptr<const CodexEnvironment> environment;
    // Starts the app server; null: `spawn_process`.
    std::function<SpawnResult(const SpawnOptions&)> spawn;
    // The event sink of a new connection under a thread key; null: the run event pump into the
    // agent context (`codex_event_pump`).
    std::function<CodexEventSink(const std::string& key)> make_event_sink;
};

// One run to start.
struct CodexRunInputs {
    std::string window_label;
    std::filesystem::path program;
    LocalAgentRequest request;
    std::optional<ModelChoice> model;
    std::optional<Effort> effort;
    PermissionMode permission_mode = PermissionMode::Ask;
    bool profile = false;
    std::string profile_reason;
    std::filesystem::path agent_folder;
    CodexUploadEndpoint upload;
    std::optional<std::string> session_id;
};

struct CodexRunStarted {
    std::string run_id;
    bool resumed = false;
};

struct CodexStartFailure {
    enum class Kind {
        AppServerUnavailable,        // no connection: run the request as a `codex exec` child instead
        ProfileMetadataUnavailable,  // retry once without the profile
        Failed,                      // give up with `text`
    };
    Kind kind = Kind::Failed;
    std::string text;
};

// Starts the run. Blocks for the whole start (spawn, initialize, thread requests, turn/start).
// Thread-safe.
tl::expected<CodexRunStarted, CodexStartFailure> start_codex_run(const CodexRunContext& context,
                                                                 const CodexRunInputs& inputs);

// ---- the steps, for the start itself and its tests ------------------------------------------------

// The app-server command line: profile overrides, upload endpoint, the maker's MCP server, then
// "app-server --stdio"; its own process group, all three streams piped, NO_COLOR=1.
AgentCommand build_codex_app_server_command(const std::filesystem::path& program,
                                            const std::filesystem::path& agent_folder, bool profile,
                                            const CodexUploadEndpoint& upload);

// The model id the app server is given, none for the default.
std::optional<std::string> codex_model_id(const std::optional<ModelChoice>& model);

// Reuses the live connection of the workspace and actor or starts a new app server and initializes
// it; the connection is registered in the sessions map only once initialized.
Result<std::shared_ptr<CodexConnection>> obtain_codex_connection(const CodexRunContext& context,
                                                                 const CodexRunInputs& inputs);

struct CodexThread {
    std::string thread_id;
    bool resumed = false;
};

// Starts or resumes the Codex thread, in profile mode with the Vaskor thread configuration and the
// MCP readiness check.
Result<CodexThread> setup_codex_thread(CodexConnection& connection, const std::optional<ModelChoice>& model,
                                       const std::filesystem::path& agent_folder,
                                       const std::optional<std::string>& session_id);

// The thread configuration of profile mode, from the server's effective configuration and skills.
Result<Json> build_profile_thread_config(CodexConnection& connection, const std::filesystem::path& agent_folder);

// Checks that exactly the expected MCP tools are connected to the thread.
Status check_codex_mcp_readiness(CodexConnection& connection, const std::string& thread_id);

// Remembers the thread's own policies from a thread/start or thread/resume answer (unless a turn of
// this connection has overridden them).
void remember_thread_policy(CodexConnection& connection, const std::string& thread_id, const Json& answer);

// The {type: "workspaceWrite", ...} sandbox without extra roots or network.
Json default_sandbox_policy();

// The approvalPolicy and sandboxPolicy a turn of this mode sends. Every mode sends both.
std::pair<Json, Json> turn_policy(PermissionMode mode, const std::optional<ThreadPolicy>& remembered);

}  // namespace zelk
