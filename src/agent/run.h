// What every agent run has, whatever runs it, and the driver of its kind that answers the page's
// cancel and approvals.
//
// A run is a `RunControl` in the run registry (run_registry.h) from its start to its end. Its
// identity is fixed before it is registered; the approval the page is asked about and the run's
// receipts sit behind locks of their own. Everything that depends on how the run is carried out (a
// `claude` or `codex exec` child, a turn on a Codex app server) belongs to its `RunDriver`: the
// command-line drivers are in cli_run.h, the app-server driver in the Codex client.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/types.h"
#include "base/result.h"
#include "services/locale_prompts.h"

namespace zelk {

struct AgentContext;
class RunControl;

inline constexpr std::string_view NO_INTERACTIVE_APPROVALS_TEXT =
    "Den här agenten använder inte interaktiva godkännanden";
inline constexpr std::string_view APPROVAL_JOB_FAILED_PREFIX = "Kunde inte svara på godkännandet: ";

// How one kind of run is cancelled, answered and stopped.
class RunDriver {
public:
    virtual ~RunDriver() = default;

    // The page's cancel; the run's cancel flag is set already. Fails with the text the page is
    // shown. Thread-safe.
    virtual Status cancel(RunControl& run) = 0;

    // The page's answer to the approval `request_id`: answers the approval the run waits for next,
    // or none. Blocks while a native confirmation is open: call it on a worker thread. Thread-safe.
    virtual Result<std::optional<PendingApproval>> answer_approval(
        AgentContext& agent, RunControl& run, const std::string& request_id, bool approved,
        const std::optional<InteractionAnswers>& answers) = 0;

    // Stops the run's work at once when the application stops (exit, update restart); the cancel
    // flag is set already. Never fails and never waits for the run to end. Thread-safe.
    virtual void stop(RunControl& run) = 0;
};

class RunControl {
public:
    // A run without a driver has nothing to stop and no approvals to answer.
    explicit RunControl(std::unique_ptr<RunDriver> driver = nullptr) : driver_(std::move(driver)) {}
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // The run's identity: set before the run is registered and never changed afterwards, so it is
    // read without a lock.
    std::string window_label;  // the window that started the run: the target of its page events
    std::string run_id;
    std::string workspace_key;
    std::optional<std::string> actor_id;
    Provider provider = Provider::Claude;
    std::uint64_t started_at = 0;  // UNIX milliseconds

    std::atomic<bool> cancelled{false};

    // The driver of the run's kind; null for a run without one. Thread-safe.
    RunDriver* driver() const { return driver_.get(); }
    // The driver when it is of the kind `Driver`, else null. Thread-safe.
    template <typename Driver>
    Driver* driver_as() const {
        return dynamic_cast<Driver*>(driver_.get());
    }

    // The approval the page is asked about now, if any. Thread-safe; a driver that keeps a queue
    // of approvals may call the setter with its queue locked (the queue comes first).
    std::optional<PendingApproval> current_approval() const;
    bool has_current_approval() const;
    void set_current_approval(std::optional<PendingApproval> approval);

    // Keeps the receipt of the call `call_id` in its compact JSON text: in place of the call's
    // earlier receipt, else after the others. Thread-safe.
    void keep_receipt(const std::string& call_id, std::string receipt_text);
    // The receipts kept, in order. Thread-safe.
    std::vector<std::string> receipts() const;

private:
    const std::unique_ptr<RunDriver> driver_;

    mutable std::mutex approval_mutex_;
    std::optional<PendingApproval> current_approval_;

    // One text block per receipt rather than a tree of members, since a long run keeps every one.
    mutable std::mutex receipts_mutex_;
    std::vector<std::string> receipts_;
    std::unordered_map<std::string, std::size_t> receipt_index_;  // call id to its place in receipts_
};

// Asks the user natively to confirm an action the page allowed for the agent `agent_name`: true
// to go ahead, false when refused, or the busy text. Blocks until answered. Thread-safe.
Result<bool> confirm_agent_action(AgentContext& agent, std::string_view agent_name, const PromptAction& action);

}  // namespace zelk
