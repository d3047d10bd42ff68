// The real outside programs that the peer tests run, and the pieces every such test needs: where
// the installed programs are, a fresh home folder, the fake model API on 127.0.0.1 and a child run
// in its own process group that ends with the test.
//
// scripts/install-peers installs the programs into a cache folder outside the clone and names it in
// ZELK_PEERS_DIR (read when the test runs, or else when the build was configured). A test that needs
// a program that is missing skips with a one-line reason on a developer's machine and fails when
// CI=true, where a skipped peer test would hide that nothing was tested.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child/spawn.h"
#include "support/test_support.h"

namespace zelk::test {

enum class Peer { Claude, Codex, McpSdk, Node };

struct PeerLookup {
    std::optional<std::filesystem::path> path;  // the program (or, for the SDK, the install folder)
    std::string reason;                         // why it is missing
};

// Finds an installed peer; the reason names what is missing and how to install it.
PeerLookup find_peer(Peer peer);

// Whether a missing peer fails the test instead of skipping it.
bool peers_required();

// Declares `var` as the path of `peer`, or ends the test: skipped, or failed under CI=true.
#define ZELK_REQUIRE_PEER(var, peer)                                       \
    const auto var##_lookup = ::zelk::test::find_peer(peer);               \
    if (!var##_lookup.path) {                                              \
        if (::zelk::test::peers_required()) FAIL() << var##_lookup.reason; \
        GTEST_SKIP() << var##_lookup.reason;                               \
    }                                                                      \
    const std::filesystem::path var = *var##_lookup.path

// The environment of a peer run: PATH and the locale of this process, HOME (and XDG folders) in
// `home`, no proxy and nothing else of this process, so no setting or login of the developer
// leaks in and nothing is written outside `home`.
std::map<std::string, std::string> peer_environment(const std::filesystem::path& home);

// A child in a process group of its own; the whole group is killed and the child reaped when the
// object goes away, so nothing the program started outlives the test.
class PeerProcess {
public:
    explicit PeerProcess(SpawnOptions options);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return child_.pid() > 0; }
    const std::string& start_error() const { return start_error_; }
    ChildProcess& child() { return child_; }
    // The whole standard output and error, read until both end or the deadline passes; then the
    // exit status (none when the deadline passed first: the group is killed).
    struct Finished {
        std::string out;
        std::string err;
        std::optional<ExitStatus> status;
    };
    Finished finish(std::chrono::seconds limit);

private:
    ChildProcess child_;
    std::string start_error_;
};

// A fresh folder under the build folder, removed with the object: the homes of the real programs.
// The Codex program refuses to set up its helper programs in a home under the system's temporary
// folder, so their homes live here instead.
class BuildTempDir {
public:
    BuildTempDir();
    ~BuildTempDir();
    BuildTempDir(const BuildTempDir&) = delete;
    BuildTempDir& operator=(const BuildTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The fake model API (tests/fakes/fake_model_api.py) on 127.0.0.1: the Anthropic Messages API and
// the OpenAI Responses API, answering every turn with `reply` (or an HTTP error when `fail_status`
// is set, or holding the answer back for good with HOLD), and logging every request it gets.
class FakeModelApi {
public:
    // The message of the error body a failing fake answers with.
    static constexpr const char* ERROR_TEXT = "The fake model API is failing on purpose";
    // As `fail_status`: every answer starts and never ends.
    static constexpr int HOLD = -1;

    explicit FakeModelApi(std::string reply, int fail_status = 0);
    // Scripted tool calls: `script_json` is the JSON list of steps that tests/fakes/fake_model_api.py
    // describes ({"tool", "input"}, {"tool", "custom_input"}, {"text"}); past its end, `reply`.
    FakeModelApi(std::string reply, const std::string& script_json);
    // "http://127.0.0.1:PORT"; empty when the fake did not start.
    const std::string& base_url() const { return base_url_; }
    // One JSON object per request: {"method", "path", "body"}.
    std::vector<std::string> requests() const;

private:
    void start(std::vector<std::string> args);

    TempDir dir_;
    std::unique_ptr<PeerProcess> process_;
    std::string base_url_;
};

}  // namespace zelk::test
