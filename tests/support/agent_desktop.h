// What the tests of agent runs start from: a headless desktop with a Vaskor window "main", an agent
// context over it whose page events are recorded, and command-line runs registered as a start
// would register them.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <mutex>
#include <string>

#include "agent/cli_run.h"
#include "agent/context.h"
#include "agent/run_registry.h"
#include "base/clock.h"
#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "support/agent_context.h"
#include "support/locale_override_guard.h"
#include "support/recording_page_events.h"
#include "support/test_support.h"

namespace zelk::test {

class AgentDesktopTest : public ::testing::Test {
protected:
    // The runs a test left are stopped, and their supervisors joined while the context they use is
    // still whole.
    ~AgentDesktopTest() override {
        agent_.registry->stop_all();
        agent_.registry->join_threads();
    }

    void SetUp() override {
        // The application ignores SIGPIPE at start-up; a write to a child that has gone must fail
        // here as it does there.
        ::signal(SIGPIPE, SIG_IGN);
        desktop_.loop.adopt_current_thread();
        WindowOptions options;
        options.label = "main";
        options.url = std::string(VASKOR_WEB_ORIGIN) + "/courses/1";
        ASSERT_TRUE(desktop_.windows.open_window(options));
    }

public:
    // A run start with a locale makes the page's language choice.
    LocaleOverrideGuard locale_;
    TempDir dir_;
    HeadlessPlatform desktop_{dir_.path() / "data"};
    RecordingPageEvents page_events_;
    AgentContext agent_ = make_agent_context(desktop_, page_events_);
};

// A command-line run of window "main", workspace "ws-1" and actor "a1", started now, with the driver
// of its provider around `child` (may be null) and the child's `input` (may be empty).
inline std::shared_ptr<RunControl> make_cli_run(const std::string& run_id, Provider provider = Provider::Claude,
                                                std::shared_ptr<ChildProcess> child = nullptr, UniqueFd input = {}) {
    auto run = std::make_shared<RunControl>(make_cli_run_driver(provider, std::move(child), std::move(input)));
    run->window_label = "main";
    run->run_id = run_id;
    run->workspace_key = "ws-1";
    run->actor_id = "a1";
    run->provider = provider;
    run->started_at = now_millis();
    return run;
}

// The driver of a run made by `make_cli_run`.
inline CliRunDriver& cli_driver(const RunControl& run) { return *run.driver_as<CliRunDriver>(); }

// Registers the run among the active runs, as a start does once the run is set up.
inline void add_active_run(RunRegistry& state, const std::shared_ptr<RunControl>& run) { state.add_run(run); }

}  // namespace zelk::test
