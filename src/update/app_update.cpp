/*
 * Takes an update from the feed to an installed version and tells the pages about each step on the
 * way. `run_update_check` claims the shared `checking` flag, hands the work to
 * `check_download_install`, and turns a returned error or a standard exception into one failed
 * event. The version installed is kept in the shared `UpdateStatus`, where later checks find it
 * and announce it instead of downloading again. `UpdateChecks` gives checks their threads and one
 * common stop, which the HTTP requests and the install watch. Events pass through a sink that
 * `ClosablePageEvents` can cut off from its target.
 */
#include "update/app_update.h"

#include <exception>
#include <functional>
#include <iostream>

#include "update/minisign.h"
#include "update/update_feed.h"

namespace zelk {
namespace {

// What the user reads in place of the technical error; `update_error_text` picks one of these
// three.
constexpr const char* VERIFY_FAILED_TEXT = "Uppdateringen kunde inte verifieras och installerades inte.";
constexpr const char* NETWORK_FAILED_TEXT = "Uppdateringen kunde inte hämtas. Kontrollera internetanslutningen.";
constexpr const char* OTHER_FAILED_TEXT = "Uppdateringen kunde inte slutföras.";

// An absent text becomes JSON null, so the key is still there for the page to read.
OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Clears `checking` on every way out of a check, an exception included.
class CheckingFlag {
public:
    // Build it only after `checking` has been won: a check that lost the exchange would otherwise
    // clear the flag of the one still running.
    explicit CheckingFlag(std::atomic<bool>& flag) : flag_(flag) {}
    ~CheckingFlag() { flag_.store(false); }
    CheckingFlag(const CheckingFlag&) = delete;
    CheckingFlag& operator=(const CheckingFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Steps 4 to 9 of a check: build, check, download and verify, install. Answers the failure's
// error text, or nothing once "up_to_date" or "ready" has been sent.
Status check_download_install(UpdateContext& context, const std::function<void(AppUpdateEvent)>& emit) {
    const UpdateSettings& settings = context.settings;
    // The key is parsed first, so a malformed one ends the check before any request is sent.
    auto key = ZELK_TRY_VALUE(parse_minisign_public_key_base64(settings.public_key));
    if (settings.endpoint.empty()) return fail("the updater has no endpoint");

    const std::string current = settings.current_version.to_string();
    const std::string feed_url = fill_update_endpoint(settings.endpoint, update_target(), update_arch(), current);
    auto feed = ZELK_TRY_VALUE(update_http_get(feed_url, "application/json", MAX_FEED_BYTES,
                                               "the update feed's answer is too large", settings.limits,
                                               UpdateRequest::Feed, &context.stop->signal()));
    auto offer = ZELK_TRY_VALUE(read_update_feed(feed.status, feed.body, settings.current_version));
    // No offer is a normal outcome, not an error, and the event then carries the running version.
    if (!offer) {
        emit({.state = AppUpdateState::UpToDate, .version = current});
        return {};
    }

    // What can be known without the archive is checked before it is downloaded: who signed it,
    // and whether this user can install it at all.
    auto signature = ZELK_TRY_VALUE(parse_minisign_signature(offer->signature));
    ZELK_TRY(check_minisign_signer(key, signature));
    if (!settings.install_dir) return fail(settings.install_dir.error());
    ZELK_TRY(check_install_folder(*settings.install_dir));

    emit({.state = AppUpdateState::Downloading, .version = offer->version, .notes = offer->notes});
    auto download = ZELK_TRY_VALUE(
        update_http_get(offer->url, "application/octet-stream", settings.max_archive_bytes,
                        "the update archive is larger than " + std::to_string(settings.max_archive_bytes) + " bytes",
                        settings.limits, UpdateRequest::Archive, &context.stop->signal()));
    // Tested before the signature, so that an error page sent in place of the archive is reported
    // by its HTTP status and not as a failed verification.
    if (download.status < 200 || download.status > 299) {
        return fail("Download request failed with status: " + http_status_text(download.status));
    }
    // The archive is opened only once its signature is known to be ours.
    ZELK_TRY(verify_minisign(key, signature, download.body));

    UpdateInstallOptions install;
    install.swap = settings.swap;
    install.limits = settings.unpack_limits;
    install.stop = &context.stop->signal();
    const std::string installed = ZELK_TRY_VALUE(
        install_update_archive(download.body, *settings.install_dir, settings.current_version, offer->semver, install));
    {
        // Stored before "ready" is sent, so whoever reacts to that event by asking
        // `ready_update_version` already finds the version.
        std::lock_guard lock(context.status->ready_version_mutex);
        context.status->ready_version = installed;
    }
    emit({.state = AppUpdateState::Ready, .version = installed, .notes = offer->notes});
    return {};
}

}  // namespace

UpdateChecks::~UpdateChecks() { stop_and_join(); }

Status UpdateChecks::start(std::shared_ptr<UpdateContext> context, std::function<void(UpdateContext&)> check) {
    // Held until the thread is started: a concurrent `stop_and_join` either sets `stopped_` first
    // and this start is refused, or it comes later and joins the new thread.
    std::lock_guard lock(mutex_);
    if (stopped_) return fail("the application is quitting");
    // Must precede the thread's start. With the stop that a context makes for itself, the check
    // would not notice `stop_and_join`.
    context->stop = stop_;
    // Checks that have ended are joined as this one starts, so the threads held are those under way.
    const auto started = threads_.start([context = std::move(context), check = std::move(check)] { check(*context); });
    if (!started) return fail("the update check could not be started: " + started.error());
    return {};
}

void UpdateChecks::stop_and_join() {
    {
        // The lock is released before the join, which can last as long as a check takes to end; a
        // start made meanwhile fails at once instead of waiting.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // Requested before joining, or the join would wait out a launch delay or a whole download.
    stop_->request();
    threads_.join_all();
}

void ClosablePageEvents::close() {
    // The target is only borrowed, so it must stay alive until this returns; after that no call
    // can reach it.
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

void ClosablePageEvents::dispatch(const std::string& label, std::string_view event_name, const Json& payload) {
    // The lock covers the forwarded call itself, as in the other dispatch methods. The target must
    // therefore not call back into this object on the same thread: the mutex is not recursive.
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->dispatch(label, event_name, payload);
}

void ClosablePageEvents::dispatch(const std::string& label, std::string_view event_name, const OrderedJson& payload) {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->dispatch(label, event_name, payload);
}

void ClosablePageEvents::dispatch_script(const std::string& label, std::string_view constant_script) {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->dispatch_script(label, constant_script);
}

void ClosablePageEvents::dispatch_everywhere(std::string_view event_name, const OrderedJson& payload,
                                             const std::optional<std::string>& skip_label) {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->dispatch_everywhere(event_name, payload, skip_label);
}

void ClosablePageEvents::dispatch_script_everywhere(std::string_view constant_script,
                                                    const std::optional<std::string>& skip_label) {
    std::lock_guard lock(mutex_);
    if (target_ != nullptr) target_->dispatch_script_everywhere(constant_script, skip_label);
}

std::string_view app_update_state_name(AppUpdateState state) {
    switch (state) {
        case AppUpdateState::Checking: return "checking";
        case AppUpdateState::Downloading: return "downloading";
        case AppUpdateState::Ready: return "ready";
        case AppUpdateState::UpToDate: return "up_to_date";
        case AppUpdateState::Failed: return "failed";
    }
    // Reached only by a value that is none of the enumerators.
    return "failed";
}

// A failed check from the menu gives status "failed", version and notes null, the Swedish text
// under error, and requested true.
OrderedJson app_update_event_json(const AppUpdateEvent& event) {
    OrderedJson json = OrderedJson::object();
    json["status"] = std::string(app_update_state_name(event.state));
    json["version"] = text_or_null(event.version);
    json["notes"] = text_or_null(event.notes);
    json["error"] = text_or_null(event.error);
    json["requested"] = event.requested;
    return json;
}

void emit_app_update(PageEventSink& events, const AppUpdateEvent& event) {
    events.dispatch_everywhere(APP_UPDATE_EVENT, app_update_event_json(event));
}

std::string update_error_text(std::string_view error) {
    std::string lower(error);
    // Only ASCII letters are lowered, whatever the locale; the bytes of other UTF-8 characters
    // stay as they are.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
    // The order decides when several words match: "signature request timed out" gives the
    // verification text, "Connection refused" the network text through "connect", and "the updater
    // has no endpoint" falls through to the general one.
    if (has("signature") || has("verify")) return VERIFY_FAILED_TEXT;
    if (has("network") || has("timed out") || has("timeout") || has("dns") || has("connect"))
        return NETWORK_FAILED_TEXT;
    return OTHER_FAILED_TEXT;
}

std::optional<std::string> ready_update_version(UpdateStatus& status) {
    // The copy is made under the lock, so the caller can use it while a check stores a new
    // version.
    std::lock_guard lock(status.ready_version_mutex);
    return status.ready_version;
}

void run_update_check(UpdateContext& context, UpdateCheckOrigin origin) {
    // Test and set are one atomic step, so of two simultaneous checks just one goes on. The strong
    // form is needed because a spurious failure would silently drop a check.
    bool idle = false;
    // A check that runs already absorbs this one without a word.
    if (!context.status->checking.compare_exchange_strong(idle, true)) return;
    CheckingFlag clear_when_done(context.status->checking);
    const bool requested = origin == UpdateCheckOrigin::Menu;
    // Stamps every event with who asked, so the steps need not know the origin. Without a sink the
    // check still runs and installs, unannounced.
    auto emit = [&context, requested](AppUpdateEvent event) {
        event.requested = requested;
        if (context.events) emit_app_update(*context.events, event);
    };
    // One download per process: a version that waits is only announced again.
    if (auto ready = ready_update_version(*context.status)) {
        emit({.state = AppUpdateState::Ready, .version = *ready});
        return;
    }
    emit({.state = AppUpdateState::Checking});
    Status outcome;
    try {
        // Exceptions are brought into the same `outcome` as returned errors, so both are logged
        // and announced below.
        outcome = check_download_install(context, emit);
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    // A check stopped at quit has nobody left to tell.
    if (outcome || context.stop->requested()) return;
    // The technical error goes to the log only; the page gets the translated text.
    std::cerr << "[update] " << outcome.error() << '\n';
    emit({.state = AppUpdateState::Failed, .error = update_error_text(outcome.error())});
}

void update_on_launch(UpdateContext& context) {
    // A delay of zero skips the wait. `checking` is not yet claimed while waiting, so a menu check
    // can run in the meantime; if it installs a version, the launch check merely announces that
    // one.
    if (context.settings.launch_delay.count() > 0 && !context.stop->wait_for(context.settings.launch_delay)) return;
    run_update_check(context, UpdateCheckOrigin::Launch);
}

}  // namespace zelk
