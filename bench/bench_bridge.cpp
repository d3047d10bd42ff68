// Bridge round trip: N calls of keychain_get (in-memory keychain) from the splash page through
// the page script's invoke, the reply channel and the bridge, against N bare round trips of the
// same script message channel in the same webview, answered at once without the bridge. Times
// are taken in the page, whose clock counts whole milliseconds: each sample is the mean of a
// batch of 25 calls. Prints p50 and p99 of the samples of both and the ratio of the medians.
//   bench_bridge [N]
// Needs a display.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_session.h"
#include "platform/windows.h"
#include "support/test_support.h"

namespace {

constexpr const char* PROBE = R"js(
(async function () {
  if (location.protocol !== "zelk-vaskor:") return;
  var native = window.__ZELK_VASKOR_NATIVE__;
  var channel = window.webkit.messageHandlers.zelkVaskorIpc;
  var runs = __RUNS__;
  await native.invoke("keychain_set", {key: "zelk_bench", value: "token"});
  for (var w = 0; w < 50; w++) {
    await native.invoke("keychain_get", {key: "zelk_bench"});
    await channel.postMessage({e2e_echo: 1});
  }
  // The page clock counts whole milliseconds, so each sample is the mean of a batch of calls.
  var batch = 25;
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

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelk;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    test::TempDir home;
    e2e::Session session(home.path(), 0, nullptr);
    std::optional<e2e::Report> result;
    std::string probe = PROBE;
    probe.replace(probe.find("__RUNS__"), 8, std::to_string(runs));
    const int code = session.run([&](e2e::Session& s) {
        if (s.wait_until([&] { return s.app().windows().current_url("main") == std::string(APP_SPLASH_URL); })) {
            result = s.probe("main", probe, "bench", std::chrono::seconds(300));
        }
        s.app().loop().request_exit(0);
    });
    if (code != 0 || !result) {
        std::fprintf(stderr, "the page did not report its round trips\n");
        return 1;
    }
    const auto bridge = result->value["bridge"].get<std::vector<double>>();
    const auto bare = result->value["bare"].get<std::vector<double>>();
    const double bridge_p50 = percentile(bridge, 0.5);
    const double bare_p50 = percentile(bare, 0.5);
    std::printf("bridge round trip, %d calls each (page clock, per call, batches of 25)\n", runs);
    std::printf("  keychain_get via invoke: p50 %.3f ms, p99 %.3f ms\n", bridge_p50, percentile(bridge, 0.99));
    std::printf("  bare message with reply: p50 %.3f ms, p99 %.3f ms\n", bare_p50, percentile(bare, 0.99));
    std::printf("  ratio of p50 %.3f (goal <= 1.3)\n", bare_p50 > 0 ? bridge_p50 / bare_p50 : 0.0);
    return 0;
}
