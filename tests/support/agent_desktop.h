// What the tests of agent runs start from: a headless desktop with a Vaskor window "main", an agent
// context over it whose page events are recorded, and command-line runs registered as a start
// would register them.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <mutex>
#include <string>

#include "agent/context.h"
#include "agent/state.h"
#include "base/clock.h"
#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "support/agent_context.h"
#include "support/recording_page_events.h"
#include "support/test_support.h"

namespace zelk::test {

class AgentDesktopTest : public ::testing::Test {
protected:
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
    TempDir dir_;
    HeadlessPlatform desktop_{dir_.path() / "data"};
    RecordingPageEvents page_events_;
    AgentContext agent_ = make_agent_context(desktop_, page_events_);
};

// A command-line run of window "main", workspace "ws-1" and actor "a1", started now; the caller gives
// it its child and input.
inline std::shared_ptr<RunControl> make_cli_run(const std::string& run_id, Provider provider = Provider::Claude) {
    auto run = std::make_shared<RunControl>();
    run->window_label = "main";
    run->run_id = run_id;
    run->workspace_key = "ws-1";
    run->actor_id = "a1";
    run->provider = provider;
    run->is_cli = true;
    run->started_at = now_millis();
    return run;
}

// Registers the run among the active runs, as a start does once the run is set up.
inline void add_active_run(LocalAgentState& state, const std::shared_ptr<RunControl>& run) {
    std::lock_guard lock(state.active_runs_mutex);
    state.active_runs[run->run_id] = run;
}

}  // namespace zelk::test
