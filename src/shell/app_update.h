// The application's updates as the shell drives them: the settings of this build, the launch
// and menu checks on threads of their own, and the restart command.
#pragma once

#include <functional>

#include "base/json.h"
#include "base/language.h"
#include "base/result.h"
#include "config/app_context.h"
#include "update/app_update.h"

namespace zelk {

class Application;

// How long after start-up the launch check begins: the first window is on screen by then.
inline constexpr std::chrono::milliseconds LAUNCH_CHECK_DELAY{3000};

// The compiled-in feed and public key, the running version, the installed folder of this program
// (looked up now: after an update it is gone; an install cut short is repaired first), the restart
// steps and LAUNCH_CHECK_DELAY.
UpdateSettings compiled_update_settings(const AppContext& context, RestartSteps restart);

// Starts one check on a thread of its own, owned by the application, which stops and joins it
// when it goes. The launch check is started once by setup; a thread that cannot be started is
// fatal there and ignored for the menu.
void start_update_check(Application& app, UpdateCheckOrigin origin);

inline constexpr const char* NO_UPDATE_WAITING_SV = "Ingen ny version väntar på att installeras.";
inline constexpr const char* NO_UPDATE_WAITING_EN = "No new version is waiting to be installed.";
inline constexpr const char* AI_STILL_WORKING_SV =
    "Din AI arbetar fortfarande. Starta om när den är klar, så avbryts ingenting.";
inline constexpr const char* AI_STILL_WORKING_EN =
    "Your AI is still working. Restart when it is done, so nothing is interrupted.";

// `app_update_restart`: refuses without a waiting version, then while the AI works (an agent run,
// an agent start or a course proposal: `Application::busy`); otherwise stops the AI's work
// (`Application::stop_work`) and restarts into the new version. Answers only when the restart
// fails. Main thread. Its refusals are written in `language`.
Result<OrderedJson> app_update_restart(Application& app, Language language);

}  // namespace zelk
