// The cost of one upload through the upload tool: a file of N MiB (25 by default) is picked on the
// headless desktop, read, journalled, sent to the local fake of the maker's store and verified by
// reading it back, as an agent's tool call does. The reference moves the same bytes with curl: one
// curl process puts the same file to the same fake store and then downloads the stored copy from the
// same fake CDN, and the time is the sum of curl's own transfer times (`-w %{time_total}`), so the
// start of the process is not in it. The fake (tests/fakes/media_library_server.py) runs in a
// process of its own, so the peak memory measured here is this process's alone.
//
//     upload_bench [MIB] [PAIRS]
//
// After one small unmeasured upload of each side, ours and curl alternate in PAIRS pairs. Prints
// both times, the transfer to the store alone as the store timed it, this process's peak RSS
// during the uploads above its RSS when idle (goal: at most 8 MiB, for any file size), and last
// the per-pair ratio of curl's time to ours (our share of curl's rate; goal: median >= 0.8):
//   upload: ours X s, reference Y s, ratio M (min A, max B, N pairs)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "pairs.h"
#include "base/digest.h"
#include "base/json.h"
#include "child/spawn.h"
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
        options.args = {ZELK_BENCH_MEDIA_LIBRARY, "--actor", ACTOR,       "--store-host", STORE_HOST, "--folder",
                        folder.string(),          "--log",   log.string()};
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

// curl's upload of the file to the store through the same fake, then its download of the stored
// copy from the CDN, in one process: the sum of the two transfer times curl measured, or a negative
// number on failure.
double timed_curl(const fs::path& file, const std::string& proxy, const std::string& name) {
    SpawnOptions options;
    options.program = ZELK_BENCH_CURL;
    options.args = {"-sS",
                    "--fail",
                    "-x",
                    proxy,
                    "-o",
                    "/dev/null",
                    "-w",
                    "%{time_total}\\n",
                    "-T",
                    file.string(),
                    "http://" + STORE_HOST + "/bucket/ingest/" + WORKSPACE + "/library/" + name,
                    "--next",
                    "-sS",
                    "--fail",
                    "-x",
                    proxy,
                    "-o",
                    "/dev/null",
                    "-w",
                    "%{time_total}\\n",
                    "http://cdn.test/library/" + WORKSPACE + "/" + name};
    options.stdout_mode = StdioMode::Pipe;
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) return -1;
    UniqueFd output = child->take_stdout();
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(output.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    auto status = child->wait();
    if (!status || !status->success()) return -1;
    std::istringstream times(text);
    double upload = -1, download = -1;
    times >> upload >> download;
    return upload >= 0 && download >= 0 ? upload + download : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 25;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (mib < 1 || mib > 50 || pairs < 1) {
        std::fprintf(stderr, "usage: upload_bench [MIB 1-50] [PAIRS]\n");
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

            // One small upload of each side first, so that what every process pays once (libcurl's
            // and the TLS library's set-up, the first threads) is part of the idle figure, and
            // neither side is timed cold.
            const double warm = timed_upload(desktop, s, small, "warm-up");
            const double warm_curl = timed_curl(small, fake.proxy(), "warm-up.bin");
            const long idle_kib = bench::status_kib("self", "VmRSS");
            const bool peak_reset = reset_peak_rss();
            std::vector<double> ours, reference, ratios;
            bool ok = warm >= 0 && warm_curl >= 0;
            for (int pair = 0; pair < pairs && ok; ++pair) {
                // The side that goes first alternates, so neither always runs right after the other.
                const std::string key = "bench-" + std::to_string(pair);
                const std::string name = "reference-" + std::to_string(pair) + ".bin";
                double our_run = 0, curl_run = 0;
                if (pair % 2 == 0) {
                    our_run = timed_upload(desktop, s, large, key);
                    curl_run = timed_curl(large, fake.proxy(), name);
                } else {
                    curl_run = timed_curl(large, fake.proxy(), name);
                    our_run = timed_upload(desktop, s, large, key);
                }
                ok = our_run > 0 && curl_run > 0;
                if (!ok) break;
                ours.push_back(our_run);
                reference.push_back(curl_run);
                ratios.push_back(curl_run / our_run);
                std::printf("  pair %d: ours %.3f s, curl %.3f s, ratio %.3f\n", pair + 1, our_run, curl_run,
                            curl_run / our_run);
                std::fflush(stdout);
            }
            const long peak_kib = bench::status_kib("self", "VmHWM");
            if (!ok) {
                std::fprintf(stderr, "an upload failed\n");
            } else {
                const double above_idle_mib = (peak_kib - idle_kib) / 1024.0;
                const bench::Spread o = bench::spread(ours), r = bench::spread(reference);
                std::printf("file: %ld MiB, %d pairs (min / median / max)\n", mib, pairs);
                std::printf(
                    "ours (tool call: read, journal, create, PUT, finalize, status, read-back): "
                    "%.3f / %.3f / %.3f s\n",
                    o.min, o.median, o.max);
                std::printf("reference (curl: PUT to the same store, GET of the stored copy): %.3f / %.3f / %.3f s\n",
                            r.min, r.median, r.max);
                // The transfer to the store alone, as the store timed it: the upload itself, without
                // the tool's reading of the file and its read-back.
                const double our_put = best_store_seconds(log, ".zip?");
                const double curl_put = best_store_seconds(log, "/library/reference-");
                if (our_put > 0 && curl_put > 0) {
                    std::printf("transfer to the store alone, best of each: ours %.3f s, curl %.3f s, ratio %.2f\n",
                                our_put, curl_put, curl_put / our_put);
                }
                std::printf("RSS idle %.1f MiB, peak %.1f MiB, %.1f MiB above idle (goal <= 8)%s\n", idle_kib / 1024.0,
                            peak_kib / 1024.0, above_idle_mib, peak_reset ? "" : " (peak not reset: includes set-up)");
                std::printf("goal: ratio >= 0.8\n");
                bench::print_last_line("upload", ours, reference, ratios, "s", 3);
                exit_code = 0;
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return exit_code;
}
