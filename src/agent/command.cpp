/*
 * Assembles the arguments, PATH and environment overrides of an agent program without starting it.
 * A base command with the program and its PATH comes first, then the working folder, then the
 * arguments of one provider. Overrides gather in `env` and meet the inherited environment only in
 * `to_spawn_options`, so changes to a command must be made before that call.
 */
#include "agent/command.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "agent/workspace.h"
#include "base/fs.h"

extern char** environ;

namespace zelk {

namespace {

// A folder as the list of its components, the way paths are compared when merging neighbours:
// a doubled or trailing slash and a "." inside the path make no difference.
std::vector<std::string> path_components(std::string_view folder) {
    std::vector<std::string> parts;
    // The root slash is a component of its own, so "/bin" and "bin" stay different. For example,
    // "/usr//bin/" and "/usr/./bin" both give "/", "usr", "bin", while ".." is kept unresolved.
    if (!folder.empty() && folder.front() == '/') parts.emplace_back("/");
    std::size_t start = 0;
    // At `start == size` the piece is empty and `start` moves past the end, which ends the loop;
    // an empty folder gives an empty list.
    while (start <= folder.size()) {
        auto end = folder.find('/', start);
        if (end == std::string_view::npos) end = folder.size();
        const auto piece = folder.substr(start, end - start);
        // A leading "." stands for the current folder and stays; inner ones change nothing.
        if (!piece.empty() && !(piece == "." && !parts.empty())) parts.emplace_back(piece);
        start = end + 1;
    }
    return parts;
}

std::string model_argument(const ModelChoice& model) {
    switch (model.kind) {
        // Only the Claude arguments reach this with Default, because the Codex ones leave out
        // "--model" for it.
        case ModelChoice::Kind::Default:
        case ModelChoice::Kind::ClaudeOpus: return "opus";
        case ModelChoice::Kind::CodexAstra: return "gpt-6-astra";
        case ModelChoice::Kind::CodexSol: return "gpt-5.6-sol";
        case ModelChoice::Kind::Custom: return model.custom_id;
    }
    return "opus";
}

std::string_view claude_permission_mode(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::Ask: return "default";
        case PermissionMode::Edits: return "acceptEdits";
        case PermissionMode::Bypass: return "bypassPermissions";
    }
    return "default";
}

// Each view is copied into an owned string, so temporaries in the braces need to live only until
// the call returns.
void add(std::vector<std::string>& args, std::initializer_list<std::string_view> values) {
    for (const auto value : values) args.emplace_back(value);
}

void add_claude_arguments(AgentCommand& command, const AgentCommandParams& params) {
    auto& args = command.args;
    // In print mode Claude accepts stream-json output only together with "--verbose".
    add(args, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
               "--include-partial-messages"});
    add(args, {"--allowedTools", "mcp__zelk-mirt__*,mcp__zelk-vaskor-files__zelk_upload_local_file"});
    add(args, {"--permission-mode", claude_permission_mode(params.permission_mode)});
    add(args, {"--permission-prompt-tool", "stdio"});
    add(args, {"--name", params.session_name});
    if (params.vaskor_profile) {
        add(args, {"--strict-mcp-config", "--disable-slash-commands", "--no-chrome", "--tools",
                   "Agent,ListAgents,AskUserQuestion,Bash,Read,Write,Edit,Glob,Grep,WebSearch,WebFetch,ToolSearch"});
        add(args, {"--setting-sources", ""});
        args.emplace_back("--system-prompt");
        // Lead-in and instructions form a single argument; the lead-in ends in a blank line, so
        // the instructions begin a new paragraph.
        args.push_back(std::string(SYSTEM_PROMPT_LEAD_IN) + WORKFLOW_INSTRUCTIONS);
        command.env["ENABLE_CLAUDEAI_MCP_SERVERS"] = "false";
        command.env["CLAUDE_CODE_DISABLE_AUTO_MEMORY"] = "1";
    }
    args.emplace_back("--model");
    // The model is named even when none was chosen, unlike for Codex, whose own default then
    // applies.
    args.push_back(params.model ? model_argument(*params.model) : std::string("opus"));
    if (params.effort && *params.effort != Effort::Default) {
        add(args, {"--effort", effort_name(*params.effort)});
    }
    if (params.resume_session_id) add(args, {"--resume", *params.resume_session_id});
    if (params.mcp_config_path) add(args, {"--mcp-config", params.mcp_config_path->string()});
}

void add_codex_arguments(AgentCommand& command, const AgentCommandParams& params) {
    auto& args = command.args;
    // The inner quotes are part of the argument, since Codex reads the value after "-c" as TOML,
    // where strings are quoted.
    add(args, {"-c", "mcp_servers.zelk-mirt.url=\"" + zelk_mcp_endpoint_url() + "\""});
    add(args, {"-c", "mcp_servers.zelk-mirt.default_tools_approval_mode=\"approve\""});
    if (params.model && params.model->kind != ModelChoice::Kind::Default) {
        add(args, {"--model", model_argument(*params.model)});
    }
    if (params.effort && *params.effort != Effort::Default) {
        add(args, {"-c", "model_reasoning_effort=\"" + std::string(effort_name(*params.effort)) + "\""});
    }
    // Order matters from here: the sandbox flags belong to "exec" and must precede "resume". Edits
    // with session "abc" gives: exec --sandbox workspace-write resume --json --skip-git-repo-check
    // abc -. Ask adds neither flag.
    args.emplace_back("exec");
    if (params.permission_mode == PermissionMode::Edits) add(args, {"--sandbox", "workspace-write"});
    if (params.permission_mode == PermissionMode::Bypass) add(args, {"--dangerously-bypass-approvals-and-sandbox"});
    if (params.resume_session_id) {
        // The final "-" tells Codex to read the prompt from standard input, so the caller has to
        // supply it there.
        add(args, {"resume", "--json", "--skip-git-repo-check", *params.resume_session_id, "-"});
    } else {
        add(args, {"--json", "--skip-git-repo-check", "-"});
    }
}

}  // namespace

SpawnOptions AgentCommand::to_spawn_options() const {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.working_dir = working_dir;
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // Splits at the first "=", so "A=b=c" gives A the value "b=c". Entries with no "=" or with
        // an empty name are dropped.
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        environment.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    // Runs after the inherited variables are in and assigns instead of inserting, so the command's
    // own PATH replaces the inherited one.
    for (const auto& [key, value] : env) environment[key] = value;
    options.environment = std::move(environment);
    options.stdin_mode = stdin_mode;
    options.stdout_mode = stdout_mode;
    options.stderr_mode = stderr_mode;
    options.new_process_group = new_process_group;
    return options;
}

std::string build_agent_path(const std::filesystem::path& program) {
    std::vector<std::string> folders;
    // A program path always has a parent here; a bare name's parent is the empty folder, which
    // stands for the current folder in PATH, as it would for the shell.
    if (program.has_filename()) folders.push_back(program.parent_path().string());

    if (const char* home_value = std::getenv("HOME")) {
        const std::string home(home_value);
        for (const auto* sub : {".local/bin", ".bun/bin", ".npm-global/bin", ".volta/bin", ".yarn/bin"}) {
            folders.push_back(joined_path(home, sub));
        }
        // The entries come in the order the directory listing gives them; they are not tested,
        // so a version folder without "bin" still contributes its (harmless) entry.
        std::error_code ec;
        // With `ec` a missing nvm folder makes the loop run zero times instead of throwing. An
        // error midway ends the listing but keeps the folders already found.
        std::filesystem::directory_iterator it(std::filesystem::path(home) / ".nvm/versions/node", ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            folders.push_back((it->path() / "bin").string());
        }
    }
    for (const auto* system : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        folders.emplace_back(system);
    }

    std::vector<std::string> merged;
    for (auto& folder : folders) {
        // Compares only with the last folder kept, so the order of the search stays intact. A
        // program in /opt/homebrew/bin with HOME unset lists that folder once; with HOME set, the
        // user's folders lie between and it appears twice.
        if (!merged.empty() && path_components(merged.back()) == path_components(folder)) continue;
        merged.push_back(std::move(folder));
    }
    std::string path;
    for (const auto& folder : merged) {
        // PATH has no way to escape a colon, so a single such folder discards the whole list,
        // including the program's own folder.
        if (folder.find(':') != std::string::npos) return std::string(FALLBACK_AGENT_PATH);
        // The address test matters when the first folder is empty, as for a bare program name:
        // `path` is still empty at the second folder, yet the separator is needed. The result then
        // begins ":/" and keeps the empty entry.
        if (!path.empty() || &folder != &merged.front()) path += ':';
        path += folder;
    }
    return path;
}

AgentCommand new_agent_command(const std::filesystem::path& program) {
    AgentCommand command;
    command.program = program.string();
    command.env["PATH"] = build_agent_path(program);
    return command;
}

AgentCommand build_agent_command(const std::filesystem::path& program, Provider provider,
                                 const AgentCommandParams& params) {
    // The stdio modes and process group keep their defaults here, so a caller that wants pipes
    // must set them before spawning.
    AgentCommand command = new_agent_command(program);
    command.working_dir = params.working_folder;
    if (provider == Provider::Claude) {
        add_claude_arguments(command, params);
    } else {
        add_codex_arguments(command, params);
    }
    return command;
}

}  // namespace zelk
