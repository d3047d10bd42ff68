// Bridge round trip: calls of keychain_get from the splash page through the page script's invoke,
// the reply channel and the bridge, against bare round trips of the same script message channel in
// the same webview, answered at once without the bridge. The page clock is coarse (whole
// milliseconds, or coarser), so each sample is one whole batch of BATCH calls timed together and
// the per-call figure is the batch time divided by BATCH; bridge and bare batches alternate.
// Prints min/median/max of the per-call figures of both and last one line:
//   bench_bridge: ours X ms, reference Y ms, ratio Z        (medians of the per-call figures)
// With --secret-service the keychain is the real Secret Service (a GNOME Keyring daemon started
// on this session bus, as the end-to-end tests do), and the reference is the bare round trip plus
// one lookup of the same entry by the native keychain itself: what is left is the bridge's own
// cost. That line is named bench_bridge_secret_service.
//   bench_bridge [N] [BATCH] [--secret-service]   (defaults 5000 and 250)
// Needs a display and a session bus.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"
#include "e2e_session.h"
#include "keyring_daemon.h"
#include "platform/secret/secret_keychain.h"
#include "platform/windows.h"
#include "support/test_support.h"

namespace {

constexpr const char* PROBE = R"js(
(async function () {
  if (location.protocol !== "zelk-vaskor:" || window.zelkBenchRunning) return;
  window.zelkBenchRunning = true;
  var native = window.__ZELK_VASKOR_NATIVE__;
  var channel = window.webkit.messageHandlers.zelkVaskorIpc;
  var runs = __RUNS__, batch = __BATCH__;
  await native.invoke("keychain_set", {key: "zelk_bench", value: "token"});
  for (var w = 0; w < 50; w++) {
    await native.invoke("keychain_get", {key: "zelk_bench"});
    await channel.postMessage({e2e_echo: 1});
  }
  var bridge = [], bare = [];
  for (var i = 0; i < runs; i += batch) {
    var t = performance.now();
    for (var j = 0; j < batch; j++) await native.invoke("keychain_get", {key: "zelk_bench"});
    bridge.push((performance.now() - t) / batch);
    t = performance.now();
    for (var k = 0; k < batch; k++) await channel.postMessage({e2e_echo: 1});
    bare.push((performance.now() - t) / batch);
  }
  report("bench", {bridge: bridge, bare: bare});
})();
)js";

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return {};
    return {values.front(), n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2, values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelk;
    using namespace std::chrono_literals;
    bool secret_service = false;
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--secret-service") == 0) {
            secret_service = true;
        } else {
            numbers.push_back(std::max(1, std::atoi(argv[i])));
        }
    }
    const int batch = numbers.size() > 1 ? numbers[1] : 250;
    const int runs = std::max(batch, numbers.empty() ? 5000 : numbers[0]);
    test::TempDir home;

    std::optional<ChildProcess> keyring;
    std::optional<SecretKeychain> keychain;
    if (secret_service) {
        // The daemon's keyring files and control socket go to the private folders.
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
        const auto runtime = home.path() / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        for (const char* name : {"GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "SECRET_BACKEND"}) ::unsetenv(name);
        auto started = e2e::start_keyring();
        if (!started) {
            std::fprintf(stderr, "cannot start the keyring daemon: %s\n", started.error().c_str());
            return 1;
        }
        keyring.emplace(std::move(*started));
        keychain.emplace(10s);
    }

    std::optional<e2e::Report> result;
    double native_get_ms = 0;
    int code = 1;
    {
        e2e::Session session(home.path(), 0, nullptr);
        if (keychain) session.platform().keychain = &*keychain;
        std::string probe = PROBE;
        probe.replace(probe.find("__RUNS__"), 8, std::to_string(runs));
        probe.replace(probe.find("__BATCH__"), 9, std::to_string(batch));
        code = session.run([&](e2e::Session& s) {
            if (s.wait_until([&] { return s.app().windows().current_url("main") == std::string(APP_SPLASH_URL); })) {
                result = s.probe("main", probe, "bench", std::chrono::seconds(600));
            }
            if (result && keychain) {
                // The same lookup the command makes, straight from native code, for the reference.
                const std::string service = s.app().context().identifier;
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < runs; ++i) (void)keychain->get(service, "zelk_bench");
                native_get_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
            }
            s.app().loop().request_exit(0);
        });
    }
    if (keyring) {
        kill_process_group(*keyring);
        (void)keyring->wait();
    }
    if (code != 0 || !result) {
        std::fprintf(stderr, "the page did not report its round trips\n");
        return 1;
    }
    const Spread bridge = spread(result->value["bridge"].get<std::vector<double>>());
    const Spread bare = spread(result->value["bare"].get<std::vector<double>>());
    const char* name = secret_service ? "bench_bridge_secret_service" : "bench_bridge";
    std::printf("bridge round trip%s, %d calls each in batches of %d (per call from whole-batch times, min / median / max)\n",
                secret_service ? " through the Secret Service" : " (in-memory keychain)", runs, batch);
    std::printf("  keychain_get via invoke: %.4f / %.4f / %.4f ms\n", bridge.min, bridge.median, bridge.max);
    std::printf("  bare message with reply: %.4f / %.4f / %.4f ms\n", bare.min, bare.median, bare.max);
    double reference = bare.median;
    if (secret_service) {
        std::printf("  native Secret Service lookup alone: %.4f ms\n", native_get_ms);
        reference += native_get_ms;
    }
    std::printf("  goal: ratio <= 1.15\n");
    std::printf("%s: ours %.4f ms, reference %.4f ms, ratio %.3f\n", name, bridge.median, reference,
                reference > 0 ? bridge.median / reference : 0.0);
    return 0;
}
