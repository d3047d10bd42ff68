#include "provider/mcp_connection.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "agent/command.h"
#include "agent/redaction.h"
#include "base/descendants.h"
#include "base/utf8.h"

namespace zelk {

namespace {

ChunkSink capped_into(std::string& out) {
    return [&out](std::string_view chunk) {
        const std::size_t room = CLI_OUTPUT_CAP_BYTES - out.size();
        out.append(chunk.substr(0, room));
        return out.size() < CLI_OUTPUT_CAP_BYTES;
    };
}

WatchLimits watch_limits(std::chrono::milliseconds deadline, const McpLimits& limits, DescendantReach reach) {
    return WatchLimits{deadline, limits.poll, limits.drain, reach};
}

Result<CliRun> finish(const WatchOutcome& outcome, CliRunOutput output) {
    switch (outcome.end) {
        case WatchEnd::Failed: return fail(outcome.error);
        case WatchEnd::TimedOut: return CliRun{true, std::move(output)};
        case WatchEnd::Exited: break;
    }
    output.status = outcome.status;
    return CliRun{false, std::move(output)};
}

// Runs one of the program's MCP sub-commands with no input and its output captured.
Result<CliRun> run_agent_cli(const std::filesystem::path& program, std::vector<std::string> args,
                             std::chrono::milliseconds deadline, const McpLimits& limits,
                             DescendantReach reach = DescendantReach::Everything) {
    AgentCommand command = new_agent_command(program);
    command.args = std::move(args);
    command.stdin_mode = StdioMode::Null;
    return run_cli_with_deadline(command.to_spawn_options(), deadline, limits, reach);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Codex answers "unknown" when it could not ask the server whether its login holds (for one, when
// the server cannot be reached); that is no evidence of a login, so the page keeps offering it.
bool auth_status_needs_login(std::string_view value) {
    std::string squeezed;
    for (char c : ascii_lower(value)) {
        if (c != '_' && c != '-') squeezed.push_back(c);
    }
    return (squeezed.size() >= 3 && squeezed.starts_with("not")) || contains(squeezed, "loggedout") ||
           contains(squeezed, "unauthenticated") || squeezed == "missing" || squeezed == "none" ||
           squeezed == "unknown";
}

}  // namespace

Result<CliRun> run_cli_with_deadline(SpawnOptions options, std::chrono::milliseconds deadline, const McpLimits& limits,
                                     DescendantReach reach) {
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Pipe;
    options.new_process_group = true;
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) return fail(child.error());
    CliRunOutput output;
    std::vector<std::pair<UniqueFd, ChunkSink>> pipes;
    pipes.emplace_back(child->take_stdout(), capped_into(output.stdout_bytes));
    pipes.emplace_back(child->take_stderr(), capped_into(output.stderr_bytes));
    const WatchOutcome outcome = watch_child(watched(*child), std::move(pipes), watch_limits(deadline, limits, reach));
    return finish(outcome, std::move(output));
}

Result<CliRun> run_cli_in_terminal(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& environment,
                                   std::chrono::milliseconds deadline, const McpLimits& limits, DescendantReach reach) {
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [key, value] : environment) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The exec's failure comes back through a pipe that the exec closes on success.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    int master = -1;
    winsize size{24, 80, 0, 0};
    // Registered as it starts, so the reaper of orphans never takes this child's exit; the child
    // itself never returns from the start.
    int fork_error = 0;
    const pid_t pid = start_owned_child([&] {
        const pid_t forked = ::forkpty(&master, nullptr, nullptr, &size);
        if (forked == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::execve(argv[0], argv.data(), envp.data());
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        fork_error = errno;
        return forked;
    });
    if (pid < 0) return fail(os_error_text(fork_error));
    // Whichever way the child is reaped below, the registration ends with this call.
    struct Registration {
        pid_t pid;
        ~Registration() { release_owned_child(pid); }
    } registration{pid};
    UniqueFd terminal(master);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    report_write.reset();

    bool reaped = false;
    int exec_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
        return fail(os_error_text(exec_error));
    }

    WatchedProcess process;
    process.pid = pid;
    process.try_wait = [pid, &reaped]() -> Result<std::optional<ExitStatus>> {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0) {
            if (errno == EINTR) return std::optional<ExitStatus>();
            return fail(os_error_text(errno));
        }
        if (done == 0) return std::optional<ExitStatus>();
        reaped = true;
        return std::optional<ExitStatus>(ExitStatus::from_wait_status(status));
    };
    process.end_and_reap = [pid, &reaped](DescendantTracker& descendants, std::chrono::milliseconds limit) {
        // The terminal made the child the leader of a session and group of its own.
        end_process_tree(reaped ? 0 : pid, descendants, limit);
        if (!reaped) {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            reaped = true;
        }
        // The members of its group that ended under the child are this process's to reap now.
        reap_adopted_children();
    };

    CliRunOutput output;
    std::vector<std::pair<UniqueFd, ChunkSink>> pipes;
    pipes.emplace_back(std::move(terminal), capped_into(output.stdout_bytes));
    const WatchOutcome outcome = watch_child(process, std::move(pipes), watch_limits(deadline, limits, reach));
    return finish(outcome, std::move(output));
}

bool is_oauth_callback_timeout(const CliRunOutput& output) {
    const std::string text = ascii_lower(utf8_lossy(output.stdout_bytes) + utf8_lossy(output.stderr_bytes));
    return contains(text, "timed out waiting for oauth callback");
}

std::string command_output_excerpt(const CliRunOutput& output, std::string_view fallback) {
    const std::string& chosen = output.stderr_bytes.empty() ? output.stdout_bytes : output.stderr_bytes;
    const std::string redacted = redact_secrets(utf8_lossy(chosen));
    if (utf8_trim(redacted).empty()) return std::string(fallback);
    return std::string(utf8_prefix(redacted, OUTPUT_EXCERPT_CHARS));
}

std::optional<Json> find_vaskor_mcp_entry(const std::vector<Json>& entries) {
    static const Json::json_pointer url_pointer("/transport/url");
    const std::string endpoint = zelk_mcp_endpoint_url();
    for (const Json& entry : entries) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string() ||
            name->get_ref<const std::string&>() != VASKOR_MCP_SERVER_NAME) {
            continue;
        }
        if (!entry.contains(url_pointer)) continue;
        const Json& url = entry.at(url_pointer);
        if (url.is_string() && url.get_ref<const std::string&>() == endpoint) return entry;
    }
    return std::nullopt;
}

std::optional<std::vector<Json>> list_codex_mcp_servers(const std::filesystem::path& program, const McpLimits& limits) {
    auto run = run_agent_cli(program, {"--disable", "plugins", "--disable", "apps", "mcp", "list", "--json"},
                             limits.lookup_deadline, limits);
    if (!run || run->timed_out || !run->output.status.success()) return std::nullopt;
    auto parsed = parse_json(run->output.stdout_bytes);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return std::vector<Json>(parsed->begin(), parsed->end());
}

ZelkConnection check_vaskor_mcp_connection(const std::filesystem::path& program, Provider provider,
                                           const McpLimits& limits) {
    if (provider == Provider::Codex) {
        const auto list = list_codex_mcp_servers(program, limits);
        if (!list) return ZelkConnection::Missing;
        const auto entry = find_vaskor_mcp_entry(*list);
        if (!entry) return ZelkConnection::Missing;
        const auto auth = entry->find("auth_status");
        if (auth != entry->end() && auth->is_string() && auth_status_needs_login(auth->get_ref<const std::string&>())) {
            return ZelkConnection::NeedsAuth;
        }
        return ZelkConnection::Connected;
    }
    auto run =
        run_agent_cli(program, {"mcp", "get", std::string(VASKOR_MCP_SERVER_NAME)}, limits.lookup_deadline, limits);
    if (!run || run->timed_out || !run->output.status.success()) return ZelkConnection::Missing;
    const std::string text = utf8_lossy(run->output.stdout_bytes) + "\n" + utf8_lossy(run->output.stderr_bytes);
    if (!contains(text, zelk_mcp_endpoint_url())) return ZelkConnection::Missing;
    const std::string lower = ascii_lower(text);
    if (contains(lower, "connected") || contains(text, "\u2713")) {
        return contains(lower, "failed") ? ZelkConnection::NeedsAuth : ZelkConnection::Connected;
    }
    return ZelkConnection::NeedsAuth;
}

Status local_agent_connect_zelk_blocking(const std::filesystem::path& program, Provider provider,
                                         const McpLimits& limits) {
    const std::string server(VASKOR_MCP_SERVER_NAME);
    const std::string endpoint = zelk_mcp_endpoint_url();

    std::vector<std::string> lookup{"mcp", "get", server};
    if (provider == Provider::Codex) lookup.emplace_back("--json");
    auto looked = run_agent_cli(program, lookup, limits.lookup_deadline, limits);
    if (!looked) return fail(looked.error());

    bool add_logged_in = false;
    if (!looked->timed_out && looked->output.status.success()) {
        if (!contains(utf8_lossy(looked->output.stdout_bytes), endpoint)) {
            return fail("Namnet " + server + " används redan av en annan MCP-anslutning");
        }
    } else {
        // A look-up that did not answer in time is taken as "not registered": the add then says
        // whether the name is free.
        std::vector<std::string> add =
            provider == Provider::Claude
                ? std::vector<std::string>{"mcp", "add", "--scope", "user", "--transport", "http", server, endpoint}
                : std::vector<std::string>{"mcp", "add", server, "--url", endpoint};
        // Adding may sign in already, in the user's browser, which stays as it is afterwards.
        auto added = run_agent_cli(program, add, limits.connect_deadline, limits, DescendantReach::GroupAndPipes);
        if (!added) return fail(added.error());
        if (added->timed_out) return fail(std::string(BROWSER_APPROVAL_LATE_TEXT));
        if (!added->output.status.success()) {
            if (is_oauth_callback_timeout(added->output)) return fail(std::string(BROWSER_APPROVAL_LATE_TEXT));
            return fail(command_output_excerpt(added->output, "Kunde inte lägga till Zelk i den lokala agenten"));
        }
        add_logged_in = contains(added->output.stdout_bytes, "Successfully logged in");
    }

    if (add_logged_in && check_vaskor_mcp_connection(program, provider, limits) == ZelkConnection::Connected) {
        return {};
    }

    Result<CliRun> login = fail("");
    if (provider == Provider::Claude) {
        // Claude's login wants a terminal; it gets a pseudo-terminal of our own, with the search
        // path its Node runtime needs.
        const SpawnOptions options = new_agent_command(program).to_spawn_options();
        login = run_cli_in_terminal(program.string(), {"mcp", "login", server},
                                    options.environment.value_or(std::map<std::string, std::string>{}),
                                    limits.connect_deadline, limits, DescendantReach::GroupAndPipes);
    } else {
        login = run_agent_cli(program, {"mcp", "login", server}, limits.connect_deadline, limits,
                              DescendantReach::GroupAndPipes);
    }
    if (!login) return fail(login.error());
    if (login->timed_out) return fail(std::string(BROWSER_APPROVAL_LATE_TEXT));
    const CliRunOutput& output = login->output;
    if (!output.status.success()) {
        if (is_oauth_callback_timeout(output)) return fail(std::string(BROWSER_APPROVAL_LATE_TEXT));
        const std::string joined = ascii_lower(utf8_lossy(output.stdout_bytes) + utf8_lossy(output.stderr_bytes));
        if (contains(joined, "unknown command")) {
            return fail(std::string(provider_display_name(provider)) +
                        " är för gammal för att ansluta Zelk. Uppdatera den och försök igen.");
        }
        return fail(command_output_excerpt(output, "Zelk-inloggningen slutfördes inte"));
    }
    if (check_vaskor_mcp_connection(program, provider, limits) == ZelkConnection::Connected) return {};

    std::string detail = "(kunde inte läsa listan)";
    if (const auto list = list_codex_mcp_servers(program, limits)) {
        if (const auto entry = find_vaskor_mcp_entry(*list)) {
            const auto auth = entry->find("auth_status");
            detail = auth != entry->end() && auth->is_string() ? auth->get<std::string>() : "(inget auth_status)";
        }
    }
    return fail("Zelk lades till men inloggningen behöver slutföras (" + std::string(provider_display_name(provider)) +
                " rapporterar: " + detail + ")");
}

}  // namespace zelk
