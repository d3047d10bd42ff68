#include "shell/app.h"

#include "child/children.h"
#include "shell/close_guard.h"
#include "upload/upload_picker.h"

namespace zelk {

Application::Application(Platform& platform, std::string ipc_key, std::shared_ptr<const AppContext> context)
    : platform_(platform),
      ipc_key_(std::move(ipc_key)),
      context_(std::move(context)),
      page_events_(*platform.loop, *platform.windows) {
    agent_.data_dir = platform_.data_dir;
    agent_.events = &page_events_;
    agent_.prompts = prompt_host();
    agent_.trust = std::make_shared<NativeTrustState>();
    proposals_.state = std::make_shared<ProposalState>();
    proposals_.data_dir = platform_.data_dir;
    agent_services_ = build_agent_services(AgentServiceParts{&platform_, context_.get(), &agent_, codex_sessions_,
                                                             &upload_servers_, [this] { picker_refused(); }, ending_});
}

Application::~Application() { end_work(); }

bool Application::busy() const { return agent_.registry->busy() || proposals_.state->busy(); }

void Application::stop_work() {
    // Every child is told to end before any is waited for: the runs (marked cancelled first, so that
    // their end reads as a cancel), the Codex app servers (their connections closed first), the
    // proposals and every other child (installs, sign-ins, probes, the MCP commands). None starts
    // after this: the jobs that wait for them come back at once.
    agent_.registry->stop_all();
    CodexSessions::Closing codex = codex_sessions_->begin_close_all();
    proposals_.state->stop_all();
    stop_every_child(LaterStarts::Refused);
    // The only owner here that collects its children: each app server by one shared deadline.
    codex.finish();
}

void Application::end_waits() { ending_->raise(); }

void Application::end_work() {
    // What waits on the keychain or the network gives up first, so that the joins below find it
    // ending (an upload's tool call on its endpoint's thread or on the blocking pool).
    end_waits();
    // Nothing a blocking body waits for outlives this, and nothing starts any more, so the bodies
    // under way come back at once.
    stop_every_child(LaterStarts::Refused);
    // The bridge commands' blocking bodies reach everything through the application: the ones
    // under way end first, and one not started yet never runs.
    blocking_pool_.stop();
    // The close guard's waits and questions reach the windows and the loop through the
    // application: they end next.
    stop_close_guard(*close_guard_);
    update_events_->close();
    // What an exit request stopped already is stopped again at no cost; a run supervisor, a
    // reader and a connection's threads all end once their child and connection are gone, and a
    // proposal worker soon after its program.
    stop_work();
    codex_sessions_->join_threads();
    agent_.registry->join_threads();
    proposals_.state->join_workers();
    // A check under way ends soon once asked to, and tells the pages nothing more.
    update_checks_.stop_and_join();
    // Nothing of this application is left to start a child: the refusal ends with it, so that an
    // application made after it in the same process (as tests make them) starts its children.
    allow_child_starts();
}

void Application::picker_refused() {
    std::optional<std::string> ready_version;
    if (auto status = update_status()) ready_version = ready_update_version(*status);
    show_picker_refused_alert(loop(), platform_.dialogs, ready_version);
}

std::shared_ptr<UpdateStatus> Application::update_status() const {
    std::lock_guard lock(update_status_mutex_);
    return update_status_;
}

void Application::set_update_status(std::shared_ptr<UpdateStatus> status) {
    std::lock_guard lock(update_status_mutex_);
    update_status_ = std::move(status);
}

std::optional<UpdateSettings> Application::update_settings() const {
    std::lock_guard lock(update_status_mutex_);
    return update_settings_;
}

void Application::set_update_settings(UpdateSettings settings) {
    std::lock_guard lock(update_status_mutex_);
    update_settings_ = std::move(settings);
}

}  // namespace zelk
