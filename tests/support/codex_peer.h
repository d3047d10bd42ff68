// What every test of the real `codex` program needs besides the program itself: a home folder the
// program can set its helpers up in, and the settings that make the fake model API on 127.0.0.1 its
// only model provider, so that a turn runs end to end without the network.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "child/spawn.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace zelk::test {

// The variable through which the fake provider's key reaches the program.
inline constexpr const char* CODEX_TEST_KEY_VARIABLE = "ZELK_TEST_MODEL_KEY";

// The model provider "fake" (the Responses API of `api`, no retries) as a TOML inline table.
inline std::string fake_codex_provider_table(const FakeModelApi& api) {
    return std::string("{name=\"Fake\", base_url=\"") + api.base_url() + "/v1\", wire_api=\"responses\", env_key=\"" +
           CODEX_TEST_KEY_VARIABLE + "\", request_max_retries=0, stream_max_retries=0}";
}

// Writes `codex_home`/config.toml: the fake provider and model, no update check, analytics or
// plugins. Creates the folder.
inline void write_fake_codex_config(const std::filesystem::path& codex_home, const FakeModelApi& api) {
    std::filesystem::create_directories(codex_home);
    std::ofstream(codex_home / "config.toml") << "model = \"gpt-test\"\n"
                                              << "model_provider = \"fake\"\n"
                                              << "model_providers.fake = " << fake_codex_provider_table(api) << "\n"
                                              << "check_for_update_on_startup = false\n"
                                              << "[analytics]\nenabled = false\n"
                                              << "[features]\nplugins = false\n";
}

// The same provider as command-line settings, for runs that do not read config.toml
// (`codex exec --ignore-user-config`).
inline std::vector<std::string> fake_codex_provider_args(const FakeModelApi& api) {
    return {"-c", "model_provider=\"fake\"", "-c", "model_providers.fake=" + fake_codex_provider_table(api)};
}

// The environment of a codex run: `peer_environment` of `home`, CODEX_HOME and the fake key.
inline std::map<std::string, std::string> codex_peer_environment(const std::filesystem::path& home,
                                                                 const std::filesystem::path& codex_home) {
    auto env = peer_environment(home);
    env["CODEX_HOME"] = codex_home.string();
    env[CODEX_TEST_KEY_VARIABLE] = "test-key";
    return env;
}

// Copies of the lines that passed between a client and the real app servers it started: for the
// n-th server (from 1) "sent-n.jsonl" (what the client wrote) and "received-n.jsonl" (what the
// server answered and asked) in `folder`.
struct CodexWireCopies {
    std::filesystem::path folder;
    std::shared_ptr<std::atomic<int>> servers = std::make_shared<std::atomic<int>>(0);

    std::filesystem::path sent(int server) const { return folder / ("sent-" + std::to_string(server) + ".jsonl"); }
    std::filesystem::path received(int server) const {
        return folder / ("received-" + std::to_string(server) + ".jsonl");
    }
};

// The spawn function of a run context that starts the real app server in place of the program it
// is given: with `codex_peer_environment` (and the variables the client itself sets for the server)
// and behind two `tee`s that keep `copies`. They share the server's process group, so closing the
// connection ends them too.
inline std::function<SpawnResult(const SpawnOptions&)> real_codex_spawn(const std::filesystem::path& home,
                                                                        const std::filesystem::path& codex_home,
                                                                        const CodexWireCopies& copies) {
    return [home, codex_home, copies](const SpawnOptions& original) {
        SpawnOptions options = original;
        auto env = codex_peer_environment(home, codex_home);
        for (const char* key : {"ZELK_VASKOR_FILE_TOKEN", "NO_COLOR"}) {
            if (original.environment && original.environment->count(key)) env[key] = original.environment->at(key);
        }
        options.environment = env;
        const int server = ++*copies.servers;
        options.program = "/bin/sh";
        // Each `tee` writes its copy before it passes the bytes on (its standard output goes nowhere
        // and the next in line is a file of its own), so a copy is never behind what the other side got.
        options.args = {
            "-c",
            "sent=$1 received=$2; shift 2; "
            "tee \"$sent\" /dev/fd/3 3>&1 >/dev/null | \"$@\" | tee \"$received\" /dev/fd/3 3>&1 >/dev/null",
            "sh",
            copies.sent(server).string(),
            copies.received(server).string(),
            original.program};
        options.args.insert(options.args.end(), original.args.begin(), original.args.end());
        return spawn_process(options);
    };
}

// Checks what the client wrote to every server it started against the schema that the same program
// prints: every request and notification, and every answer to one of the server's requests. At
// least `requests` requests and notifications and `answers` answers must have been checked.
inline void expect_codex_wire_matches_the_schema(const std::filesystem::path& codex, const std::filesystem::path& home,
                                                 const CodexWireCopies& copies, int requests, int answers = 0) {
    ZELK_REQUIRE_PEER(node, Peer::Node);
    ZELK_REQUIRE_PEER(sdk, Peer::McpSdk);
    const auto schema = home / "schema";
    SpawnOptions generate;
    generate.program = codex.string();
    generate.args = {"app-server", "generate-json-schema", "--out", schema.string()};
    generate.environment = peer_environment(home);
    generate.stdout_mode = StdioMode::Pipe;
    generate.stderr_mode = StdioMode::Pipe;
    PeerProcess generator(generate);
    const auto generated = generator.finish(std::chrono::seconds(60));
    ASSERT_TRUE(generated.status && generated.status->success()) << generated.err;

    int checked_requests = 0;
    int checked_answers = 0;
    for (int server = 1; server <= copies.servers->load(); ++server) {
        SCOPED_TRACE("app server " + std::to_string(server));
        SpawnOptions check;
        check.program = node.string();
        check.args = {test_fake("codex_schema_check.cjs").string(), sdk.string(), schema.string(),
                      copies.sent(server).string(), copies.received(server).string()};
        check.environment = peer_environment(home);
        check.stdout_mode = StdioMode::Pipe;
        check.stderr_mode = StdioMode::Pipe;
        PeerProcess checker(check);
        const auto checked = checker.finish(std::chrono::seconds(60));
        ASSERT_TRUE(checked.status) << "the schema check did not end";
        EXPECT_TRUE(checked.status->success()) << checked.out << checked.err;
        const auto summary = parse_json(checked.out);
        ASSERT_TRUE(summary) << checked.out << checked.err;
        checked_requests += (*summary)["checked"].get<int>();
        checked_answers += (*summary)["answers"].get<int>();
    }
    EXPECT_GE(checked_requests, requests);
    EXPECT_GE(checked_answers, answers);
}

}  // namespace zelk::test
