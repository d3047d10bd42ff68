// The maker's remote MCP server inside the user's agent programs: whether it is registered under
// "zelk-mirt" and signed in, and the command that registers it and runs its OAuth login.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/child_watch.h"
#include "provider/provider_status.h"
#include "agent/types.h"
#include "base/json.h"
#include "child/spawn.h"
#include "base/result.h"

namespace zelk {

inline constexpr std::string_view VASKOR_MCP_SERVER_NAME = "zelk-mirt";
inline constexpr std::size_t CLI_OUTPUT_CAP_BYTES = 262'144;
inline constexpr std::size_t OUTPUT_EXCERPT_CHARS = 1500;
inline constexpr std::string_view BROWSER_APPROVAL_LATE_TEXT =
    "Godkännandet i webbläsaren hann inte bli klart. Tryck på Anslut Zelk igen och godkänn direkt.";

// The time limits of the MCP commands. The look-ups are bounded too: a program that hangs while
// it prints its list would otherwise hold the provider status forever.
struct McpLimits {
    std::chrono::milliseconds connect_deadline{std::chrono::seconds(330)};
    std::chrono::milliseconds lookup_deadline{std::chrono::seconds(60)};
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds drain{std::chrono::seconds(2)};
};

struct CliRunOutput {
    std::string stdout_bytes;  // at most CLI_OUTPUT_CAP_BYTES
    std::string stderr_bytes;  // at most CLI_OUTPUT_CAP_BYTES
    ExitStatus status;
};

// A finished run, or one that the deadline ended (its process group was killed and reaped).
struct CliRun {
    bool timed_out = false;
    CliRunOutput output;
};

// Runs the command in a process group of its own with both outputs captured (each up to the
// cap; a child that writes more sees its pipe closed). Fails with the system's error text when it
// cannot start or its exit cannot be checked. Blocks at most `deadline` plus the drain time.
// Whether it ended by itself or not, what it started ends with it, as far as `reach` goes.
Result<CliRun> run_cli_with_deadline(SpawnOptions options, std::chrono::milliseconds deadline,
                                     const McpLimits& limits = {}, DescendantReach reach = DescendantReach::Everything);

// The same for a program that needs a terminal: it runs on a pseudo-terminal of its own (as the
// leader of a new session and process group), started from this argument vector with exactly
// this environment, never through a shell. Its input is the terminal, which nobody writes to; its
// output, standard error included, is the standard output of the result. The exit status is the
// program's own. Blocks like `run_cli_with_deadline`.
Result<CliRun> run_cli_in_terminal(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& environment,
                                   std::chrono::milliseconds deadline, const McpLimits& limits = {},
                                   DescendantReach reach = DescendantReach::Everything);

// Whether the output says the OAuth callback did not arrive in time (both streams joined, any
// letter case). Thread-safe.
bool is_oauth_callback_timeout(const CliRunOutput& output);

// Standard error when it has bytes, else standard output; redacted; the fallback when that is
// blank; else its first 1500 characters. Thread-safe.
std::string command_output_excerpt(const CliRunOutput& output, std::string_view fallback);

// The first entry named "zelk-mirt" whose "/transport/url" is the MCP endpoint URL. Thread-safe.
std::optional<Json> find_vaskor_mcp_entry(const std::vector<Json>& entries);

// Codex's `mcp list --json`: the array's elements, or none when the program fails or prints
// anything but one JSON array. Blocks.
std::optional<std::vector<Json>> list_codex_mcp_servers(const std::filesystem::path& program,
                                                        const McpLimits& limits = {});

// The state of the server in the program: missing (not registered, registered elsewhere, or any
// failure), needs_auth, or connected. Blocks.
ZelkConnection check_vaskor_mcp_connection(const std::filesystem::path& program, Provider provider,
                                           const McpLimits& limits = {});

// Looks the server up, adds it when missing, runs its OAuth login unless the add already signed
// in, and checks the outcome. Blocks up to the connect deadline per step.
Status local_agent_connect_zelk_blocking(const std::filesystem::path& program, Provider provider,
                                         const McpLimits& limits = {});

}  // namespace zelk
