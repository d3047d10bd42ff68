// A real application on the GTK desktop, driven from a thread of the test: the platform is built
// as the process entry builds it, the event loop runs on the test's main thread, and the pages
// report what they see through test messages on the bridge channel, which this harness catches
// before the bridge does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/headless/headless_storage.h"
#include "platform/platform.h"
#include "shell/app.h"

namespace zelk::e2e {

using namespace std::chrono_literals;

// A page's report: {"e2e_report": NAME, "value": ...} posted on the bridge channel. A message
// {"e2e_echo": ...} is answered {"ok": null} at once, without the bridge; the reply function of
// a message {"e2e_hold": ...} is kept for the test to call (see wait_held_message).
struct Report {
    Json value;
    std::optional<std::string> page_url;
    bool from_app_content = false;
};

// A held message: the value of its "e2e_hold" member, and its reply function.
struct HeldMessage {
    Json value;
    std::function<void(std::string)> reply;
};

// The JavaScript function `report(name, value)` for probe scripts.
inline constexpr const char* REPORT_FUNCTION =
    "function report(name, value) {"
    "  window.webkit.messageHandlers.zelkVaskorIpc.postMessage({e2e_report: name, value: value});"
    "}";

class Session {
public:
    // Points the data folders at `home`, builds the GTK platform and the application. The
    // keychain is an in-memory one, so the tests never touch the user's secrets, unless `keychain`
    // names another (which must outlive the session).
    Session(const std::filesystem::path& home, int argc, char** argv, Keychain* keychain = nullptr);
    // The toolkit's windows outlive the session (they live as long as the process), so the
    // session's message handler is taken off them first.
    ~Session();

    Application& app() { return *app_; }
    Platform& platform() { return *platform_; }

    // Runs the loop: setup_app, then `drive` on a thread of its own; answers the exit code.
    // `drive` ends the loop with app().loop().request_exit(code). Run events seen are kept.
    int run(std::function<void(Session&)> drive);
    std::vector<RunEventKind> run_events() const;

    // Waits until `condition` (asked on the main thread) holds; false after `limit`.
    bool wait_until(std::function<bool()> condition, std::chrono::milliseconds limit = 30s);
    // Evaluates `script` in `label` on the main thread.
    Status eval(const std::string& label, const std::string& script);
    // Waits for the report `name`; none after `limit`.
    std::optional<Report> wait_report(const std::string& name, std::chrono::milliseconds limit = 30s);
    // The next held message, in the order they arrived, once one has arrived.
    std::optional<HeldMessage> wait_held_message(std::chrono::milliseconds limit = 30s);
    // The reply function of the next held message.
    std::optional<std::function<void(std::string)>> wait_held_reply(std::chrono::milliseconds limit = 30s);
    // Evaluates `script` in `label` again and again until it reports `name`: a script evaluated
    // while a page is being replaced may still run in the page before it, and stays silent there.
    std::optional<Report> probe(const std::string& label, const std::string& script, const std::string& name,
                                std::chrono::milliseconds limit = 30s);
    // A PNG snapshot of `label`'s page.
    Result<std::string> snapshot(const std::string& label, std::chrono::milliseconds limit = 30s);

private:
    std::shared_ptr<const AppContext> context_;
    Platform* platform_ = nullptr;
    HeadlessKeychain keychain_;
    std::unique_ptr<Application> app_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Report> reports_;
    std::deque<HeldMessage> held_messages_;
    std::vector<RunEventKind> events_;
};

// Asks `condition` on the calling thread, without the main thread (whose loop may have ended), until
// it holds; false after `limit`.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s);

// The member names of every object in `value`, depth first, each object's names in the order its
// text gave them: "{a,b[{c}]}" for {"a":1,"b":[{"c":2}]}. The values of members named in `opaque`
// are not looked into.
std::string member_order(const OrderedJson& value, const std::set<std::string>& opaque = {});

// The number of distinct colours in a PNG image (0 when it is no PNG).
std::size_t distinct_png_colours(const std::string& png);

}  // namespace zelk::e2e
