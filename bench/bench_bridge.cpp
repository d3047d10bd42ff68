// Bridge round trip: calls of keychain_get from the application's splash page through the page
// script's invoke, the reply channel and the bridge, against the same call in a bare WebKitGTK
// window (bare_view.h) showing the same page: the page posts the same call as JSON text over a
// script message handler of its own, and this program's handler, which calls no code of the
// application, parses it, looks the entry up in a keychain of the same kind and answers with JSON
// text. The page clock is coarse (whole milliseconds, or coarser), so each figure is one whole
// batch of BATCH calls timed together in the page, divided by BATCH. A batch of ours and one of the
// reference make a pair; the side that goes first alternates, after one unmeasured batch of each.
// Prints the per-call figures of both, and last:
//   bench_bridge: ours X ms, reference Y ms, ratio M (min A, max B, N pairs)   (goal: M <= 1.15)
// With --secret-service the application's keychain is the real Secret Service (a GNOME Keyring
// daemon started on this session bus, as the end-to-end tests do), and the reference looks the
// same entry up there with libsecret itself; that line is named bench_bridge_secret_service.
// Otherwise both keep the entry in memory.
//   bench_bridge [N] [BATCH] [--secret-service]   (defaults 5000 and 250: N / BATCH pairs)
// Needs a display and a session bus.
#include <libsecret/secret.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bare_view.h"
#include "base/process.h"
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

// The bare page: the same calls as JSON text over its own handler.
constexpr const char* BARE_PAGE = R"js(
(function () {
  var channel = window.webkit.messageHandlers.bench;
  window.zelkBenchReport = function (n, v) { channel.postMessage(JSON.stringify({report: n, value: v})); };
  window.zelkBenchBatch = async function (n, name) {
    var t = performance.now();
    for (var i = 0; i < n; i++) {
      var reply = await channel.postMessage(JSON.stringify({cmd: "keychain_get", args: {key: "zelk_bench"},
                                                            key: "0123456789abcdefghij"}));
      if (reply === null || typeof reply !== "object" || reply.ok !== "token") { zelkBenchReport(name, -1); return; }
    }
    zelkBenchReport(name, (performance.now() - t) / n);
  };
  zelkBenchReport("ready", 1);
})();
)js";

// The schema under which the application keeps its entries in the Secret Service.
const SecretSchema* reference_schema() {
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

// The reference's native side: what the bare page's calls and reports reach.
class ReferenceHost {
public:
    ReferenceHost(std::string service, bool secret_service)
        : service_(std::move(service)), secret_service_(secret_service) {
        memory_[{service_, "zelk_bench"}] = "token";
    }

    // Main thread.
    void on_message(const std::string& text, const std::function<void(const std::string&)>& reply) {
        nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
        if (!body.is_object()) return reply(R"({"error":"invalid call"})");
        if (const auto report = body.find("report"); report != body.end() && report->is_string()) {
            {
                std::lock_guard lock(mutex_);
                reports_[report->get<std::string>()] = body.value("value", 0.0);
            }
            changed_.notify_all();
            return reply("null");
        }
        const auto key = body.find("key");
        const auto command = body.find("cmd");
        const auto args = body.find("args");
        if (key == body.end() || *key != "0123456789abcdefghij" || command == body.end() || *command != "keychain_get" ||
            args == body.end() || !args->is_object() || !args->contains("key") || !(*args)["key"].is_string()) {
            return reply(R"({"error":"invalid call"})");
        }
        const std::string account = (*args)["key"].get<std::string>();
        nlohmann::json answer = nlohmann::json::object();
        if (secret_service_) {
            GError* error = nullptr;
            gchar* value = secret_password_lookup_sync(reference_schema(), nullptr, &error, "service", service_.c_str(),
                                                       "account", account.c_str(), nullptr);
            if (error != nullptr) {
                answer["error"] = error->message;
                g_error_free(error);
            } else {
                answer["ok"] = value != nullptr ? nlohmann::json(value) : nlohmann::json(nullptr);
            }
            secret_password_free(value);
        } else {
            const auto found = memory_.find({service_, account});
            answer["ok"] = found != memory_.end() ? nlohmann::json(found->second) : nlohmann::json(nullptr);
        }
        reply(answer.dump());
    }

    std::optional<double> wait(const std::string& name, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return reports_.count(name) != 0; })) return std::nullopt;
        return reports_[name];
    }

private:
    const std::string service_;
    const bool secret_service_;
    std::map<std::pair<std::string, std::string>, std::string> memory_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, double> reports_;
};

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
            ReferenceHost host(s.app().context().identifier, secret_service);
            auto bare = bench_bare::on_main([&] {
                return std::make_unique<bench_bare::BareView>(
                    [&](const std::string& text, std::function<void(const std::string&)> reply) {
                        host.on_message(text, reply);
                    });
            });
            if (!bare->wait_loaded(60s)) return give_up("the bare page did not load");
            bench_bare::on_main([&] { bare->eval(BARE_PAGE); });
            if (!host.wait("ready", 30s)) return give_up("the bare page did not take the benchmark");

            int batch_number = 0;
            const auto our_batch = [&](int n) -> double {
                const std::string name = "ours-" + std::to_string(++batch_number);
                if (!s.eval("main", "zelkBenchBatch(" + std::to_string(n) + ", '" + name + "');")) return -1;
                const auto report = s.wait_report(name, 600s);
                return report && report->value.is_number() ? report->value.get<double>() : -1;
            };
            const auto reference_batch = [&](int n) -> double {
                const std::string name = "bare-" + std::to_string(++batch_number);
                bench_bare::on_main([&] { bare->eval("zelkBenchBatch(" + std::to_string(n) + ", '" + name + "');"); });
                return host.wait(name, 600s).value_or(-1);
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
            bench_bare::on_main([&] { bare.reset(); });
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
