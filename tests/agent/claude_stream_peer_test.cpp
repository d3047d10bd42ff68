// The real `claude` program, run with the command line a Claude run gets and the fake Messages API
// on 127.0.0.1 as its model, read line by line through the stream decoder: the session, the answer
// and the end of the run come out as the run expects them.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/claude_stream.h"
#include "agent/command.h"
#include "base/json.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// Served by the fake API and expected back unchanged; the `å` also shows that text beyond ASCII
// survives the trip.
constexpr const char* REPLY = "Hej från modellen";

// Every decoded event of the run's output, until the run completes or fails (or the limit passes),
// and the lines that did not decode as JSON at all.
struct Decoded {
    std::vector<AgentStreamEvent> events;
    std::vector<std::string> undecodable;
    // Stays false when the limit passes or the output closes first, so the tests check it before
    // they look at the events.
    bool ended = false;
};

// Collects bytes until whole lines are there and decodes each one. Bytes after the last line feed
// wait for the next read, and are dropped if the output ends there.
Decoded read_until_end(int fd, std::chrono::seconds limit) {
    Decoded decoded;
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!decoded.ended && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        // The short wait lets the deadline be checked about five times a second even when the
        // program is silent. A timeout and an interrupted poll both just go round again.
        if (::poll(&waiting, 1, 200) <= 0) continue;
        char chunk[8192];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        // One read may bring several lines, and all of them are decoded even after the ending
        // event. Events that arrive in the same chunk behind it are therefore kept, which lets the
        // tests notice a second ending there.
        for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (line.empty()) continue;
            // A line that is not JSON is noted here; valid JSON that yields no event is passed
            // over without a record.
            if (!parse_json(line)) decoded.undecodable.push_back(line);
            auto event = parse_claude_line(line);
            if (!event) continue;
            if (std::holds_alternative<AgentStreamEvent::Completed>(event->value) ||
                std::holds_alternative<AgentStreamEvent::Failed>(event->value)) {
                decoded.ended = true;
            }
            decoded.events.push_back(std::move(*event));
        }
    }
    return decoded;
}

// Copies the events of one kind, in the order they arrived.
template <class T>
std::vector<T> all_of(const Decoded& decoded) {
    std::vector<T> out;
    for (const auto& event : decoded.events) {
        if (const T* found = std::get_if<T>(&event.value)) out.push_back(*found);
    }
    return out;
}

class ClaudeStreamPeer : public ::testing::Test {
protected:
    // Runs one turn in `mode` against `api`, with the program in its own process group that ends
    // with the run; answers the decoded output.
    Decoded run_turn(const std::filesystem::path& claude, const FakeModelApi& api, PermissionMode mode) {
        AgentCommandParams params;
        params.permission_mode = mode;
        params.working_folder = work_.path();
        params.session_name = "Zelk · test";
        AgentCommand command = build_agent_command(claude, Provider::Claude, params);
        SpawnOptions options = command.to_spawn_options();
        // Later entries win: the base environment comes first, then what the command asks for, and
        // last the address and key, so that the program talks to the fake API whatever was set
        // before.
        auto env = peer_environment(home_.path());
        for (const auto& [key, value] : command.env) env[key] = value;
        env["ANTHROPIC_BASE_URL"] = api.base_url();
        env["ANTHROPIC_API_KEY"] = "test-key";
        options.environment = env;
        options.stdin_mode = StdioMode::Pipe;
        options.stdout_mode = StdioMode::Pipe;
        options.stderr_mode = StdioMode::Null;
        PeerProcess run(options);
        EXPECT_TRUE(run.started()) << run.start_error();
        // The empty result has `ended` false, so the calling test stops at its first assertion.
        if (!run.started()) return {};
        // Held until the method returns, so the program's input stays open while its output is
        // read.
        UniqueFd input = run.child().take_stdin();
        const std::string turn = claude_user_message("Gör en kurs");
        // The turn must go out in a single write; a short one is reported, not continued.
        EXPECT_EQ(::write(input.get(), turn.data(), turn.size()), static_cast<ssize_t>(turn.size()));
        UniqueFd output = run.child().take_stdout();
        Decoded decoded = read_until_end(output.get(), 120s);
        return decoded;
    }

    TempDir home_;
    TempDir work_;
};

TEST_F(ClaudeStreamPeer, a_turn_of_the_real_program_decodes_into_session_answer_and_completion) {
    ZELK_REQUIRE_PEER(claude, Peer::Claude);
    FakeModelApi api(REPLY);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";

    const Decoded decoded = run_turn(claude, api, PermissionMode::Ask);
    ASSERT_TRUE(decoded.ended) << "the run did not end";
    // gtest evaluates the streamed message only when the check fails, so `front()` is not called
    // on an empty list.
    EXPECT_TRUE(decoded.undecodable.empty()) << decoded.undecodable.front();

    const auto sessions = all_of<AgentStreamEvent::SessionStarted>(decoded);
    ASSERT_FALSE(sessions.empty());
    EXPECT_FALSE(sessions[0].session_id.empty());
    const auto answers = all_of<AgentStreamEvent::AssistantText>(decoded);
    ASSERT_FALSE(answers.empty());
    // The text may arrive in more than one event; the last must be the full reply.
    EXPECT_EQ(answers.back().text, REPLY);
    EXPECT_TRUE(all_of<AgentStreamEvent::Failed>(decoded).empty());
    const auto completed = all_of<AgentStreamEvent::Completed>(decoded);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].text, std::optional<std::string>(REPLY));

    // The reply is a fixed text, so receiving it does not prove that the prompt was sent. The
    // requests the API recorded do: one of them must hold both the path and the prompt.
    bool prompt_seen = false;
    for (const auto& request : api.requests()) {
        if (request.find("/v1/messages") != std::string::npos && request.find("Gör en kurs") != std::string::npos) {
            prompt_seen = true;
        }
    }
    EXPECT_TRUE(prompt_seen);
}

TEST_F(ClaudeStreamPeer, a_failing_model_api_ends_the_run_as_failed_with_the_apis_message) {
    ZELK_REQUIRE_PEER(claude, Peer::Claude);
    // With 400 the API answers with an error in place of the reply.
    FakeModelApi api(REPLY, 400);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";

    const Decoded decoded = run_turn(claude, api, PermissionMode::Ask);
    ASSERT_TRUE(decoded.ended) << "the run did not end";
    const auto failed = all_of<AgentStreamEvent::Failed>(decoded);
    ASSERT_EQ(failed.size(), 1u);
    // Searched for and not compared whole, since the program may put words of its own around the
    // API's message.
    EXPECT_NE(failed[0].text.find(FakeModelApi::ERROR_TEXT), std::string::npos) << failed[0].text;
}

}  // namespace
}  // namespace zelk::test
