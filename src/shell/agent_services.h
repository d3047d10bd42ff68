// The services the agent bridge commands and the loopback upload endpoints use, built once by the
// application: the upload tool's reach into the keychain, the data folder, the file chooser and
// the maker's services, and everything a run start uses (the agent context, the upload endpoints,
// the Codex app server with its event pump).
#pragma once

#include "local_agent/start.h"
#include "upload/local_upload_mcp.h"
#include "upload/upload_tool.h"

namespace zelk {

class Application;

struct AgentServices {
    // For every upload tool call, the page's own and each endpoint's.
    UploadServices uploads;
    // For `local_agent_start`; its upload context makes each endpoint a tool around `uploads`.
    RunStartServices run_start;
};

// Builds the services of the application, which must outlive them and already hold the agent
// context, the Codex sessions and the upload endpoints. Once, at start-up.
AgentServices build_agent_services(Application& app);

}  // namespace zelk
