// The process entry: runtime set-up, the single-instance hand-over, then start-up.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "child/children.h"
#include "config/app_context.h"
#include "platform/launch_relay.h"
#include "platform/linux/single_instance.h"
#include "shell/startup.h"

#ifdef ZELK_HAVE_GTK
#include "platform/gtk/gtk_platform.h"
#endif

int main(int argc, char** argv) {
    // After an update restart this process still has the old program's children, the web engine's
    // processes among them, which nothing of this program waits for; they are reaped as they end.
    // First, before anything here starts a child.
    const zelk::ChildReaper child_reaper;
    zelk::prepare_process_runtime();
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();

    // A launch while the application runs hands its arguments to the running instance and ends.
    auto relay = std::make_shared<zelk::LaunchRelay>();
    std::unique_ptr<zelk::SingleInstance> listener;
    auto claim = zelk::claim_single_instance(zelk::APP_IDENTIFIER, args, cwd,
                                             [relay](std::vector<std::string> later_args, std::string later_cwd) {
                                                 relay->deliver(std::move(later_args), std::move(later_cwd));
                                             });
    if (!claim) {
        std::cerr << "[single-instance] " << claim.error() << " (starting without the hand-over)\n";
    } else if (claim->role == zelk::InstanceRole::Secondary) {
        // The running instance took the launch over; what was too long for it is refused here.
        if (!claim->left_out.empty()) {
            std::cerr << "[single-instance] "
                      << zelk::left_out_text(claim->left_out, zelk::SingleInstanceOptions{}.max_message_bytes) << '\n';
            return 1;
        }
        return 0;
    } else {
        listener = std::move(claim->listener);
    }

    const zelk::PlatformBuilder build_platform = [&](const zelk::AppContext& context) -> zelk::Result<zelk::Platform*> {
#ifdef ZELK_HAVE_GTK
        auto platform = zelk::build_gtk_platform({.application_name = context.product_name,
                                                  .identifier = context.identifier,
                                                  .default_icon_rgba = context.default_icon_rgba},
                                                 argc, argv);
        if (!platform) return platform;
        (*platform)->launch_arguments = args;
        (*platform)->later_launches = relay.get();
        return platform;
#else
        (void)context;
        return zelk::fail("this build has no window shell (GTK 3 and WebKitGTK 4.1 were not found)");
#endif
    };
    const int code =
        zelk::run_application(build_platform, zelk::build_compiled_context, [&listener] { listener.reset(); });
    listener.reset();
    return code;
}
