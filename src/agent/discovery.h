// Finding the agent programs (`claude`, `codex`) the user installed, and their versions.
//
// Every operation that needs an agent program searches again: a fixed list of candidate paths is
// walked, each distinct program is asked for "--version" once, and the newest wins (the earlier
// candidate on a tie). All of it blocks the calling thread; a search may take the probe's limit for
// each candidate.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/result.h"

namespace zelk {

// An agent program's version; compared major first, then minor, then patch.
struct CliVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    auto operator<=>(const CliVersion&) const = default;
};

// The oldest versions that get the Vaskor profile.
inline constexpr CliVersion MIN_CLAUDE_CLI_VERSION{2, 1, 267};
inline constexpr CliVersion MIN_CODEX_CLI_VERSION{0, 153, 4};

// Limits of the version probe.
inline constexpr std::chrono::milliseconds CLI_VERSION_TIMEOUT_MS{2000};
inline constexpr std::chrono::milliseconds CLI_VERSION_POLL_MS{20};
inline constexpr std::size_t CLI_VERSION_MAX_CHARS = 100;

// The two environment variables the candidate list is built from; absent when unset.
struct AgentSearchEnvironment {
    std::optional<std::string> path;
    std::optional<std::string> home;

    // This process's PATH and HOME. Thread-safe as long as nobody changes them meanwhile.
    static AgentSearchEnvironment current();
};

// The candidate paths of the provider's program, in the order that decides ties: each absolute
// PATH entry, the Homebrew and /usr/local folders, the desktop app's bundled Codex, then the
// install folders under HOME. Empty and relative PATH entries, and candidates under a relative
// HOME, are left out: a program is never looked up relative to the current folder. Thread-safe.
std::vector<std::string> agent_cli_candidates(Provider provider, const AgentSearchEnvironment& environment);

// Walks `candidates` in order: each is resolved through its symbolic links and skipped unless it
// ends at a regular file not seen before; the rest are probed, and the highest version wins (a
// version text that does not parse counts as 0.0.0; on a tie the earlier candidate stays).
// Answers the winner's path as listed, or none. Fails with the start's text when a candidate could
// not be asked for its version for this application's own reason (its supervisor of child
// programs, or its end: SpawnFailure::Supervisor, Ending), so that a program on the machine is
// never taken for a missing one. `probe_timeout` bounds each probe. Blocks.
Result<std::optional<std::string>> find_agent_cli_among(
    const std::vector<std::string>& candidates, std::chrono::milliseconds probe_timeout = CLI_VERSION_TIMEOUT_MS);

// The provider's program from this process's environment, as an absolute path; none when no
// candidate qualifies; an error as `find_agent_cli_among` says. Blocks up to the probe limit per
// distinct program.
Result<std::optional<std::string>> find_agent_cli(Provider provider);

// Runs `program --version` (built with `new_agent_command`, no input, errors discarded) and answers
// its output trimmed and cut to 100 characters. None when it cannot start, exits without success,
// prints nothing, prints text that is not UTF-8, or does not finish within `timeout`; the child and
// anything it started in its process group are killed and reaped then. Blocks.
std::optional<std::string> probe_cli_version(const std::string& program,
                                             std::chrono::milliseconds timeout = CLI_VERSION_TIMEOUT_MS);

// The version in a "--version" text: the first white-space-separated token that begins with an
// ASCII digit, as MAJOR.MINOR.PATCH (a patch is cut at its first "-"; each number an unsigned
// 64-bit decimal with an optional leading "+"). None when there is no such token or it does not
// read. Thread-safe.
std::optional<CliVersion> parse_cli_version(std::string_view text);

// True when the text reads as a version at least the provider's minimum for the Vaskor profile.
// Thread-safe.
bool check_minimum_cli_version(Provider provider, const std::optional<std::string>& version_text);

// Whether a Codex program of this version text can run the model `codex_astra`: false without a
// text or for a text that does not read; otherwise whether it is at least 0.153.4. Thread-safe.
bool check_astra_support(std::optional<std::string> version_text);

}  // namespace zelk
