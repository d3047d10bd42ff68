// Start-up and the life of the process: from the process entry to the end of the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/fatal.h"
#include "base/result.h"
#include "config/app_context.h"
#include "platform/platform.h"

namespace zelk {

class Application;

// Builds the desktop once the configuration is known. The backend owns what it creates for the
// life of the process.
using PlatformBuilder = std::function<Result<Platform*>(const AppContext& context)>;
// Builds the compiled-in configuration; runs on a thread of its own.
using ContextBuilder = std::function<Result<std::shared_ptr<const AppContext>>()>;

// The runtime set-up before anything else: standard descriptors 0-2 reopened on /dev/null when
// closed, SIGPIPE ignored, the process made the subreaper of its descendants and the supervisor
// program of its children found (child/spawn.h; a missing one is named on standard error). The
// calling thread keeps its name, the process's. Call first thing from main().
void prepare_process_runtime();

// 16 bytes from the system's entropy source as 20 Z85 characters. A failing entropy source is fatal.
std::string make_ipc_key();

// Start-up in its fixed order, then the event loop; answers the loop's exit code. Fatal errors end
// the process: a configuration failure with exit code 101, a failed build with "error while
// building Zelk Vaskor" and code 1. `release_single_instance` lets go of the single-instance
// socket before an update restart replaces the process.
int run_application(const PlatformBuilder& build_platform, const ContextBuilder& build_context,
                    std::function<void()> release_single_instance = {});

// The configuration of this build: build_app_context on the compiled-in assets.
Result<std::shared_ptr<const AppContext>> build_compiled_context();

// The setup hook: runs once on the main thread when the loop starts.
Status setup_app(Application& app);

// The run-event callback: runs on the main thread for every run event.
void on_run_event(Application& app, const RunEvent& event);

}  // namespace zelk
