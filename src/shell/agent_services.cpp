#include "shell/agent_services.h"

#include <chrono>

#include "agent/receipts.h"
#include "agent/run_events.h"
#include "codex/event_pump.h"

namespace zelk {
namespace {

UploadServices build_upload_services(const AgentServiceParts& parts) {
    Platform& platform = *parts.platform;
    UploadServices services;
    services.data_dir = platform.data_dir;
    services.session = SessionStore{
        platform.keychain, parts.context->identifier, [] {
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        }};
    services.picker = UploadPickerHost{platform.loop, platform.dialogs, parts.picker_refused};
    services.destinations = default_upload_destinations();
    return services;
}

// What making a loopback upload endpoint needs: each endpoint gets a tool context of its own.
UploadContext build_upload_context(const AgentServiceParts& parts, const UploadServices& services) {
    UploadContext context;
    context.agent_state = parts.agent->state;
    context.make_tool_handler = [services](const UploadEndpointIdentity& identity) {
        auto tool = std::make_shared<UploadToolContext>();
        tool->services = services;
        tool->actor = identity.actor;
        tool->workspace = identity.workspace;
        tool->workspace_label = identity.workspace_label;
        tool->locale = identity.locale;
        tool->active_run_id = identity.active_run_id;
        return UploadToolHandler([tool](const Arguments& arguments) { return call_upload_tool(*tool, arguments); });
    };
    return context;
}

// The app-server side of Codex runs: the connections of the application and the event pump into
// its agent context.
CodexRunContext build_codex_run_context(const AgentServiceParts& parts) {
    AgentContext* agent = parts.agent;
    auto environment = std::make_shared<CodexEnvironment>();
    environment->prefers_swedish = [desktop = agent->prompts.desktop] { return prefers_swedish(desktop); };
    auto pump = std::make_shared<CodexPumpContext>();
    pump->emit_event = [agent](const std::string& window_label, LocalAgentEvent event) {
        emit_agent_event(*agent, window_label, std::move(event));
    };
    pump->record_receipt = [agent](RunControl& run, const ToolCallOutcome& outcome) {
        record_receipt(*agent, run, outcome);
    };
    pump->append_diagnostics = [agent](Provider provider, std::string_view workspace_key, std::string_view event_name,
                                       const std::optional<std::string>& run_id,
                                       std::optional<std::uint64_t> elapsed_millis) {
        append_diagnostics(*agent, provider, workspace_key, event_name, run_id, elapsed_millis);
    };
    CodexRunContext codex;
    codex.state = agent->state;
    codex.sessions = parts.codex_sessions;
    codex.environment = std::move(environment);
    codex.make_event_sink = codex_event_pump(std::move(pump));
    codex.emit_event = [agent](const std::string& window_label, LocalAgentEvent event) {
        emit_agent_event(*agent, window_label, std::move(event));
    };
    codex.record_context_profile = [agent](const std::string& window_label, const LocalAgentRequest& request,
                                           const std::string& run_id, const ContextProfile& profile) {
        record_context_profile(*agent, window_label, request.provider, request.workspace_key, request.locale, run_id,
                               profile);
    };
    codex.data_dir = agent->data_dir;
    return codex;
}

}  // namespace

AgentServices build_agent_services(const AgentServiceParts& parts) {
    AgentServices services;
    services.uploads = build_upload_services(parts);
    services.run_start.agent = parts.agent;
    services.run_start.upload_servers = parts.upload_servers;
    services.run_start.upload = build_upload_context(parts, services.uploads);
    services.run_start.codex = build_codex_run_context(parts);
    return services;
}

}  // namespace zelk
