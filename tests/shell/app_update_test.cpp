/*
 * Checks the restart into a waiting update and the check that announces one. A restart goes in as
 * a bridge message from a page and comes back as JSON: it is refused when no version waits, then
 * when the AI is busy, and otherwise stops the workers, releases the single instance and runs the
 * new program. The steps that would leave this process are replaced by recorders. The waiting
 * version lives in a status object shared with the thread of the update check, so it is written
 * under its mutex.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/app_menu.h"
#include "shell/app_update.h"
#include "shell/bridge.h"
#include "shell/startup.h"
#include "shell/vaskor_windows.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// An application with a fake restart: it records what would be released and run, and its exec
// step fails the way a missing program would.
struct AppUpdateFixture : testing::Test {
    // The order of these members matters: desktop is given this directory's path and the
    // application is given desktop, so each must outlive the one below it.
    test::TempDir dir;
    HeadlessPlatform desktop{dir.path()};
    Application app{desktop.platform(), "0123456789abcdefghij", *build_compiled_context()};
    std::string page = vaskor_url().href() + "courses";
    bool released = false;
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> execs;

    AppUpdateFixture() {
        desktop.loop.adopt_current_thread();
        app.set_update_status(std::make_shared<UpdateStatus>());
        // Starts from the compiled settings and replaces only what would touch the machine: the
        // install directory, the release of the instance and the exec step.
        UpdateSettings settings = compiled_update_settings(app.context(), {});
        settings.install_dir = dir.path() / "lib" / "zelk-vaskor";
        settings.restart.release_single_instance = [this] { released = true; };
        // A real exec does not come back when it succeeds, so any return from this step means
        // failure.
        settings.restart.exec = [this](const std::filesystem::path& program, const std::vector<std::string>& argv) {
            execs.emplace_back(program, argv);
            return Status(fail("No such file or directory"));
        };
        app.set_update_settings(std::move(settings));
        // The first window is labelled main, and the tests below send and read under that name.
        EXPECT_EQ(open_vaskor_window(app, page, std::nullopt).value_or(""), "main");
        desktop.windows.set_url("main", page);
    }

    void set_ready(const std::string& version) {
        std::lock_guard lock(app.update_status()->ready_version_mutex);
        app.update_status()->ready_version = version;
    }

    // Sends the command as a web page would. The callback writes to a local variable, so the
    // answer has to arrive by the time the loop is drained; if it does not, the test fails and a
    // null value is returned.
    OrderedJson restart(OrderedJson args) {
        OrderedJson message{{"cmd", "app_update_restart"}, {"args", std::move(args)}, {"key", app.ipc_key()}};
        std::optional<std::string> reply;
        handle_bridge_message(app, "main", page, PageSource::Web, dump_compact(message),
                              [&reply](std::string r) { reply = std::move(r); });
        desktop.loop.run_pending();
        EXPECT_TRUE(reply);
        return reply ? OrderedJson::parse(*reply) : OrderedJson();
    }
    static OrderedJson error(const std::string& text) { return OrderedJson{{"error", text}}; }
};

// The third case has both faults, no version and an active run, and must hear about the version,
// which fixes the order of the two checks. A language flag that is missing or null gives the
// Swedish text.
TEST_F(AppUpdateFixture, restart_is_refused_without_a_waiting_version_first_and_then_while_the_ai_works) {
    // Apart from None, each value is a separate way for the AI to be at work, kept in a different
    // piece of state, so each needs a case of its own.
    enum class Busy { None, Run, Start, Proposal };
    struct Case {
        const char* name;
        std::optional<std::string> ready;
        Busy busy;
        OrderedJson args;
        const char* answer;
    } cases[] = {
        {"nothing waits", std::nullopt, Busy::None, OrderedJson::object(), NO_UPDATE_WAITING_SV},
        {"nothing waits in English", std::nullopt, Busy::None, {{"swedish", false}}, NO_UPDATE_WAITING_EN},
        {"nothing waits while a run is active", std::nullopt, Busy::Run, {{"swedish", true}}, NO_UPDATE_WAITING_SV},
        {"a run is active", "1.5.0", Busy::Run, {{"swedish", nullptr}}, AI_STILL_WORKING_SV},
        {"a start is under way", "1.5.0", Busy::Start, OrderedJson::object(), AI_STILL_WORKING_SV},
        {"a proposal runs, in English", "1.5.0", Busy::Proposal, {{"swedish", false}}, AI_STILL_WORKING_EN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& agents = *app.agent_state();
        auto& proposals = *app.proposal_state();
        {
            std::lock_guard lock(app.update_status()->ready_version_mutex);
            // Written for every case, also as nullopt, so a version from the case before cannot
            // remain.
            app.update_status()->ready_version = c.ready;
        }
        // The run is made for every case but registered only for Run. Keeping the pointer lets the
        // check below read its cancelled flag.
        auto run = std::make_shared<RunControl>();
        run->run_id = "run-1";
        if (c.busy == Busy::Run) agents.add_run(run);
        // The start counts as under way for as long as the guard lives, so it is held across the
        // restart call and reset afterwards.
        std::optional<StartGuard> start;
        if (c.busy == Busy::Start) start.emplace(agents.begin_start(Provider::Codex, "ws").value());
        const auto job = dir.path() / "job.json";
        if (c.busy == Busy::Proposal) proposals.with_job(job, [](LockedProposalJob& entry) { entry.enter(); });

        EXPECT_EQ(restart(c.args), error(c.answer));
        // A refusal stops nothing and restarts nothing.
        EXPECT_FALSE(run->cancelled.load());
        EXPECT_FALSE(proposals.stopping());
        EXPECT_FALSE(released);
        EXPECT_TRUE(execs.empty());
        agents.remove_run("run-1");
        start.reset();
        proposals.with_job(job, [](LockedProposalJob& entry) { entry.leave(); });
    }
    // Version 1.5.0 still waits from the last case and nothing is busy, so this answer can only
    // come from reading the arguments.
    EXPECT_EQ(
        restart({{"swedish", "no"}}),
        error("invalid args `swedish` for command `app_update_restart`: invalid type: a string, expected a boolean"));
}

TEST_F(AppUpdateFixture, an_idle_application_stops_its_workers_releases_the_instance_and_runs_the_new_program) {
    set_ready("1.5.0");
    // A failed exec is the only way back here; the page then hears why instead of waiting for ever.
    EXPECT_EQ(restart({{"swedish", false}}),
              error("The new version could not be started. Quit Zelk Vaskor and open it again."));
    // The mark stays set after the failed exec, since the workers are stopped before the program
    // is run.
    EXPECT_TRUE(app.proposal_state()->stopping());
    EXPECT_TRUE(released);
    ASSERT_EQ(execs.size(), 1u);
    // The install directory and the program inside it have the same name, hence the repeated last
    // part.
    EXPECT_EQ(execs[0].first, dir.path() / "lib" / "zelk-vaskor" / "zelk-vaskor");
    // The list is the whole argv: the program's name as its first element and no arguments after
    // it.
    EXPECT_EQ(execs[0].second, std::vector<std::string>{"zelk-vaskor"});
}

TEST_F(AppUpdateFixture, the_menu_check_repeats_a_waiting_version_to_vaskor_pages_only) {
    set_ready("1.5.0");
    ASSERT_TRUE(open_vaskor_window(app, page, std::nullopt));
    // The second window leaves the Vaskor origin but stays open, so it is the address and not the
    // kind of window that keeps the event from it.
    desktop.windows.set_url("vaskor-1", "https://example.com/");
    handle_menu_event(app, "check-updates");
    // Compared as text, so the order of the members counts too. The requested member is true
    // because the check was started from the menu.
    const std::string expected =
        R"(window.dispatchEvent(new CustomEvent('zelk:app-update', { detail: {"status":"ready","version":"1.5.0","notes":null,"error":null,"requested":true} })))";
    // The check runs on a thread of its own; its event reaches the windows through the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends as soon as the event has arrived. If it never does, the loop gives up after ten seconds
    // and the comparison below fails instead of hanging.
    while (desktop.windows.scripts("main").empty() && std::chrono::steady_clock::now() < deadline) {
        desktop.loop.run_pending();
        std::this_thread::yield();
    }
    EXPECT_EQ(desktop.windows.scripts("main"), std::vector<std::string>{expected});
    EXPECT_TRUE(desktop.windows.scripts("vaskor-1").empty());
}

TEST_F(AppUpdateFixture, an_application_that_goes_stops_and_joins_its_update_check_first) {
    // Held outside the inner scope so that it can still be examined once the application is
    // destroyed.
    auto status = std::make_shared<UpdateStatus>();
    {
        Application quitting{desktop.platform(), "abcdefghij0123456789", *build_compiled_context()};
        quitting.set_update_status(status);
        UpdateSettings settings = compiled_update_settings(quitting.context(), {});
        // The check is still in its delay when the scope ends. An application that only joined the
        // thread, without waking it, would sit here for an hour.
        settings.launch_delay = std::chrono::hours(1);
        quitting.set_update_settings(std::move(settings));
        start_update_check(quitting, UpdateCheckOrigin::Launch);
    }
    // The check held the status while it ran; once the application is gone, nothing does.
    EXPECT_EQ(status.use_count(), 1);
    // The flag has to be cleared on the stopped path too, not only after a finished check.
    EXPECT_FALSE(status->checking.load());
}

}  // namespace
}  // namespace zelk
