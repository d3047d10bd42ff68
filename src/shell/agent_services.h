// The services the agent bridge commands and the loopback upload endpoints use, built once by the
// application: the upload tool's reach into the keychain, the data folder, the file chooser and
// the maker's services, and everything a run start uses (the agent context, the upload endpoints,
// the Codex app-server connections, which reach the runs through the agent context).
#pragma once

#include <functional>
#include <memory>

#include "agent/context.h"
#include "base/interrupt.h"
#include "codex/sessions.h"
#include "config/app_context.h"
#include "local_agent/start.h"
#include "platform/platform.h"
#include "upload/local_upload_mcp.h"
#include "upload/upload_tool.h"

namespace zelk {

struct AgentServices {
    // For every upload tool call, the page's own and each endpoint's.
    UploadServices uploads;
    // For `local_agent_start`; its upload context makes each endpoint a tool around `uploads`.
    RunStartServices run_start;
};

// What the services are built from: the application's parts, which must outlive them.
struct AgentServiceParts {
    Platform* platform = nullptr;
    const AppContext* context = nullptr;
    AgentContext* agent = nullptr;
    std::shared_ptr<CodexSessions> codex_sessions;
    UploadServers* upload_servers = nullptr;
    // Tells the user that the file chooser could not be shown. Thread-safe.
    std::function<void()> picker_refused;
    // The application's end: it cuts short the uploads' keychain reads and HTTP requests.
    std::shared_ptr<const Interrupt> ending;
};

// Builds the services of the application, once, at start-up.
AgentServices build_agent_services(const AgentServiceParts& parts);

}  // namespace zelk
