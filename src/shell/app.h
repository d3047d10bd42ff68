// The application handle: what every command and callback reaches the desktop and the managed
// states through.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/state.h"
#include "config/app_context.h"
#include "platform/platform.h"
#include "proposal/state.h"
#include "shell/native_trust.h"
#include "shell/states.h"

namespace zelk {

class Application {
public:
    Application(Platform& platform, std::string ipc_key, std::shared_ptr<const AppContext> context);

    Platform& platform() const { return platform_; }
    EventLoop& loop() const { return *platform_.loop; }
    WindowSystem& windows() const { return *platform_.windows; }
    const std::string& ipc_key() const { return ipc_key_; }
    const AppContext& context() const { return *context_; }

    // The managed states; each exists once for the life of the process. Thread-safe.
    const std::shared_ptr<WindowState>& window_state() const { return window_state_; }
    const std::shared_ptr<CloseGuard>& close_guard() const { return close_guard_; }
    const std::shared_ptr<LocalAgentState>& agent_state() const { return agent_state_; }
    const std::shared_ptr<ProposalState>& proposal_state() const { return proposal_state_; }
    // The start contexts the user approved in this process.
    const std::shared_ptr<NativeTrustState>& native_trust_state() const { return native_trust_state_; }

    // Exists from the moment setup has run; null before. Thread-safe.
    std::shared_ptr<UpdateStatus> update_status() const;
    void set_update_status(std::shared_ptr<UpdateStatus> status);

private:
    Platform& platform_;
    std::string ipc_key_;
    std::shared_ptr<const AppContext> context_;
    std::shared_ptr<WindowState> window_state_ = std::make_shared<WindowState>();
    std::shared_ptr<CloseGuard> close_guard_ = std::make_shared<CloseGuard>();
    std::shared_ptr<LocalAgentState> agent_state_ = std::make_shared<LocalAgentState>();
    std::shared_ptr<ProposalState> proposal_state_ = std::make_shared<ProposalState>();
    std::shared_ptr<NativeTrustState> native_trust_state_ = std::make_shared<NativeTrustState>();
    mutable std::mutex update_status_mutex_;
    std::shared_ptr<UpdateStatus> update_status_;
};

}  // namespace zelk
