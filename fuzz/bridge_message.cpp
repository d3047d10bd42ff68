// The reader of raw bridge messages, which takes whatever any frame of a page posts: each message
// gets exactly one answer. Messages in the seed corpus carry this target's IPC key, so the fuzzer
// also gets past the key to the strict parse, the access check and the argument readers; the
// window is one the access table admits nothing from, so no command runs.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/startup.h"

namespace {

constexpr const char* IPC_KEY = "fuzz0fuzz1fuzz2fuzz3";

struct Harness {
    std::filesystem::path data = std::filesystem::temp_directory_path() / "zelk-fuzz-bridge";
    zelk::HeadlessPlatform desktop{data};
    zelk::Application app{desktop.platform(), IPC_KEY, *zelk::build_compiled_context()};
    Harness() {
        desktop.loop.adopt_current_thread();
        // The line written for every call without the key would bury the fuzzer's own output; the
        // sanitizers and the fuzzer write their reports without std::cerr.
        std::cerr.rdbuf(nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    int answers = 0;
    for (const auto source : {zelk::PageSource::Web, zelk::PageSource::AppContent}) {
        zelk::handle_bridge_message(harness->app, "fuzz-frame", std::string("https://app.zelkvaskor.example/x"), source,
                                    message, [&answers](std::string) { ++answers; });
    }
    if (answers != 2) std::abort();

    // The argument readers on whatever the message holds as its arguments.
    auto parsed = zelk::parse_json_strict(message, zelk::DuplicateMembers::Refuse);
    if (parsed && parsed->is_object()) {
        zelk::BridgeCall call;
        call.command = "fuzz";
        if (auto args = parsed->find("args"); args != parsed->end() && args->is_object()) call.args = *args;
        const zelk::ArgumentReader args(call);
        for (const char* key : {"workspaceKey", "key", "value", "runId", "count", "url", "a"}) {
            (void)args.string(key);
            (void)args.optional_string(key);
            (void)args.boolean(key);
            (void)args.optional_boolean(key);
            (void)args.optional_integer(key);
            (void)args.value(key);
        }
    }
    return 0;
}
