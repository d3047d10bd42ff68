// The application's start-up, as the process entry runs it, until the splash page of the first
// window has finished loading: then it writes "ready" on standard output and ends at once, or,
// with ZELK_BENCH_STAY=1 in its environment, runs on as the application does.
// Started by bench_startup, which times it from process start, and by bench_memory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_platform.h"
#include "platform/linux/single_instance.h"
#include "platform/windows.h"
#include "shell/startup.h"

namespace {

gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 2) return TRUE;
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    const auto event = static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1]));
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_FINISHED && uri != nullptr && std::string_view(uri) == zelk::APP_SPLASH_URL) {
        static bool told = false;
        if (!told) {
            told = true;
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        }
        // ZELK_BENCH_STAY=1 keeps the program running (the memory benchmark measures it then).
        if (std::getenv("ZELK_BENCH_STAY") == nullptr) ::_exit(0);
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    zelk::prepare_process_runtime();
    std::error_code ec;
    auto claim = zelk::claim_single_instance(zelk::APP_IDENTIFIER, {}, std::filesystem::current_path(ec).string(),
                                             [](std::vector<std::string>, std::string) {});
    const zelk::PlatformBuilder build = [argc, argv](const zelk::AppContext& context) {
        auto platform = zelk::build_gtk_platform(
            {.application_name = context.product_name,
             .identifier = context.identifier,
             .default_icon_rgba = context.default_icon_rgba},
            argc, argv);
        if (platform) {
            g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));  // makes its signals known
            const guint signal = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
            g_signal_add_emission_hook(signal, 0, on_load_changed, nullptr, nullptr);
        }
        return platform;
    };
    return zelk::run_application(build, zelk::build_compiled_context);
}
