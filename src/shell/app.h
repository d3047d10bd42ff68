// The application handle: what every command and callback of the shell reaches the desktop and the
// managed states through. The subsystems below the shell never see it: each gets its own context,
// built here once for the life of the process.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/context.h"
#include "agent/native_trust.h"
#include "base/blocking_pool.h"
#include "base/interrupt.h"
#include "codex/sessions.h"
#include "config/app_context.h"
#include "platform/platform.h"
#include "proposal/context.h"
#include "services/locale_prompts.h"
#include "services/page_events.h"
#include "shell/agent_services.h"
#include "shell/states.h"
#include "update/app_update.h"
#include "upload/local_upload_mcp.h"

namespace zelk {

class Application {
public:
    Application(Platform& platform, std::string ipc_key, std::shared_ptr<const AppContext> context);
    // Stops everything that works for the application and joins every thread it owns, before
    // anything those threads use goes away (see `end_work`).
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    Platform& platform() const { return platform_; }
    EventLoop& loop() const { return *platform_.loop; }
    WindowSystem& windows() const { return *platform_.windows; }
    const std::string& ipc_key() const { return ipc_key_; }
    const AppContext& context() const { return *context_; }
    // Page events into the application's windows. Thread-safe.
    PageEventSink& page_events() { return page_events_; }
    // What a native question needs. Thread-safe.
    PromptHost prompt_host() const { return PromptHost{platform_.loop, platform_.dialogs, platform_.desktop}; }
    // The context of the local agent runs. Thread-safe.
    AgentContext& agent() { return agent_; }
    // The open Codex app-server connections of the agent runs. Thread-safe.
    const std::shared_ptr<CodexSessions>& codex_sessions() const { return codex_sessions_; }
    // The loopback upload endpoints of the agent runs, one per provider, workspace and actor.
    // Thread-safe.
    UploadServers& upload_servers() { return upload_servers_; }
    // The services of the agent bridge commands and the upload endpoints. Thread-safe.
    const AgentServices& agent_services() const { return agent_services_; }
    // The context of the course proposals. Thread-safe.
    const ProposalContext& proposals() const { return proposals_; }

    // The managed states; each exists once for the life of the process. Thread-safe.
    const std::shared_ptr<WindowState>& window_state() const { return window_state_; }
    const std::shared_ptr<CloseGuard>& close_guard() const { return close_guard_; }
    const std::shared_ptr<RunRegistry>& agent_state() const { return agent_.registry; }
    const std::shared_ptr<ProposalState>& proposal_state() const { return proposals_.state; }
    // The start contexts the user approved in this process.
    const std::shared_ptr<NativeTrustState>& native_trust_state() const { return agent_.trust; }

    // Exists from the moment setup has run; null before. Thread-safe.
    std::shared_ptr<UpdateStatus> update_status() const;
    void set_update_status(std::shared_ptr<UpdateStatus> status);
    // What the update checks and the restart work with: the compiled-in feed and key, the installed
    // folder and the restart steps. None for an application that was built without an updater, as
    // the unit tests' applications are: it makes no launch check. Thread-safe.
    std::optional<UpdateSettings> update_settings() const;
    void set_update_settings(UpdateSettings settings);
    // The page events of the update checks: a check may outlive the application, which closes them
    // when it goes. Thread-safe.
    const std::shared_ptr<ClosablePageEvents>& update_events() const { return update_events_; }
    // The threads of the update checks. Thread-safe.
    UpdateChecks& update_checks() { return update_checks_; }
    // The pool on which the bridge commands' blocking bodies run. Thread-safe.
    BlockingPool& blocking_pool() { return blocking_pool_; }

    // ---- the work under way: each kind of long-lived work is named here and in `end_work` only ---
    // Whether the AI works: an agent run is active or starting, or a course proposal runs. Each
    // owner is asked under its own lock, let go at once. Thread-safe.
    bool busy() const;
    // Stops the AI's work and waits for none of it: every agent run and its program, every Codex
    // connection, every proposal program and every other child program (an install, a sign-in, a
    // probe), and no child program starts after it (`stop_every_child`) unless
    // `allow_child_starts` lets them again. What was stopped already is stopped again at no cost.
    // The exit request, the update restart and the application's end use it. Thread-safe.
    void stop_work();
    // Raises the application's end for what waits on its behalf on something other than a child
    // program: the upload tool's keychain reads and HTTP requests end at once with their error,
    // and later ones fail at once. The exit request and `end_work` raise it; the update restart
    // does not, since the application goes on when the restart fails. Thread-safe; raising it
    // again does nothing.
    void end_waits();

    // Tells the user that the desktop refused to open a file chooser, naming the version that waits
    // to be installed when there is one. Thread-safe; waits for the main thread.
    void picker_refused();

private:
    // The application's end, once (from the destructor): stops what runs on the application's
    // threads and joins them all, in an order that lets each end before what it reaches goes.
    void end_work();

    Platform& platform_;
    std::string ipc_key_;
    std::shared_ptr<const AppContext> context_;
    std::shared_ptr<WindowState> window_state_ = std::make_shared<WindowState>();
    std::shared_ptr<CloseGuard> close_guard_ = std::make_shared<CloseGuard>();
    // See `end_waits`; shared with the services that wait, which may outlive a member of this.
    std::shared_ptr<Interrupt> ending_ = std::make_shared<Interrupt>();
    WindowPageEvents page_events_;
    AgentContext agent_;
    std::shared_ptr<CodexSessions> codex_sessions_ = std::make_shared<CodexSessions>();
    ProposalContext proposals_;
    UploadServers upload_servers_;
    AgentServices agent_services_;
    mutable std::mutex update_status_mutex_;
    std::shared_ptr<UpdateStatus> update_status_;
    std::optional<UpdateSettings> update_settings_;
    std::shared_ptr<ClosablePageEvents> update_events_ = std::make_shared<ClosablePageEvents>(page_events_);
    // Last, so that they are destroyed first should the destructor not have ended them: their
    // threads are stopped and joined before anything they reach through the application goes.
    UpdateChecks update_checks_;
    BlockingPool blocking_pool_;
};

}  // namespace zelk
