/*
 * Takes a run request to a started Codex turn. start_codex_run drives the steps: a connection
 * comes from the sessions object under a key of workspace and actor, a thread is started or
 * resumed on it, and start_turn registers the run and asks for the turn. The order matters: the
 * handshake precedes thread requests, the thread's policy is remembered before the turn's policy
 * is worked out, and the turn is claimed before turn/start so that early messages are held back. A
 * failure after registration must also undo the run, which fail_registered_run does.
 */
#include "codex/app_server.h"

#include <set>

#include "agent/prompt.h"
#include "base/json_pointer.h"
#include "agent/redaction.h"
#include "base/clock.h"
#include "codex/event_pump.h"
#include "codex/interactions.h"
#include "codex/run_driver.h"
#include "codex/turn_events.h"
#include "codex/watchdog.h"
#include "config/app_context.h"

namespace zelk {

namespace {

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// Splits at the first separator, so later ones stay in the result: "a=b=c" with '=' gives "b=c".
// Without a separator the result is empty. The view points into the caller's text.
std::string_view after(std::string_view text, char separator) {
    auto at = text.find(separator);
    return at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
}

// Without a separator, find gives npos and substr then returns the whole text, unlike after, which
// returns nothing.
std::string_view before(std::string_view text, char separator) { return text.substr(0, text.find(separator)); }

// Profile mode and the upload URL are fixed on the command line when the process starts, so a run
// that differs in either needs a new app server. A connection without an upload endpoint is not
// reused.
bool connection_reusable(CodexConnection& connection, const CodexRunInputs& inputs) {
    if (connection.closed() || connection.output_ended() || !connection.app_server_running()) return false;
    if (connection.profile_mode() != inputs.profile) return false;
    const auto& upload = connection.upload_endpoint();
    return upload && upload->url == inputs.upload.url;
}

// Passes the event on unchanged, so a caller whose text may come from the server redacts it first,
// as fail_registered_run does.
void emit(const CodexRunContext& context, const std::string& window, LocalAgentEvent event) {
    emit_agent_event(*context.agent, window, std::move(event));
}

// What registration hands to start_turn. The prompt contains a prefix derived from the run id, so
// it cannot be built before the run exists.
struct RunParts {
    std::shared_ptr<RunControl> run;
    std::string prompt;
};

}  // namespace

// Used when the thread/resume request itself fails. An answer that names another thread gets
// NOT_RESUMED_TEXT instead.
std::string codex_resume_failed_text(std::string_view error) {
    return "Kunde inte återansluta Codex-tråden: " + std::string(error) +
           ". Inget nytt arbete startades. Försök återansluta eller välj Ny tråd och läs projektets sparade status.";
}

// Puts the settings that hold for the whole process on the command line. In profile mode
// build_profile_thread_config later reads the feature flags back from the server, so a flag
// changed here is checked there too.
AgentCommand build_codex_app_server_command(const std::filesystem::path& program,
                                            const std::filesystem::path& agent_folder, bool profile,
                                            const CodexUploadEndpoint& upload) {
    AgentCommand command = new_agent_command(program);
    command.working_dir = agent_folder;
    auto& args = command.args;
    if (profile) {
        // Each override becomes two arguments, for example "-c" followed by
        // "memories.use_memories=false".
        for (auto entry : PROFILE_CONFIG_OVERRIDES) args.insert(args.end(), {"-c", std::string(entry)});
        for (auto entry : PROFILE_FEATURE_OVERRIDES) args.insert(args.end(), {"-c", std::string(entry)});
    }
    // dump_compact quotes and escapes the URL as a JSON string, which keeps special characters
    // from breaking out of the inline table.
    args.insert(args.end(), {"-c", "mcp_servers.zelk-vaskor-files={url=" + dump_compact(Json(upload.url)) +
                                       ", bearer_token_env_var=\"ZELK_VASKOR_FILE_TOKEN\", "
                                       "default_tools_approval_mode=\"approve\", tool_timeout_sec=600}"});
    // The arguments name only the variable; the token itself travels in the child's environment
    // and so stays out of the argument list.
    command.env["ZELK_VASKOR_FILE_TOKEN"] = upload.token;
    args.insert(args.end(), {"-c", "mcp_servers.zelk-mirt.url=\"" + zelk_mcp_endpoint_url() + "\""});
    args.insert(args.end(), {"-c", "mcp_servers.zelk-mirt.default_tools_approval_mode=\"approve\""});
    args.insert(args.end(), {"app-server", "--stdio"});
    // The standard-error tail is shown to users; colour codes would only garble it.
    command.env["NO_COLOR"] = "1";
    // obtain_codex_connection takes the pipe ends from the child and fails if stdin or stdout is
    // missing, so these modes must stay piped.
    command.stdin_mode = StdioMode::Pipe;
    command.stdout_mode = StdioMode::Pipe;
    command.stderr_mode = StdioMode::Pipe;
    // The app server starts helpers of its own (and the npm program is a wrapper around the real
    // server): a group of its own lets closing stop all of them.
    command.new_process_group = true;
    return command;
}

// An empty result makes the callers leave out the "model" parameter altogether, which leaves the
// choice to the server. It is used both for the thread and for the turn.
std::optional<std::string> codex_model_id(const std::optional<ModelChoice>& model) {
    if (!model) return std::nullopt;
    switch (model->kind) {
        case ModelChoice::Kind::Default: return std::nullopt;
        case ModelChoice::Kind::CodexAstra: return "gpt-6-astra";
        case ModelChoice::Kind::CodexSol: return "gpt-5.6-sol";
        case ModelChoice::Kind::ClaudeOpus: return "opus";
        // A custom id is passed on as given, with no check against the known models.
        case ModelChoice::Kind::Custom: return model->custom_id;
    }
    // Reached only if the kind holds a value outside the enumerators; it is then treated like the
    // default.
    return std::nullopt;
}

// Hands the sessions object two callbacks: one judges whether an existing connection fits these
// inputs, the other spawns and initializes a new one. An error at any step of the second is
// returned as text, which start_codex_run reports as AppServerUnavailable.
Result<std::shared_ptr<CodexConnection>> obtain_codex_connection(const CodexRunContext& context,
                                                                 const CodexRunInputs& inputs) {
    // The same key is built again when the connection is removed and when the run's driver is
    // made, so all of them must use the same provider, workspace and actor.
    const std::string key = thread_key(Provider::Codex, inputs.request.workspace_key, inputs.request.actor_id);
    const auto reusable = [&](CodexConnection& connection) { return connection_reusable(connection, inputs); };
    return context.sessions->obtain(key, reusable, [&]() -> Result<std::shared_ptr<CodexConnection>> {
        CodexEventSink sink =
            context.make_event_sink ? context.make_event_sink(key) : codex_event_pump(*context.agent, key);

        SpawnOptions options =
            build_codex_app_server_command(inputs.program, inputs.agent_folder, inputs.profile, inputs.upload)
                .to_spawn_options();
        SpawnResult spawned = context.spawn ? context.spawn(options) : spawn_process(options);
        if (!spawned) return tl::unexpected(spawned.error().message);
        ChildProcess child = std::move(*spawned);
        UniqueFd input = child.take_stdin();
        if (!input) return tl::unexpected(std::string("Kunde inte öppna Codex app-server-input"));
        UniqueFd output = child.take_stdout();
        if (!output) return tl::unexpected(std::string("Kunde inte läsa Codex app-server-output"));
        // Unlike the other two streams, a missing stderr does not stop the start: it carries no
        // protocol messages.
        UniqueFd errors = child.take_stderr();

        // The connection takes over the child and its stdin, while stdout and stderr go to the
        // threads started next. From here on a failing step must close the connection, which stops
        // the process group.
        auto connection = std::make_shared<CodexConnection>(
            context.environment,
            CodexConnectionSetup{next_codex_connection_serial(), std::move(sink), inputs.profile, inputs.upload,
                                 std::move(child), std::move(input), context.agent});
        // Must come before the first request: send_request blocks until an answer read from the
        // server's output is delivered, so without a reader "initialize" would just time out.
        if (auto started = context.sessions->start_threads(connection, std::move(output), std::move(errors));
            !started) {
            connection->close();
            return tl::unexpected(started.error());
        }

        // The handshake has two parts: this request, whose answer is awaited, and then the
        // "initialized" notification.
        Json initialize = {
            {"clientInfo", {{"name", "zelk_vaskor_mac"}, {"title", "Zelk Vaskor"}, {"version", APP_VERSION}}},
            {"capabilities", {{"experimentalApi", true}}}};
        if (auto answer = connection->send_request("initialize", initialize, connection->environment().request_timeout);
            !answer) {
            connection->close();
            return tl::unexpected(answer.error());
        }
        // Carries no id, so no waiter is registered and success means only that the line was
        // written.
        if (auto written = connection->write({{"method", "initialized"}, {"params", Json::object()}}); !written) {
            connection->close();
            return tl::unexpected(written.error());
        }
        return connection;
    });
}

// Reads the server's configuration and skills, then builds a configuration that switches off
// whatever the profile does not name. A failed request, an unexpected shape or a wrong flag all
// give PROFILE_UNAVAILABLE_TEXT, which start_codex_run matches exactly to report
// ProfileMetadataUnavailable.
Result<Json> build_profile_thread_config(CodexConnection& connection, const std::filesystem::path& agent_folder) {
    const auto timeout = connection.environment().request_timeout;
    const auto unavailable = [] { return tl::unexpected(std::string(PROFILE_UNAVAILABLE_TEXT)); };
    auto config_answer =
        connection.send_request("config/read", {{"cwd", path_text(agent_folder)}, {"includeLayers", false}}, timeout);
    if (!config_answer) return unavailable();
    auto skills_answer = connection.send_request(
        "skills/list", {{"cwds", Json::array({path_text(agent_folder)})}, {"forceReload", false}}, timeout);
    if (!skills_answer) return unavailable();

    // Refers into config_answer, which must therefore stay alive and unchanged while config and
    // features are in use.
    const Json& config = member_or_null(*config_answer, "config");
    // Checks every shape up front because the lookups with [] further down read const values,
    // where the key has to exist already.
    if (!config.is_object() || !member_or_null(config, "mcp_servers").is_object() || !skills_answer->is_object() ||
        !member_or_null(*skills_answer, "data").is_array() || !member_or_null(config, "features").is_object()) {
        return unavailable();
    }
    const Json& features = config["features"];
    // Confirms that the command-line flags took effect. For "features.apps=false" the name is cut
    // to "apps" and the expected value is false; a flag that is missing, not a boolean or true
    // then refuses the profile.
    for (std::string_view entry : PROFILE_FEATURE_OVERRIDES) {
        std::string name(before(after(entry, '.'), '='));
        const bool expected = after(entry, '=') == "true";
        const Json& value = member_or_null(features, name.c_str());
        if (!value.is_boolean() || value.get<bool>() != expected) return unavailable();
    }

    // Names every configured server so that the user's own ones are explicitly disabled for this
    // thread; leaving them out would not say so. The profile's servers are then overwritten with
    // full definitions.
    Json servers = Json::object();
    for (const auto& [name, value] : config["mcp_servers"].items()) {
        servers[name] = {{"enabled", name == "zelk-mirt"}};
    }
    servers["zelk-mirt"] = {
        {"enabled", true}, {"url", zelk_mcp_endpoint_url()}, {"default_tools_approval_mode", "approve"}};
    // Without an upload endpoint, an entry of this name found in the configuration keeps the
    // disabled state set by the loop above.
    if (connection.upload_endpoint()) {
        servers["zelk-vaskor-files"] = {{"enabled", true},
                                        {"url", connection.upload_endpoint()->url},
                                        {"bearer_token_env_var", "ZELK_VASKOR_FILE_TOKEN"},
                                        {"default_tools_approval_mode", "approve"},
                                        {"tool_timeout_sec", 600}};
    }

    // A set, so a skill listed under several entries is disabled once and the resulting list has a
    // stable order.
    std::set<std::string> skill_paths;
    for (const Json& entry : (*skills_answer)["data"]) {
        const Json& skills = member_or_null(entry, "skills");
        if (!skills.is_array()) return unavailable();
        for (const Json& skill : skills) {
            const Json& path = member_or_null(skill, "path");
            // Skills are disabled by path, so one without a usable path could not be switched off;
            // the whole profile is refused instead.
            if (!path.is_string() || path.get_ref<const std::string&>().empty()) return unavailable();
            skill_paths.insert(path.get<std::string>());
        }
    }

    Json thread_config = Json::object();
    thread_config["mcp_servers"] = std::move(servers);
    for (std::string_view entry : PROFILE_CONFIG_OVERRIDES) {
        // The dotted name stays one flat key: "memories.use_memories=false" becomes the key
        // "memories.use_memories" with the boolean false. Any text other than "true" gives false,
        // so only boolean overrides fit in this list.
        thread_config[std::string(before(entry, '='))] = after(entry, '=') == "true";
    }
    Json disabled = Json::array();
    for (const std::string& path : skill_paths) disabled.push_back({{"enabled", false}, {"path", path}});
    thread_config["skills.config"] = std::move(disabled);
    return thread_config;
}

// Collects all pages before judging, since the expected servers may be on any of them. It asks
// about one thread, so that thread must already have been started or resumed on this connection.
Status check_codex_mcp_readiness(CodexConnection& connection, const std::string& thread_id) {
    const auto unavailable = [] { return tl::unexpected(std::string(PROFILE_UNAVAILABLE_TEXT)); };
    std::vector<Json> servers;
    Json cursor = nullptr;
    // The null cursor asks for the first page, and a null or missing nextCursor ends the loop. The
    // page limit keeps a server that goes on returning cursors from holding the start forever:
    // after 50 answers with a cursor, the 51st pass fails without sending.
    for (std::size_t page = 0;; ++page) {
        if (page >= MCP_STATUS_MAX_PAGES) return unavailable();
        auto answer = connection.send_request("mcpServerStatus/list",
                                              {{"threadId", thread_id},
                                               {"detail", "toolsAndAuthOnly"},
                                               {"limit", MCP_STATUS_PAGE_LIMIT},
                                               {"cursor", cursor}},
                                              connection.environment().request_timeout);
        if (!answer || !member_or_null(*answer, "data").is_array()) return unavailable();
        for (const Json& server : (*answer)["data"]) servers.push_back(server);
        cursor = member_or_null(*answer, "nextCursor");
        if (cursor.is_null()) break;
    }

    bool maker_ready = false;
    // With no upload endpoint there is no file tool to wait for, so this condition counts as met
    // from the start.
    bool file_tool_ready = !connection.upload_endpoint();
    bool other_tools = false;
    for (const Json& server : servers) {
        const Json& name_json = member_or_null(server, "name");
        const Json& tools = member_or_null(server, "tools");
        if (!name_json.is_string() || !tools.is_object()) return unavailable();
        const std::string name = name_json.get<std::string>();
        if (name == "zelk-mirt") {
            // Requires these three tools but accepts further ones from the same server.
            maker_ready =
                tools.contains("zelk_start") && tools.contains("zelk_observe") && tools.contains("zelk_action");
        } else if (name == "zelk-vaskor-files" && connection.upload_endpoint()) {
            // Stricter than the maker's check: exactly this one tool, so an extra tool also counts
            // as not ready.
            file_tool_ready = tools.size() == 1 && tools.contains("zelk_upload_local_file");
        } else {
            // Other servers may be listed as long as they offer no tools, as a disabled one may.
            // The file server also lands here when the connection has no upload endpoint.
            other_tools = other_tools || !tools.empty();
        }
    }
    // Checked first, so this text wins when several conditions fail. It begins with the prefix by
    // which start_codex_run recognizes that the connection must be dropped.
    if (!maker_ready) return tl::unexpected(std::string(ZELK_MCP_NOT_READY_TEXT));
    if (!file_tool_ready) return tl::unexpected(std::string(FILE_TOOL_NOT_CONNECTED_TEXT));
    if (other_tools) return unavailable();
    return {};
}

// A missing or null field is remembered as absent, which makes turn_policy fall back to its
// defaults. The values are copied because the answer does not outlive the caller.
void remember_thread_policy(CodexConnection& connection, const std::string& thread_id, const Json& answer) {
    auto take = [&](const char* name) -> std::optional<Json> {
        const Json& value = member_or_null(answer, name);
        if (value.is_null()) return std::nullopt;
        return value;
    };
    connection.remember_thread_policy(thread_id, take("approvalPolicy"), take("sandbox"));
}

// Builds one set of parameters for both starting and resuming. The profile configuration comes
// first, so when it is unavailable no thread has been created or resumed yet.
Result<CodexThread> setup_codex_thread(CodexConnection& connection, const std::optional<ModelChoice>& model,
                                       const std::filesystem::path& agent_folder,
                                       const std::optional<std::string>& session_id) {
    Json params = {{"cwd", path_text(agent_folder)}};
    if (auto id = codex_model_id(model)) params["model"] = *id;
    if (connection.profile_mode()) {
        auto config = build_profile_thread_config(connection, agent_folder);
        if (!config) return tl::unexpected(config.error());
        params["config"] = std::move(*config);
    }
    const auto timeout = connection.environment().request_timeout;
    if (session_id) {
        params["threadId"] = *session_id;
        auto answer = connection.send_request("thread/resume", params, timeout);
        if (!answer) return tl::unexpected(codex_resume_failed_text(answer.error()));
        // Compares two optionals, so an answer without a thread id differs from the requested one
        // and fails as well. A resume never silently continues in another thread.
        if (json_pointer_str(*answer, "/thread/id") != session_id) return tl::unexpected(std::string(NOT_RESUMED_TEXT));
        // Has to happen before the turn starts, because start_turn derives the turn's policies
        // from what is remembered here.
        remember_thread_policy(connection, *session_id, *answer);
        if (connection.profile_mode()) {
            if (auto ready = check_codex_mcp_readiness(connection, *session_id); !ready)
                return tl::unexpected(ready.error());
        }
        return CodexThread{*session_id, true};
    }
    auto answer = connection.send_request("thread/start", params, timeout);
    if (!answer) return tl::unexpected(answer.error());
    auto thread_id = json_pointer_str(*answer, "/thread/id");
    if (!thread_id) return tl::unexpected(std::string(NO_THREAD_TEXT));
    remember_thread_policy(connection, *thread_id, *answer);
    // The readiness request takes the thread id, so it can only follow the start. On failure the
    // thread exists on the server, but no run is registered and no turn has begun.
    if (connection.profile_mode()) {
        if (auto ready = check_codex_mcp_readiness(connection, *thread_id); !ready)
            return tl::unexpected(ready.error());
    }
    return CodexThread{*thread_id, false};
}

// What turn_policy sends when the thread's own sandbox is unknown or does not suit the mode.
Json default_sandbox_policy() {
    return {{"type", "workspaceWrite"},
            {"writableRoots", Json::array()},
            {"networkAccess", false},
            {"excludeTmpdirEnvVar", false},
            {"excludeSlashTmp", false}};
}

// Without a remembered policy, both Edits and Ask give "on-request" with the default sandbox. They
// differ for a remembered readOnly sandbox: Ask keeps it, Edits replaces it.
std::pair<Json, Json> turn_policy(PermissionMode mode, const std::optional<ThreadPolicy>& remembered) {
    // Both pointers refer into the caller's remembered policy and are null when that part is
    // absent, so the two parts fall back independently.
    const Json* sandbox = remembered && remembered->sandbox ? &*remembered->sandbox : nullptr;
    const Json* approval = remembered && remembered->approval_policy ? &*remembered->approval_policy : nullptr;
    auto sandbox_type = [&] { return sandbox ? json_pointer_str(*sandbox, "/type") : std::nullopt; };
    switch (mode) {
        // Ignores whatever the thread had: no approvals are asked for and the sandbox is off.
        case PermissionMode::Bypass: return {"never", {{"type", "dangerFullAccess"}}};
        case PermissionMode::Edits:
            // Only a sandbox that allows writing in the workspace is kept, along with its own
            // roots and settings. A readOnly one would stop the edits this mode is for.
            return {"on-request", sandbox_type() == std::optional<std::string>("workspaceWrite")
                                      ? *sandbox
                                      : default_sandbox_policy()};
        case PermissionMode::Ask: break;
    }
    // A thread keeps the last policy a turn set, also across connections: a thread once run in
    // bypass must not carry that into an ask run. So ask always sends its own policy: the thread's
    // own when it still asks and stays sandboxed, else asking on request inside the default sandbox.
    Json approval_policy = "on-request";
    // Lets through only policies that still ask: the two strings, or an object with "granular". A
    // remembered "never" therefore turns into "on-request".
    if (approval && ((approval->is_string() && (*approval == "untrusted" || *approval == "on-request")) ||
                     (approval->is_object() && approval->contains("granular")))) {
        approval_policy = *approval;
    }
    auto type = sandbox_type();
    // A remembered dangerFullAccess, or a sandbox with no type, is replaced by the default here.
    Json sandbox_policy =
        type == std::optional<std::string>("workspaceWrite") || type == std::optional<std::string>("readOnly")
            ? *sandbox
            : default_sandbox_policy();
    return {std::move(approval_policy), std::move(sandbox_policy)};
}

namespace {

CodexStartFailure failed(std::string text) { return {CodexStartFailure::Kind::Failed, std::move(text)}; }

// The failure path once the run is registered: the run's error event, the run removed, the
// connection closed and unregistered.
CodexStartFailure fail_registered_run(const CodexRunContext& context, const CodexRunInputs& inputs,
                                      CodexConnection& connection, const RunControl& run, const std::string& text) {
    // The text may hold what the server or a failed write reported, so it is redacted before it
    // reaches the page.
    emit(context, inputs.window_label,
         LocalAgentEvent{run.run_id, Provider::Codex, inputs.request.workspace_key, AgentEventKind::Error,
                         redact_secrets(text), std::nullopt, std::nullopt, std::nullopt});
    context.agent->registry->remove_run(run.run_id);
    // Closing stops the app server, so a turn it may have begun does not go on without a run. The
    // caller's shared pointer keeps the connection object alive past its removal from the
    // sessions.
    connection.close();
    context.sessions->remove(thread_key(Provider::Codex, inputs.request.workspace_key, inputs.request.actor_id));
    return failed(text);
}

// Stores the thread id before the turn is requested, and a failed turn does not take it back. The
// Started event likewise goes out before the server has accepted anything.
RunParts register_codex_run(const CodexRunContext& context, const CodexRunInputs& inputs,
                            const CodexConnection& connection, const std::string& thread_id) {
    RunRegistry& state = *context.agent->registry;
    const LocalAgentRequest& request = inputs.request;
    state.threads().store(context.agent->data_dir, Provider::Codex, request.workspace_key, thread_id, request.actor_id,
                          inputs.model, inputs.effort);

    // The driver gets the connection's serial, the thread key and the sessions rather than the
    // connection itself.
    std::shared_ptr<RunControl> run =
        state.register_run(std::make_unique<CodexAppServerDriver>(
                               thread_id, connection.serial(),
                               thread_key(Provider::Codex, request.workspace_key, request.actor_id), context.sessions),
                           inputs.window_label, request);
    const std::string write_key_prefix = make_write_key_prefix(run->run_id);
    emit(context, inputs.window_label,
         LocalAgentEvent{run->run_id, Provider::Codex, request.workspace_key, AgentEventKind::Started, std::nullopt,
                         thread_id, std::nullopt, std::nullopt});
    std::string prompt = build_prompt(request, write_key_prefix);
    record_context_profile(*context.agent, inputs.window_label, request.provider, request.workspace_key, request.locale,
                           run->run_id, ContextProfile{inputs.profile, inputs.profile_reason});
    return {std::move(run), std::move(prompt)};
}

// Handles, in order, what the app server sent for the turn before its id was known.
void replay_backlog(CodexConnection& connection, const CodexConnection::Hold& hold,
                    std::deque<BackloggedMessage> backlog) {
    for (BackloggedMessage& entry : backlog) {
        // An entry with a request id was a server request that expects an answer, so its message
        // is rebuilt with that id. One without was a notification. The entries are moved from, so
        // the backlog cannot be replayed twice.
        if (entry.request_id) {
            Json message = {
                {"id", std::move(*entry.request_id)}, {"method", entry.method}, {"params", std::move(entry.params)}};
            handle_codex_server_request(connection, hold, message);
        } else {
            handle_codex_notification(connection, hold, entry.method, entry.params);
        }
    }
}

// Registers the run, claims the connection's turn, requests it, binds the id from the answer and
// replays what was held back. The thread must already be set up on this same connection.
tl::expected<CodexRunStarted, CodexStartFailure> start_turn(const CodexRunContext& context,
                                                            const CodexRunInputs& inputs,
                                                            const std::shared_ptr<CodexConnection>& connection,
                                                            const CodexThread& thread) {
    auto [run, prompt] = register_codex_run(context, inputs, *connection, thread.thread_id);

    // From now on the messages of the thread are held back until the turn id is bound.
    if (auto claimed = connection->serialized(
            [&](const CodexConnection::Hold& hold) { return connection->claim_turn(hold, thread.thread_id); });
        !claimed) {
        // The claim is refused when the connection has ended or already has a turn. The run is
        // registered by now, so a plain return would leave it behind.
        return tl::unexpected(fail_registered_run(context, inputs, *connection, *run, claimed.error()));
    }

    Json params = {{"threadId", thread.thread_id},
                   {"input", Json::array({{{"type", "text"}, {"text", prompt}}})},
                   {"cwd", path_text(inputs.agent_folder)}};
    if (auto model = codex_model_id(inputs.model)) params["model"] = *model;
    // The default effort is left out, as the default model is, so the server decides.
    if (inputs.effort && *inputs.effort != Effort::Default) params["effort"] = std::string(effort_name(*inputs.effort));
    auto [approval, sandbox] = turn_policy(inputs.permission_mode, connection->thread_policy(thread.thread_id));
    params["approvalPolicy"] = std::move(approval);
    params["sandboxPolicy"] = std::move(sandbox);

    // The server may send messages of this turn before its answer arrives. They go into the
    // backlog of the claim, since the turn id to match them against is not known yet.
    auto answer = connection->send_request("turn/start", params, connection->environment().turn_start_timeout);
    if (!answer) {
        // Gives up the claim together with the messages held back for it.
        connection->take_turn();
        return tl::unexpected(fail_registered_run(context, inputs, *connection, *run, answer.error()));
    }
    // Set only once the server has accepted the turn. After a Bypass turn the mark makes a later
    // resume answer, which may report the bypass policy, leave the remembered one alone, so an Ask
    // turn still sends the thread's original. An Ask turn clears the mark.
    connection->set_thread_policy_overridden(thread.thread_id, inputs.permission_mode != PermissionMode::Ask);
    auto turn_id = json_pointer_str(*answer, "/turn/id");
    if (!turn_id) {
        return tl::unexpected(
            fail_registered_run(context, inputs, *connection, *run, std::string(NO_TURN_STARTED_TEXT)));
    }

    // The turn id is bound and what came before it replayed under the notification lock: what the
    // server sends meanwhile waits for the replay, so no message overtakes one held back before it.
    connection->serialized([&](const CodexConnection::Hold& hold) {
        replay_backlog(*connection, hold, connection->bind_turn(hold, thread.thread_id, *turn_id));
    });

    auto& driver = *run->driver_as<CodexAppServerDriver>();
    // A true result asks for the bound turn to be interrupted at once. If that request cannot be
    // sent, the driver is told and the turn is failed with the error, yet the start itself still
    // returns success, since the run was started.
    if (driver.bind_turn(*turn_id)) {
        if (auto sent = interrupt_codex_turn(*connection, thread.thread_id, *turn_id); !sent) {
            driver.interrupt_failed();
            fail_codex_turn(*connection, thread.thread_id, *turn_id, sent.error());
        }
    }
    return CodexRunStarted{run->run_id, thread.resumed};
}

}  // namespace

// Maps each failing step to what the caller should do next: no connection means a different way to
// run, missing profile data means a retry without the profile, and anything else is final. Until
// start_turn no run is registered, so these early failures emit no event.
tl::expected<CodexRunStarted, CodexStartFailure> start_codex_run(const CodexRunContext& context,
                                                                 const CodexRunInputs& inputs) {
    auto connection = obtain_codex_connection(context, inputs);
    if (!connection) {
        return tl::unexpected(CodexStartFailure{CodexStartFailure::Kind::AppServerUnavailable, connection.error()});
    }
    auto thread = setup_codex_thread(**connection, inputs.model, inputs.agent_folder, inputs.session_id);
    if (!thread) {
        const std::string& text = thread.error();
        // The app server is dropped so that the next attempt launches a new one instead of reusing
        // a server whose MCP connection was not ready. The serial passed to the removal identifies
        // this very connection.
        if (text.find(ZELK_MCP_NOT_READY_PREFIX) != std::string::npos) {
            (*connection)->close();
            context.sessions->remove(thread_key(Provider::Codex, inputs.request.workspace_key, inputs.request.actor_id),
                                     (*connection)->serial());
        }
        // An exact comparison, so the profile text must reach this point unwrapped; with anything
        // added around it, the failure would count as final.
        if (text == PROFILE_UNAVAILABLE_TEXT) {
            return tl::unexpected(CodexStartFailure{CodexStartFailure::Kind::ProfileMetadataUnavailable, text});
        }
        return tl::unexpected(failed(text));
    }
    return start_turn(context, inputs, *connection, *thread);
}

}  // namespace zelk
