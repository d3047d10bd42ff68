// The application's update check: one at a time, at launch and on request; every step is told to
// the open Vaskor pages as `zelk:app-update`, and an installed version waits for a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "base/result.h"
#include "base/semver.h"
#include "services/page_events.h"
#include "update/install.h"
#include "update/restart.h"
#include "update/update_http.h"

namespace zelk {

// Lives as long as the process; shared by the checks, the restart command and the file chooser.
struct UpdateStatus {
    // The version that is installed and waits for a restart; none at start.
    std::mutex ready_version_mutex;
    std::optional<std::string> ready_version;
    // Set while a check runs; the only exclusion between checks.
    std::atomic<bool> checking{false};
};

inline constexpr std::string_view APP_UPDATE_EVENT = "zelk:app-update";
// Far above any release of the application; a larger download is refused, not kept in memory.
inline constexpr std::size_t DEFAULT_MAX_ARCHIVE_BYTES = 256u * 1024 * 1024;
inline constexpr std::size_t MAX_FEED_BYTES = 1024 * 1024;

// What the updater works with. The application builds it from its compiled-in configuration;
// tests give their own feed, key, folder and exec step.
struct UpdateSettings {
    // The feed's address with {{target}}, {{arch}} and {{current_version}} still in it.
    std::string endpoint;
    // The Base64 text of the minisign public-key file every archive must be signed with.
    std::string public_key;
    SemVer current_version;
    // The installed application folder, or why there is none to update.
    Result<std::filesystem::path> install_dir = fail("no application folder");
    std::size_t max_archive_bytes = DEFAULT_MAX_ARCHIVE_BYTES;
    UpdateHttpLimits limits;
    UnpackLimits unpack_limits;
    SwapMethod swap = SwapMethod::Exchange;
    RestartSteps restart;
    // How long the launch-time check waits before it starts, so that loading the HTTP client and
    // reaching the feed do not compete with the first window's start.
    std::chrono::milliseconds launch_delay{0};
};

// Asked once, when the application quits: a check that sees it ends soon, without a word to the
// pages. Thread-safe.
class UpdateStop {
public:
    void request() { signal_.raise(); }
    bool requested() const { return signal_.raised(); }
    // Raised by `request`: what waits on the network or between the archive's entries watches it.
    const Interrupt& signal() const { return signal_; }
    // Waits for `duration` or until a stop is requested; false when it was.
    bool wait_for(std::chrono::milliseconds duration) const { return signal_.pause(duration); }

private:
    Interrupt signal_;
};

struct UpdateContext {
    std::shared_ptr<UpdateStatus> status;
    UpdateSettings settings;
    // Where `zelk:app-update` goes: every window on the Vaskor origin.
    std::shared_ptr<PageEventSink> events;
    std::shared_ptr<UpdateStop> stop = std::make_shared<UpdateStop>();
};

// The threads of the update checks: each check runs on a thread of its own, and all of them are
// stopped and joined when this is destroyed, before what they use goes.
class UpdateChecks {
public:
    UpdateChecks() = default;
    ~UpdateChecks();
    UpdateChecks(const UpdateChecks&) = delete;
    UpdateChecks& operator=(const UpdateChecks&) = delete;

    // Runs `check` on a new thread with this owner's stop in `context`; threads of checks that
    // have ended are joined first. Fails when no thread can be started or after a stop.
    // Thread-safe.
    Status start(std::shared_ptr<UpdateContext> context, std::function<void(UpdateContext&)> check);
    // Asks every check to stop and waits for them. Later starts fail. Thread-safe.
    void stop_and_join();

private:
    std::shared_ptr<UpdateStop> stop_ = std::make_shared<UpdateStop>();
    // Set by the stop, under the lock a start looks at it with, so that no check starts after it.
    std::mutex mutex_;
    bool stopped_ = false;
    // Last, so that the checks are joined before the stop they watch goes.
    OwnedThreads threads_;
};

// Forwards page events to the application's windows until it is closed: a check may still be
// ending while the application goes; from then on it tells nobody.
class ClosablePageEvents final : public PageEventSink {
public:
    explicit ClosablePageEvents(PageEventSink& target) : target_(&target) {}
    // Waits for a dispatch under way; later ones send nothing. Thread-safe.
    void close();

    void dispatch(const std::string& label, std::string_view event_name, const Json& payload) override;
    void dispatch(const std::string& label, std::string_view event_name, const OrderedJson& payload) override;
    void dispatch_script(const std::string& label, std::string_view constant_script) override;
    void dispatch_everywhere(std::string_view event_name, const OrderedJson& payload,
                             const std::optional<std::string>& skip_label = std::nullopt) override;
    void dispatch_script_everywhere(std::string_view constant_script,
                                    const std::optional<std::string>& skip_label = std::nullopt) override;

private:
    std::mutex mutex_;
    PageEventSink* target_;
};

enum class UpdateCheckOrigin { Launch, Menu };

// The step of a check that an event tells of.
enum class AppUpdateState { Checking, Downloading, Ready, UpToDate, Failed };

// The state as the pages know it: "checking", "downloading", "ready", "up_to_date" or "failed".
std::string_view app_update_state_name(AppUpdateState state);

struct AppUpdateEvent {
    AppUpdateState state = AppUpdateState::Checking;
    std::optional<std::string> version = std::nullopt;
    std::optional<std::string> notes = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    bool requested = false;
};

// {"status","version","notes","error","requested"} in this order, the state under "status".
OrderedJson app_update_event_json(const AppUpdateEvent& event);

// Sends the event to every open window whose page is on the Vaskor origin. Thread-safe.
void emit_app_update(PageEventSink& events, const AppUpdateEvent& event);

// The page's Swedish text for an updater error.
std::string update_error_text(std::string_view error);

// One whole check on the calling thread: nothing when one runs already; "ready" again when a
// version waits; else checking, then up_to_date, or downloading and ready (or failed). The feed's
// signer and the installed folder are checked before the download; the archive must hold the
// version the feed offered, and "ready" carries the version installed. A check ended by its stop
// sends nothing more. The context must outlive the call. Thread-safe.
void run_update_check(UpdateContext& context, UpdateCheckOrigin origin);

// The launch-time check: `run_update_check` from the launch, after the settings' launch delay
// (cut short by a stop).
void update_on_launch(UpdateContext& context);

// The version that waits for a restart, if any. Thread-safe.
std::optional<std::string> ready_update_version(UpdateStatus& status);

}  // namespace zelk
