#include "keyring_daemon.h"

#include "base/os_error.h"
#include "child/spawn.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace zelk::e2e {

using namespace std::chrono_literals;

namespace {

// A failed call or one that takes over two seconds counts as no owner, so the caller simply asks
// again.
bool secret_service_has_owner(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // GLib writes a whole gboolean, which is an int, through this pointer; a C++ bool would be too
    // small for it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Drops every method call that reaches the silent service; replies to its own calls still pass.
GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer dropped) {
    // GDBus runs filters on its own worker thread, hence the atomic count. The filter owns the
    // message it is given: it must either return it or release it and return null.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        ++*static_cast<std::atomic<int>*>(dropped);
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

Result<std::unique_ptr<SilentSecretService>> SilentSecretService::start() {
    std::unique_ptr<SilentSecretService> service(new SilentSecretService);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        return fail("no session bus: " + text);
    }
    // g_bus_get_sync would hand out the process's shared connection, and the filter would then sit
    // on that one. The message bus flag makes the new connection register with the bus, which it
    // needs before it can own a name.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        return fail("cannot connect to the session bus: " + text);
    }
    // From here on the destructor closes the connection, also on the failure returns below.
    service->connection_ = connection;
    // The count goes with the connection, which the filter may still run on while it closes.
    service->dropped_ = new std::atomic<int>(0);
    // Installed before the name is requested, so no call sent to the name can get past it.
    g_dbus_connection_add_filter(connection, drop_method_calls, service->dropped_,
                                 [](gpointer count) { delete static_cast<std::atomic<int>*>(count); });
    // Flag 4 means do not queue: if the name already has an owner, the answer is 3 at once instead
    // of a place in the queue.
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        return fail("cannot ask for the Secret Service name: " + text);
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // 1: the name is ours, as its primary owner.
    if (answer != 1) return fail("the name org.freedesktop.secrets was not granted");
    return service;
}

SilentSecretService::~SilentSecretService() {
    if (connection_ != nullptr) {
        auto* connection = static_cast<GDBusConnection*>(connection_);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
}

Result<ChildProcess> start_keyring() {
    SpawnOptions options;
    options.program = "gnome-keyring-daemon";
    options.args = {"--foreground", "--unlock", "--components=secrets"};
    options.stdin_mode = StdioMode::Pipe;
    options.stdout_mode = StdioMode::Null;
    options.new_process_group = true;
    // The test's own service, which it still asks once the application in this process has quit:
    // not one of the application's children, which its quit ends. Its group goes with the test.
    options.descendants = DescendantReach::Nothing;
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) return fail("cannot start gnome-keyring-daemon: " + child.error());
    {
        UniqueFd input = child->take_stdin();
        if (::write(input.get(), "\n", 1) != 1) {
            // The caller gets no process to stop when this fails, so the group is ended and the
            // child collected here, as on the later failures.
            kill_process_group(*child);
            (void)child->wait();
            return fail("cannot hand gnome-keyring-daemon its password: " + os_error_text(errno));
        }
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        kill_process_group(*child);
        (void)child->wait();
        return fail("no session bus: " + text);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool ready = false;
    // The owner is asked for before the clock is read, so at least one check is made.
    while (!(ready = secret_service_has_owner(bus)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    g_object_unref(bus);
    if (!ready) {
        kill_process_group(*child);
        (void)child->wait();
        return fail("gnome-keyring-daemon did not take the Secret Service name in time");
    }
    return std::move(*child);
}

}  // namespace zelk::e2e
