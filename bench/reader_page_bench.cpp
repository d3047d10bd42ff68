// The output pipeline of an agent run into a real WebKitGTK page: the same fake agent and stream
// as reader_bench, through the real stdout reader, supervisor and page events, into the splash
// page of the application's window "main" under a real GTK main loop. The page counts what its
// listener receives and checks that the record revisions follow one another. The origin check is
// answered "Vaskor" for that window (the splash page stands in for a Vaskor page: what is measured
// is the cost of the delivery, not the page). Prints the events per second the page received, the
// main thread's busy share while the stream ran, and last one line:
//   reader_page_bench: ours X events/s, reference Y events/s, ratio Z
// where the reference is the bare read-and-decode rate of reader_bench's loop on the same stream.
//   reader_page_bench [N]   (default 20000)
// Needs a display.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "agent/context.h"
#include "agent/output_readers.h"
#include "agent/state.h"
#include "agent/supervisor.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "e2e_session.h"
#include "platform/main_thread.h"
#include "platform/windows.h"
#include "reader_bench_support.h"
#include "services/page_events.h"
#include "services/vaskor_origin.h"
#include "support/test_support.h"

namespace {

using namespace zelk;
using Steady = std::chrono::steady_clock;

// The page's listener: counts the run events and checks their revisions.
constexpr const char* COUNTER = R"js(
(function () {
  if (location.protocol !== "zelk-vaskor:") return;
  if (!window.zelkBenchCount) {
    window.zelkBenchCount = {events: 0, last: 0, inOrder: true};
    window.addEventListener("zelk:local-agent-event", function (event) {
      var c = window.zelkBenchCount;
      c.events += 1;
      var revision = event.detail && event.detail.revision;
      if (typeof revision === "number") {
        if (revision !== c.last + 1) c.inOrder = false;
        c.last = revision;
      }
    });
  }
  report("counter", window.zelkBenchCount);
})();
)js";

// The application's windows, except that "main" counts as showing a Vaskor page.
class VaskorMain final : public ForwardingWindows {
public:
    using ForwardingWindows::ForwardingWindows;
    std::optional<std::string> current_url(const std::string& label) const override {
        if (label == "main" && inner_.exists(label)) return vaskor_url().href();
        return inner_.current_url(label);
    }
};

double bare_rate(const std::filesystem::path& file) {
    const auto [events, seconds] = bare_read_and_decode(file);
    return static_cast<double>(events) / seconds;
}

// CPU seconds of one thread of this process.
double thread_cpu(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;  // utime and stime are fields 14 and 15
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines = argc > 1 ? std::max<long>(10, std::atol(argv[1])) : 20'000;
    test::TempDir home;
    const auto file = home.path() / "stream.jsonl";
    std::ofstream(file, std::ios::binary) << stream_lines(lines);
    const double bare = bare_rate(file);

    e2e::Session session(home.path(), 0, nullptr);
    std::optional<Json> counted;
    double seconds = 0, main_busy = 0;
    std::optional<SupervisedOutcome> outcome;
    const int code = session.run([&](e2e::Session& s) {
        auto& windows = s.app().windows();
        if (!s.wait_until([&] { return windows.current_url("main") == std::string(APP_SPLASH_URL); })) {
            s.app().loop().request_exit(1);
            return;
        }
        // The window tries the Vaskor origin after the splash page; the counter goes in once that
        // has settled back on the splash page.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (!s.probe("main", COUNTER, "counter")) {
            s.app().loop().request_exit(1);
            return;
        }
        VaskorMain vaskor_windows(windows);
        WindowPageEvents page_events(s.app().loop(), vaskor_windows);
        AgentContext agent;
        agent.data_dir = home.path() / "agent-data";
        agent.events = &page_events;
        SupervisedRun input = start_bench_run(agent, file);
        const pid_t main_tid = run_on_main_thread(s.app().loop(), [] { return ::gettid(); }).value_or(0);
        const double main_cpu_before = thread_cpu(main_tid);
        const auto start = Steady::now();
        SupervisorOptions options;
        options.poll = std::chrono::milliseconds(20);
        outcome = supervise_run(agent, std::move(input), options);
        // Until the page has counted every event (the stream's and the two final ones).
        const std::size_t expected = lines + 2;
        while (Steady::now() - start < std::chrono::seconds(600)) {
            auto report = s.probe("main", "report('count', window.zelkBenchCount)", "count");
            if (report && report->value.value("events", std::size_t{0}) >= expected) {
                counted = report->value;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        seconds = std::chrono::duration<double>(Steady::now() - start).count();
        main_busy = (thread_cpu(main_tid) - main_cpu_before) / seconds;
        s.app().loop().request_exit(0);
    });
    if (code != 0 || !counted) {
        std::fprintf(stderr, "the page did not count every event\n");
        return 1;
    }
    const double received = (*counted)["events"].get<double>();
    const double rate = received / seconds;
    std::printf("lines: %zu, events the page counted: %.0f, revisions in order: %s, outcome: %s\n", lines, received,
                (*counted)["inOrder"].get<bool>() ? "yes" : "NO",
                outcome ? supervised_outcome_name(outcome->kind).data() : "none");
    std::printf("page received %.0f events/s (%.3f s); main thread busy %.0f%% of that time\n", rate, seconds,
                main_busy * 100);
    std::printf("reader_page_bench: ours %.0f events/s, reference %.0f events/s, ratio %.2f\n", rate, bare, rate / bare);
    return (*counted)["inOrder"].get<bool>() ? 0 : 1;
}
