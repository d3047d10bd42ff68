// The desktop as the core sees it: one object per concern, each with a GTK and a headless backend.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/launch_relay.h"
#include "platform/keychain.h"
#include "platform/navigation.h"
#include "platform/settings_store.h"
#include "platform/windows.h"

namespace zelk {

struct Platform {
    EventLoop* loop = nullptr;
    WindowSystem* windows = nullptr;
    // Modal prompts, alerts and open panels; the desktop session; the webview policy hooks.
    Dialogs* dialogs = nullptr;
    Desktop* desktop = nullptr;
    NavigationHooks* navigation = nullptr;
    Keychain* keychain = nullptr;
    SettingsStore* settings = nullptr;
    // The arguments this process was launched with (after the program name).
    std::vector<std::string> launch_arguments;
    // Later launches handed over by the single-instance listener, when there is one.
    LaunchRelay* later_launches = nullptr;
    // The application data folder, or why it could not be had. Operations that need it answer
    // their own error texts; start-up goes on without it.
    Result<std::filesystem::path> data_dir = fail("no data folder");
};

}  // namespace zelk
