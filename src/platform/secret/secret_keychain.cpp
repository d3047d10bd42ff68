#include "platform/secret/secret_keychain.h"

#include <glib-unix.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "base/interrupt.h"
#include "base/utf8.h"
#include "platform/glib/glib_handle.h"

namespace zelk {
namespace {

// After the deadline has cancelled a call, libsecret still needs a moment to dismiss a prompt and
// report the cancellation; past this grace the call is given up for good.
constexpr guint CANCEL_GRACE_MS = 2'000;
// A call its caller cancelled is given up sooner: the caller is the application on its way out,
// which must not wait for a Secret Service that does not even answer a cancellation.
constexpr guint CALLER_CANCEL_GRACE_MS = 250;

const char* const CANCELLED_TEXT = "The Secret Service call was cancelled";

const char* const LABEL_PREFIX = "Zelk Vaskor: ";

// Items of this program carry the schema name, so a lookup never picks up an item that another
// program stored with the same two attributes.
const SecretSchema* password_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "mirt.zelk.vaskor.mac.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

using SecretValueHandle = GlibHandle<SecretValue, secret_value_unref>;

// Attribute values travel as D-Bus strings: they must be valid UTF-8, and an embedded NUL would
// silently name another entry, so such keys are refused before anything is sent.
bool usable_attribute(const std::string& text) { return text.find('\0') == std::string::npos && is_valid_utf8(text); }

Status check_attributes(const std::string& service, const std::string& account) {
    if (!usable_attribute(service) || !usable_attribute(account)) {
        return fail("unsupported Keychain key");
    }
    return {};
}

// The table owns copies of the texts, so libsecret may keep a reference past this call.
GHashTableHandle make_attributes(const std::string& service, const std::string& account) {
    GHashTableHandle table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
    return table;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    if (ms % 1000 == 0) {
        const auto seconds = ms / 1000;
        return "The Secret Service did not answer within " + std::to_string(seconds) +
               (seconds == 1 ? " second" : " seconds");
    }
    return "The Secret Service did not answer within " + std::to_string(ms) + " milliseconds";
}

// The message of a libsecret error. A remote D-Bus error carries its error name as a prefix
// ("GDBus.Error:org.freedesktop...: "), which says nothing to a person, so it is dropped.
std::string error_text(GError* error) {
    if (error == nullptr) {
        return "The Secret Service failed without giving a reason";
    }
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message != nullptr ? error->message : "";
    if (text.empty()) {
        return "The Secret Service failed without giving a reason";
    }
    return text;
}

// The state one waiting call shares with its GLib callbacks. All of them run on the waiting
// thread, inside its private main context.
struct AsyncWait {
    GObjectHandle<GAsyncResult> result;
    GObjectHandle<GCancellable> cancellable;
    const Interrupt* cancel = nullptr;
    bool deadline_passed = false;
    bool cancelled = false;
    bool gave_up = false;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<AsyncWait*>(data)->result = keep_ref(result);
}

gboolean on_deadline(gpointer data) {
    auto* wait = static_cast<AsyncWait*>(data);
    wait->deadline_passed = true;
    g_cancellable_cancel(wait->cancellable.get());
    return G_SOURCE_REMOVE;
}

// The caller's signal: its descriptor became readable, or the look at the flag found it raised.
gboolean on_cancel(gpointer data) {
    auto* wait = static_cast<AsyncWait*>(data);
    if (!wait->cancel->raised()) return G_SOURCE_CONTINUE;
    wait->cancelled = true;
    g_cancellable_cancel(wait->cancellable.get());
    return G_SOURCE_REMOVE;
}

gboolean on_cancel_fd(gint, GIOCondition, gpointer data) { return on_cancel(data); }

gboolean on_give_up(gpointer data) {
    static_cast<AsyncWait*>(data)->gave_up = true;
    return G_SOURCE_REMOVE;
}

// A source attached to a context: letting go of it also takes it off the context.
void destroy_source(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}
using AttachedSource = GlibHandle<GSource, destroy_source>;

AttachedSource attach_timeout(GMainContext* context, guint ms, GSourceFunc fn, AsyncWait* wait) {
    AttachedSource source(g_timeout_source_new(ms));
    g_source_set_callback(source.get(), fn, wait, nullptr);
    g_source_attach(source.get(), context);
    return source;
}

// Watches the caller's signal: its descriptor where it has one, else a look at its flag now and
// then.
AttachedSource attach_cancel(GMainContext* context, AsyncWait* wait) {
    const int fd = wait->cancel->fd();
    AttachedSource source(fd >= 0 ? g_unix_fd_source_new(fd, G_IO_IN)
                                  : g_timeout_source_new(static_cast<guint>(Interrupt::FALLBACK_POLL.count())));
    if (fd >= 0) {
        g_source_set_callback(source.get(), G_SOURCE_FUNC(on_cancel_fd), wait, nullptr);
    } else {
        g_source_set_callback(source.get(), on_cancel, wait, nullptr);
    }
    g_source_attach(source.get(), context);
    return source;
}

struct Finished {
    GObjectHandle<GAsyncResult> result;
    bool deadline_passed = false;
    bool cancelled = false;
};

using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Runs one asynchronous libsecret call to its end on a private main context of this thread, the
// way libsecret's own synchronous calls do, but with a deadline: when it passes, or when the
// caller's `cancel` is raised, the call is cancelled (which also dismisses a prompt), and if even
// the cancellation does not come back within its grace, the call is abandoned. The window's main
// loop is not run meanwhile, so no other event of the program can slip in between.
Result<Finished> run_bounded(const StartCall& start, std::chrono::milliseconds timeout, const Interrupt* cancel) {
    if (cancel != nullptr && cancel->raised()) return fail(CANCELLED_TEXT);
    GMainContextHandle context(g_main_context_new());
    g_main_context_push_thread_default(context.get());

    // Heap-held: an abandoned call may still refer to it (and to its cancellable), so it is then
    // left to leak rather than be freed under libsecret's feet.
    auto* wait = new AsyncWait;
    wait->cancellable.reset(g_cancellable_new());
    wait->cancel = cancel;
    const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    AttachedSource deadline = attach_timeout(context.get(), ms, on_deadline, wait);
    AttachedSource give_up = attach_timeout(context.get(), ms + CANCEL_GRACE_MS, on_give_up, wait);
    AttachedSource cancel_watch = cancel != nullptr ? attach_cancel(context.get(), wait) : AttachedSource();
    AttachedSource give_up_cancelled;

    start(wait->cancellable.get(), on_ready, wait);
    while (!wait->result && !wait->gave_up) {
        g_main_context_iteration(context.get(), TRUE);
        if (wait->cancelled && !give_up_cancelled) {
            give_up_cancelled = attach_timeout(context.get(), CALLER_CANCEL_GRACE_MS, on_give_up, wait);
        }
    }

    deadline.reset();
    give_up.reset();
    cancel_watch.reset();
    give_up_cancelled.reset();
    g_main_context_pop_thread_default(context.get());

    if (!wait->result) return fail(wait->cancelled ? std::string(CANCELLED_TEXT) : timeout_text(timeout));
    Finished finished{std::move(wait->result), wait->deadline_passed, wait->cancelled};
    delete wait;
    return finished;
}

// The error text of a finished call that failed: a cancellation is the caller's or the deadline's.
std::string failure_text(GError* error, const Finished& finished, std::chrono::milliseconds timeout) {
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        if (finished.cancelled) return CANCELLED_TEXT;
        if (finished.deadline_passed) return timeout_text(timeout);
    }
    return error_text(error);
}

// Waits for the calls before this one to end, the caller's `cancel` permitting: the lock answers
// `owns_lock()` false when it was raised first.
std::unique_lock<std::timed_mutex> take_turn(std::timed_mutex& mutex, const Interrupt* cancel) {
    if (cancel == nullptr) return std::unique_lock(mutex);
    std::unique_lock lock(mutex, std::defer_lock);
    while (!cancel->raised() && !lock.try_lock_for(Interrupt::FALLBACK_POLL)) {}
    if (lock.owns_lock() && cancel->raised()) lock.unlock();
    return lock;
}

}  // namespace

SecretKeychain::SecretKeychain(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<std::optional<std::string>> SecretKeychain::get(const std::string& service, const std::string& account,
                                                       const Interrupt* cancel) {
    ZELK_TRY(check_attributes(service, account));
    const auto turn = take_turn(mutex_, cancel);
    if (!turn.owns_lock()) return fail(CANCELLED_TEXT);
    GHashTableHandle attributes = make_attributes(service, account);
    auto finished = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_service_lookup(nullptr, password_schema(), attributes.get(), cancellable, callback, data);
        },
        timeout_, cancel);
    if (!finished) {
        return fail(finished.error());
    }
    GErrorHandle error;
    SecretValueHandle value(secret_service_lookup_finish(nullptr, finished->result.get(), error.out()));
    if (error) {
        return fail(failure_text(error.get(), *finished, timeout_));
    }
    if (!value) {
        return std::optional<std::string>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0));
}

Status SecretKeychain::set(const std::string& service, const std::string& account, const std::string& value,
                           const Interrupt* cancel) {
    ZELK_TRY(check_attributes(service, account));
    const auto turn = take_turn(mutex_, cancel);
    if (!turn.owns_lock()) return fail(CANCELLED_TEXT);
    GHashTableHandle attributes = make_attributes(service, account);
    const std::string label = LABEL_PREFIX + account;
    SecretValueHandle secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    auto finished = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_service_store(nullptr, password_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 secret.get(), cancellable, callback, data);
        },
        timeout_, cancel);
    if (!finished) {
        return fail(finished.error());
    }
    GErrorHandle error;
    const gboolean stored = secret_service_store_finish(nullptr, finished->result.get(), error.out());
    if (!stored || error) {
        return fail(failure_text(error.get(), *finished, timeout_));
    }
    return {};
}

Result<bool> SecretKeychain::remove(const std::string& service, const std::string& account, const Interrupt* cancel) {
    ZELK_TRY(check_attributes(service, account));
    const auto turn = take_turn(mutex_, cancel);
    if (!turn.owns_lock()) return fail(CANCELLED_TEXT);
    GHashTableHandle attributes = make_attributes(service, account);
    auto finished = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_service_clear(nullptr, password_schema(), attributes.get(), cancellable, callback, data);
        },
        timeout_, cancel);
    if (!finished) {
        return fail(finished.error());
    }
    GErrorHandle error;
    const gboolean removed = secret_service_clear_finish(nullptr, finished->result.get(), error.out());
    if (error) {
        return fail(failure_text(error.get(), *finished, timeout_));
    }
    return removed != FALSE;
}

}  // namespace zelk
