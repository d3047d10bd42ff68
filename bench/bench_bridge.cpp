// Bridge round trip: calls of keychain_get from the application's splash page through the page
// script's invoke, the reply channel and the bridge, against the same calls in a bare WebKitGTK
// window showing the same page in a program of its own (bench_bare_page, bare_page.cpp): its page
// posts the same call as JSON text over a script message handler of its own, and that program, which
// calls no code of the application, parses it, looks the entry up in a keychain of the same kind and
// answers with JSON text. The page clock is coarse (whole milliseconds, or coarser), so each figure
// is one whole batch of BATCH calls timed together in the page, divided by BATCH. A batch of ours
// and one of the reference make a pair; the side that goes first alternates, after one unmeasured
// batch of each. Prints the per-call figures of both, and last:
//   bench_bridge: ours X ms, reference Y ms, ratio M (min A, max B, N pairs)   (goal: M <= 1.15)
// With --secret-service the application's keychain is the real Secret Service (a GNOME Keyring
// daemon started on this session bus, as the end-to-end tests do), and the reference looks the
// same entry up there with libsecret itself; that line is named bench_bridge_secret_service.
// Otherwise both keep the entry in memory.
//   bench_bridge [N] [BATCH] [--secret-service]   (defaults 5000 and 250: N / BATCH pairs)
// Needs a display and a session bus.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bare_program.h"
#include "child/child_process.h"
#include "e2e_session.h"
#include "keyring_daemon.h"
#include "pairs.h"
#include "platform/secret/secret_keychain.h"
#include "platform/windows.h"
#include "support/test_support.h"

namespace {

using namespace zelk;

// The application's page: `zelkBenchBatch(n, name)` makes n calls one after the other and reports
// the milliseconds per call.
constexpr const char* OUR_PAGE = R"js(
(function () {
  if (location.protocol !== "zelk-vaskor:") return;
  var native = window.__ZELK_VASKOR_NATIVE__;
  window.zelkBenchBatch = async function (n, name) {
    var t = performance.now();
    for (var i = 0; i < n; i++) {
      var value = await native.invoke("keychain_get", {key: "zelk_bench"});
      if (value !== "token") { report(name, -1); return; }
    }
    report(name, (performance.now() - t) / n);
  };
  native.invoke("keychain_set", {key: "zelk_bench", value: "token"}).then(function () { report("ready", 1); });
})();
)js";

}  // namespace

int main(int argc, char** argv) {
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
    const int pairs = runs / batch;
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

    std::vector<double> ours, reference, ratios;
    bool failed = false;
    int code = 1;
    {
        e2e::Session session(home.path(), 0, nullptr);
        if (keychain) session.platform().keychain = &*keychain;
        code = session.run([&](e2e::Session& s) {
            const auto give_up = [&](const char* why) {
                std::fprintf(stderr, "%s\n", why);
                failed = true;
                s.app().loop().request_exit(1);
            };
            if (!s.wait_until([&] { return s.app().windows().current_url("main") == std::string(APP_SPLASH_URL); }) ||
                !s.probe("main", OUR_PAGE, "ready")) {
                return give_up("the application's page did not take the benchmark");
            }
            std::vector<std::string> bare_args{"--service", s.app().context().identifier};
            if (secret_service) bare_args.push_back("--secret-service");
            bench_bare::BareProgram bare(ZELK_BENCH_BARE_PAGE, bare_args);
            if (!bare.ready()) return give_up("the bare page did not load");
            // A page whose window the desktop reports covered may be throttled; both are said, so
            // that a difference there shows.
            const auto our_visibility =
                s.probe("main", "report('visibility', document.visibilityState);", "visibility");
            const auto bare_visibility = bare.ask("visibility", 30s);
            std::printf("page visibility: ours %s, reference %s\n",
                        our_visibility ? our_visibility->value.dump().c_str() : "unknown",
                        bare_visibility ? bare_visibility->c_str() : "unknown");

            int batch_number = 0;
            const auto our_batch = [&](int n) -> double {
                const std::string name = "ours-" + std::to_string(++batch_number);
                if (!s.eval("main", "zelkBenchBatch(" + std::to_string(n) + ", '" + name + "');")) return -1;
                const auto report = s.wait_report(name, 600s);
                return report && report->value.is_number() ? report->value.get<double>() : -1;
            };
            const auto reference_batch = [&](int n) -> double {
                const auto answer = bare.ask("calls " + std::to_string(n), 600s);
                if (!answer || answer->rfind("done ", 0) != 0) {
                    std::fprintf(stderr, "reference batch: %s\n", answer ? answer->c_str() : "no answer");
                    return -1;
                }
                return std::strtod(answer->c_str() + 5, nullptr);
            };
            // One unmeasured batch of each.
            if (our_batch(50) < 0 || reference_batch(50) < 0) return give_up("a warm-up batch failed");
            for (int i = 0; i < pairs; ++i) {
                double our_ms = 0, reference_ms = 0;
                if (i % 2 == 0) {
                    our_ms = our_batch(batch);
                    reference_ms = reference_batch(batch);
                } else {
                    reference_ms = reference_batch(batch);
                    our_ms = our_batch(batch);
                }
                if (our_ms <= 0 || reference_ms <= 0) {
                    // A batch under the page clock's step reads as zero: the batch is too small.
                    return give_up(our_ms < 0 || reference_ms < 0 ? "a batch failed" : "a batch was too quick to time");
                }
                ours.push_back(our_ms);
                reference.push_back(reference_ms);
                ratios.push_back(our_ms / reference_ms);
            }
            s.app().loop().request_exit(0);
        });
    }
    if (keyring) {
        kill_process_group(*keyring);
        (void)keyring->wait();
    }
    if (code != 0 || failed) {
        std::fprintf(stderr, "the pages did not report their round trips\n");
        return 1;
    }
    const char* name = secret_service ? "bench_bridge_secret_service" : "bench_bridge";
    const bench::Spread o = bench::spread(ours), r = bench::spread(reference);
    std::printf("round trip of keychain_get%s, %d pairs of batches of %d calls (per call, min / median / max)\n",
                secret_service ? " through the Secret Service" : " (in-memory keychain)", pairs, batch);
    std::printf("  ours, through the bridge:   %.4f / %.4f / %.4f ms\n", o.min, o.median, o.max);
    std::printf("  reference, bare page:       %.4f / %.4f / %.4f ms\n", r.min, r.median, r.max);
    std::printf("  goal: ratio <= 1.15\n");
    bench::print_last_line(name, ours, reference, ratios, "ms", 4);
    return 0;
}
