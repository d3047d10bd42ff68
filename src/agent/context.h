// What the local agent runs reach of the application: their run registry, the data folder, the
// page-event sink, and the desktop for native questions. The shell builds one for the life of the
// process and, before anything of it goes, stops the runs and joins the threads the registry owns
// (`RunRegistry::stop_all`, `join_threads`); tests build their own with a recording sink and a
// temporary folder.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/run_registry.h"
#include "base/result.h"
#include "services/locale_prompts.h"
#include "services/page_events.h"

namespace zelk {

class NativeTrustState;

struct AgentContext {
    // The run registry. Thread-safe.
    std::shared_ptr<RunRegistry> registry = std::make_shared<RunRegistry>();
    // The application data folder, or why it could not be had. Thread-safe to read.
    Result<std::filesystem::path> data_dir = fail("no data folder");
    // Where run and setup events go. Must outlive every run.
    PageEventSink* events = nullptr;
    // Native questions (start approvals, approvals of actions) and the language of their texts.
    PromptHost prompts;
    // The start contexts the user approved in this process.
    std::shared_ptr<NativeTrustState> trust;

    // The language of the native questions and of the texts that go with them: the page's choice,
    // else the desktop's preferred languages (`preferred_language`). Asked anew every time.
    // Thread-safe.
    Language language() const { return preferred_language(prompts.desktop); }
};

}  // namespace zelk
