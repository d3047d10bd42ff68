// What every upload test sets up around the tool: the account's session token in the headless
// keychain, the local fake of the maker's services, a scripted file chooser and a main loop that the
// test thread drives while the tool call runs on a worker, as on the desktop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/headless/headless.h"
#include "platform/headless/headless_dialogs.h"
#include "platform/headless/headless_storage.h"
#include "support/test_support.h"
#include "upload/session_token.h"
#include "upload/fake_media_library.h"
#include "upload/upload_tool.h"

namespace zelk::test {

// The desktop and the maker's services of an upload. Make it on the thread that plays the main
// thread: that thread is the main loop's.
class UploadDesktop {
public:
    UploadDesktop() : library_(ACTOR) {
        library_.set_workspace(WORKSPACE);
        (void)keychain_.set(KEYCHAIN_SERVICE, "zelk_token", session_token(good_claims()));
        loop_.adopt_current_thread();
    }

    UploadServices services() {
        UploadServices s;
        s.data_dir = dir_.path() / "data";
        s.session = SessionStore{&keychain_, KEYCHAIN_SERVICE, [] { return NOW; }};
        s.picker = UploadPickerHost{&loop_, &dialogs_, [this] { ++refused_alerts_; }};
        s.destinations = UploadDestinations{"http://api.test", "store.test", {"cdn.test"}, "http"};
        s.http.proxy = library_.proxy();
        return s;
    }

    // A tool context of ACTOR in WORKSPACE whose run is always current.
    std::shared_ptr<UploadToolContext> context(std::string locale = "sv") {
        auto context = std::make_shared<UploadToolContext>();
        context->services = services();
        context->actor = ACTOR;
        context->workspace = WORKSPACE;
        context->workspace_label = "Kursrummet";
        context->locale = std::move(locale);
        context->active_run_id = [] { return std::optional<std::string>("run-1"); };
        return context;
    }

    std::filesystem::path file(const std::string& name, const std::string& content) {
        const std::filesystem::path path = dir_.path() / "files" / name;
        std::filesystem::create_directories(path.parent_path());
        write_file(path, content);
        return path;
    }

    // Runs `work` off the main thread while this thread serves the main loop, as the desktop would.
    template <typename Fn>
    auto on_worker(Fn work) {
        auto future = std::async(std::launch::async, std::move(work));
        while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) loop_.run_pending();
        return future.get();
    }

    // The chooser's next answer: this file.
    void pick(const std::filesystem::path& path) {
        dialogs_.queue_open_panel_outcome(std::optional(std::vector{path.string()}));
    }

protected:
    TempDir dir_;
    HeadlessEventLoop loop_;
    HeadlessDialogs dialogs_;
    HeadlessKeychain keychain_;
    FakeMediaLibrary library_;
    int refused_alerts_ = 0;
};

}  // namespace zelk::test
