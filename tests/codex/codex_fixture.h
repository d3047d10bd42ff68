// Shared pieces of the Codex client tests: a recorder of session events, a gate that lets the
// watchdog tick only when a test says so, a connection whose input is a plain pipe the test reads,
// and the scripted fake app server (tests/fakes/fake_codex_app_server.py) started through the run
// context's spawn function.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "codex/app_server.h"
#include "codex/connection.h"
#include "codex/run_driver.h"
#include "codex/sessions.h"
#include "support/recording_page_events.h"
#include "support/test_support.h"

namespace zelk::test {

using namespace std::chrono_literals;

// Waits (in real time, bounded) until the predicate holds; for events that other threads cause.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The application ignores SIGPIPE at start-up; a write to a server that has gone must fail with
// EPIPE here too instead of ending the test program.
inline void ignore_sigpipe() {
    static const bool done = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Records every event a connection hands to its sink.
class EventRecorder {
public:
    CodexEventSink sink() {
        return [this](std::uint64_t serial, CodexSessionEvent event) {
            std::lock_guard lock(mutex_);
            serials_.push_back(serial);
            events_.push_back(std::move(event));
        };
    }
    std::vector<CodexSessionEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    template <class T>
    std::vector<T> of() const {
        std::vector<T> out;
        for (const auto& event : events()) {
            if (const T* found = std::get_if<T>(&event.value)) out.push_back(*found);
        }
        return out;
    }
    template <class T>
    bool wait_for(std::size_t count = 1, std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return of<T>().size() >= count; }, limit);
    }
    std::vector<std::uint64_t> serials() const {
        std::lock_guard lock(mutex_);
        return serials_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CodexSessionEvent> events_;
    std::vector<std::uint64_t> serials_;
};

// The watchdog's pause: each `step` lets exactly one tick run and waits until it is over.
class TickGate {
public:
    std::function<void()> pause() {
        return [self = shared()] { self->wait_turn(); };
    }
    // Returns false when no tick finished in time (the watchdog has ended).
    bool step(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(state_->mutex);
        // The watchdog must be waiting in its pause first, or the permit would let a tick run that
        // this step does not wait for.
        if (!state_->cv.wait_for(lock, limit, [&] { return state_->pauses >= 1; })) return false;
        const std::uint64_t target = state_->pauses + 1;
        ++state_->permits;
        state_->cv.notify_all();
        return state_->cv.wait_for(lock, limit, [&] { return state_->pauses >= target; });
    }
    void open() {
        std::lock_guard lock(state_->mutex);
        state_->opened = true;
        state_->cv.notify_all();
    }
    ~TickGate() { open(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::uint64_t permits = 0;
        std::uint64_t pauses = 0;
        bool opened = false;
        void wait_turn() {
            std::unique_lock lock(mutex);
            ++pauses;
            cv.notify_all();
            cv.wait(lock, [&] { return permits > 0 || opened; });
            if (permits > 0) --permits;
        }
    };
    std::shared_ptr<State> shared() { return state_; }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An environment on a manual clock, with short request waits and the gate as the watchdog's pause.
inline std::shared_ptr<CodexEnvironment> test_environment(const std::shared_ptr<ManualClock>& clock, TickGate& gate,
                                                          std::chrono::milliseconds request_timeout = 5s) {
    auto environment = std::make_shared<CodexEnvironment>();
    environment->clock = clock;
    environment->request_timeout = request_timeout;
    environment->turn_start_timeout = request_timeout;
    environment->watchdog_pause = gate.pause();
    return environment;
}

// A connection without a process: what it writes goes into a pipe the test reads line by line.
class PipeConnection {
public:
    explicit PipeConnection(std::shared_ptr<const CodexEnvironment> environment,
                            std::optional<CodexUploadEndpoint> upload = std::nullopt) {
        ignore_sigpipe();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end_.reset(fds[0]);
        CodexConnectionSetup setup;
        setup.serial = next_codex_connection_serial();
        setup.sink = recorder.sink();
        setup.upload_endpoint = std::move(upload);
        setup.input.reset(fds[1]);
        connection = std::make_shared<CodexConnection>(std::move(environment), std::move(setup));
    }
    // The next line written to the server, parsed; null when none comes within the limit.
    Json next_written(std::chrono::milliseconds limit = 2s) {
        while (true) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return *parse_json(line);
            }
            pollfd pfd{read_end_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
            char chunk[4096];
            ssize_t got = ::read(read_end_.get(), chunk, sizeof chunk);
            if (got <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    void close_server_input() { read_end_.reset(); }
    // Starts a turn on the connection in place of any running one, as a run start does: with its
    // id when one is given, else still waiting for it.
    void start_turn(const std::string& thread_id, const std::optional<std::string>& turn_id) {
        connection->take_turn();
        connection->serialized([&](const CodexConnection::Hold& hold) {
            ASSERT_TRUE(connection->claim_turn(hold, thread_id));
            if (turn_id) connection->bind_turn(hold, thread_id, *turn_id);
        });
    }
    bool has_turn() { return connection->has_turn(); }

    EventRecorder recorder;
    std::shared_ptr<CodexConnection> connection;

private:
    UniqueFd read_end_;
    std::string buffer_;
};

// The scripted fake app server and a run context that starts it in place of `codex`.
class FakeAppServer {
public:
    FakeAppServer() { ignore_sigpipe(); }

    // Writes the script for the next start(s) of the app server.
    void script(const Json& script) { write_file(script_path(), dump_compact(script)); }

    std::function<SpawnResult(const SpawnOptions&)> spawn() {
        return [this](const SpawnOptions& original) {
            SpawnOptions options = original;
            ++spawn_count;
            last_options = original;
            options.program = "/usr/bin/python3";
            std::vector<std::string> args = {std::string(ZELK_TEST_FAKES_DIR) + "/fake_codex_app_server.py",
                                             script_path().string(), log_path().string()};
            args.insert(args.end(), original.args.begin(), original.args.end());
            options.args = std::move(args);
            return spawn_process(options);
        };
    }

    // Every line of the log, parsed.
    std::vector<Json> log() const {
        std::vector<Json> out;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line)) {
            if (auto parsed = parse_json(line)) out.push_back(std::move(*parsed));
        }
        return out;
    }
    // The messages the app servers received, in order.
    std::vector<Json> received() const {
        std::vector<Json> out;
        for (const Json& entry : log()) {
            if (entry.contains("in")) out.push_back(entry["in"]);
        }
        return out;
    }
    std::vector<Json> received(const std::string& method) const {
        std::vector<Json> out;
        for (const Json& message : received()) {
            if (message.is_object() && message.value("method", "") == method) out.push_back(message);
        }
        return out;
    }
    std::vector<Json> starts() const {
        std::vector<Json> out;
        for (const Json& entry : log()) {
            if (entry.contains("start")) out.push_back(entry["start"]);
        }
        return out;
    }
    bool wait_received(const std::string& method, std::size_t count = 1, std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return received(method).size() >= count; }, limit);
    }

    std::filesystem::path script_path() const { return dir.path() / "script.json"; }
    std::filesystem::path log_path() const { return dir.path() / "log.jsonl"; }

    TempDir dir;
    int spawn_count = 0;
    SpawnOptions last_options;
};

// A run start wired to the fake: a fresh agent context whose page events are recorded, manual
// clock, the tick gate, and the connection's events recorded in place of the run event pump.
struct RunFixture {
    RunFixture() {
        agent.data_dir = data.path();
        agent.events = &page_events;
        context.agent = &agent;
        context.sessions = std::make_shared<CodexSessions>();
        context.environment = test_environment(clock, gate);
        context.spawn = fake.spawn();
        context.make_event_sink = [this](const std::string&) { return recorder.sink(); };
        inputs.window_label = "main";
        inputs.program = "/opt/codex/bin/codex";
        inputs.request.provider = Provider::Codex;
        inputs.request.prompt = "Gör en kurs";
        inputs.request.workspace_key = "ws-1";
        inputs.request.actor_id = "actor-1";
        inputs.agent_folder = data.path();
        inputs.upload = {"http://127.0.0.1:4555/mcp", "file-token"};
    }
    ~RunFixture() {
        // Every app server of the test ends with it, and every thread that served one. The
        // watchdogs wait in the gate, which lets them go first.
        gate.open();
        context.sessions->close_all();
        context.sessions->join_threads();
    }

    std::shared_ptr<CodexConnection> session() {
        const auto keys = context.sessions->keys();
        return keys.empty() ? nullptr : context.sessions->find(keys.front());
    }
    std::shared_ptr<RunControl> run(const std::string& run_id) { return agent.registry->find_run(run_id); }
    // The app-server driver of an active run.
    CodexAppServerDriver* driver(const std::string& run_id) {
        auto found = run(run_id);
        return found ? found->driver_as<CodexAppServerDriver>() : nullptr;
    }
    // The run events the page was sent, in order, but for the notice that a run got the standard
    // context, which every start here without the profile sends.
    std::vector<LocalAgentEvent> run_events() const {
        std::vector<LocalAgentEvent> out;
        for (const Json& detail : page_events.details(LOCAL_AGENT_EVENT_NAME)) {
            if (detail["kind"] == "activity" &&
                (detail["text"] == STANDARD_CONTEXT_TEXT_SV || detail["text"] == STANDARD_CONTEXT_TEXT_EN)) {
                continue;
            }
            LocalAgentEvent event;
            event.run_id = detail.value("runId", "");
            event.kind = agent_event_kind_from_name(detail.value("kind", "")).value_or(AgentEventKind::Activity);
            if (detail["text"].is_string()) event.text = detail["text"].get<std::string>();
            if (detail["sessionId"].is_string()) event.session_id = detail["sessionId"].get<std::string>();
            out.push_back(std::move(event));
        }
        return out;
    }
    std::vector<std::string> run_event_kinds() const {
        std::vector<std::string> kinds;
        for (const auto& event : run_events()) kinds.emplace_back(agent_event_kind_name(event.kind));
        return kinds;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TickGate gate;
    FakeAppServer fake;
    EventRecorder recorder;
    TempDir data;
    RecordingPageEvents page_events;
    AgentContext agent;
    CodexRunContext context;
    CodexRunInputs inputs;
};

// The requests a started turn needs: initialize, thread/start with policies, turn/start.
inline Json basic_auto(const std::string& thread_id = "thr-1", const std::string& turn_id = "turn-1") {
    return {{"initialize", Json::object()},
            {"thread/start",
             {{"thread", {{"id", thread_id}}},
              {"approvalPolicy", "on-request"},
              {"sandbox", {{"type", "workspaceWrite"}}}}},
            {"turn/start", {{"turn", {{"id", turn_id}}}}}};
}

}  // namespace zelk::test
