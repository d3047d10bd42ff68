// Runs started the way the page starts them (`local_agent_start`), with the real agent programs of
// the test peers in place of the user's: a fresh home, the fake model API on 127.0.0.1 as the model,
// and the maker's MCP server served for its compiled-in https host by a local fake
// (tests/fakes/fake_maker_mcp.py) behind a proxy that refuses every other host, so nothing leaves
// the machine.
//
// The start spawns the program through its `spawn` service; the fixture's spawn gives the child
// the peer environment (plus what the start itself sets for the program), keeps a copy of every
// line the program writes, can run it as an unprivileged user, and notes every child it started,
// so a test can show that none is left.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/command.h"
#include "local_agent/cancel.h"
#include "agent/native_trust.h"
#include "agent/profile_check.h"
#include "agent/run_events.h"
#include "agent/start_checks.h"
#include "agent/workspace.h"
#include "base/json.h"
#include "local_agent/start.h"
#include "support/agent_desktop.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace zelk::test {

using namespace std::chrono_literals;

inline constexpr const char* RUN_WORKSPACE = "0b7f3c52-1d6e-4a8b-9c3d-2e5f6a7b8c9d";
inline constexpr const char* RUN_ACTOR = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The user the unprivileged runs run as ("nobody").
inline constexpr uid_t UNPRIVILEGED_ID = 65534;
// How long a real run may take from the start to its final event on a busy machine.
inline constexpr std::chrono::seconds RUN_LIMIT{150};
// The profile check's polls and the start's wait for its verdict on a busy machine.
inline constexpr std::size_t PATIENT_PROFILE_ATTEMPTS = 400;
inline constexpr std::chrono::milliseconds PATIENT_PROFILE_TIMEOUT{90'000};

inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The maker's MCP server at its compiled-in host, faked on 127.0.0.1 (tests/fakes/fake_maker_mcp.py).
class FakeMakerMcp {
public:
    FakeMakerMcp() {
        std::string host = zelk_mcp_endpoint_url().substr(std::string("https://").size());
        host = host.substr(0, host.find('/'));
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {test_fake("fake_maker_mcp.py").string(), dir_.path().string(), host};
        options.stdin_mode = StdioMode::Pipe;
        options.stdout_mode = StdioMode::Pipe;
        process_ = std::make_unique<PeerProcess>(options);
        if (!process_->started()) return;
        UniqueFd out = process_->child().take_stdout();
        std::string line;
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
        if (auto parsed = parse_json(line)) {
            proxy_ = (*parsed)["proxy"].get<std::string>();
            ca_ = (*parsed)["ca"].get<std::string>();
        }
        ::chmod(dir_.path().c_str(), 0755);  // the certificate is read by unprivileged runs too
    }
    bool started() const { return !proxy_.empty(); }
    // "http://127.0.0.1:PORT", the proxy that reaches the maker's host.
    const std::string& proxy() const { return proxy_; }
    // The certificate the fake serves the maker's host with.
    const std::string& ca() const { return ca_; }
    // The MCP methods the server was asked for, in order, and whether any carried an Authorization
    // header.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& line : lines_of(dir_.path() / "maker-requests.jsonl"))
            out.push_back(Json::parse(line)["method"]);
        return out;
    }
    bool saw_authorization() const {
        for (const auto& line : lines_of(dir_.path() / "maker-requests.jsonl")) {
            if (Json::parse(line)["authorization"] == true) return true;
        }
        return false;
    }

private:
    TempDir dir_;
    std::unique_ptr<PeerProcess> process_;
    std::string proxy_;
    std::string ca_;
};

class RunPeer : public AgentDesktopTest {
protected:
    void SetUp() override {
        AgentDesktopTest::SetUp();
        services_.agent = &agent_;
        services_.upload_servers = &servers_;
        services_.upload.agent_state = agent_.registry;
        services_.codex.agent = &agent_;
        services_.codex.sessions = sessions_;
        services_.find_program = [this](Provider) { return program_; };
        services_.probe_version = [this](const std::string& program) { return probe_version(program); };
        services_.spawn = [this](const SpawnOptions& options) { return spawn_peer(options); };
        // The production check, with more polls and a longer wait: peer tests run side by side on a
        // loaded machine, where the program may take longer to connect its servers than on a user's.
        services_.verify_profile = [](UniqueFd input, UniqueFd output, ProfileVerdictSender sender) {
            ProfileCheckOptions options;
            options.attempts = PATIENT_PROFILE_ATTEMPTS;
            verify_vaskor_profile(std::move(input), std::move(output), std::move(sender), options);
        };
        services_.profile_timeout = PATIENT_PROFILE_TIMEOUT;
        // No app server: a Codex run takes its `exec` fallback, the path these tests follow.
        services_.start_codex = [](const CodexRunContext&, const CodexRunInputs&) {
            return tl::expected<CodexRunStarted, CodexStartFailure>(
                tl::unexpected(CodexStartFailure{CodexStartFailure::Kind::AppServerUnavailable, "no app server"}));
        };
        std::filesystem::create_directories(home());
    }

    void TearDown() override {
        // A run a failed test left running is stopped through the page's own cancel.
        for (const auto& run : agent_.registry->active_runs()) (void)local_agent_cancel_run(agent_, run->run_id);
        EXPECT_TRUE(until([&] { return active_runs() == 0; }, 30s));
        EXPECT_TRUE(no_child_left());
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    // Every line the program wrote to its standard output, over all its children.
    std::filesystem::path stream_log() const { return dir_.path() / "stream.jsonl"; }

    // The model API, the maker's server and the program the runs use.
    void use_peers(const std::filesystem::path& program, const FakeModelApi& api, const FakeMakerMcp& maker) {
        program_ = program.string();
        extra_env_["ANTHROPIC_BASE_URL"] = api.base_url();
        extra_env_["ANTHROPIC_API_KEY"] = "test-key";
        extra_env_["HTTPS_PROXY"] = maker.proxy();
        extra_env_["https_proxy"] = maker.proxy();
        // The `claude` program trusts the fake's certificate through its setting for an extra CA.
        extra_env_["NODE_EXTRA_CA_CERTS"] = maker.ca();
    }

    // Runs the program as the unprivileged user: the folders it works in become that user's, and
    // the program is reached through a hard link in a folder that user may enter (the installed
    // peers may sit in a home only root can enter).
    void run_unprivileged(const std::filesystem::path& program) {
        unprivileged_ = true;
        ::chmod(programs_.path().c_str(), 0755);
        const auto linked = programs_.path() / program.filename();
        std::error_code error;
        std::filesystem::create_hard_link(std::filesystem::canonical(program), linked, error);
        if (error) std::filesystem::copy_file(std::filesystem::canonical(program), linked, error);
        ASSERT_FALSE(error) << error.message();
        program_ = linked.string();
    }

    LocalAgentRequest request(Provider provider, PermissionMode mode = PermissionMode::Ask) {
        LocalAgentRequest request;
        request.provider = provider;
        request.prompt = "Skriv en sammanfattning";
        request.workspace_key = RUN_WORKSPACE;
        request.workspace_label = "Kurs i alfa";
        request.actor_id = RUN_ACTOR;
        request.locale = "sv";
        request.permission_mode = mode;
        return request;
    }

    // The start as the page asks for it, with the start approved beforehand.
    Result<OrderedJson> start(LocalAgentRequest request) {
        agent_.trust->approve(
            start_approval_key(provider_name(request.provider), request.workspace_key, request.actor_id));
        return local_agent_start(services_, "main", std::move(request));
    }

    // The folder the run works in.
    std::filesystem::path agent_folder() {
        auto folder = prepare_agent_workspace(agent_.data_dir, RUN_WORKSPACE, RUN_ACTOR);
        EXPECT_TRUE(folder) << folder.error();
        return folder ? *folder : std::filesystem::path();
    }

    // The page events of the run, in order.
    std::vector<Json> run_events(const std::string& run_id) {
        std::vector<Json> out;
        for (const Json& event : page_events_.details(LOCAL_AGENT_EVENT_NAME)) {
            if (event["runId"] == run_id) out.push_back(event);
        }
        return out;
    }
    std::vector<std::string> kinds(const std::string& run_id) {
        std::vector<std::string> out;
        for (const Json& event : run_events(run_id)) out.push_back(event["kind"]);
        return out;
    }
    // The run's final event ("done", "error" or "cancelled"), once it came.
    std::optional<Json> final_event(const std::string& run_id) {
        for (const Json& event : run_events(run_id)) {
            if (event["kind"] == "done" || event["kind"] == "error" || event["kind"] == "cancelled") return event;
        }
        return std::nullopt;
    }
    bool wait_for_end(const std::string& run_id) {
        return until([&] { return final_event(run_id).has_value(); }, RUN_LIMIT);
    }

    std::size_t active_runs() { return agent_.registry->active_run_count(); }

    // The profile reason the start logged last.
    std::optional<std::string> profile_reason() {
        std::optional<std::string> reason;
        for (const auto& line : lines_of(dir_.path() / "data" / DIAGNOSTICS_FILE_NAME)) {
            const Json value = Json::parse(line);
            if (value["event"] == "context_profile") reason = value["reason"].get<std::string>();
        }
        return reason;
    }

    // The lines the program wrote whose "type" the run's reader neither acts on nor knowingly
    // leaves aside. A new kind of line from a new program version shows up here instead of being
    // dropped without anyone noticing.
    std::vector<std::string> unexpected_stream_lines() {
        // Acted on by the stream decoder.
        static const std::set<std::string> decoded = {
            "system", "stream_event", "assistant", "user", "result", "control_request", "control_cancel_request"};
        // Answers to the profile check's own requests, which the check reads before the run does.
        static const std::set<std::string> ignored = {"control_response"};
        std::vector<std::string> out;
        for (const auto& line : lines_of(stream_log())) {
            auto value = parse_json(line);
            const std::string type = value && value->is_object() && (*value)["type"].is_string()
                                         ? (*value)["type"].get<std::string>()
                                         : std::string();
            if (!decoded.count(type) && !ignored.count(type)) out.push_back(line.substr(0, 300));
        }
        return out;
    }

public:
    // The JSON bodies of the model requests that carry the run's turns (not the program's side
    // calls, which offer no tools).
    static std::vector<Json> turn_requests(const FakeModelApi& api) {
        std::vector<Json> out;
        for (const auto& line : api.requests()) {
            const Json request = Json::parse(line);
            if (request["method"] != "POST" || !request["body"].is_object()) continue;
            const Json& body = request["body"];
            if (body.contains("tools") && body["tools"].is_array() && !body["tools"].empty()) out.push_back(body);
        }
        return out;
    }

protected:
    bool no_child_left() {
        std::vector<pid_t> pids;
        {
            std::lock_guard lock(pids_mutex_);
            pids = pids_;
        }
        for (pid_t pid : pids) {
            // The whole group: the program and anything it started.
            if (!until([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }, 20s)) return false;
        }
        return true;
    }

    template <typename Condition>
    static bool until(Condition condition, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }

    RunStartServices services_;
    std::shared_ptr<CodexSessions> sessions_ = std::make_shared<CodexSessions>();
    UploadServers servers_;
    std::optional<std::string> program_;
    std::map<std::string, std::string> extra_env_;

private:
    // The program's version as the start would read it, asked with the peer environment.
    std::optional<std::string> probe_version(const std::string& program) {
        SpawnOptions options;
        options.program = program;
        options.args = {"--version"};
        options.environment = peer_environment(home());
        options.stdout_mode = StdioMode::Pipe;
        options.stderr_mode = StdioMode::Null;
        PeerProcess probe(options);
        const auto finished = probe.finish(60s);
        std::string out = finished.out.substr(0, finished.out.find('\n'));
        if (!finished.status || !finished.status->success() || out.empty()) return std::nullopt;
        return out;
    }

    SpawnResult spawn_peer(const SpawnOptions& original) {
        SpawnOptions options = original;
        auto env = peer_environment(home());
        // What the start sets for the program on top of this process's environment (its search
        // path, the endpoint's token, the profile's switches) goes through; nothing else does.
        if (original.environment) {
            for (const auto& [key, value] : *original.environment) {
                const char* own = std::getenv(key.c_str());
                if (!own || value != own) env[key] = value;
            }
        }
        for (const auto& [key, value] : extra_env_) env[key] = value;
        options.environment = env;
        // The program writes into `tee`, which keeps a copy of every line and passes it on. The shell
        // ends only after `tee` has passed on and copied the last line, with the program's status, so
        // the group kill at the run's end never cuts the stream short; all three share the group.
        options.program = "/bin/bash";
        options.args = {"-c", "set -o pipefail; \"$@\" | tee -a \"$0\"", stream_log().string(), original.program};
        options.args.insert(options.args.end(), original.args.begin(), original.args.end());
        if (unprivileged_) {
            own_folders_for_unprivileged_user();
            std::vector<std::string> args = {"--reuid=" + std::to_string(UNPRIVILEGED_ID),
                                             "--regid=" + std::to_string(UNPRIVILEGED_ID), "--clear-groups", "--",
                                             options.program};
            args.insert(args.end(), options.args.begin(), options.args.end());
            options.program = "/usr/bin/setpriv";
            options.args = std::move(args);
        }
        SpawnResult spawned = spawn_process(options);
        if (spawned) {
            std::lock_guard lock(pids_mutex_);
            pids_.push_back(spawned->pid());
        }
        return spawned;
    }

    void own_folders_for_unprivileged_user() {
        std::error_code error;
        const auto give = [](const std::filesystem::path& path) {
            (void)::lchown(path.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID);
        };
        give(dir_.path());
        for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            give(it->path());
        }
    }

    TempDir programs_;
    bool unprivileged_ = false;
    std::mutex pids_mutex_;
    std::vector<pid_t> pids_;
};

}  // namespace zelk::test
