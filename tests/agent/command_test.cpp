/*
 * Checks the PATH, arguments and environment that are built for the Claude and Codex programs. The
 * path tests set HOME and compare build_agent_path with a PATH written out in full. The command
 * tests start from base_params, change a few fields and compare the whole argument list in order,
 * and the last one starts a fake program to read back what it received. HOME belongs to the whole
 * process, so tests whose expected PATH depends on it set it through ScopedEnv, which restores the
 * old value at the end of the scope.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/command.h"
#include "agent/workspace.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using Args = std::vector<std::string>;

// Sets (or, with none, removes) an environment variable for the life of a test.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer from getenv. An unset variable leaves old_ without a value, which is
    // not the same as a variable set to an empty text.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Two guards on one name can nest, since locals are destroyed in reverse order: the inner one
    // restores what the outer one set, then the outer one restores the original.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Just the pointer is kept, so the name must outlive the guard; the tests here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

constexpr const char* SYSTEM_TAIL = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

TEST(AgentPath, without_home_is_the_program_folder_then_the_system_folders_with_neighbours_merged) {
    ScopedEnv home("HOME", std::nullopt);
    struct Case {
        const char* program;
        std::string expected;
    };
    const Case cases[] = {
        // The program's folder equals the next fixed folder, so only one of them stays.
        {"/opt/homebrew/bin/claude", SYSTEM_TAIL},
        // Equal as paths although written differently: still merged, the first spelling kept.
        {"/opt/homebrew//bin/./claude",
         std::string("/opt/homebrew//bin/.:") + "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        // Duplicates further apart stay.
        {"/usr/bin/codex", std::string("/usr/bin:") + SYSTEM_TAIL},
        // A bare name contributes the empty folder, the current folder of PATH.
        {"claude", std::string(":") + SYSTEM_TAIL},
    };
    for (const auto& c : cases) EXPECT_EQ(build_agent_path(c.program), c.expected) << c.program;
}

TEST(AgentPath, with_home_lists_the_user_folders_and_every_nvm_version_before_homebrew) {
    test::TempDir home_dir;
    const auto nvm = home_dir.path() / ".nvm/versions/node";
    std::filesystem::create_directories(nvm / "v20.1.0/bin");
    std::filesystem::create_directories(nvm / "v22.3.0");  // no bin folder: still listed
    ScopedEnv home("HOME", home_dir.path().string());

    // directory_iterator promises no order, so the expected order is read from the folder itself
    // instead of being written down. The check rests on two walks over an unchanged folder giving
    // the same order.
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(nvm))
        listed.push_back((entry.path() / "bin").string());
    ASSERT_EQ(listed.size(), 2u);

    const std::string h = home_dir.path().string();
    const std::string expected = "/srv/agents:" + h + "/.local/bin:" + h + "/.bun/bin:" + h + "/.npm-global/bin:" + h +
                                 "/.volta/bin:" + h + "/.yarn/bin:" + listed[0] + ":" + listed[1] + ":" + SYSTEM_TAIL;
    EXPECT_EQ(build_agent_path("/srv/agents/claude"), expected);
}

TEST(AgentPath, a_folder_with_a_colon_gives_the_fallback) {
    // A colon separates the entries of PATH and cannot be escaped there: `/home/a:b/.bun/bin`
    // would be read as `/home/a` and `b/.bun/bin`. One such folder is enough to give up the whole
    // built path, whether it comes from HOME or from the program.
    ScopedEnv home("HOME", "/home/a:b");
    EXPECT_EQ(build_agent_path("/usr/bin/claude"), FALLBACK_AGENT_PATH);
    // With the colon still in HOME the fallback would come anyway, and the next check would say
    // nothing about the program's folder.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(build_agent_path("/odd:place/claude"), FALLBACK_AGENT_PATH);
}

TEST(AgentCommand, new_command_sets_only_path_and_inherits_the_rest) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv marker("ZELK_COMMAND_TEST_MARKER", "kept");
    const AgentCommand command = new_agent_command("/opt/tools/claude");
    EXPECT_EQ(command.program, "/opt/tools/claude");
    EXPECT_TRUE(command.args.empty());
    EXPECT_FALSE(command.working_dir);
    EXPECT_EQ(command.env, (std::map<std::string, std::string>{{"PATH", std::string("/opt/tools:") + SYSTEM_TAIL}}));

    // command.env holds just the change. to_spawn_options lays it over the current environment, so
    // the child gets the new PATH together with inherited variables such as the marker.
    const SpawnOptions options = command.to_spawn_options();
    ASSERT_TRUE(options.environment);
    EXPECT_EQ(options.environment->at("PATH"), std::string("/opt/tools:") + SYSTEM_TAIL);
    EXPECT_EQ(options.environment->at("ZELK_COMMAND_TEST_MARKER"), "kept");
}

// The other fields keep their defaults, so a test shows just what it changes. The session name has
// a space and a non-ASCII character and must still be one argument.
AgentCommandParams base_params() {
    AgentCommandParams params;
    params.working_folder = "/data/agent-workspaces/x";
    params.session_name = "Zelk · Kurser";
    return params;
}

// Opens the expected Claude commands, with or without the profile. The allowed tools are one
// argument joined by a comma, not one argument each.
const Args CLAUDE_HEAD = {"-p",
                          "--input-format",
                          "stream-json",
                          "--output-format",
                          "stream-json",
                          "--verbose",
                          "--include-partial-messages",
                          "--allowedTools",
                          "mcp__zelk-mirt__*,mcp__zelk-vaskor-files__zelk_upload_local_file"};

// Joins the parts in the given order, so a comparison with the result also checks where an
// argument stands.
Args concat(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(AgentCommand, claude_without_the_profile_has_the_fixed_rows_and_no_extra_environment) {
    struct Case {
        const char* name;
        PermissionMode mode;
        std::optional<ModelChoice> model;
        std::optional<Effort> effort;
        Args tail;
    };
    // No model and a default ModelChoice both give `opus`, and no effort and Effort::Default both
    // leave `--effort` out. A model name is passed on whatever its family, so the Codex models
    // appear in a Claude command too.
    const Case cases[] = {
        {"ask, no model, no effort",
         PermissionMode::Ask,
         std::nullopt,
         std::nullopt,
         {"--permission-mode", "default", "--permission-prompt-tool", "stdio", "--name", "Zelk · Kurser", "--model",
          "opus"}},
        {"edits, default model, default effort",
         PermissionMode::Edits,
         ModelChoice{},
         Effort::Default,
         {"--permission-mode", "acceptEdits", "--permission-prompt-tool", "stdio", "--name", "Zelk · Kurser", "--model",
          "opus"}},
        {"bypass, astra, high",
         PermissionMode::Bypass,
         ModelChoice{ModelChoice::Kind::CodexAstra, ""},
         Effort::High,
         {"--permission-mode", "bypassPermissions", "--permission-prompt-tool", "stdio", "--name", "Zelk · Kurser",
          "--model", "gpt-6-astra", "--effort", "high"}},
        {"sol, ultra",
         PermissionMode::Ask,
         ModelChoice{ModelChoice::Kind::CodexSol, ""},
         Effort::Ultra,
         {"--permission-mode", "default", "--permission-prompt-tool", "stdio", "--name", "Zelk · Kurser", "--model",
          "gpt-5.6-sol", "--effort", "ultra"}},
        {"opus, xhigh",
         PermissionMode::Ask,
         ModelChoice{ModelChoice::Kind::ClaudeOpus, ""},
         Effort::XHigh,
         {"--permission-mode", "default", "--permission-prompt-tool", "stdio", "--name", "Zelk · Kurser", "--model",
          "opus", "--effort", "xhigh"}},
        {"custom model",
         PermissionMode::Ask,
         ModelChoice{ModelChoice::Kind::Custom, "claude-sonnet-9"},
         Effort::Low,
         {"--permission-mode", "default", "--permission-prompt-tool", "stdio", "--name", "Zelk · Kurser", "--model",
          "claude-sonnet-9", "--effort", "low"}},
    };
    for (const auto& c : cases) {
        auto params = base_params();
        params.permission_mode = c.mode;
        params.model = c.model;
        params.effort = c.effort;
        const auto command = build_agent_command("/usr/bin/claude", Provider::Claude, params);
        EXPECT_EQ(command.args, concat({CLAUDE_HEAD, c.tail})) << c.name;
        EXPECT_EQ(command.env.size(), 1u) << c.name;  // PATH only
        EXPECT_EQ(command.working_dir, std::filesystem::path("/data/agent-workspaces/x")) << c.name;
    }
}

TEST(AgentCommand, claude_with_the_profile_resume_and_mcp_config_has_every_row) {
    // permission_mode is not set here, so the expected `default` also pins the default of the
    // parameter struct.
    auto params = base_params();
    params.vaskor_profile = true;
    params.effort = Effort::Max;
    params.resume_session_id = "sess-1";
    params.mcp_config_path = "/data/zelk-mcp-ws.json";
    const auto command = build_agent_command("/usr/bin/claude", Provider::Claude, params);

    const std::string system_prompt = std::string(SYSTEM_PROMPT_LEAD_IN) + WORKFLOW_INSTRUCTIONS;
    // The empty text after `--setting-sources` is an argument of its own. If it were dropped,
    // `--system-prompt` would be taken as the value of that option.
    const Args expected =
        concat({CLAUDE_HEAD,
                {"--permission-mode",
                 "default",
                 "--permission-prompt-tool",
                 "stdio",
                 "--name",
                 "Zelk · Kurser",
                 "--strict-mcp-config",
                 "--disable-slash-commands",
                 "--no-chrome",
                 "--tools",
                 "Agent,ListAgents,AskUserQuestion,Bash,Read,Write,Edit,Glob,Grep,WebSearch,WebFetch,ToolSearch",
                 "--setting-sources",
                 "",
                 "--system-prompt",
                 system_prompt,
                 "--model",
                 "opus",
                 "--effort",
                 "max",
                 "--resume",
                 "sess-1",
                 "--mcp-config",
                 "/data/zelk-mcp-ws.json"}});
    EXPECT_EQ(command.args, expected);
    // The comparison above builds its expected prompt from the same constants, so it would accept
    // any wording. The fixed length catches an edit of the lead-in, except one that keeps the
    // length.
    EXPECT_EQ(SYSTEM_PROMPT_LEAD_IN.size(), 294u);
    EXPECT_EQ(command.env.at("ENABLE_CLAUDEAI_MCP_SERVERS"), "false");
    EXPECT_EQ(command.env.at("CLAUDE_CODE_DISABLE_AUTO_MEMORY"), "1");
    EXPECT_EQ(command.env.size(), 3u);
}

TEST(AgentCommand, codex_exec_has_the_rows_for_every_permission_mode_and_resume) {
    // Codex reads the value after `=` as TOML, so a text needs its own quotes inside the argument.
    const std::string url_override = "mcp_servers.zelk-mirt.url=\"" + zelk_mcp_endpoint_url() + "\"";
    const Args head = {"-c", url_override, "-c", "mcp_servers.zelk-mirt.default_tools_approval_mode=\"approve\""};
    struct Case {
        const char* name;
        PermissionMode mode;
        std::optional<ModelChoice> model;
        std::optional<Effort> effort;
        std::optional<std::string> resume;
        Args tail;
    };
    // Model and `-c` settings stand before `exec`, the sandbox or bypass option follows `exec` and
    // comes before `resume`, and the thread id stands just before the final `-`, which makes Codex
    // read the prompt from standard input. Ask adds no sandbox option. Unlike for Claude, no model
    // or a default one leaves `--model` out.
    const Case cases[] = {
        {"ask",
         PermissionMode::Ask,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"exec", "--json", "--skip-git-repo-check", "-"}},
        {"ask with default model and effort",
         PermissionMode::Ask,
         ModelChoice{},
         Effort::Default,
         std::nullopt,
         {"exec", "--json", "--skip-git-repo-check", "-"}},
        {"ask resumed",
         PermissionMode::Ask,
         std::nullopt,
         std::nullopt,
         "th-9",
         {"exec", "resume", "--json", "--skip-git-repo-check", "th-9", "-"}},
        {"edits with sol and medium",
         PermissionMode::Edits,
         ModelChoice{ModelChoice::Kind::CodexSol, ""},
         Effort::Medium,
         std::nullopt,
         {"--model", "gpt-5.6-sol", "-c", "model_reasoning_effort=\"medium\"", "exec", "--sandbox", "workspace-write",
          "--json", "--skip-git-repo-check", "-"}},
        {"bypass resumed with astra",
         PermissionMode::Bypass,
         ModelChoice{ModelChoice::Kind::CodexAstra, ""},
         std::nullopt,
         "th-1",
         {"--model", "gpt-6-astra", "exec", "--dangerously-bypass-approvals-and-sandbox", "resume", "--json",
          "--skip-git-repo-check", "th-1", "-"}},
        {"custom and opus names",
         PermissionMode::Ask,
         ModelChoice{ModelChoice::Kind::Custom, "gpt-x"},
         Effort::Ultra,
         std::nullopt,
         {"--model", "gpt-x", "-c", "model_reasoning_effort=\"ultra\"", "exec", "--json", "--skip-git-repo-check",
          "-"}},
    };
    for (const auto& c : cases) {
        auto params = base_params();
        params.permission_mode = c.mode;
        params.model = c.model;
        params.effort = c.effort;
        params.resume_session_id = c.resume;
        // The profile and the MCP configuration belong to Claude; Codex ignores them.
        params.vaskor_profile = true;
        params.mcp_config_path = "/data/zelk-mcp-ws.json";
        const auto command = build_agent_command("/usr/bin/codex", Provider::Codex, params);
        EXPECT_EQ(command.args, concat({head, c.tail})) << c.name;
        EXPECT_EQ(command.env.size(), 1u) << c.name;
    }
    // The expected rows take the address from the same function, so its form is checked
    // separately. rfind with position 0 can match only at the start, and 4 is the length of
    // `/mcp`.
    EXPECT_EQ(zelk_mcp_endpoint_url().rfind("https://", 0), 0u);
    EXPECT_EQ(zelk_mcp_endpoint_url().substr(zelk_mcp_endpoint_url().size() - 4), "/mcp");
}

// What the child really receives: a fake program writes its working folder, every argument and
// two environment variables, each ended by a NUL byte, so empty arguments show as empty fields.
TEST(AgentCommand, the_child_receives_exactly_these_arguments_empty_ones_included) {
    test::TempDir dir;
    const auto program = dir.path() / "claude";
    // The quotes around `$@` keep empty arguments; without them the shell would drop the empty
    // `--setting-sources` value. `tr` removes the newline that `pwd` adds, so the folder compares
    // as plain text.
    test::write_file(program,
                     "#!/bin/sh\n"
                     "pwd | tr -d '\\n'; printf '\\0'\n"
                     "for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n"
                     "printf '%s\\0%s\\0' \"$ENABLE_CLAUDEAI_MCP_SERVERS\" \"$PATH\"\n");
    ::chmod(program.c_str(), 0755);
    const auto work = dir.path() / "work";
    std::filesystem::create_directories(work);

    auto params = base_params();
    params.working_folder = work;
    params.vaskor_profile = true;
    AgentCommand command = build_agent_command(program, Provider::Claude, params);
    command.stdout_mode = StdioMode::Pipe;

    auto child = spawn_result_or_error(spawn_process(command.to_spawn_options()));
    ASSERT_TRUE(child) << child.error();
    auto out = take_child_stdout(*child);
    ASSERT_TRUE(out);
    // The output is read to its end before the wait: a child that fills the pipe blocks in its
    // write, and a wait placed first would then not return. The bounds are 10 seconds and 1 MiB.
    auto text =
        read_all_with_deadline(out->get(), std::chrono::steady_clock::now() + std::chrono::seconds(10), 1 << 20);
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(child->wait().value().success());

    std::vector<std::string> fields;
    std::size_t start = 0;
    // Cuts the text at the NUL bytes, so `a\0\0b\0` gives `a`, an empty field and `b`. Text after
    // the last NUL would be left out, so the script has to end its last field with one too.
    for (std::size_t end; (end = text->find('\0', start)) != std::string::npos; start = end + 1) {
        fields.push_back(text->substr(start, end - start));
    }
    // The temporary folder may lie behind a link, and the child's `pwd` gives the resolved path,
    // so the expected one is resolved too.
    Args expected = {std::filesystem::canonical(work).string()};
    expected.insert(expected.end(), command.args.begin(), command.args.end());
    expected.push_back("false");
    expected.push_back(command.env.at("PATH"));
    EXPECT_EQ(fields, expected);
}

}  // namespace
}  // namespace zelk
