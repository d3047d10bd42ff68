/*
 * Keeps one loopback endpoint per provider, workspace and actor, and tells an agent command how to
 * reach it. ensure_local_upload_server looks the key up under the registry's mutex; on a miss it
 * checks both ids, builds the tool handler, opens the port, makes a token, starts the serving
 * thread and only then registers the server. The registry and its callers share a server through
 * shared_ptr, and the destructor of either the server or the registry stops the thread.
 * codex_upload_server_args turns a server into a configuration override and an environment
 * variable.
 */
#include "upload/local_upload_mcp.h"

#include <utility>

#include "agent/command.h"
#include "agent/request.h"
#include "agent/run_registry.h"
#include "base/random.h"
#include "base/uuid.h"
#include "upload/loopback_endpoint.h"

namespace zelk {
namespace {

// Two random version-4 UUIDs, each as 32 hexadecimal digits, one after the other.
Result<std::string> make_upload_token() {
    auto bytes = ZELK_TRY_VALUE(random_bytes(32));
    std::string token;
    token.reserve(64);
    for (std::size_t half = 0; half < 2; ++half) {
        UuidBytes uuid;
        for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = (bytes)[half * 16 + i];
        // Fixed version and variant bits replace 6 of the 128 random bits, which leaves 244 random
        // bits in the whole token. For example, 0xB7 becomes 0x47 here and 0xE5 becomes 0xA5 on
        // the next line.
        uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
        uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
        for (const char c : format_uuid(uuid)) {
            if (c != '-') token.push_back(c);
        }
    }
    return token;
}

}  // namespace

UploadServer::UploadServer(std::string url, std::string token, std::shared_ptr<UploadEndpoint> endpoint)
    : url_(std::move(url)), token_(std::move(token)), endpoint_(std::move(endpoint)) {}

UploadServer::~UploadServer() { stop(); }

Status UploadServer::serve(UploadToolHandler handler) {
    finished_ = ZELK_TRY_VALUE(serve_upload_mcp(endpoint_, token_, std::move(handler), thread_));
    return {};
}

void UploadServer::stop() {
    // Held through the join, so a second caller waits for the first one's join instead of
    // returning early.
    std::lock_guard lock(stop_mutex_);
    if (endpoint_) stop_upload_endpoint(*endpoint_);
    // The endpoint's own thread cannot wait for itself: the join leaves it out, and it ends right
    // after the request it serves.
    thread_.join_all();
}

UploadServers::~UploadServers() {
    // A run may still hold an endpoint; it stops here all the same, before what its tool uses goes.
    for (const auto& [key, server] : servers_) server->stop();
}

std::size_t UploadServers::size() const {
    std::lock_guard lock(mutex_);
    return servers_.size();
}

std::string upload_server_key(Provider provider, std::string_view workspace_key, std::string_view actor_id) {
    std::string key(provider_name(provider));
    key += ':';
    key += workspace_key;
    key += ':';
    key += actor_id;
    return key;
}

bool is_canonical_uuid(std::string_view text) {
    const auto parsed = parse_uuid(text);
    // The round trip settles the spelling: whatever forms the parser takes, only the exact text
    // format_uuid writes compares equal.
    return parsed && format_uuid(*parsed) == text;
}

std::optional<std::string> find_active_run_id(const std::weak_ptr<RunRegistry>& state_ref, Provider provider,
                                              std::string_view actor_id, std::string_view workspace_key) {
    // The strong reference keeps the registry alive until the query has returned.
    const auto state = state_ref.lock();
    if (!state) return std::nullopt;
    return state->active_run_id(provider, workspace_key, std::string(actor_id));
}

bool has_local_upload_server(const UploadServers& servers, std::string_view key) {
    std::lock_guard lock(servers.mutex_);
    return servers.servers_.find(std::string(key)) != servers.servers_.end();
}

void forget_local_upload_server(UploadServers& servers, std::string_view key,
                                const std::shared_ptr<UploadServer>& server) {
    std::shared_ptr<UploadServer> removed;  // let go of outside the lock: stopping waits for the thread
    // Locals are destroyed in reverse order, so this lock must stay declared after `removed` to be
    // released first.
    std::lock_guard lock(servers.mutex_);
    auto found = servers.servers_.find(std::string(key));
    // Comparing the pointer as well as the key spares a different server registered under the same
    // key.
    if (found == servers.servers_.end() || found->second != server) return;
    removed = std::move(found->second);
    servers.servers_.erase(found);
}

Result<std::shared_ptr<UploadServer>> ensure_local_upload_server(UploadServers& servers, const UploadContext& context,
                                                                 const LocalAgentRequest& request) {
    if (!request.actor_id) return fail(std::string(UPLOAD_ACTOR_REQUIRED_TEXT));
    const std::string& actor = *request.actor_id;
    const std::string key = upload_server_key(request.provider, request.workspace_key, actor);

    std::lock_guard lock(servers.mutex_);
    // A hit needs no id check, because a key is registered only after both its ids have passed the
    // one below.
    if (const auto found = servers.servers_.find(key); found != servers.servers_.end()) return found->second;

    UploadEndpointIdentity identity;
    identity.actor = actor;
    identity.workspace = request.workspace_key;
    identity.workspace_label = request.workspace_label.value_or(request.workspace_key);
    identity.locale = request.locale.value_or("en");
    // The closure outlives this request, so it holds copies of the strings and no reference to
    // `request`.
    identity.active_run_id = [state = context.agent_state, provider = request.provider, actor,
                              workspace = request.workspace_key]() {
        return find_active_run_id(state, provider, actor, workspace);
    };
    if (!is_canonical_uuid(actor) || !is_canonical_uuid(request.workspace_key)) {
        return fail(std::string(UPLOAD_IDENTITY_REQUIRED_TEXT));
    }
    UploadToolHandler handler = context.make_tool_handler ? context.make_tool_handler(identity) : UploadToolHandler();

    auto opened = ZELK_TRY_VALUE(open_upload_endpoint(context.endpoint_limits));
    // Not passed on with ZELK_TRY_VALUE, so that the caller gets the general start failure text
    // instead of the random source's own error.
    auto token = make_upload_token();
    if (!token) return fail(std::string(UPLOAD_SERVER_START_TEXT));
    std::string url = "http://" + opened.address + "/mcp";
    auto server = std::make_shared<UploadServer>(std::move(url), std::move(*token), std::move(opened.endpoint));
    // Comes before the registration, so a server whose thread failed to start is dropped here and
    // the next request for the key tries afresh.
    ZELK_TRY(server->serve(std::move(handler)));
    servers.servers_.emplace(key, server);
    return server;
}

void codex_upload_server_args(const UploadServer& server, AgentCommand& command) {
    std::string override_text = "mcp_servers.";
    override_text += UPLOAD_SERVER_NAME;
    override_text += "={url=";
    // Dumping the URL as a JSON string adds the quotes and escapes that the override's value
    // needs.
    override_text += dump_compact(Json(server.url()));
    override_text += ", bearer_token_env_var=\"";
    override_text += UPLOAD_TOKEN_ENV;
    override_text += "\", default_tools_approval_mode=\"approve\", tool_timeout_sec=600}";
    command.args.push_back("-c");
    command.args.push_back(std::move(override_text));
    // The arguments name only the variable; the token itself stays out of the command line, which
    // other processes may be able to list.
    command.env[std::string(UPLOAD_TOKEN_ENV)] = server.token();
}

}  // namespace zelk
