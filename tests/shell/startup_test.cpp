/*
 * Runs the application on the headless desktop from setup to exit and checks what a start leaves
 * in place, when windows open again and what ends the process. Most tests build a helper that owns
 * the desktop, the application and a loop thread, and that returns from its constructor only once
 * setup has run. Work for the loop's thread is posted to it, and marker tasks tell the test when
 * that work is done. Exit tests join the loop thread before they read the exit code or the state
 * of stopped runs; the death tests call the outermost entry point in a child process instead.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "agent/cli_run.h"
#include "child/spawn.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "shell/startup.h"
#include "shell/vaskor_windows.h"
#include "services/vaskor_origin.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// A running application on the headless desktop, its loop on a thread of its own.
struct RunningApp {
    // The desktop is declared before the application, which uses its platform, so it is built
    // first and destroyed last.
    HeadlessPlatform desktop;
    std::shared_ptr<const AppContext> context = *build_compiled_context();
    Application app{desktop.platform(), make_ipc_key(), context};
    std::thread loop_thread;
    // Written by the loop thread when the loop returns, so it may be read only after that thread
    // is joined.
    int exit_code = -1;

    explicit RunningApp(Result<std::filesystem::path> data_dir = fail("no data folder"))
        : desktop(std::move(data_dir)) {
        // Started in the constructor's body, when every member the loop touches already exists.
        loop_thread = std::thread([this] {
            exit_code = app.loop().run([this] { return setup_app(app); },
                                       [this](const RunEvent& event) { on_run_event(app, event); });
        });
        // Wait until setup has run: a task posted now runs after it.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        desktop.loop.post([done] { done->set_value(); });
        future.wait();
    }
    ~RunningApp() {
        // A test that has already joined the thread skips this. For the others the join is
        // essential, because destroying a joinable std::thread terminates the process.
        if (loop_thread.joinable()) {
            desktop.loop.request_exit(0);
            loop_thread.join();
        }
    }
    // Waits until the tasks posted so far have run, or the loop has ended (the task, owner of the
    // promise, is then dropped).
    void sync() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        // The promise moves into the task, leaving no other owner. If the ended loop drops the
        // task, the broken promise makes the future ready, and wait(), unlike get(), does not
        // throw for it.
        desktop.loop.post([done = std::move(done)] { done->set_value(); });
        future.wait();
    }
};

// A child in a process group of its own that also started a background grandchild.
std::pair<ChildProcess, pid_t> spawn_sleeping_group() {
    SpawnOptions options;
    options.program = "/bin/sh";
    // The shell prints the pid of its background sleep and then waits for it, so both processes
    // stay alive in the same group until something kills them.
    options.args = {"-c", "sleep 60 & echo $!; wait"};
    options.stdout_mode = StdioMode::Pipe;
    options.new_process_group = true;
    auto child = spawn_result_or_error(spawn_process(options));
    EXPECT_TRUE(child);
    auto out = child->take_stdout();
    // Read byte by byte up to the newline: the sleeping grandchild inherits the pipe's writing
    // end, so reading to end of file would block for its whole 60 seconds.
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    return {std::move(*child), static_cast<pid_t>(std::stoi(line))};
}

// Looks up the process state, the field after the command name. The name stands in parentheses and
// may hold some itself, so the search goes for the last one: in "7 (a) b) Z 1" the state is two
// characters after the second closing parenthesis. A stat file that cannot be opened counts as
// gone.
bool is_gone_or_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    const auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

TEST(Startup, the_ipc_key_is_twenty_z85_characters) {
    const std::string a = make_ipc_key();
    // Z85 writes four bytes as five characters, so a key of twenty characters carries sixteen
    // bytes.
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, make_ipc_key());
}

TEST(Startup, setup_opens_the_first_window_on_the_vaskor_origin) {
    RunningApp running;
    EXPECT_EQ(running.desktop.windows.labels(), std::vector<std::string>{"main"});
    auto window = running.desktop.windows.window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->url, vaskor_url().href());
    EXPECT_TRUE(window->visible);
    EXPECT_NE(window->options.init_script.find("1.4.47"), std::string::npos);
    EXPECT_TRUE(running.app.update_status());
}

// A write cut short by a kill leaves its temporary file beside the file it was to replace; the
// next start removes those of every data file that nothing writes yet, and nothing else.
TEST(Startup, setup_removes_the_temporary_files_that_writes_cut_short_left_beside_the_data_files) {
    test::TempDir dir;
    const std::filesystem::path job = dir.path() / "course-proposals" / "w" / "a" / "p";
    const std::filesystem::path stale[] = {
        dir.path() / ".local-agent-threads.json.0123456789abcdef.tmp",
        dir.path() / ".local-agent-thread-history.json.0123456789abcdef.tmp",
        dir.path() / ".native-start-approvals.json.0123456789abcdef.tmp",
        job / ".job.json.0123456789abcdef.tmp",
    };
    // The second name has the same hidden, hexadecimal and .tmp form as the stale ones but belongs
    // to no known data file, so a cleanup that matched the form alone would fail here.
    const std::filesystem::path kept[] = {job / "job.json", dir.path() / ".unrelated.json.0123456789abcdef.tmp"};
    std::filesystem::create_directories(job);
    for (const auto& file : stale) test::write_file(file, "{");
    for (const auto& file : kept) test::write_file(file, "{");

    // Setup has finished when this constructor returns, so the folder can be checked at once
    // without polling.
    RunningApp running(dir.path());

    for (const auto& file : stale) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

TEST(Startup, serves_the_embedded_assets_under_the_app_content_scheme_with_the_splash_page_at_its_root) {
    RunningApp running;
    const EmbeddedAssets assets = compiled_assets();
    const struct {
        std::string_view path;
        std::string_view asset;
        std::string_view mime_type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/zelk-logo.png", "/zelk-logo.png", "image/png"},
    };
    for (const auto& c : cases) {
        const auto file = running.desktop.windows.app_content(c.path);
        ASSERT_TRUE(file) << c.path;
        EXPECT_EQ(file->mime_type, c.mime_type) << c.path;
        EXPECT_EQ(file->bytes, assets.get(c.asset)) << c.path;
        // Guards the comparison above, which would also pass if the served file and the embedded
        // asset were both empty.
        EXPECT_FALSE(file->bytes.empty()) << c.path;
    }
    EXPECT_FALSE(running.desktop.windows.app_content("/missing.js"));
}

TEST(Startup, reopen_opens_a_window_only_when_none_is_visible) {
    RunningApp running;
    // The flag says whether a window is visible. With true nothing opens; with false, after main
    // is hidden, a new window does. Main still exists then, so the new one is labelled vaskor-1.
    running.desktop.loop.request_reopen(true);
    running.sync();
    EXPECT_EQ(running.desktop.windows.labels().size(), 1u);
    running.desktop.windows.set_visible("main", false);
    running.desktop.loop.request_reopen(false);
    running.sync();
    EXPECT_EQ(running.desktop.windows.labels(), (std::vector<std::string>{"main", "vaskor-1"}));
}

TEST(Startup, an_exit_request_kills_runs_and_proposals_and_the_exit_goes_ahead) {
    auto running = std::make_unique<RunningApp>();
    auto [run_child, run_grandchild] = spawn_sleeping_group();
    auto [job_child, job_grandchild] = spawn_sleeping_group();

    // The run holds its child through its driver and the proposal holds its own, as in real use,
    // so the exit handling must reach both by way of the application's state.
    auto run = std::make_shared<RunControl>(
        make_cli_run_driver(Provider::Claude, std::make_shared<ChildProcess>(std::move(run_child))));
    run->run_id = "local-1-1";
    running->app.agent_state()->add_run(run);
    auto job = std::make_shared<ProposalChild>(std::move(job_child));
    running->app.proposal_state()->add_child("/tmp/job.json", job);

    running->desktop.loop.request_exit(0);
    running->loop_thread.join();
    EXPECT_EQ(running->exit_code, 0);
    EXPECT_TRUE(run->cancelled.load());
    EXPECT_TRUE(running->app.proposal_state()->stopping());

    auto run_status = run->driver_as<CliRunDriver>()->wait_child();
    ASSERT_TRUE(run_status);
    // The signal proves that the child was killed, not that it ended by itself when its sleep ran
    // out.
    EXPECT_EQ(run_status->signal, SIGKILL);
    auto job_status = job->wait();
    ASSERT_TRUE(job_status);
    EXPECT_EQ(job_status->signal, SIGKILL);
    // The grandchildren were in the killed groups; they are gone or wait to be reaped by init.
    for (int i = 0; i < 200 && !(is_gone_or_zombie(run_grandchild) && is_gone_or_zombie(job_grandchild)); ++i) {
        // At most 200 rounds of 10 ms, about two seconds: collecting the shell's exit does not
        // mean that the other member of its group has finished dying.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(is_gone_or_zombie(run_grandchild));
    EXPECT_TRUE(is_gone_or_zombie(job_grandchild));
}

// Runs `change` on the loop's thread, then lets the tasks it caused run.
void on_loop(RunningApp& running, std::function<void()> change) {
    running.desktop.loop.post(std::move(change));
    // The check after a window went is a task of its own, and an exit it asks for is another.
    running.sync();
    // The first marker may be queued before the change has run, which puts the check that the
    // change causes behind it. This second marker is queued behind that check.
    running.sync();
}

TEST(Startup, closing_the_last_window_quits_through_the_exit_handling_with_code_zero) {
    auto running = std::make_unique<RunningApp>();
    // A run without a driver or a process is enough here, since only its cancelled flag is looked
    // at.
    auto run = std::make_shared<RunControl>();
    run->run_id = "local-1-1";
    running->app.agent_state()->add_run(run);
    HeadlessWindowSystem& windows = running->desktop.windows;
    // A page that is not on the Vaskor origin closes without asking.
    windows.set_url("main", std::string(APP_SPLASH_URL));
    // Posted because windows are handled on the loop's thread. The captured references stay valid,
    // as the join below comes before anything is destroyed.
    running->desktop.loop.post([&] { EXPECT_TRUE(windows.click_close_button("main")); });
    running->loop_thread.join();
    EXPECT_EQ(running->exit_code, 0);
    EXPECT_TRUE(run->cancelled.load()) << "the exit handling stopped the run";
    EXPECT_TRUE(running->app.proposal_state()->stopping());
}

TEST(Startup, a_member_preview_or_a_window_opened_in_the_same_turn_keeps_the_application_running) {
    RunningApp running;
    HeadlessWindowSystem& windows = running.desktop.windows;
    WindowOptions preview;
    preview.label = "member-preview-1";
    preview.url = "https://medlem.example.se/?impersonate_token=t";
    on_loop(running, [&] {
        ASSERT_TRUE(windows.open_window(preview));
        ASSERT_TRUE(windows.destroy("main"));
    });
    EXPECT_FALSE(running.desktop.loop.requested_exit_code()) << "a member preview is still open";
    // A preview's Vaskor link destroys the preview and opens a Vaskor window in one turn.
    on_loop(running, [&] {
        // Between these two calls no window is open at all. The application survives because the
        // check for a last closed window is a later task, which already finds the new window.
        ASSERT_TRUE(windows.destroy("member-preview-1"));
        ASSERT_TRUE(open_vaskor_window(running.app, vaskor_url().href(), std::nullopt));
    });
    EXPECT_FALSE(running.desktop.loop.requested_exit_code());
    // The label main is free again, because every window was closed when this one opened.
    EXPECT_EQ(windows.labels(), std::vector<std::string>{"main"});
    running.desktop.loop.post([&] { EXPECT_TRUE(windows.destroy("main")); });
    running.loop_thread.join();
    EXPECT_EQ(running.exit_code, 0);
}

TEST(StartupDeathTest, a_failing_configuration_ends_the_process_with_code_101) {
    // In this style the child process runs the test binary anew up to this statement instead of
    // going on from a bare fork, which matters in a program that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Its error text would show up in the output if the platform were built before the
    // configuration had been checked.
    const PlatformBuilder never = [](const AppContext&) -> Result<Platform*> { return fail("not reached"); };
    const ContextBuilder failing = []() -> Result<std::shared_ptr<const AppContext>> { return fail("broken"); };
    EXPECT_EXIT(run_application(never, failing), testing::ExitedWithCode(101), "generated configuration failed");
}

TEST(StartupDeathTest, a_failing_build_is_fatal_with_the_build_error) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const PlatformBuilder no_display = [](const AppContext&) -> Result<Platform*> { return fail("no display"); };
    // Here the configuration succeeds and the platform fails, which gives exit code 1 instead of
    // 101. The last argument is matched against what the child writes to stderr.
    EXPECT_EXIT(run_application(no_display, build_compiled_context), testing::ExitedWithCode(1),
                "error while building Zelk Vaskor: no display");
}

}  // namespace
}  // namespace zelk
