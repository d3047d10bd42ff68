#include "shell/startup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

#include "agent/native_trust.h"
#include "agent/stored_threads.h"
#include "base/fs.h"
#include "child/spawn.h"
#include "child/children.h"
#include "base/digest.h"
#include "base/random.h"
#include "platform/linux/single_instance.h"
#include "proposal/job.h"
#include "shell/app.h"
#include "shell/app_menu.h"
#include "shell/app_update.h"
#include "shell/bridge.h"
#include "shell/close_guard.h"
#include "shell/vaskor_links.h"
#include "services/vaskor_origin.h"
#include "shell/vaskor_windows.h"

namespace zelk {

void prepare_process_runtime() {
    // A program started with a closed standard descriptor would otherwise hand that number to the
    // first file it opens, and a stray write to "stdout" would land in that file.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
    // Writes to a pipe whose reader has gone (an agent child that exited) must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    // What outlives a child on purpose (the browser a sign-in opened) is handed to us, not to init,
    // so that it is reaped once it ends (child/children.h). Before any child starts.
    if (auto adopted = become_child_subreaper(); !adopted) {
        std::cerr << "[process] cannot adopt what stopped runs leave behind: " << adopted.error() << '\n';
    }
    // The supervisor of the children is found beside the program and held open now, before an
    // update can replace the program's folder (child/spawn.h). Without it the application still
    // runs; only the starts of children fail, with this text.
    if (auto supervisor = resolve_supervisor_program(); !supervisor) {
        std::cerr << "[process] " << supervisor.error() << '\n';
    }
    // The main thread keeps the name the program was started by: on Linux the main thread's name is
    // the process's name, which ps, pgrep and the system monitors show.
}

std::string make_ipc_key() {
    auto bytes = random_bytes(16);
    if (!bytes) fatal("failed to read the system's entropy source: " + bytes.error());
    return *z85_encode(*bytes);
}

Result<std::shared_ptr<const AppContext>> build_compiled_context() { return build_app_context(compiled_assets()); }

namespace {

constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

struct ConfigJob {
    const ContextBuilder* build = nullptr;
    Result<std::shared_ptr<const AppContext>> result = fail("not built");
};

void* config_thread_main(void* arg) {
    auto* job = static_cast<ConfigJob*>(arg);
    try {
        job->result = (*job->build)();
    } catch (const std::exception& e) {
        job->result = fail(e.what());
    }
    return nullptr;
}

// The application's own content is the embedded assets; the root of its scheme is the splash page.
AppContentLookup embedded_app_content(EmbeddedAssets assets) {
    return [assets = std::move(assets)](std::string_view path) -> std::optional<AppContentFile> {
        const std::string_view file = path == "/" ? std::string_view("/index.html") : path;
        auto bytes = assets.get(file);
        if (!bytes) return std::nullopt;
        return AppContentFile{assets.mime_type(file).value_or("application/octet-stream"), std::move(*bytes)};
    };
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
std::shared_ptr<const AppContext> build_configuration_on_own_thread(const ContextBuilder& build) {
    ConfigJob job{&build, fail("not built")};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONFIG_THREAD_STACK);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, config_thread_main, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.result) {
        fatal("the generated configuration failed during creation: " + job.result.error(), 101);
    }
    return *job.result;
}

}  // namespace

int run_application(const PlatformBuilder& build_platform, const ContextBuilder& build_context,
                    std::function<void()> release_single_instance) {
    // The IPC key that every bridge call of our own page script carries; the desktop's page script
    // and the bridge both need it, so it is made first.
    std::string ipc_key = make_ipc_key();
    // The managed states (agent runs, Codex connections, proposals, start approvals, update checks)
    // are created empty with the application handle below, which owns them and every thread they
    // start; the desktop's hooks are set by setup_app once the loop runs.
    // The compiled-in configuration, on a thread of its own whose stack size we choose; one that
    // cannot be built ends the process before any window exists.
    std::shared_ptr<const AppContext> context = build_configuration_on_own_thread(build_context);
    // The desktop, then the application handle through which everything after this reaches it.
    auto platform = build_platform(*context);
    if (!platform) fatal("error while building Zelk Vaskor: " + platform.error());
    Application app(**platform, std::move(ipc_key), std::move(context));
    // The updater of this build: its feed, key and installed folder, and how a restart lets go of
    // the single-instance socket before the new program takes over.
    app.set_update_settings(compiled_update_settings(app.context(), {std::move(release_single_instance), {}}));
    // The bridge: every page message goes through the key and access checks to handle_invoke. It is
    // in place before the loop runs, so the first window's first message already finds it.
    // Replies reach the page only while the loop runs; a command that answers during shutdown
    // finds its reply dropped instead of a window that is being taken down.
    auto replies_open = std::make_shared<std::atomic<bool>>(true);
    app.windows().set_message_handler(
        [&app, replies_open](PageMessage message, std::function<void(std::string)> reply) {
            handle_bridge_message(app, message.window_label, message.page_url,
                                  message.from_app_content ? PageSource::AppContent : PageSource::Web, message.body,
                                  [replies_open, reply = std::move(reply)](std::string answer) {
                                      if (replies_open->load()) reply(std::move(answer));
                                  });
        });
    // The event loop, until the process ends; setup_app runs once when it starts.
    const int code =
        app.loop().run([&app] { return setup_app(app); }, [&app](const RunEvent& event) { on_run_event(app, event); });
    // From here on a command's answer is dropped. The application's end (its destructor, as it goes
    // with this function) first lets the commands on its blocking pool end, before anything they
    // work on and before the platform go.
    replies_open->store(false);
    return code;
}

Status setup_app(Application& app) {
    // A write cut short by a kill leaves its temporary file; nothing writes these files yet.
    if (const auto& data_dir = app.platform().data_dir; data_dir && !data_dir->empty()) {
        for (const std::string_view name :
             {std::string_view(STORED_THREADS_FILE), std::string_view(THREAD_HISTORY_FILE), START_APPROVALS_FILE}) {
            remove_stale_temp_files(*data_dir / name);
        }
        remove_stale_proposal_temp_files(*data_dir);
    }
    // The update status exists before the launch-time check and the first window, which use it.
    app.set_update_status(std::make_shared<UpdateStatus>());
    // The launch-time update check, on a thread of its own that the application stops and joins
    // when it goes.
    if (app.update_settings()) start_update_check(app, UpdateCheckOrigin::Launch);
    // The key-down monitor sees zoom and arrangement shortcuts before the webview, so a page cannot
    // swallow them.
    app.windows().set_key_handler(
        [&app](const std::string& label, const KeyPress& key) { return handle_key_down(app, label, key); });
    // The menu bar is in place before the first window, which shows it.
    ZELK_TRY(
        app.windows().set_menu_bar(build_app_menu(app), [&app](const std::string& id) { handle_menu_event(app, id); }));
    // A Vaskor window's close button first asks its page whether it holds unsaved work.
    app.windows().set_close_handler([&app](const std::string& label) { return guard_close_request(app, label); });
    // Closing the last window quits the application.
    app.windows().set_destroyed_handler([&app](const std::string& label) { on_window_destroyed(app, label); });
    // The window system serves the embedded assets under the application's own scheme from before
    // the first window shows its splash page.
    app.windows().set_app_content(embedded_app_content(app.context().assets));
    // The first Vaskor window, on the Vaskor web origin.
    auto window = open_vaskor_window(app, vaskor_url().href(), std::nullopt);
    if (!window) return fail(window.error());
    // Later launches (with their zelkvaskor: links) are handed over by the single-instance listener
    // on its own thread; the window work is posted to the main thread.
    if (LaunchRelay* relay = app.platform().later_launches) {
        relay->set_target([&app](std::vector<std::string> args, std::string cwd) {
            app.loop().post([&app, args = std::move(args), cwd = std::move(cwd)] {
                on_second_instance(app, args, cwd);
                open_deep_links(app, deep_link_urls(args));
            });
        });
    }
    // The links this process was launched with open only now, so there is a window to open them in.
    open_deep_links(app, deep_link_urls(app.platform().launch_arguments));
    return {};
}

void on_run_event(Application& app, const RunEvent& event) {
    try {
        switch (event.kind) {
            case RunEventKind::ExitRequested:
                // Stop every child we started, and every wait on the keychain or the network;
                // nothing here can keep the process alive.
                app.end_waits();
                app.stop_work();
                break;
            case RunEventKind::Reopen:
                if (!event.has_visible_windows) {
                    (void)open_vaskor_window(app, vaskor_url().href(), std::nullopt);
                }
                break;
            case RunEventKind::Ready:
            case RunEventKind::Exit: break;
        }
    } catch (const std::exception& e) {
        std::cerr << "[run-event] " << e.what() << '\n';
    }
}

}  // namespace zelk
