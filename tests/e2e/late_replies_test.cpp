// Answers that reach a page long after its call, as the answers of slow bridge commands do: some
// hundreds of calls in flight at once, answered up to half a minute late from the main thread and
// from other threads, while one page is reloaded and another window is closed under them. WebKit
// lets go of the script context of its messages once it has gone unused for ten seconds, so the
// answers come in bursts with quiet spells longer than that between them: the answers after such a
// spell find the context of their messages let go. The JavaScript engine collects its garbage all
// the time here (JSC_collectContinuously, see CMakeLists.txt): a string left shared between two of
// its machines is then freed while the other still refers to it, and a run crashes at once rather
// than now and then.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e_session.h"
#include "platform/main_thread.h"
#include "platform/windows.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Calls `count` held messages numbered from `first` and counts the answers: each must be the
// message's own ({"ok": its number}). The calls are made once per page, and only the page that
// made them reports: a script evaluated while a page is being replaced may still run in the old one.
std::string batch_script(int first, int count) {
    const std::string from = std::to_string(first);
    return "if (location.protocol === 'zelk-vaskor:' && !window.lateBatch) {"
           "  window.lateBatch = {first: " +
           from + ", good: 0, bad: 0};" + "  for (let i = " + from + "; i < " + std::to_string(first + count) +
           "; i++) {"
           "    window.webkit.messageHandlers.zelkVaskorIpc.postMessage({e2e_hold: i}).then("
           "      text => { if (JSON.parse(text).ok === i) lateBatch.good++; else lateBatch.bad++; },"
           "      () => { lateBatch.bad++; });"
           "  }"
           "}"
           "if (window.lateBatch && lateBatch.first === " +
           from + ") report('batch_" + from + "', true);";
}

// Answers held messages when they are due: half of them on the main thread, the other half on the
// answering thread itself, as bridge commands answer from the blocking pool.
class LateAnswers {
public:
    explicit LateAnswers(EventLoop& loop) : loop_(loop), thread_([this] { run(); }) {}
    ~LateAnswers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    LateAnswers(const LateAnswers&) = delete;
    LateAnswers& operator=(const LateAnswers&) = delete;

    // Answers `held` at `when`.
    void schedule(HeldMessage held, Clock::time_point when) {
        {
            std::lock_guard lock(mutex_);
            due_.push_back(Due{when, std::move(held)});
        }
        changed_.notify_all();
    }

    // Waits until every scheduled answer has been given; false after `limit`.
    bool wait_all_given(milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return due_.empty(); });
    }

private:
    struct Due {
        Clock::time_point when;
        HeldMessage held;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            auto next =
                std::min_element(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.when < b.when; });
            if (next == due_.end()) {
                changed_.wait(lock);
                continue;
            }
            if (Clock::now() < next->when) {
                changed_.wait_until(lock, next->when);
                continue;
            }
            HeldMessage held = std::move(next->held);
            due_.erase(next);
            const bool on_main = given_++ % 2 == 0;
            lock.unlock();
            const std::string text = R"({"ok":)" + held.value.dump() + "}";
            if (on_main) {
                loop_.post([reply = std::move(held.reply), text] { reply(text); });
            } else {
                held.reply(text);
            }
            held = HeldMessage{};
            lock.lock();
            changed_.notify_all();
        }
    }

    EventLoop& loop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Due> due_;
    int given_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// The times at which answers are given: bursts of two seconds each, starting at `starts`, which
// take the messages by their numbers in turn.
struct Bursts {
    std::vector<Clock::time_point> starts;

    Clock::time_point at(int number) const {
        const auto burst = static_cast<std::size_t>(number) % starts.size();
        // Spread over the burst in a scattered order.
        return starts[burst] + milliseconds(20) * ((number * 37) % 100);
    }
};

// Takes `count` held messages as they arrive and has them answered in `bursts`. The number taken.
int answer_late(Session& s, LateAnswers& answers, int count, const Bursts& bursts) {
    int taken = 0;
    for (; taken < count; ++taken) {
        auto held = s.wait_held_message();
        if (!held || !held->value.is_number_integer()) break;
        const Clock::time_point when = bursts.at(held->value.get<int>());
        answers.schedule(std::move(*held), when);
    }
    return taken;
}

// What the page in `label` that called from `first` on has counted so far; `name` must be new to
// the session.
std::optional<Json> counted(Session& s, const std::string& label, int first, const std::string& name) {
    auto outcome = s.probe(
        label,
        "if (window.lateBatch && lateBatch.first === " + std::to_string(first) + ") report('" + name + "', lateBatch);",
        name, 10s);
    if (!outcome) return std::nullopt;
    return outcome->value;
}

TEST(LateReplies, hundreds_of_answers_up_to_half_a_minute_late_reach_their_pages_across_a_reload_and_a_closed_window) {
    test::TempDir home;
    Session session(home.path(), 0, nullptr);
    constexpr int RELOADED_CALLS = 150;
    constexpr int CLOSED_CALLS = 100;
    constexpr int AFTER_RELOAD_CALLS = 100;
    int taken_first = 0;
    int taken_after_reload = 0;
    std::optional<Json> before_reload;
    std::optional<Json> after_reload;
    bool closed = false;
    bool all_given = false;
    bool alive = false;
    const int code = session.run([&](Session& s) {
        auto& windows = s.app().windows();
        const std::string splash(APP_SPLASH_URL);
        auto shows_splash = [&](const std::string& label) {
            return s.wait_until([&] { return windows.current_url(label) == splash; });
        };
        // Two windows of the application's own page (which needs no network): "late-1" is reloaded
        // halfway through the answers to its calls, "late-2" is closed then.
        auto open = [&](const std::string& label) {
            auto opened = run_on_main_thread(s.app().loop(), [&] {
                WindowOptions options;
                options.label = label;
                options.url = splash;
                options.title = label;
                return windows.open_window(options);
            });
            return opened && *opened && shows_splash(label);
        };
        if (!open("late-1") || !open("late-2")) {
            s.app().loop().request_exit(1);
            return;
        }
        LateAnswers answers(s.app().loop());
        // Nothing reaches the pages between the bursts: no call, no answer, no probe.
        const auto start = Clock::now();
        const Bursts first_bursts{{start, start + 14s, start + 30s}};
        if (s.probe("late-1", batch_script(0, RELOADED_CALLS), "batch_0") &&
            s.probe("late-2", batch_script(1000, CLOSED_CALLS), "batch_1000")) {
            taken_first = answer_late(s, answers, RELOADED_CALLS + CLOSED_CALLS, first_bursts);
        }
        std::this_thread::sleep_until(start + 16500ms);
        before_reload = counted(s, "late-1", 0, "before_reload");
        (void)run_on_main_thread(s.app().loop(), [&] {
            (void)windows.destroy("late-2");
            return windows.reload("late-1");
        });
        closed = !windows.exists("late-2");
        // The reloaded page calls again; its answers come with the last burst of the first calls.
        if (s.probe("late-1", batch_script(2000, AFTER_RELOAD_CALLS), "batch_2000")) {
            taken_after_reload = answer_late(s, answers, AFTER_RELOAD_CALLS, Bursts{{start + 30s}});
        }
        all_given = answers.wait_all_given(60s);
        // The last answers reach the page shortly after they were given.
        const auto deadline = Clock::now() + 30s;
        for (int round = 0; Clock::now() < deadline; ++round) {
            after_reload = counted(s, "late-1", 2000, "after_reload_" + std::to_string(round));
            if (after_reload && (*after_reload)["good"] == AFTER_RELOAD_CALLS) break;
        }
        alive = s.probe("late-1", "report('alive', true);", "alive").has_value();
        s.app().loop().request_exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(taken_first, RELOADED_CALLS + CLOSED_CALLS);
    EXPECT_EQ(taken_after_reload, AFTER_RELOAD_CALLS);
    ASSERT_TRUE(before_reload.has_value()) << "the first page never counted its answers";
    // The first burst of the first page's answers came long before the reload, the second just
    // before it and the last after it: each answer that reached the page was its own.
    EXPECT_GE((*before_reload)["good"].get<int>(), RELOADED_CALLS / 3);
    EXPECT_LE((*before_reload)["good"].get<int>(), 2 * RELOADED_CALLS / 3);
    EXPECT_EQ((*before_reload)["bad"], 0);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(all_given);
    ASSERT_TRUE(after_reload.has_value()) << "the reloaded page never counted its answers";
    EXPECT_EQ((*after_reload)["good"], AFTER_RELOAD_CALLS);
    EXPECT_EQ((*after_reload)["bad"], 0);
    EXPECT_TRUE(alive);
}

}  // namespace
}  // namespace zelk::e2e
