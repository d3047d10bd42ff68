/*
 * Starts an agent run for a page, either on the Codex app server or as a supervised command-line
 * child. The JSON command adds diagnostics and exception handling around the blocking start, which
 * makes the checks, obtains the native approval, and gathers session, folder and upload endpoint
 * into one PreparedStart for the launch. Codex tries its app server first and falls back to a
 * child; Claude goes straight to the child. A fallback that gives up the profile rewrites it in
 * PreparedStart, so the later steps record and use what really runs.
 */
#include "local_agent/start.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "agent/claude_stream.h"
#include "agent/cli_run.h"
#include "agent/command.h"
#include "agent/discovery.h"
#include "agent/native_trust.h"
#include "agent/output_readers.h"
#include "agent/prompt.h"
#include "agent/redaction.h"
#include "agent/run_events.h"
#include "agent/start_checks.h"
#include "agent/workspace.h"
#include "base/clock.h"
#include "child/spawn.h"
#include "services/locale_prompts.h"

namespace zelk {
namespace {

// These texts accompany the profile flag of a ContextProfile: the first goes with true, the other
// three with false.
constexpr std::string_view REASON_VERIFIED = "verified_vaskor_profile";
constexpr std::string_view REASON_UNSUPPORTED = "cli_version_unsupported";
constexpr std::string_view REASON_METADATA_UNAVAILABLE = "profile_metadata_unavailable";
constexpr std::string_view REASON_APP_SERVER_UNAVAILABLE = "app_server_unavailable";
constexpr std::string_view ASTRA_UNSUPPORTED_TEXT =
    "Astra kräver en nyare Codex-installation. Uppdatera Codex eller välj en annan modell. Ingen körning har "
    "startats.";

std::string program_not_found_text(Provider provider) {
    return std::string(provider == Provider::Codex ? "Codex" : "Claude Code") + " hittades inte på den här datorn";
}

// Takes the upload endpoint out of the registry again unless the start succeeded, when this start
// was the one that made it.
class NewEndpointRollback {
public:
    // Whether the endpoint existed is asked here, so the object must be made before the endpoint
    // is ensured; afterwards a new endpoint would look like an old one and never be taken out.
    NewEndpointRollback(UploadServers& servers, std::string key) : servers_(servers), key_(std::move(key)) {
        existed_ = has_local_upload_server(servers_, key_);
    }
    ~NewEndpointRollback() {
        // An endpoint that was there before may serve other runs, so it stays even when this start
        // fails. Without a held server the start never got one, and there is nothing to take out.
        if (!committed_ && !existed_ && server_) forget_local_upload_server(servers_, key_, server_);
    }
    NewEndpointRollback(const NewEndpointRollback&) = delete;
    NewEndpointRollback& operator=(const NewEndpointRollback&) = delete;
    void hold(std::shared_ptr<UploadServer> server) { server_ = std::move(server); }
    void commit() { committed_ = true; }

private:
    UploadServers& servers_;
    std::string key_;
    std::shared_ptr<UploadServer> server_;
    bool existed_ = false;
    bool committed_ = false;
};

// Ends the child with everything it started and collects its exit, so a failed start (a profile
// check without a verdict among them) leaves no process.
void stop_and_reap(ChildProcess& child) { (void)child.stop_and_reap(); }

// What the checks hand the launch.
struct PreparedStart {
    std::string program;
    LocalAgentRequest request;
    // A value means that the run resumes this session; none means a new one.
    std::optional<std::string> session_id;
    std::filesystem::path agent_folder;
    std::shared_ptr<UploadServer> upload;
    // Changed during the launch when an attempt with the profile has to be given up.
    ContextProfile profile;
};

// A command-line child that is running, with its output and error taken and its first turn not yet
// written.
struct LaunchedChild {
    std::shared_ptr<ChildProcess> child;
    UniqueFd input;
    std::unique_ptr<BufferedLineReader> output;
    std::optional<UniqueFd> error;
};

// Gives back a running child whose pipes are taken but whose input has not yet received the turn.
// On failure a child that was spawned is stopped and reaped before the return.
Result<LaunchedChild> spawn_cli_child(const RunStartServices& services, PreparedStart& prepared) {
    const LocalAgentRequest& request = prepared.request;
    const Provider provider = request.provider;
    AgentContext& agent = *services.agent;
    auto written_config =
        write_claude_mcp_config(provider, agent.data_dir, prepared.upload->url(), request.workspace_key);
    if (!written_config) return fail(written_config.error());
    const std::optional<std::filesystem::path> mcp_config = *written_config;
    // Runs at most twice: only a failed profile check comes back here, and it clears the profile
    // flag first, so the second child skips the check. The config file written above serves both
    // children.
    while (true) {
        // Built anew in each round, because the profile flag may have changed since the last one.
        AgentCommandParams params;
        params.model = request.model;
        params.permission_mode = request.permission_mode;
        params.effort = request.effort;
        params.working_folder = prepared.agent_folder;
        params.session_name = "Zelk · " + request.workspace_label.value_or(request.workspace_key);
        params.resume_session_id = prepared.session_id;
        params.mcp_config_path = mcp_config;
        params.vaskor_profile = prepared.profile.focused;
        AgentCommand command = build_agent_command(prepared.program, provider, params);
        // The Codex helper puts the endpoint into the command. Claude has the URL from the config
        // file written above, so only the token is added here, through the environment.
        if (provider == Provider::Codex) {
            codex_upload_server_args(*prepared.upload, command);
        } else {
            command.env[std::string(UPLOAD_TOKEN_ENV)] = prepared.upload->token();
        }
        command.stdin_mode = StdioMode::Pipe;
        command.stdout_mode = StdioMode::Pipe;
        command.stderr_mode = StdioMode::Pipe;
        // With a group of its own, the child can be stopped together with the processes it
        // started.
        command.new_process_group = true;
        SpawnOptions options = command.to_spawn_options();
        Result<ChildProcess> spawned =
            spawn_result_or_error(services.spawn ? services.spawn(options) : spawn_process(options));
        if (!spawned) return fail(spawned.error());
        auto child = std::make_shared<ChildProcess>(std::move(*spawned));
        LaunchedChild launched;
        launched.child = child;
        if (provider == Provider::Claude && prepared.profile.focused) {
            ProfileVerifier verify = services.verify_profile;
            if (!verify) {
                verify = [](UniqueFd input, UniqueFd output, ProfileVerdictSender sender) {
                    verify_vaskor_profile(std::move(input), std::move(output), std::move(sender));
                };
            }
            // The check talks to the child over its input and output, so it takes both pipes; a
            // good verdict hands them back together with the output already read.
            ProfileCheck check(*child, std::move(verify));
            Result<ProfileHandoff> verdict = check.verdict(services.profile_timeout);
            if (!verdict) {
                // Stopping the child ends the check, which is joined before the start goes on. A
                // child whose supervisor was lost (killed from outside) did not end by itself or
                // by this stop: that is the start's failure, whatever the check made of the end of
                // its output, and no second child is started.
                const ChildResult<ExitStatus> ended = child->stop_and_reap();
                check.join();
                if (!ended) return fail(ended.error().message);
                // Only missing metadata is worth a second child. Any other verdict fails the
                // start.
                if (verdict.error() != PROFILE_METADATA_UNAVAILABLE_TEXT) return fail(verdict.error());
                prepared.profile = ContextProfile{false, std::string(REASON_METADATA_UNAVAILABLE)};
                continue;  // a new child without the profile, which runs no check
            }
            launched.input = std::move(verdict->input);
            launched.output =
                std::make_unique<BufferedLineReader>(std::move(verdict->output), std::move(verdict->buffered));
        } else {
            Result<UniqueFd> input = take_child_stdin(*child);
            if (!input) {
                stop_and_reap(*child);
                return fail(input.error());
            }
            Result<UniqueFd> output = take_child_stdout(*child);
            if (!output) {
                // Closes the writing end first, so a child waiting for input sees its end.
                input->reset();
                stop_and_reap(*child);
                return fail(output.error());
            }
            launched.input = std::move(*input);
            launched.output = std::make_unique<BufferedLineReader>(std::move(*output));
        }
        // Unlike input and output, a missing error stream does not fail the start; the supervisor
        // then gets none.
        launched.error = take_child_stderr(*child);
        return launched;
    }
}

Result<StartedRun> launch_cli_run(const RunStartServices& services, const std::string& window_label,
                                  PreparedStart& prepared) {
    AgentContext& agent = *services.agent;
    RunRegistry& state = *agent.registry;
    // Spawned before anything is registered, so a failed spawn leaves no run in the registry.
    Result<LaunchedChild> spawned = spawn_cli_child(services, prepared);
    if (!spawned) return fail(spawned.error());
    LaunchedChild launched = std::move(*spawned);
    const LocalAgentRequest& request = prepared.request;
    const Provider provider = request.provider;

    const std::shared_ptr<RunControl> run =
        state.register_run(make_cli_run_driver(provider, launched.child), window_label, request);
    // The cast cannot miss: the run was registered with a CliRunDriver just above.
    CliRunDriver& driver = *run->driver_as<CliRunDriver>();
    const std::string& run_id = run->run_id;
    // The prompt contains a key prefix made from the run id, so it can be built only after the
    // registration.
    const std::string turn_text = build_prompt(request, make_write_key_prefix(run_id));
    const std::string turn = provider == Provider::Claude ? claude_user_message(turn_text) : turn_text;
    // Sent before the supervisor starts, so the page hears of the run before any event from its
    // output.
    emit_agent_event(agent, window_label,
                     LocalAgentEvent{run_id, provider, request.workspace_key, AgentEventKind::Started, std::nullopt,
                                     prepared.session_id, std::nullopt, std::nullopt});
    // Uses the profile as the spawn left it, which may be the fallback and not the one first
    // planned.
    record_context_profile(agent, window_label, provider, request.workspace_key, request.locale, run_id,
                           prepared.profile);

    // The readers run before the first turn is written: a child that fills its output before it
    // reads its input must not block the write for ever.
    SupervisedRun supervised;
    supervised.run = run;
    supervised.language = run_language(request.locale);
    supervised.stdout_input.run = run;
    supervised.stdout_input.provider = provider;
    supervised.stdout_input.model = request.model;
    supervised.stdout_input.effort = request.effort;
    supervised.stdout_input.stdout_reader = std::move(launched.output);
    // Output and error now belong to the supervisor; only the input is left to this function.
    supervised.stderr_fd = std::move(launched.error);
    // The body owns move-only descriptors. Sharing it keeps the closure copyable, while the move
    // inside the thread still hands the body over once. The agent is captured by reference and
    // must outlive the thread.
    auto body = std::make_shared<SupervisedRun>(std::move(supervised));
    Result<std::shared_future<void>> supervisor = state.start_thread(
        [&agent, body, options = services.supervisor] { supervise_run(agent, std::move(*body), options); });
    if (!supervisor) {
        // Without its supervisor the run cannot go on: it is stopped and taken out again.
        driver.kill_and_reap_child();
        state.remove_run(run_id);
        return fail(std::string(START_JOB_FAILED_PREFIX) + supervisor.error());
    }

    Status written;
    if (provider == Provider::Claude) {
        // The input stays open for approval answers; it is the run's from now on.
        written = driver.keep_input(std::move(launched.input), turn);
    } else {
        written = write_all(launched.input.get(), turn);
        // Without the close the child would go on waiting for more input.
        launched.input.reset();  // the turn is the whole input of `codex exec`
    }
    if (!written) {
        // Only kills, since the running supervisor collects the exit. The kill must come before
        // the wait, which could otherwise last as long as the child does.
        driver.kill_child();
        // The supervisor ends the run and takes it out of the active runs; the start waits for that,
        // so that its failure leaves no run behind.
        supervisor->wait();
        return fail(written.error());
    }
    return StartedRun{run_id, prepared.session_id.has_value()};
}

// Tries the app server for Codex and settles each kind of failure. For example, a first attempt
// with the profile reports missing metadata, the second runs without it and finds no app server,
// and the run ends up as a `codex exec` child with the reason "app_server_unavailable".
Result<StartedRun> launch_run(const RunStartServices& services, const std::string& window_label,
                              PreparedStart& prepared) {
    if (prepared.request.provider == Provider::Codex) {
        CodexRunInputs inputs;
        inputs.window_label = window_label;
        inputs.program = prepared.program;
        inputs.request = prepared.request;
        inputs.model = prepared.request.model;
        inputs.effort = prepared.request.effort;
        inputs.permission_mode = prepared.request.permission_mode;
        inputs.agent_folder = prepared.agent_folder;
        inputs.upload = CodexUploadEndpoint{prepared.upload->url(), prepared.upload->token()};
        inputs.session_id = prepared.session_id;
        bool retried = false;
        while (true) {
            // Copied inside the loop so that the second attempt sees the changed profile.
            inputs.profile = prepared.profile.focused;
            inputs.profile_reason = prepared.profile.reason;
            auto started = services.start_codex ? services.start_codex(services.codex, inputs)
                                                : start_codex_run(services.codex, inputs);
            if (started) return StartedRun{started->run_id, started->resumed};
            const CodexStartFailure& failure = started.error();
            if (failure.kind == CodexStartFailure::Kind::ProfileMetadataUnavailable) {
                // A retry helps only if the profile was on, and it is made once; the same failure
                // without the profile is final.
                if (!prepared.profile.focused || retried) return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));
                retried = true;
                prepared.profile = ContextProfile{false, std::string(REASON_METADATA_UNAVAILABLE)};
                continue;
            }
            if (failure.kind == CodexStartFailure::Kind::Failed) return fail(failure.text);
            // No app server: the same run as a `codex exec` child; the server's own text is dropped.
            prepared.profile = ContextProfile{false, std::string(REASON_APP_SERVER_UNAVAILABLE)};
            break;
        }
    }
    // Reached directly by Claude, and by Codex only after the app server proved unavailable.
    return launch_cli_run(services, window_label, prepared);
}

}  // namespace

// The order matters: the checks and the native approval come before the session, the folder and
// the endpoint, so a refusal leaves none of these behind. The early returns rely on the guard and
// the endpoint rollback to undo their part.
Result<StartedRun> local_agent_start_blocking(const RunStartServices& services, const std::string& window_label,
                                              LocalAgentRequest request) {
    AgentContext& agent = *services.agent;
    RunRegistry& state = *agent.registry;
    const Provider provider = request.provider;
    ZELK_TRY(check_start_request(request));
    // Released however the start ends.
    StartGuard guard = ZELK_TRY_VALUE(state.begin_start(provider, request.workspace_key));

    // The stored threads must be loaded before start_session looks for one to resume.
    ZELK_TRY(state.threads().load(resolve_app_data_dir(agent)));
    // Checked while the start guard is held. The guard lives until this function returns, after
    // the launch, so this start stays marked until its run is launched or has failed.
    ZELK_TRY(state.check_no_active_run(provider, request.workspace_key));
    // The lookup can fail, or succeed without finding a program; the two end the start with
    // different texts.
    const std::optional<std::string> program =
        ZELK_TRY_VALUE(services.find_program ? services.find_program(provider) : find_agent_cli(provider));
    if (!program) return fail(program_not_found_text(provider));
    // Each call probes the program again. The condition below reaches it only for the Astra model,
    // so other starts probe once, for the profile.
    auto probe = [&] {
        return services.probe_version ? services.probe_version(*program) : probe_cli_version(*program);
    };
    if (request.model && request.model->kind == ModelChoice::Kind::CodexAstra && !check_astra_support(probe())) {
        return fail(std::string(ASTRA_UNSUPPORTED_TEXT));
    }
    if (request.locale) set_locale_override(*request.locale);
    const std::string name(provider_name(provider));
    // The first key is made from provider, workspace and actor, the second from provider and
    // program, so the person's start and the executable are approved separately.
    ZELK_TRY(
        approve_native_start(agent, start_approval_key(name, request.workspace_key, request.actor_id),
                             executable_approval_key(name, *program),
                             StartApprovalContext{provider, request.workspace_key, request.workspace_label, *program}));
    Result<std::optional<std::string>> session_id = state.threads().start_session(request);
    if (!session_id) return fail(session_id.error());
    // With a session to resume, the request goes on without its previous thread, and so does the
    // prompt built from it.
    if (*session_id) request.previous_thread.reset();
    // Must pass before the actor id is dereferenced in the lines below.
    ZELK_TRY(require_actor(request));

    Result<std::filesystem::path> agent_folder =
        prepare_agent_workspace(agent.data_dir, request.workspace_key, *request.actor_id);
    if (!agent_folder) return fail(agent_folder.error());
    NewEndpointRollback endpoint(*services.upload_servers,
                                 upload_server_key(provider, request.workspace_key, *request.actor_id));
    Result<std::shared_ptr<UploadServer>> upload =
        ensure_local_upload_server(*services.upload_servers, services.upload, request);
    if (!upload) return fail(upload.error());
    // Holds its own reference, because the result is moved into the prepared start further down.
    endpoint.hold(*upload);

    // A version below the minimum does not stop the start; it only turns the profile off, with the
    // reason "cli_version_unsupported".
    const bool profile = check_minimum_cli_version(provider, probe());
    // The request is moved away here; from now on it is read through the prepared start.
    PreparedStart prepared{*program,
                           std::move(request),
                           std::move(*session_id),
                           std::move(*agent_folder),
                           std::move(*upload),
                           ContextProfile{profile, std::string(profile ? REASON_VERIFIED : REASON_UNSUPPORTED)}};
    Result<StartedRun> started = launch_run(services, window_label, prepared);
    if (!started) return fail(started.error());
    // Reached only after a successful launch. Each return before it leaves the rollback armed,
    // which then removes an endpoint this start made.
    endpoint.commit();
    return started;
}

Result<OrderedJson> local_agent_start(const RunStartServices& services, const std::string& window_label,
                                      LocalAgentRequest request) {
    AgentContext& agent = *services.agent;
    const Provider provider = request.provider;
    // Copied because the request is moved into the blocking start, while the diagnostics
    // afterwards still need the key.
    const std::string workspace_key = request.workspace_key;
    // A steady clock, so a change of the system time cannot distort the measured duration.
    const auto began = std::chrono::steady_clock::now();
    append_diagnostics(agent, provider, workspace_key, "start_requested", std::nullopt, std::nullopt);
    Result<StartedRun> started;
    try {
        started = local_agent_start_blocking(services, window_label, std::move(request));
    } catch (const std::exception& error) {
        return fail(std::string(START_JOB_FAILED_PREFIX) + error.what());
    } catch (...) {
        return fail(std::string(START_JOB_FAILED_PREFIX) + "unknown failure");
    }
    // The cast drops fractions: 1234.9 ms is recorded as 1234.
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    if (!started) {
        append_diagnostics(agent, provider, workspace_key, "start_failed", std::nullopt, elapsed);
        return fail(started.error());
    }
    // Only a successful start has a run id to record; the entries before it carry none.
    append_diagnostics(agent, provider, workspace_key, "started", started->run_id, elapsed);
    OrderedJson answer = OrderedJson::object();
    answer["runId"] = started->run_id;
    answer["resumed"] = started->resumed;
    return answer;
}

}  // namespace zelk
