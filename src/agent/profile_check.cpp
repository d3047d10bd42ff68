#include "agent/profile_check.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace zelk {

ProfileCheck::ProfileCheck(ChildProcess& child, ProfileVerifier verify) : child_(child) {
    UniqueFd input = child.take_stdin();
    if (!input) return;
    UniqueFd output = child.take_stdout();
    if (!output) return;  // closes the input
    // The thread's body must be copyable; the pipes it takes over are held here until it runs,
    // and closed with it when no thread can be started.
    struct Pipes {
        UniqueFd input;
        UniqueFd output;
    };
    auto pipes = std::make_shared<Pipes>(Pipes{std::move(input), std::move(output)});
    auto channel = std::make_shared<OneShotChannel<Result<ProfileHandoff>>>();
    auto started = thread_.start([verify = std::move(verify), pipes = std::move(pipes), channel] {
        ProfileVerdictSender sender(channel);
        try {
            verify(std::move(pipes->input), std::move(pipes->output), std::move(sender));
        } catch (...) {
            // The check failed without a verdict; the closed channel tells the start so.
        }
    });
    if (!started) return;
    channel_ = std::move(channel);
}

ProfileCheck::~ProfileCheck() { join(); }

void ProfileCheck::join() { thread_.join_all(); }

Result<ProfileHandoff> ProfileCheck::verdict(std::chrono::milliseconds timeout) {
    if (!channel_) return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));
    // A supervisor killed from outside leaves what the program started holding its output, and the
    // check would wait for it to the deadline; the look that finds the supervisor gone ends that
    // group, and the wait.
    const ChildResult<void> looked = wait_looking_at(
        child_, [&] { return channel_->closed(); }, std::chrono::steady_clock::now() + timeout);
    if (!looked) {
        // The receiver goes: a verdict that still comes is dropped by the sender.
        (void)channel_->receive_until(std::chrono::steady_clock::now());
        return fail(looked.error().message);
    }
    // Too late or never: a verdict that still comes is dropped by the sender.
    auto verdict = channel_->receive_until(std::chrono::steady_clock::now());
    if (!verdict) return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));
    return std::move(*verdict);
}

namespace {

const Json* find_server(const Json& servers, std::string_view name) {
    for (const Json& server : servers) {
        if (!server.is_object()) continue;
        auto it = server.find("name");
        if (it != server.end() && it->is_string() && it->get_ref<const std::string&>() == name) return &server;
    }
    return nullptr;
}

enum class ServerState { Undecided, Connected, Failed };

ServerState server_state(const Json* server) {
    if (server == nullptr) return ServerState::Undecided;
    auto it = server->find("status");
    if (it == server->end() || !it->is_string()) return ServerState::Undecided;
    const auto& status = it->get_ref<const std::string&>();
    if (status == "pending") return ServerState::Undecided;
    return status == "connected" ? ServerState::Connected : ServerState::Failed;
}

}  // namespace

std::optional<std::string> judge_mcp_status(const Json& payload) {
    if (!payload.is_object()) return std::string(PROFILE_METADATA_UNAVAILABLE_TEXT);
    auto servers = payload.find("mcpServers");
    if (servers == payload.end() || !servers->is_array()) return std::string(PROFILE_METADATA_UNAVAILABLE_TEXT);
    switch (server_state(find_server(*servers, PROFILE_UPLOAD_SERVER_NAME))) {
        case ServerState::Undecided: return std::nullopt;
        case ServerState::Failed: return std::string(PROFILE_FILE_TOOL_NOT_CONNECTED_TEXT);
        case ServerState::Connected: break;
    }
    switch (server_state(find_server(*servers, PROFILE_MAKER_SERVER_NAME))) {
        case ServerState::Undecided: return std::nullopt;
        case ServerState::Failed: return std::string(PROFILE_ZELK_MCP_NOT_READY_TEXT);
        case ServerState::Connected: break;
    }
    // Any further server means the profile's "only these servers" did not hold.
    if (servers->size() != 2) return std::string(PROFILE_METADATA_UNAVAILABLE_TEXT);
    return std::string();
}

namespace {

Status run_profile_exchange(int input, BufferedLineReader& reader, const ProfileCheckOptions& options) {
    auto init = send_claude_control_request(input, reader, "initialize", PROFILE_INIT_REQUEST_ID);
    if (!init) return fail(init.error());
    auto commands = init->is_object() ? init->find("commands") : init->end();
    if (!init->is_object() || commands == init->end() || !commands->is_array() || !commands->empty()) {
        return fail(std::string(PROFILE_METADATA_UNAVAILABLE_TEXT));
    }
    for (std::size_t attempt = 0;; ++attempt) {
        auto status = send_claude_control_request(input, reader, "mcp_status",
                                                  std::string(PROFILE_MCP_REQUEST_ID_PREFIX) + std::to_string(attempt));
        if (!status) return fail(status.error());
        if (auto verdict = judge_mcp_status(*status)) {
            if (verdict->empty()) return {};
            return fail(std::move(*verdict));
        }
        if (options.pause) {
            options.pause();
        } else {
            std::this_thread::sleep_for(PROFILE_MCP_POLL_MS);
        }
        if (attempt + 1 >= options.attempts) return fail(std::string(PROFILE_ZELK_MCP_NOT_READY_TEXT));
    }
}

}  // namespace

void verify_vaskor_profile(UniqueFd input, UniqueFd output, ProfileVerdictSender sender,
                           const ProfileCheckOptions& options) {
    auto reader = std::make_unique<BufferedLineReader>(std::move(output));
    Status verdict = run_profile_exchange(input.get(), *reader, options);
    if (!verdict) {
        // Closed before the verdict goes out, so a child nobody stops still sees its input end.
        input.reset();
        reader.reset();
        sender.send(fail(verdict.error()));
        return;
    }
    ProfileHandoff handoff;
    handoff.input = std::move(input);
    handoff.buffered = reader->take_buffered();
    handoff.output = reader->release_fd();
    sender.send(std::move(handoff));
}

}  // namespace zelk
