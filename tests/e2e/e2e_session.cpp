/*
 * Runs the whole application inside a test, with its folders under a given home. run keeps the
 * event loop on the calling thread and starts a second thread for the test's steps, which reach
 * windows by posting work to the loop. Pages answer through the message handler set in the
 * constructor: test messages are stored under mutex_ and announced through changed_, where the
 * wait functions pick them up, and other messages go on to the real bridge. Free helpers at the
 * end poll a condition, describe the member order of JSON and count the colours of a PNG.
 */
#include "e2e_session.h"

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <cairo.h>

#include "platform/gtk/gtk_platform.h"
#include "platform/main_thread.h"
#include "shell/bridge.h"
#include "shell/startup.h"

namespace zelk::e2e {

Session::Session(const std::filesystem::path& home, int argc, char** argv, Keychain* keychain) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // A runtime folder of its own, so the single-instance socket of a test never meets another
    // test's (or a running application's) and hands the launch over to it.
    const auto runtime = home / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto context = build_compiled_context();
    if (!context) throw std::runtime_error(context.error());
    context_ = *context;
    auto platform = build_gtk_platform({.application_name = context_->product_name,
                                        .identifier = context_->identifier,
                                        .default_icon_rgba = context_->default_icon_rgba},
                                       argc, argv);
    if (!platform) throw std::runtime_error(platform.error());
    platform_ = *platform;
    // A keychain passed in is used without being owned and must outlive the session; with null the
    // session's own member serves.
    platform_->keychain = keychain != nullptr ? keychain : &keychain_;
    app_ = std::make_unique<Application>(*platform_, make_ipc_key(), context_);
    Application* app = app_.get();
    app_->windows().set_message_handler([this, app](PageMessage message, std::function<void(std::string)> reply) {
        auto body = parse_json(message.body);
        if (body && body->is_object() && body->contains("e2e_echo")) {
            // The bare round trip of the channel, answered without the bridge.
            reply(R"({"ok":null})");
            return;
        }
        if (body && body->is_object() && body->contains("e2e_hold")) {
            {
                std::lock_guard lock(mutex_);
                // The reply is stored instead of called, so the page's call stays open until the
                // test answers it.
                held_messages_.push_back(HeldMessage{(*body)["e2e_hold"], std::move(reply)});
            }
            // Notified after the lock is released, so the woken thread can take it at once.
            changed_.notify_all();
            return;
        }
        if (body && body->is_object() && body->contains("e2e_report")) {
            {
                std::lock_guard lock(mutex_);
                // A second report under the same name replaces the first. The page's address and
                // origin are kept too, so a test can check where the report came from.
                reports_[(*body)["e2e_report"].get<std::string>()] =
                    Report{body->value("value", Json()), message.page_url, message.from_app_content};
            }
            changed_.notify_all();
            reply(R"({"ok":null})");
            return;
        }
        // Text that is not a JSON object ends up here too, and the body is passed on unparsed, so
        // the bridge does its own checking.
        handle_bridge_message(*app, message.window_label, message.page_url,
                              message.from_app_content ? PageSource::AppContent : PageSource::Web, message.body,
                              std::move(reply));
    });
}

Session::~Session() {
    if (app_) {
        // The message handler captures this, so it is taken away before the members it writes to
        // are destroyed.
        app_->windows().set_message_handler(nullptr);
        app_->windows().set_destroyed_handler(nullptr);
    }
}

int Session::run(std::function<void(Session&)> drive) {
    std::thread driver;
    const int code = app_->loop().run(
        [&]() -> Status {
            ZELK_TRY(setup_app(*app_));
            // The driver starts after setup, so its steps find an application that is set up. run
            // does not ask the loop to end by itself; the driver normally does that with
            // request_exit.
            driver = std::thread([this, drive] { drive(*this); });
            return {};
        },
        [this](const RunEvent& event) {
            {
                // Recorded before the application handles the event; the lock is released first,
                // so on_run_event runs without it.
                std::lock_guard lock(mutex_);
                events_.push_back(event.kind);
            }
            on_run_event(*app_, event);
        });
    // Without a driver there is nothing to join. Otherwise the join makes what drive wrote visible
    // to the caller, and a thread still joinable at its destruction would end the process.
    if (driver.joinable()) driver.join();
    return code;
}

std::vector<RunEventKind> Session::run_events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool Session::wait_until(std::function<bool()> condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The condition runs on the main thread, so it may read windows, while this function must
        // be called from another one. A call that brings no answer counts as not yet.
        auto holds = run_on_main_thread(app_->loop(), condition);
        if (holds && *holds) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

Status Session::eval(const std::string& label, const std::string& script) {
    auto outcome = run_on_main_thread(app_->loop(), [&] { return app_->windows().eval_script(label, script); });
    // Two failures are possible: the work did not run on the main thread, or eval_script itself
    // refused.
    if (!outcome) return fail(outcome.error());
    return *outcome;
}

std::optional<Report> Session::wait_report(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return reports_.count(name) != 0; })) return std::nullopt;
    // The report stays stored, so a second wait for the same name returns it at once. Held
    // messages are instead taken out, oldest first.
    return reports_[name];
}

std::optional<HeldMessage> Session::wait_held_message(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !held_messages_.empty(); })) return std::nullopt;
    HeldMessage held = std::move(held_messages_.front());
    held_messages_.pop_front();
    return held;
}

std::optional<std::function<void(std::string)>> Session::wait_held_reply(std::chrono::milliseconds limit) {
    auto held = wait_held_message(limit);
    if (!held) return std::nullopt;
    return std::move(held->reply);
}

std::optional<Report> Session::probe(const std::string& label, const std::string& script, const std::string& name,
                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The script is evaluated again after each 250 ms without a report, since the page may not
        // have been ready: a limit of 1 s allows at most four tries. A script whose steps must not
        // repeat needs a guard of its own. A failed evaluation ends the probe at once.
        if (!eval(label, std::string(REPORT_FUNCTION) + script)) return std::nullopt;
        if (auto report = wait_report(name, 250ms)) return report;
    }
    return std::nullopt;
}

Result<std::string> Session::snapshot(const std::string& label, std::chrono::milliseconds limit) {
    // Shared with the callback, because the picture may arrive after this function has given up; a
    // promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    app_->loop().post([this, label, promise] {
        app_->windows().snapshot_png(label, [promise](Result<std::string> png) { promise->set_value(std::move(png)); });
    });
    if (future.wait_for(limit) != std::future_status::ready) return fail("the snapshot did not arrive");
    return future.get();
}

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checked before the clock and on the calling thread, so even a zero limit gives the condition
    // one try, unlike wait_until.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Writes names and brackets and leaves values out: {"a":1,"b":[{"c":2}]} becomes {a,b[{c}]}. With
// "b" in opaque it becomes {a,b}: the name stays, its content is not described.
std::string member_order(const OrderedJson& value, const std::set<std::string>& opaque) {
    std::string out;
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            out += name;
            if (opaque.count(name) == 0) out += member_order(member, opaque);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ',';
            out += member_order(value[i], opaque);
        }
        out += ']';
    }
    return out;
}

namespace {
struct PngReader {
    const std::string* data;
    std::size_t offset = 0;
};
cairo_status_t read_png(void* closure, unsigned char* out, unsigned int length) {
    auto* reader = static_cast<PngReader*>(closure);
    // cairo needs exactly length bytes, so data that ends early is an error rather than a short
    // read.
    if (reader->offset + length > reader->data->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, reader->data->data() + reader->offset, length);
    reader->offset += length;
    return CAIRO_STATUS_SUCCESS;
}
}  // namespace

// Gives 0 for data that cannot be read as a PNG and 1 for a picture of a single colour, so a blank
// page can be told from a broken snapshot.
std::size_t distinct_png_colours(const std::string& png) {
    PngReader reader{&png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read_png, &reader);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        // cairo returns a surface object even on failure, and it has to be released as well.
        cairo_surface_destroy(surface);
        return 0;
    }
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    std::set<std::uint32_t> colours;
    for (int y = 0; y < height; ++y) {
        // stride counts bytes and may exceed the width of the pixels, so rows are found in bytes
        // and then read as 32-bit pixels.
        const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) colours.insert(row[x]);
    }
    cairo_surface_destroy(surface);
    return colours.size();
}

}  // namespace zelk::e2e
