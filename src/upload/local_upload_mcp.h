// The loopback MCP endpoint through which an agent run reaches the local upload tool.
//
// Each (provider, workspace, actor) gets one small HTTP endpoint on 127.0.0.1 with a port of its
// own and a bearer token of its own. It is made at the first run start of that combination and
// serves every later run of it, so a restarted agent program is handed the same URL and token.
// The token reaches the agent program only through its environment, never a file or a log.
//
// The endpoint speaks JSON-RPC 2.0 over POST /mcp and offers one tool; a valid tool call is handed
// to a tool handler that the application supplies when the endpoint is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "base/result.h"
#include "upload/upload_arguments.h"
#include "upload/upload_mcp.h"

namespace zelk {

struct AgentCommand;
struct LocalAgentRequest;
class RunRegistry;
class UploadEndpoint;

inline constexpr std::string_view UPLOAD_ACTOR_REQUIRED_TEXT = "Vaskor actor is required for local uploads";
inline constexpr std::string_view UPLOAD_IDENTITY_REQUIRED_TEXT =
    "A current Vaskor actor and workspace are required for file selection.";

// What an endpoint's tool works for, fixed by the run start that made the endpoint. Later runs of
// the same combination reuse the endpoint and with it these values, their own label and locale
// notwithstanding.
struct UploadEndpointIdentity {
    std::string actor;
    std::string workspace;
    // The request's workspace label, or the workspaceKey when none was given.
    std::string workspace_label;
    // The request's locale, or "en" when none was given.
    std::string locale;
    // The run id of the live run of this provider, actor and workspace, or none. Holds only a weak
    // reference to the agent state and answers none once it is gone. Thread-safe.
    std::function<std::optional<std::string>()> active_run_id;
};

// What making an endpoint needs from the rest of the application.
struct UploadContext {
    // The shared agent state, for `active_run_id`.
    std::weak_ptr<RunRegistry> agent_state;
    // Builds the tool handler of a new endpoint around its identity. Called once per endpoint,
    // with the registry's lock held: it must not make an endpoint itself.
    std::function<UploadToolHandler(const UploadEndpointIdentity&)> make_tool_handler;
    // The deadlines and the connection cap of every endpoint made.
    UploadEndpointLimits endpoint_limits;
};

// A live endpoint, shared by whoever hands it to a run. It stops when the last holder lets go, or
// earlier when the registry that made it goes: it finishes the request it is working on, closes
// its listening socket and connections, and its thread ends and is joined, so that nothing the
// tool handler uses is touched after that.
class UploadServer {
public:
    // The server of an opened endpoint, which serves nothing until `serve`.
    UploadServer(std::string url, std::string token, std::shared_ptr<UploadEndpoint> endpoint);
    // Stops the endpoint (see `stop`).
    ~UploadServer();
    UploadServer(const UploadServer&) = delete;
    UploadServer& operator=(const UploadServer&) = delete;

    // "http://127.0.0.1:<port>/mcp". Thread-safe.
    const std::string& url() const { return url_; }
    // 64 lowercase hexadecimal digits, made when the endpoint started. Thread-safe.
    const std::string& token() const { return token_; }
    // Ready once the endpoint's thread has ended; stays valid after this object is gone, so a
    // holder can wait for the end of the thread it lets go of. Thread-safe.
    std::shared_future<void> finished() const { return finished_; }

    // Starts the endpoint's thread, which this object owns, with `handler` for its tool calls.
    // Fails with UPLOAD_SERVER_START_TEXT when no thread can be started. Call once, before the
    // server is shared.
    Status serve(UploadToolHandler handler);

    // Asks the endpoint to end and waits until its thread has: a tool call in progress is answered
    // first, so this blocks as long as that call takes (a picker whose main loop has ended answers
    // at once, and so do a keychain read and a request once the application's end is raised, see
    // `UploadServices`). Later calls return at once. Must not be called from a tool call.
    // Thread-safe.
    void stop();

private:
    std::string url_;
    std::string token_;
    std::shared_ptr<UploadEndpoint> endpoint_;
    std::mutex stop_mutex_;
    std::shared_future<void> finished_;
    // Last, so that the thread is joined before anything it uses goes.
    OwnedThreads thread_;
};

// The registry of endpoints by key text ("<provider>:<workspaceKey>:<actorId>"). Entries are never
// removed, so each endpoint lives as long as the registry. Thread-safe.
class UploadServers {
public:
    UploadServers() = default;
    // Stops every endpoint it made and joins its thread, even one that a run still holds: the tool
    // handlers use what the application owns, which goes after the registry.
    ~UploadServers();
    UploadServers(const UploadServers&) = delete;
    UploadServers& operator=(const UploadServers&) = delete;

    // The number of endpoints made so far. Thread-safe.
    std::size_t size() const;

private:
    friend Result<std::shared_ptr<UploadServer>> ensure_local_upload_server(UploadServers&, const UploadContext&,
                                                                            const LocalAgentRequest&);
    friend bool has_local_upload_server(const UploadServers&, std::string_view);
    friend void forget_local_upload_server(UploadServers&, std::string_view, const std::shared_ptr<UploadServer>&);
    // Held through the whole creation of an endpoint, so two starts of one key cannot both make one.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<UploadServer>> servers_;
};

// The endpoint of the request's provider, workspaceKey and actorId: the existing one (untouched),
// or a new one on 127.0.0.1 with a port the system picks and a fresh token. Fails with
// UPLOAD_ACTOR_REQUIRED_TEXT without an actorId, with UPLOAD_IDENTITY_REQUIRED_TEXT when the
// actorId or workspaceKey is not a UUID in its lowercase hyphenated form (no port is opened then),
// and with UPLOAD_SERVER_START_TEXT or UPLOAD_ADDRESS_TEXT when the endpoint cannot be started.
// Thread-safe.
Result<std::shared_ptr<UploadServer>> ensure_local_upload_server(UploadServers& servers, const UploadContext& context,
                                                                 const LocalAgentRequest& request);

// Whether an endpoint is registered under the key (`upload_server_key`). Thread-safe.
bool has_local_upload_server(const UploadServers& servers, std::string_view key);

// Takes the endpoint out of the registry when it is still the one under the key; it stops once its
// last holder lets go. For a run start that made the endpoint and then failed, so that no endpoint
// is left listening for a run that never came. Thread-safe.
void forget_local_upload_server(UploadServers& servers, std::string_view key,
                                const std::shared_ptr<UploadServer>& server);

// The registry key: provider name, workspaceKey and actorId joined by ":". Thread-safe.
std::string upload_server_key(Provider provider, std::string_view workspace_key, std::string_view actor_id);

// True when the text is a UUID written exactly in its lowercase hyphenated form (36 characters):
// upper-case digits, braces, missing hyphens or surrounding blanks give false. Thread-safe.
bool is_canonical_uuid(std::string_view text);

// The id of the first active run (in run-id order) of this provider, actor and workspace that has
// not been cancelled (the registry's `active_run_id`); none when there is none or the state is
// gone. Thread-safe.
std::optional<std::string> find_active_run_id(const std::weak_ptr<RunRegistry>& state, Provider provider,
                                              std::string_view actor_id, std::string_view workspace_key);

// Points a Codex command at the endpoint: appends "-c" and the override that registers it as the
// MCP server "zelk-vaskor-files" with its URL, the token's variable name, automatic approval and a
// 600-second tool timeout, and sets that variable to the token in the command's environment.
// Thread-safe.
void codex_upload_server_args(const UploadServer& server, AgentCommand& command);

}  // namespace zelk
