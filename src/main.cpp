// The process entry: runtime set-up, then start-up of the application.
#include "shell/startup.h"

#ifdef ZELK_HAVE_GTK
#include "platform/gtk/gtk_platform.h"
#endif

int main(int argc, char** argv) {
    zelk::prepare_process_runtime();
#ifdef ZELK_HAVE_GTK
    const zelk::PlatformBuilder build_platform = [argc, argv](const zelk::AppContext& context) {
        return zelk::build_gtk_platform(context, argc, argv);
    };
#else
    (void)argc;
    (void)argv;
    const zelk::PlatformBuilder build_platform = [](const zelk::AppContext&) -> zelk::Result<zelk::Platform*> {
        return zelk::fail("this build has no window shell (GTK 3 and WebKitGTK 4.1 were not found)");
    };
#endif
    return zelk::run_application(build_platform, zelk::build_compiled_context);
}
