// What the reader benchmarks share: the agent stream they feed through the pipeline, a window
// system that forwards to another, one that reads the scripts a page is given, and the CPU time of
// the threads of this process.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "agent/cli_run.h"
#include "agent/context.h"
#include "agent/output_readers.h"
#include "agent/run_registry.h"
#include "agent/run_supervisor.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "child/spawn.h"
#include "platform/windows.h"

namespace zelk {

// Every call goes to `inner`; subclasses change what they need.
class ForwardingWindows : public WindowSystem {
public:
    explicit ForwardingWindows(WindowSystem& inner) : inner_(inner) {}

    Status eval_script(const std::string& l, const std::string& script) override {
        return inner_.eval_script(l, script);
    }
    Status open_window(const WindowOptions& o) override { return inner_.open_window(o); }
    std::vector<std::string> labels() const override { return inner_.labels(); }
    bool exists(const std::string& l) const override { return inner_.exists(l); }
    bool is_visible(const std::string& l) const override { return inner_.is_visible(l); }
    Status show(const std::string& l) override { return inner_.show(l); }
    Status set_focus(const std::string& l) override { return inner_.set_focus(l); }
    std::optional<std::string> focused_label() const override { return inner_.focused_label(); }
    std::optional<std::string> current_url(const std::string& l) const override { return inner_.current_url(l); }
    Status load_url(const std::string& l, const std::string& u) override { return inner_.load_url(l, u); }
    Status destroy(const std::string& l) override { return inner_.destroy(l); }
    Result<Rect> outer_frame(const std::string& l) const override { return inner_.outer_frame(l); }
    Status set_outer_position(const std::string& l, std::int32_t x, std::int32_t y) override {
        return inner_.set_outer_position(l, x, y);
    }
    Status set_outer_size(const std::string& l, std::uint32_t w, std::uint32_t h) override {
        return inner_.set_outer_size(l, w, h);
    }
    Status center(const std::string& l) override { return inner_.center(l); }
    Result<std::optional<Rect>> work_area(const std::string& l) const override { return inner_.work_area(l); }
    Result<FrameSize> minimum_outer_size(const std::string& l) const override { return inner_.minimum_outer_size(l); }
    Status set_zoom(const std::string& l, double f) override { return inner_.set_zoom(l, f); }
    Status reload(const std::string& l) override { return inner_.reload(l); }
    Status reload_from_origin(const std::string& l) override { return inner_.reload_from_origin(l); }
    Status add_tab(const std::string& p, const std::string& l) override { return inner_.add_tab(p, l); }
    Status perform_tab_action(const std::string& l, TabAction a) override { return inner_.perform_tab_action(l, a); }
    void snapshot_png(const std::string& l, std::function<void(Result<std::string>)> done) override {
        inner_.snapshot_png(l, std::move(done));
    }
    void set_message_handler(PageMessageHandler h) override { inner_.set_message_handler(std::move(h)); }
    Status set_menu_bar(const MenuBar& b, std::function<void(const std::string&)> on_item) override {
        return inner_.set_menu_bar(b, std::move(on_item));
    }
    void set_close_handler(std::function<bool(const std::string&)> h) override {
        inner_.set_close_handler(std::move(h));
    }
    void set_destroyed_handler(std::function<void(const std::string&)> h) override {
        inner_.set_destroyed_handler(std::move(h));
    }
    void set_key_handler(std::function<bool(const std::string&, const KeyPress&)> h) override {
        inner_.set_key_handler(std::move(h));
    }
    void set_app_content(AppContentLookup lookup) override { inner_.set_app_content(std::move(lookup)); }

protected:
    WindowSystem& inner_;
};

// The headless window system, except that every script evaluated is read as a page would: the
// page events in it are counted, and their record revisions must follow one another.
class CountingWindows final : public ForwardingWindows {
public:
    explicit CountingWindows(WindowSystem& inner) : ForwardingWindows(inner) {}

    std::size_t events() const { return events_; }
    std::size_t scripts() const { return scripts_; }
    bool in_order() const { return in_order_; }

    Status eval_script(const std::string& label, const std::string& script) override {
        ++scripts_;
        static constexpr std::string_view event_start = "window.dispatchEvent(";
        static constexpr std::string_view revision_key = "\"revision\":";
        std::size_t at = script.find(event_start);
        while (at != std::string::npos) {
            ++events_;
            const std::size_t next = script.find(event_start, at + event_start.size());
            const std::size_t revision = script.find(revision_key, at);
            if (revision != std::string::npos && revision < next) {
                const std::uint64_t value = std::strtoull(script.c_str() + revision + revision_key.size(), nullptr, 10);
                if (value != last_revision_ + 1) in_order_ = false;
                last_revision_ = value;
            }
            at = next;
        }
        (void)label;
        return {};
    }

private:
    std::size_t events_ = 0;
    std::size_t scripts_ = 0;
    std::uint64_t last_revision_ = 0;
    bool in_order_ = true;
};

// The CPU seconds each thread of this process has used so far: thread id, name and seconds.
struct ThreadCpu {
    long tid = 0;
    std::string name;
    double seconds = 0;
};
inline std::vector<ThreadCpu> thread_cpu_seconds() {
    std::vector<ThreadCpu> out;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        // utime and stime are fields 14 and 15; the rest begins at field 3.
        for (int i = 3; i < 14; ++i) rest >> field;
        double utime = 0, stime = 0;
        rest >> utime >> stime;
        out.push_back(ThreadCpu{std::atol(task.path().filename().c_str()), line.substr(open + 1, close - open - 1),
                                (utime + stime) / ticks});
    }
    return out;
}

// The CPU time the threads of this process use from its start on, looked at now and then: a
// thread that has ended keeps what it had used when last looked at.
class ThreadCpuWatch {
public:
    ThreadCpuWatch() : start_(thread_cpu_seconds()) {}

    void look() {
        for (ThreadCpu& thread : thread_cpu_seconds()) {
            auto it = std::find_if(seen_.begin(), seen_.end(), [&](const ThreadCpu& t) { return t.tid == thread.tid; });
            if (it == seen_.end()) {
                seen_.push_back(std::move(thread));
            } else {
                *it = std::move(thread);
            }
        }
    }

    // Seconds used since the watch began, by thread name (threads of one name added up).
    std::vector<std::pair<std::string, double>> used() const {
        std::vector<std::pair<std::string, double>> out;
        for (const ThreadCpu& thread : seen_) {
            double before = 0;
            for (const ThreadCpu& old : start_) {
                if (old.tid == thread.tid) before = old.seconds;
            }
            auto it =
                std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == thread.name; });
            if (it == out.end()) it = out.insert(out.end(), {thread.name, 0.0});
            it->second += thread.seconds - before;
        }
        return out;
    }

private:
    std::vector<ThreadCpu> start_;
    std::vector<ThreadCpu> seen_;
};

// N lines in a repeating pattern of three deltas, a tool call and its result, then the result
// line of the turn.
inline std::string stream_lines(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        Json line;
        const std::string call_id = "call-" + std::to_string(i / 5);
        switch (i % 5) {
            case 0:
            case 1:
            case 2:
                line = {{"type", "stream_event"},
                        {"event",
                         {{"type", "content_block_delta"},
                          {"delta", {{"type", "text_delta"}, {"text", "Del " + std::to_string(i) + " av svaret. "}}}}}};
                break;
            case 3:
                line = {{"type", "assistant"},
                        {"message",
                         {{"role", "assistant"},
                          {"content", Json::array({{{"type", "tool_use"},
                                                    {"id", call_id},
                                                    {"name", "mcp__zelk-mirt__zelk_observe"},
                                                    {"input", {{"action", "get_page"}, {"page", i}}}}})}}}};
                break;
            default:
                line = {
                    {"type", "user"},
                    {"message",
                     {{"role", "user"},
                      {"content", Json::array({{{"type", "tool_result"},
                                                {"tool_use_id", call_id},
                                                {"content", "{\"status\":200,\"body\":{\"title\":\"Sida\"}}"}}})}}}};
                break;
        }
        text += dump_compact(line);
        text += '\n';
    }
    text += R"({"type":"result","subtype":"success","result":"Klart."})";
    text += '\n';
    return text;
}

// Writes the file to its output, then, as a Claude program in stream-json mode does after its
// result, waits until its input is closed before it exits.
inline ChildProcess start_fake_agent(const std::filesystem::path& file) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "cat \"$1\" && exec cat >/dev/null", "fake-agent", file.string()};
    options.stdin_mode = StdioMode::Pipe;
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Pipe;
    options.new_process_group = true;
    Result<ChildProcess> child = spawn_result_or_error(spawn_process(options));
    if (!child) {
        std::fprintf(stderr, "cannot start the fake agent: %s\n", child.error().c_str());
        std::exit(1);
    }
    return std::move(*child);
}

// A Claude run in window "main" whose program writes `file`: recorded in the run history and ready
// for the supervisor, with the child's pipes handed to the readers.
inline SupervisedRun start_bench_run(AgentContext& agent, const std::filesystem::path& file) {
    ChildProcess child = start_fake_agent(file);
    UniqueFd input_fd = child.take_stdin();
    SupervisedRun input;
    input.stdout_input.stdout_reader = std::make_unique<BufferedLineReader>(child.take_stdout());
    input.stderr_fd = child.take_stderr();
    auto run = std::make_shared<RunControl>(
        make_cli_run_driver(Provider::Claude, std::make_shared<ChildProcess>(std::move(child)), std::move(input_fd)));
    run->window_label = "main";
    run->run_id = "local-1-1";
    run->workspace_key = "ws-1";
    run->actor_id = "a1";
    run->provider = Provider::Claude;
    run->started_at = now_millis();
    agent.registry->add_run_record(run->run_id, "claude", "ws-1", run->actor_id, "bench", run->started_at);
    input.run = run;
    input.stdout_input.run = run;
    input.stdout_input.provider = Provider::Claude;
    return input;
}

}  // namespace zelk
