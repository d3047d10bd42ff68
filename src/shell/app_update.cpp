#include "shell/app_update.h"

#include <exception>
#include <iostream>
#include <thread>

#include "base/fatal.h"
#include "child/children.h"
#include "shell/app.h"

namespace zelk {
namespace {

std::string plugin_text(const Json& plugins, const Json::json_pointer& pointer) {
    return plugins.contains(pointer) && plugins.at(pointer).is_string() ? plugins.at(pointer).get<std::string>() : "";
}

}  // namespace

UpdateSettings compiled_update_settings(const AppContext& context, RestartSteps restart) {
    UpdateSettings settings;
    settings.endpoint = plugin_text(context.plugins, Json::json_pointer("/updater/endpoints/0"));
    settings.public_key = plugin_text(context.plugins, Json::json_pointer("/updater/pubkey"));
    settings.current_version = context.package.version;
    // An install that a kill cut short is put right before anything looks at the folder.
    settings.install_dir = installed_app_folder().and_then(repair_interrupted_install);
    settings.restart = std::move(restart);
    settings.launch_delay = LAUNCH_CHECK_DELAY;
    return settings;
}

void start_update_check(Application& app, UpdateCheckOrigin origin) {
    auto settings = app.update_settings();
    auto context = std::make_shared<UpdateContext>();
    context->status = app.update_status();
    if (!context->status) return;
    context->events = app.update_events();
    if (settings) {
        context->settings = std::move(*settings);
    } else {
        context->settings.install_dir = fail("this application has no updater");
    }
    // The application owns the thread and joins it when it goes.
    const Status started = app.update_checks().start(std::move(context), [origin](UpdateContext& check) {
        if (origin == UpdateCheckOrigin::Launch) {
            update_on_launch(check);
        } else {
            run_update_check(check, origin);
        }
    });
    if (!started && origin == UpdateCheckOrigin::Launch) fatal("failed to start the update check: " + started.error());
}

Result<OrderedJson> app_update_restart(Application& app, Language language) {
    std::optional<std::string> ready;
    if (auto status = app.update_status()) ready = ready_update_version(*status);
    if (!ready) return fail(std::string(text_in(language, NO_UPDATE_WAITING_SV, NO_UPDATE_WAITING_EN)));
    if (app.busy()) return fail(std::string(text_in(language, AI_STILL_WORKING_SV, AI_STILL_WORKING_EN)));

    app.stop_work();
    const auto settings = app.update_settings();
    Status restarted = settings && settings->install_dir ? restart_into(*settings->install_dir, settings->restart)
                                                         : fail("this application has no updater");
    // Only a failed restart comes back here; the page is told so instead of waiting for ever. The
    // application goes on, and may start its child programs again.
    allow_child_starts();
    std::cerr << "[update] " << restarted.error() << '\n';
    return fail(
        std::string(text_in(language, "Den nya versionen kunde inte startas. Avsluta Zelk Vaskor och öppna appen igen.",
                            "The new version could not be started. Quit Zelk Vaskor and open it again.")));
}

}  // namespace zelk
