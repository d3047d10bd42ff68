// The cost of one upload through the upload tool: a file of N MiB (25 by default) is picked on the
// headless desktop, read, journalled, sent to the local fake of the maker's store and verified by
// reading it back, as an agent's tool call does. The reference is `curl -T` of the same file to the
// same fake server. The fake (tests/fakes/media_library_server.py) runs in a process of its own, so
// the peak memory measured here is this process's alone.
//
//     upload_bench [MIB] [RUNS]
//
// Prints the best time of RUNS runs for each side, our share of curl's rate (goal: at least 0.8),
// and this process's peak RSS during the uploads above its RSS when idle (goal: at most 8 MiB, for
// any file size). Last line: "upload: ours X, reference Y, ratio Z".
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "platform/headless/headless.h"
#include "platform/headless/headless_dialogs.h"
#include "platform/headless/headless_storage.h"
#include "upload/session_token.h"
#include "upload/upload_tool.h"

namespace {

using namespace zelk;
namespace fs = std::filesystem;

using test::ACTOR;
using test::KEYCHAIN_SERVICE;
using test::NOW;
using test::WORKSPACE;
const std::string STORE_HOST = "0123456789abcdef0123456789abcdef.store.test";

// A status line of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long status_kib(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

// Starts the peak-RSS figure afresh from the current RSS.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

// A file of `mib` MiB of random bytes, written in pieces so that making it costs no memory.
void make_file(const fs::path& path, long mib) {
    std::ofstream out(path, std::ios::binary);
    auto piece = random_bytes(1 << 20);
    const std::string bytes(piece->begin(), piece->end());
    for (long i = 0; i < mib; ++i) {
        // Every MiB differs, so a store that deduplicated could not cheat.
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 8));
        out.write(reinterpret_cast<const char*>(&i), 8);
    }
}

// The shortest time the store took to take in a whole body whose path holds `marker`, as the
// store's log reports it; negative when there is none.
double best_store_seconds(const fs::path& log, const std::string& marker) {
    std::ifstream lines(log);
    std::string line;
    double best = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("STORED ", 0) != 0 || line.find(marker) == std::string::npos) continue;
        const double seconds = std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
        if (best < 0 || seconds < best) best = seconds;
    }
    return best;
}

// The fake services, ended when this goes away (its standard input closes).
class FakeServices {
public:
    explicit FakeServices(const fs::path& folder, const fs::path& log) {
        SpawnOptions options;
        options.program = ZELK_BENCH_PYTHON;
        options.args = {ZELK_BENCH_MEDIA_LIBRARY, "--actor", ACTOR, "--store-host", STORE_HOST,
                        "--folder", folder.string(), "--log", log.string()};
        options.stdin_mode = StdioMode::Pipe;
        options.stdout_mode = StdioMode::Pipe;
        auto child = spawn_result_or_error(spawn_process(options));
        if (!child) return;
        child_ = std::move(*child);
        input_ = child_.take_stdin();
        UniqueFd output = child_.take_stdout();
        char c = 0;
        pollfd waiting{output.get(), POLLIN, 0};
        while (::poll(&waiting, 1, 20'000) > 0 && ::read(output.get(), &c, 1) == 1 && c != '\n') proxy_ += c;
    }
    ~FakeServices() {
        input_.reset();
        if (child_.pid() > 0) (void)child_.wait();
    }
    const std::string& proxy() const { return proxy_; }

private:
    ChildProcess child_;
    UniqueFd input_;
    std::string proxy_;
};

struct BenchDesktop {
    HeadlessEventLoop loop;
    HeadlessDialogs dialogs;
    HeadlessKeychain keychain;
};

UploadServices services(BenchDesktop& desktop, const fs::path& data, const std::string& proxy) {
    UploadServices s;
    s.data_dir = data;
    s.session = SessionStore{&desktop.keychain, KEYCHAIN_SERVICE, [] { return NOW; }};
    s.picker = UploadPickerHost{&desktop.loop, &desktop.dialogs, nullptr};
    s.destinations = UploadDestinations{"http://api.test", "store.test", {"cdn.test"}, "http"};
    s.http.proxy = proxy;
    return s;
}

// One tool call that picks `file`; the seconds it took, or a negative number when it failed.
double timed_upload(BenchDesktop& desktop, const UploadServices& s, const fs::path& file, const std::string& key) {
    desktop.dialogs.queue_open_panel_outcome(std::optional(std::vector{file.string()}));
    UploadToolContext context;
    context.services = s;
    context.actor = ACTOR;
    context.workspace = WORKSPACE;
    context.workspace_label = "Bench";
    context.locale = "en";
    context.active_run_id = [] { return std::optional<std::string>("run-1"); };
    const auto start = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return call_upload_tool(context, Arguments{key, std::nullopt}); });
    // The picker answers on the main thread, as on the desktop.
    while (call.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) desktop.loop.run_pending();
    const Json result = call.get();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (result.value("state", "") != "complete" || result.value("byte_identical", false) != true) {
        std::fprintf(stderr, "upload failed: %s\n", result.dump().c_str());
        return -1;
    }
    return took.count();
}

// `curl -T` of the file to the store through the same fake; seconds, or negative on failure.
double timed_curl(const fs::path& file, const std::string& proxy, int n) {
    SpawnOptions options;
    options.program = ZELK_BENCH_CURL;
    options.args = {"-sS", "--fail", "-o", "/dev/null", "-x", proxy, "-T", file.string(),
                    "http://" + STORE_HOST + "/bucket/ingest/" + WORKSPACE + "/library/reference-" +
                        std::to_string(n) + ".bin"};
    const auto start = std::chrono::steady_clock::now();
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) return -1;
    auto status = child->wait();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return status && status->success() ? took.count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 25;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib < 1 || mib > 50 || runs < 1) {
        std::fprintf(stderr, "usage: upload_bench [MIB 1-50] [RUNS]\n");
        return 2;
    }
    char folder_template[] = "/tmp/zelk-upload-bench-XXXXXX";
    if (::mkdtemp(folder_template) == nullptr) return 1;
    const fs::path folder = folder_template;
    int exit_code = 1;
    {
        const fs::path log = folder / "requests.log";
        FakeServices fake(folder / "store", log);
        if (fake.proxy().empty()) {
            std::fprintf(stderr, "the fake services did not start\n");
        } else {
            BenchDesktop desktop;
            desktop.loop.adopt_current_thread();
            (void)desktop.keychain.set(KEYCHAIN_SERVICE, "zelk_token", test::session_token(test::good_claims()));
            const UploadServices s = services(desktop, folder / "data", fake.proxy());
            const fs::path small = folder / "warm-up.pdf";
            const fs::path large = folder / "course-material.zip";
            make_file(small, 1);
            make_file(large, mib);

            // One small upload first, so that what every process pays once (libcurl's and the
            // TLS library's set-up, the first threads) is part of the idle figure.
            const double warm = timed_upload(desktop, s, small, "warm-up");
            const long idle_kib = status_kib("VmRSS");
            const bool peak_reset = reset_peak_rss();
            double ours = 1e9;
            double reference = 1e9;
            bool ok = warm >= 0;
            for (int run = 0; run < runs && ok; ++run) {
                const double our_run = timed_upload(desktop, s, large, "bench-" + std::to_string(run));
                const double curl_run = timed_curl(large, fake.proxy(), run);
                ok = our_run >= 0 && curl_run >= 0;
                ours = std::min(ours, our_run);
                reference = std::min(reference, curl_run);
            }
            const long peak_kib = status_kib("VmHWM");
            if (!ok) {
                std::fprintf(stderr, "an upload failed\n");
            } else {
                const double ratio = reference / ours;
                const double above_idle_mib = (peak_kib - idle_kib) / 1024.0;
                std::printf("file: %ld MiB, best of %d runs\n", mib, runs);
                std::printf("ours (tool call: read, journal, create, PUT, finalize, status, read-back): %.3f s, %.1f MiB/s\n",
                            ours, static_cast<double>(mib) / ours);
                std::printf("reference (curl -T to the same store): %.3f s, %.1f MiB/s\n", reference,
                            static_cast<double>(mib) / reference);
                std::printf("rate ratio: %.2f (goal >= 0.80)\n", ratio);
                // The tool's call also reads the file twice and downloads the stored copy again to
                // verify it; the transfer to the store alone, as the store timed it, compares the
                // upload itself with curl's.
                const double our_put = best_store_seconds(log, ".zip?");
                const double curl_put = best_store_seconds(log, "/library/reference-");
                if (our_put > 0 && curl_put > 0) {
                    std::printf("transfer to the store alone: ours %.3f s, curl %.3f s, ratio %.2f\n", our_put, curl_put,
                                curl_put / our_put);
                }
                std::printf("RSS idle %.1f MiB, peak %.1f MiB, %.1f MiB above idle (goal <= 8)%s\n", idle_kib / 1024.0,
                            peak_kib / 1024.0, above_idle_mib, peak_reset ? "" : " (peak not reset: includes set-up)");
                std::printf("upload: ours %.3f s, reference %.3f s, ratio %.2f\n", ours, reference, ratio);
                exit_code = 0;
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return exit_code;
}
