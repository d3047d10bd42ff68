// A headless desktop with a Vaskor window "main", and fake agent programs: small Python scripts
// (their shared helpers are in tests/fakes/agent_prelude.py) that print scripted output, read
// their input and write what they read into files. The output reader and supervisor tests run
// real child processes through it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/output_readers.h"
#include "agent/run_registry.h"
#include "base/clock.h"
#include "base/json.h"
#include "child/spawn.h"
#include "platform/headless/headless.h"
#include "agent/run_events.h"
#include "support/agent_desktop.h"
#include "support/recording_page_events.h"
#include "services/vaskor_origin.h"
#include "support/test_support.h"

namespace zelk::test {

// Helpers every fake agent script starts with (tests/fakes/agent_prelude.py). DIR is the test's
// temporary folder.
inline const std::string& fake_agent_prelude() {
    static const std::string prelude = read_file(test_fake("agent_prelude.py"));
    return prelude;
}

class CliRunFixture : public AgentDesktopTest {
protected:
    void TearDown() override { set_clock(nullptr); }

    // Starts the script (after the prelude) as the child of a new run, registered in
    // `active_runs`, with its input in the run and its output and error in `stdout_` and
    // `stderr_`.
    std::shared_ptr<RunControl> start_fake(const std::string& body, Provider provider = Provider::Claude) {
        const auto script = dir_.path() / ("agent-" + std::to_string(++scripts_) + ".py");
        EXPECT_FALSE(fake_agent_prelude().empty()) << test_fake("agent_prelude.py");
        write_file(script, "DIR = " + dump_compact(Json(dir_.path().string())) + "\n" + fake_agent_prelude() + body);
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {script.string()};
        options.stdin_mode = StdioMode::Pipe;
        options.stdout_mode = StdioMode::Pipe;
        options.stderr_mode = StdioMode::Pipe;
        options.new_process_group = true;
        Result<ChildProcess> child = spawn_result_or_error(spawn_process(options));
        EXPECT_TRUE(child) << child.error();
        UniqueFd input = child->take_stdin();
        stdout_ = child->take_stdout();
        stderr_ = child->take_stderr();
        auto run = make_cli_run("local-1-" + std::to_string(scripts_), provider,
                                std::make_shared<ChildProcess>(std::move(*child)), std::move(input));
        add_active_run(*agent_.registry, run);
        return run;
    }

    CliStreamInput stream_input(const std::shared_ptr<RunControl>& run) {
        CliStreamInput input;
        input.run = run;
        input.provider = run->provider;
        input.stdout_reader = std::make_unique<BufferedLineReader>(std::move(stdout_));
        return input;
    }

    // Waits for the child and answers how it ended.
    static ExitStatus reap(RunControl& run) {
        ChildResult<ExitStatus> status = cli_driver(run).wait_child();
        EXPECT_TRUE(status) << status.error().message;
        return status ? *status : ExitStatus{};
    }

    // The detail of every page event the window got, in order.
    std::vector<Json> events() {
        std::vector<Json> out;
        for (const auto& event : page_events_.events()) {
            EXPECT_EQ(event.label, "main");
            EXPECT_EQ(event.name, LOCAL_AGENT_EVENT_NAME);
            out.push_back(event.detail);
        }
        return out;
    }

    // "kind" or "kind:text" of every page event; receipts as "receipt:<call id>:<state>", approvals
    // as "approval:<request id>".
    std::vector<std::string> summary() {
        std::vector<std::string> out;
        for (const Json& event : events()) {
            std::string line = event["kind"].get<std::string>();
            if (event.contains("receipt")) {
                line += ":" + event["receipt"]["call_id"].get<std::string>() + ":" +
                        event["receipt"]["state"].get<std::string>();
            } else if (event.contains("approval")) {
                line += ":" + event["approval"]["requestId"].get<std::string>();
            } else if (event["text"].is_string()) {
                line += ":" + event["text"].get<std::string>();
            }
            out.push_back(line);
        }
        return out;
    }

    std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

    UniqueFd stdout_;
    UniqueFd stderr_;
    int scripts_ = 0;
};

// Waits up to `limit` (real time, short) for the condition.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    return wait_until(condition, limit);
}

// True once no process has the pid any more (it was reaped, or it is gone).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or a zombie that only its new parent still has to reap.
inline bool process_dead(pid_t pid) {
    if (process_gone(pid)) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    stat >> pid_text >> name >> state;
    return !stat || state == "Z";
}

}  // namespace zelk::test
