/*
 * Wires the application's parts into the services used by uploads and agent runs. The upload
 * services are built first, because the run start's upload context takes a copy of them for the
 * endpoints it will serve. Nothing is checked for null here, so the platform, context and agent
 * pointers must be set.
 */
#include "shell/agent_services.h"

#include <chrono>

namespace zelk {
namespace {

UploadServices build_upload_services(const AgentServiceParts& parts) {
    Platform& platform = *parts.platform;
    UploadServices services;
    services.data_dir = platform.data_dir;
    services.session = SessionStore{
        platform.keychain, parts.context->identifier,
        [] {
            // Whole seconds since the Unix epoch, with the fraction cut off.
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        },
        parts.ending};
    services.picker = UploadPickerHost{platform.loop, platform.dialogs, parts.picker_refused};
    services.destinations = default_upload_destinations();
    // The same interrupt as the session store's, so raising it once reaches both.
    services.http.cancel = parts.ending;
    return services;
}

// What making a loopback upload endpoint needs: each endpoint gets a tool context of its own.
UploadContext build_upload_context(const AgentServiceParts& parts, const UploadServices& services) {
    UploadContext context;
    // Read once, here, so the agent context must already hold its registry.
    context.agent_state = parts.agent->registry;
    // The services are captured by value, so the handlers do not depend on the `AgentServices`
    // object staying where it is.
    context.make_tool_handler = [services](const UploadEndpointIdentity& identity) {
        auto tool = std::make_shared<UploadToolContext>();
        tool->services = services;
        tool->actor = identity.actor;
        tool->workspace = identity.workspace;
        tool->workspace_label = identity.workspace_label;
        tool->locale = identity.locale;
        tool->active_run_id = identity.active_run_id;
        // The handler shares ownership of its tool context, which therefore lives as long as the
        // last copy of the handler.
        return UploadToolHandler([tool](const Arguments& arguments) { return call_upload_tool(*tool, arguments); });
    };
    return context;
}

// The app-server side of Codex runs: the connections of the application, which reach the runs
// through its agent context.
CodexRunContext build_codex_run_context(const AgentServiceParts& parts) {
    CodexRunContext codex;
    codex.agent = parts.agent;
    codex.sessions = parts.codex_sessions;
    codex.environment = std::make_shared<CodexEnvironment>();
    return codex;
}

}  // namespace

AgentServices build_agent_services(const AgentServiceParts& parts) {
    AgentServices services;
    services.uploads = build_upload_services(parts);
    services.run_start.agent = parts.agent;
    services.run_start.upload_servers = parts.upload_servers;
    // Must come after `uploads` is filled: changes made to it later would not reach the copy taken
    // here.
    services.run_start.upload = build_upload_context(parts, services.uploads);
    services.run_start.codex = build_codex_run_context(parts);
    return services;
}

}  // namespace zelk
