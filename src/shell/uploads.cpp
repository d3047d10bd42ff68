/*
 * Wires the application's parts into what upload calls need. One function gathers the services;
 * the other hands out a factory that joins a copy of them with an endpoint's identity, and the
 * resulting handler passes both to call_upload_tool. The picker's callback and the factory's
 * services refer back to the application.
 */
#include "shell/uploads.h"

#include <chrono>

#include "shell/app.h"
#include "shell/navigation.h"

namespace zelk {

UploadServices upload_services(Application& app) {
    UploadServices services;
    services.data_dir = app.platform().data_dir;
    // The session store gets its clock as a function that answers in whole seconds since the Unix
    // epoch.
    services.session = SessionStore{app.platform().keychain, app.context().identifier, [] {
                                        return std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                            .count();
                                    }};
    services.picker = UploadPickerHost{app.platform().loop, app.platform().dialogs,
                                       [&app] { show_picker_refused_alert(app); }};
    services.destinations = default_upload_destinations();
    return services;
}

UploadContext upload_context(Application& app) {
    UploadContext context;
    context.agent_state = app.agent_state();
    // The services are gathered once, when this lambda is made; each endpoint then gets a copy.
    context.make_tool_handler = [services = upload_services(app)](const UploadEndpointIdentity& identity) {
        auto tool = std::make_shared<UploadToolContext>();
        tool->services = services;
        tool->actor = identity.actor;
        tool->workspace = identity.workspace;
        tool->workspace_label = identity.workspace_label;
        tool->locale = identity.locale;
        tool->active_run_id = identity.active_run_id;
        // The handler keeps its context alive through the shared pointer, and copies of the
        // handler share that one context.
        return UploadToolHandler([tool](const Arguments& arguments) { return call_upload_tool(*tool, arguments); });
    };
    return context;
}

}  // namespace zelk
