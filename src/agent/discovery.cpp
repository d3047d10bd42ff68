#include "agent/discovery.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "agent/command.h"
#include "base/fs.h"
#include "child/spawn.h"
#include "base/utf8.h"

namespace zelk {

namespace {

// More than any version text needs; a program that prints more is cut off, not waited for.
constexpr std::size_t PROBE_MAX_BYTES = 64 * 1024;

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// An unsigned 64-bit decimal: an optional leading "+" and then digits only.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first white-space-separated token that begins with an ASCII digit.
std::optional<std::string_view> version_token(std::string_view text) {
    std::size_t pos = 0;
    std::size_t token_start = 0;
    bool in_token = false;
    while (pos <= text.size()) {
        const std::size_t here = pos;
        const bool at_end = pos == text.size();
        const bool space = !at_end && is_unicode_white_space(utf8_decode_next(text, pos));
        if (at_end || space) {
            if (in_token) {
                const auto token = text.substr(token_start, here - token_start);
                if (token.front() >= '0' && token.front() <= '9') return token;
                in_token = false;
            }
            if (at_end) break;
        } else if (!in_token) {
            in_token = true;
            token_start = here;
        }
    }
    return std::nullopt;
}

// Reads the program's output to its end, to PROBE_MAX_BYTES or to the deadline, looking at the
// program between reads. What the program started may hold the output open: its supervisor ends
// that together with the program, but a supervisor killed from outside cannot, and only the look
// that finds it gone ends the program's group. None when nothing more is waiting at the deadline,
// a read fails or the supervisor is gone.
std::optional<std::string> read_probe_output(ChildProcess& child, int fd,
                                             std::chrono::steady_clock::time_point deadline) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < PROBE_MAX_BYTES) {
        // A probe whose supervisor was killed from outside, or that cannot be looked at, gives no
        // answer: nothing it printed can be trusted to be the whole of it.
        if (!child.try_wait()) return std::nullopt;
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto wait = std::clamp<std::chrono::steady_clock::duration>(
            left, std::chrono::steady_clock::duration::zero(), CLI_VERSION_POLL_MS);
        pollfd entry{fd, POLLIN, 0};
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready == 0 && left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
        if (ready <= 0) continue;
        const ssize_t count = ::read(fd, buffer, std::min(sizeof buffer, PROBE_MAX_BYTES - bytes.size()));
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

// Waits for the child to finish within the deadline, polling. None when it is still running at the
// deadline or the check fails.
std::optional<ExitStatus> wait_until(ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        auto status = child.try_wait();
        if (status && *status) return **status;
        if (!status || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(CLI_VERSION_POLL_MS);
    }
}

// `program --version`, as probe_cli_version says; fails with the start's text when the program
// could not be started for this application's own reason (SpawnFailure::Supervisor, Ending).
Result<std::optional<std::string>> probe_version(const std::string& program, std::chrono::milliseconds timeout) {
    AgentCommand command = new_agent_command(program);
    command.args = {"--version"};
    command.stdin_mode = StdioMode::Null;
    command.stdout_mode = StdioMode::Pipe;
    command.stderr_mode = StdioMode::Null;
    // A group of its own lets the deadline stop whatever the program started as well.
    command.new_process_group = true;

    auto spawned = spawn_process(command.to_spawn_options());
    if (!spawned) {
        if (spawned.error().reason != SpawnFailure::Program) return fail(std::move(spawned.error().message));
        return std::nullopt;
    }
    ChildProcess child = std::move(*spawned);
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    // The output is read while the program runs, so one that prints much cannot stall on a full
    // pipe; the read ends at the deadline even when something it started keeps the pipe open.
    const UniqueFd out = child.take_stdout();
    const auto output = read_probe_output(child, out.get(), deadline);
    const auto status = output ? wait_until(child, deadline) : std::nullopt;
    // Whether the program ended or not, nothing it started outlives the probe.
    (void)child.stop_and_reap();
    if (!output || !status || !status->success()) return std::nullopt;
    if (!is_valid_utf8(*output)) return std::nullopt;
    const auto trimmed = utf8_trim(*output);
    if (trimmed.empty()) return std::nullopt;
    return std::string(utf8_prefix(trimmed, CLI_VERSION_MAX_CHARS));
}

}  // namespace

AgentSearchEnvironment AgentSearchEnvironment::current() {
    AgentSearchEnvironment environment;
    if (const char* path = std::getenv("PATH")) environment.path = path;
    if (const char* home = std::getenv("HOME")) environment.home = home;
    return environment;
}

std::vector<std::string> agent_cli_candidates(Provider provider, const AgentSearchEnvironment& environment) {
    const std::string_view name = provider_name(provider);
    std::vector<std::string> candidates;
    if (environment.path) {
        std::string_view rest = *environment.path;
        while (true) {
            const auto colon = rest.find(':');
            const auto entry = rest.substr(0, colon);
            // An empty or relative entry would name a program in whatever folder is current;
            // such a program is never what the user installed, so it is not considered.
            if (is_absolute(entry)) candidates.push_back(joined_path(entry, name));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    candidates.push_back(joined_path("/opt/homebrew/bin", name));
    candidates.push_back(joined_path("/usr/local/bin", name));
    if (provider == Provider::Codex) {
        candidates.emplace_back("/Applications/ChatGPT.app/Contents/Resources/codex");
        candidates.emplace_back(
            "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex");
    }
    if (environment.home && is_absolute(*environment.home)) {
        const std::string& home = *environment.home;
        for (const auto* folder : {".local/bin", ".bun/bin", ".npm-global/bin", "node_modules/.bin"}) {
            candidates.push_back(joined_path(joined_path(home, folder), name));
        }
        if (provider == Provider::Claude) {
            candidates.push_back(joined_path(home, ".claude/local/claude"));
        } else {
            candidates.push_back(joined_path(home, ".codex/packages/standalone/current/bin/codex"));
            candidates.push_back(joined_path(home, "Applications/ChatGPT.app/Contents/Resources/codex"));
            candidates.push_back(joined_path(
                home, "Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"));
        }
    }
    return candidates;
}

Result<std::optional<std::string>> find_agent_cli_among(const std::vector<std::string>& candidates,
                                                        std::chrono::milliseconds probe_timeout) {
    std::set<std::string> seen;
    std::optional<std::string> best_path;
    CliVersion best_version;
    for (const auto& candidate : candidates) {
        if (!is_absolute(candidate)) continue;
        char resolved[PATH_MAX];
        if (::realpath(candidate.c_str(), resolved) == nullptr) continue;
        struct stat info {};
        if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (!seen.insert(resolved).second) continue;

        // A probe that this application could not start tells nothing of the program, and no
        // other candidate could be started either.
        const auto text = ZELK_TRY_VALUE(probe_version(candidate, probe_timeout));
        if (!text) continue;
        const CliVersion version = parse_cli_version(*text).value_or(CliVersion{});
        if (!best_path || version > best_version) {
            best_path = candidate;
            best_version = version;
        }
    }
    return best_path;
}

Result<std::optional<std::string>> find_agent_cli(Provider provider) {
    return find_agent_cli_among(agent_cli_candidates(provider, AgentSearchEnvironment::current()));
}

std::optional<std::string> probe_cli_version(const std::string& program, std::chrono::milliseconds timeout) {
    return probe_version(program, timeout).value_or(std::nullopt);
}

std::optional<CliVersion> parse_cli_version(std::string_view text) {
    const auto token = version_token(text);
    if (!token) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view rest = *token;
    while (true) {
        const auto dot = rest.find('.');
        pieces.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (pieces.size() < 3) return std::nullopt;
    const auto patch_piece = pieces[2].substr(0, pieces[2].find('-'));
    const auto major = parse_number(pieces[0]);
    const auto minor = parse_number(pieces[1]);
    const auto patch = parse_number(patch_piece);
    if (!major || !minor || !patch) return std::nullopt;
    return CliVersion{*major, *minor, *patch};
}

bool check_minimum_cli_version(Provider provider, const std::optional<std::string>& version_text) {
    if (!version_text) return false;
    const auto version = parse_cli_version(*version_text);
    if (!version) return false;
    return *version >= (provider == Provider::Claude ? MIN_CLAUDE_CLI_VERSION : MIN_CODEX_CLI_VERSION);
}

bool check_astra_support(std::optional<std::string> version_text) {
    if (!version_text) return false;
    const auto version = parse_cli_version(*version_text);
    return version && *version >= MIN_CODEX_CLI_VERSION;
}

}  // namespace zelk
