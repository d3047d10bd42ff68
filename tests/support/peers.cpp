/*
 * Locates the outside programs, runs them in a closed-off environment and stands up the fake model
 * API for tests. A lookup yields a path or a reason to skip or fail; the path goes into spawn
 * options with the environment built here, and a PeerProcess runs them. FakeModelApi is itself
 * built on PeerProcess: it starts a Python script, learns its address from the first output line
 * and later reads the request log that the script was told to keep.
 */
#include "support/peers.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zelk::test {

namespace {

std::optional<std::filesystem::path> peers_dir() {
    // An empty variable counts as unset, so the folder fixed at configure time still applies.
    if (const char* env = std::getenv("ZELK_PEERS_DIR"); env && *env) return std::filesystem::path(env);
#ifdef ZELK_PEERS_DIR_AT_CONFIGURE
    if (std::string configured = ZELK_PEERS_DIR_AT_CONFIGURE; !configured.empty()) return configured;
#endif
    return std::nullopt;
}

std::optional<std::filesystem::path> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // An absent colon makes find return npos, which min turns into the string's length, so the
    // last entry needs no special case. With "/a:/b" the pieces are 0 to 2 and 3 to 5; then start
    // is 6, past the size of 5, and the loop ends. Empty entries are skipped.
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find(':', start), rest.size());
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Only the exact text "true" counts; CI=1 still lets a missing peer skip.
bool peers_required() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

PeerLookup find_peer(Peer peer) {
    if (peer == Peer::Node) {
        if (auto node = on_path("node")) return {node, ""};
        return {std::nullopt, "node is not installed (scripts/install-peers installs it)"};
    }
    const auto dir = peers_dir();
    if (!dir)
        return {std::nullopt, "the test peers are not installed: run scripts/install-peers and set ZELK_PEERS_DIR"};
    std::filesystem::path path;
    switch (peer) {
        case Peer::Claude: path = *dir / "node_modules/.bin/claude"; break;
        case Peer::Codex: path = *dir / "node_modules/.bin/codex"; break;
        case Peer::McpSdk: path = *dir / "node_modules/@modelcontextprotocol/sdk/package.json"; break;
        case Peer::Node: break;
    }
    // The error_code overload turns a folder that cannot be examined into a missing peer instead
    // of an exception.
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        return {std::nullopt, path.string() + " is missing: run scripts/install-peers"};
    }
    // The package.json only proves that the SDK is installed; callers get the install folder
    // itself.
    if (peer == Peer::McpSdk) return {*dir, ""};
    return {path, ""};
}

std::map<std::string, std::string> peer_environment(const std::filesystem::path& home) {
    // The map starts empty and PATH is the only value copied from this process, with the same
    // fallback as on_path.
    std::map<std::string, std::string> env;
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    env["XDG_CACHE_HOME"] = (home / ".cache").string();
    env["XDG_DATA_HOME"] = (home / ".local/share").string();
    env["XDG_STATE_HOME"] = (home / ".local/state").string();
    env["TMPDIR"] = (home / "tmp").string();
    env["LANG"] = "C.UTF-8";
    env["NO_COLOR"] = "1";
    // Anything a program sends past the loopback address goes to a port on it where nothing
    // listens, so a test never reaches out even where the machine has a network.
    for (const char* key : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
        env[key] = "http://127.0.0.1:9";
    }
    env["NO_PROXY"] = "127.0.0.1,localhost";
    env["no_proxy"] = "127.0.0.1,localhost";
    // The Claude program's own switches for its background traffic.
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["DISABLE_AUTOUPDATER"] = "1";
    env["DISABLE_TELEMETRY"] = "1";
    env["DISABLE_ERROR_REPORTING"] = "1";
    std::filesystem::create_directories(home / "tmp");
    return env;
}

PeerProcess::PeerProcess(SpawnOptions options) {
    // Set whatever the caller asked for, because finish and the destructor kill by group.
    options.new_process_group = true;
    auto spawned = spawn_process(options);
    if (spawned) {
        child_ = std::move(*spawned);
    } else {
        start_error_ = spawned.error().message;
    }
}

PeerProcess::~PeerProcess() {
    // Nothing is killed or awaited after a failed spawn. The kill comes first so that the wait
    // cannot hang on a program that is still running.
    if (child_.pid() > 0) {
        kill_process_group(child_);
        (void)child_.wait();
    }
}

PeerProcess::Finished PeerProcess::finish(std::chrono::seconds limit) {
    Finished finished;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    UniqueFd out = child_.take_stdout();
    UniqueFd err = child_.take_stderr();
    (void)child_.take_stdin();
    // Both pipes are drained together, since a child blocked on a full error pipe would never
    // finish its output. A stream that ends or fails is reset to a negative descriptor, which poll
    // ignores and which ends this loop once both are gone.
    while (out.get() >= 0 || err.get() >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[8192];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? finished.out : finished.err).append(chunk, static_cast<std::size_t>(got));
            } else {
                (i == 0 ? out : err).reset();
            }
        }
    }
    // Output can end before the process does, so the exit is polled for until the same deadline.
    // If reading used up all the time, this loop never runs and the status stays empty.
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = child_.try_wait();
        if (status && *status) {
            finished.status = **status;
            return finished;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This only kills; reaping is left to the destructor.
    kill_process_group(child_);
    return finished;
}

BuildTempDir::BuildTempDir() {
    const auto base = std::filesystem::path(ZELK_TEST_BINARY_DIR) / "peer-homes";
    std::filesystem::create_directories(base);
    std::string pattern = (base / "home-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real folder name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

BuildTempDir::~BuildTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

FakeModelApi::FakeModelApi(std::string reply, int fail_status) {
    start({test_fake("fake_model_api.py").string(), (dir_.path() / "requests.jsonl").string(), std::move(reply),
           std::to_string(fail_status)});
}

FakeModelApi::FakeModelApi(std::string reply, const std::string& script_json) {
    const auto script = dir_.path() / "script.json";
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before the fake starts. The "0" below fills the fail status position.
    std::ofstream(script) << script_json;
    start({test_fake("fake_model_api.py").string(), (dir_.path() / "requests.jsonl").string(), std::move(reply), "0",
           script.string()});
}

void FakeModelApi::start(std::vector<std::string> args) {
    SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = std::move(args);
    options.stdin_mode = StdioMode::Pipe;
    options.stdout_mode = StdioMode::Pipe;
    // process_ is declared after dir_, so the fake is killed before the folder holding its log
    // goes away.
    process_ = std::make_unique<PeerProcess>(options);
    if (!process_->started()) return;
    // The fake prints its address as its first line once it listens.
    UniqueFd out = process_->child().take_stdout();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Short polls let the deadline be checked again. If the fake exits early or stays silent for
    // 20 seconds, base_url_ remains empty.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out.get(), POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) continue;
        char chunk[256];
        const ssize_t got = ::read(out.get(), chunk, sizeof chunk);
        if (got <= 0) break;
        line.append(chunk, static_cast<std::size_t>(got));
    }
    if (const auto newline = line.find('\n'); newline != std::string::npos) base_url_ = line.substr(0, newline);
}

std::vector<std::string> FakeModelApi::requests() const {
    std::vector<std::string> out;
    // The log is read afresh on each call; a file that does not exist yet gives an empty list.
    std::ifstream in(dir_.path() / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace zelk::test
