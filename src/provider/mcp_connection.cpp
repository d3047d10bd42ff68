/*
 * Runs an agent program's own MCP sub-commands as child processes and works out from their exit
 * status and output whether the Zelk server is registered and logged in. A child's output passes
 * from its pipes through capped sinks into a CliRunOutput, and the end reported by watch_command
 * becomes either a CliRun or an error. Connecting goes in a fixed order: look the name up, add it
 * if the look-up did not succeed, log in, then check. An exit status of success is not enough to
 * report a connection; a separate check has to confirm it.
 */
#include "provider/mcp_connection.h"

#include "agent/command.h"
#include "agent/redaction.h"
#include "base/utf8.h"

namespace zelk {

namespace {

// The sink holds a reference, so the string must stay in place until the reader threads are
// joined. Once the cap is reached it answers false, which closes the pipe, and a child that goes
// on writing then meets a broken pipe.
ChunkSink capped_into(std::string& out) {
    return [&out](std::string_view chunk) {
        // This cannot wrap below zero: each append is cut to the room left, so the size never
        // exceeds the cap.
        const std::size_t room = CLI_OUTPUT_CAP_BYTES - out.size();
        out.append(chunk.substr(0, room));
        return out.size() < CLI_OUTPUT_CAP_BYTES;
    };
}

WatchLimits watch_limits(std::chrono::milliseconds deadline, const McpLimits& limits) {
    return WatchLimits{deadline, limits.poll, limits.drain};
}

// Running out of time is a result here, not an error: the caller gets the partial output with
// `timed_out` set. The exit status is filled in only for a child that exited by itself, so callers
// must test `timed_out` before they read it.
Result<CliRun> finish(const WatchOutcome& outcome, CliRunOutput output) {
    switch (outcome.end) {
        case WatchEnd::Exited: break;
        case WatchEnd::TimedOut: return CliRun{true, std::move(output)};
        // No answer of the program's: its caller fails with what ended it.
        case WatchEnd::Lost:
        case WatchEnd::Ending:
        case WatchEnd::Failed: return fail(outcome.error);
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
    // A program that asks a question reads end of input at once instead of waiting for an answer
    // until the deadline.
    command.stdin_mode = StdioMode::Null;
    return run_cli_with_deadline(command.to_spawn_options(), deadline, limits, reach);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Codex answers "unknown" when it could not ask the server whether its login holds (for one, when
// the server cannot be reached); that is no evidence of a login, so the page keeps offering it.
bool auth_status_needs_login(std::string_view value) {
    // Separators and case are dropped so that spellings compare equal: "Not_Logged-In" becomes
    // "notloggedin" and matches by its beginning, and "logged_out" becomes "loggedout".
    std::string squeezed;
    for (char c : ascii_lower(value)) {
        if (c != '_' && c != '-') squeezed.push_back(c);
    }
    // The last three words must match whole, while the others may stand inside a longer value. A
    // value that matches nothing here counts as logged in.
    return (squeezed.size() >= 3 && squeezed.starts_with("not")) || contains(squeezed, "loggedout") ||
           contains(squeezed, "unauthenticated") || squeezed == "missing" || squeezed == "none" ||
           squeezed == "unknown";
}

}  // namespace

// Output modes, process group and reach are overwritten whatever the caller set; the program,
// arguments, environment and input mode are used as given.
Result<CliRun> run_cli_with_deadline(SpawnOptions options, std::chrono::milliseconds deadline, const McpLimits& limits,
                                     DescendantReach reach) {
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Pipe;
    options.new_process_group = true;
    options.descendants = reach;
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) return fail(child.error());
    // The sinks write into this object from the reader threads, so it may be moved only after
    // watch_command has returned and joined them.
    CliRunOutput output;
    std::vector<std::pair<UniqueFd, ChunkSink>> pipes;
    pipes.emplace_back(child->take_stdout(), capped_into(output.stdout_bytes));
    pipes.emplace_back(child->take_stderr(), capped_into(output.stderr_bytes));
    const WatchOutcome outcome = watch_command(*child, std::move(pipes), watch_limits(deadline, limits));
    return finish(outcome, std::move(output));
}

Result<CliRun> run_cli_in_terminal(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& environment,
                                   std::chrono::milliseconds deadline, const McpLimits& limits, DescendantReach reach) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.environment = environment;
    options.terminal = true;
    options.descendants = reach;
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) return fail(child.error());
    CliRunOutput output;
    std::vector<std::pair<UniqueFd, ChunkSink>> pipes;
    // A terminal gives one stream, so `stderr_bytes` stays empty and whatever is captured is found
    // in `stdout_bytes`.
    pipes.emplace_back(child->take_stdout(), capped_into(output.stdout_bytes));
    const WatchOutcome outcome = watch_command(*child, std::move(pipes), watch_limits(deadline, limits));
    return finish(outcome, std::move(output));
}

bool is_oauth_callback_timeout(const CliRunOutput& output) {
    const std::string text = ascii_lower(utf8_lossy(output.stdout_bytes) + utf8_lossy(output.stderr_bytes));
    return contains(text, "timed out waiting for oauth callback");
}

// Error output is preferred, and standard output is used only when there is none. Secrets are
// redacted in the whole text before it is shortened, because a secret cut in half by the limit
// might no longer be recognised.
std::string command_output_excerpt(const CliRunOutput& output, std::string_view fallback) {
    const std::string& chosen = output.stderr_bytes.empty() ? output.stdout_bytes : output.stderr_bytes;
    const std::string redacted = redact_secrets(utf8_lossy(chosen));
    if (utf8_trim(redacted).empty()) return std::string(fallback);
    return std::string(utf8_prefix(redacted, OUTPUT_EXCERPT_CHARS));
}

// Both the name and the endpoint must match; an entry with the right name but another address is
// passed over and the search goes on. The entry is returned as a copy, so it outlives the list.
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
        // `at` throws on a path that does not exist, so the path is tested first.
        if (!entry.contains(url_pointer)) continue;
        const Json& url = entry.at(url_pointer);
        if (url.is_string() && url.get_ref<const std::string&>() == endpoint) return entry;
    }
    return std::nullopt;
}

// No value means that no usable list was obtained: the program did not start, ran late, exited
// with failure or printed something other than a JSON array. An empty array is a valid answer and
// gives an empty vector.
std::optional<std::vector<Json>> list_codex_mcp_servers(const std::filesystem::path& program, const McpLimits& limits) {
    auto run = run_agent_cli(program, {"--disable", "plugins", "--disable", "apps", "mcp", "list", "--json"},
                             limits.lookup_deadline, limits);
    if (!run || run->timed_out || !run->output.status.success()) return std::nullopt;
    // Only standard output is parsed, so notices on the error stream cannot spoil the JSON.
    auto parsed = parse_json(run->output.stdout_bytes);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return std::vector<Json>(parsed->begin(), parsed->end());
}

// Missing also covers a program that could not be asked, so it does not prove that the server is
// unregistered.
ZelkConnection check_vaskor_mcp_connection(const std::filesystem::path& program, Provider provider,
                                           const McpLimits& limits) {
    if (provider == Provider::Codex) {
        const auto list = list_codex_mcp_servers(program, limits);
        if (!list) return ZelkConnection::Missing;
        const auto entry = find_vaskor_mcp_entry(*list);
        if (!entry) return ZelkConnection::Missing;
        const auto auth = entry->find("auth_status");
        // A missing or non-text `auth_status` counts as connected; "unknown" or "not_logged_in"
        // gives NeedsAuth.
        if (auth != entry->end() && auth->is_string() && auth_status_needs_login(auth->get_ref<const std::string&>())) {
            return ZelkConnection::NeedsAuth;
        }
        return ZelkConnection::Connected;
    }
    auto run =
        run_agent_cli(program, {"mcp", "get", std::string(VASKOR_MCP_SERVER_NAME)}, limits.lookup_deadline, limits);
    if (!run || run->timed_out || !run->output.status.success()) return ZelkConnection::Missing;
    const std::string text = utf8_lossy(run->output.stdout_bytes) + "\n" + utf8_lossy(run->output.stderr_bytes);
    // The name may be registered for another address, which is not this connection.
    if (!contains(text, zelk_mcp_endpoint_url())) return ZelkConnection::Missing;
    const std::string lower = ascii_lower(text);
    // "failed" outweighs a sign of success: a text with both "connected" and "failed" gives
    // NeedsAuth. "Failed to connect" does not contain "connected" and reaches the same answer
    // through the last return.
    if (contains(lower, "connected") || contains(text, "\u2713")) {
        return contains(lower, "failed") ? ZelkConnection::NeedsAuth : ZelkConnection::Connected;
    }
    return ZelkConnection::NeedsAuth;
}

// Blocks while up to six program runs follow one another, each under its own deadline. Success is
// returned only after a check has answered Connected.
Status local_agent_connect_zelk_blocking(const std::filesystem::path& program, Provider provider,
                                         const McpLimits& limits) {
    const std::string server(VASKOR_MCP_SERVER_NAME);
    const std::string endpoint = zelk_mcp_endpoint_url();

    std::vector<std::string> lookup{"mcp", "get", server};
    if (provider == Provider::Codex) lookup.emplace_back("--json");
    auto looked = run_agent_cli(program, lookup, limits.lookup_deadline, limits);
    // A program that could not be run ends the attempt here, whereas a late or failed look-up goes
    // on to the add.
    if (!looked) return fail(looked.error());

    bool add_logged_in = false;
    if (!looked->timed_out && looked->output.status.success()) {
        // The name is taken by another address, and that registration is left untouched.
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
            // The program may give up on the browser before our own deadline does; the user gets
            // the same text either way.
            if (is_oauth_callback_timeout(added->output)) return fail(std::string(BROWSER_APPROVAL_LATE_TEXT));
            return fail(command_output_excerpt(added->output, "Kunde inte lägga till Zelk i den lokala agenten"));
        }
        add_logged_in = contains(added->output.stdout_bytes, "Successfully logged in");
    }

    // The program's message alone is not trusted. If the check does not confirm it, the separate
    // login below still runs.
    if (add_logged_in && check_vaskor_mcp_connection(program, provider, limits) == ZelkConnection::Connected) {
        return {};
    }

    // A placeholder that both branches replace.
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
        // A program without the `mcp login` sub-command rejects it as unknown, which is told to
        // the user as a need to update.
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
            // The reported value is shown as it came, for example "not_logged_in", so the user
            // sees what the program itself says.
            detail = auth != entry->end() && auth->is_string() ? auth->get<std::string>() : "(inget auth_status)";
        }
    }
    return fail("Zelk lades till men inloggningen behöver slutföras (" + std::string(provider_display_name(provider)) +
                " rapporterar: " + detail + ")");
}

}  // namespace zelk
