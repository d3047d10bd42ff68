// An agent context over a headless desktop, for the tests of the agent runs.
#pragma once

#include <memory>

#include "agent/context.h"
#include "agent/native_trust.h"
#include "platform/headless/headless.h"
#include "services/page_events.h"

namespace zelk::test {

inline AgentContext make_agent_context(HeadlessPlatform& desktop, PageEventSink& events) {
    AgentContext agent;
    Platform& platform = desktop.platform();
    agent.data_dir = platform.data_dir;
    agent.events = &events;
    agent.prompts = PromptHost{platform.loop, platform.dialogs, platform.desktop};
    agent.trust = std::make_shared<NativeTrustState>();
    return agent;
}

}  // namespace zelk::test
