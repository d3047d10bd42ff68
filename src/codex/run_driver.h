// The driver of a run that is a turn on a Codex app server: the page's cancel interrupts the turn,
// the page's answers go to the connection's pending interactions, and the approvals of the run
// wait in a queue whose head is the one the page is asked about.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run.h"
#include "codex/connection.h"

namespace zelk {

class CodexSessions;

inline constexpr std::string_view CODEX_CONNECTION_GONE_TEXT = "Codex app-server är redan avslutad";
inline constexpr std::string_view CODEX_APPROVAL_GONE_TEXT = "Godkännandet finns inte längre";

// The turn state and the approval queue each sit behind a lock of their own; the queue is held
// while the run's current approval is set (the queue comes first).
class CodexAppServerDriver final : public RunDriver {
public:
    // The run's Codex thread, the serial of the connection it was started on, and the table that
    // connection is kept in under the run's thread key.
    CodexAppServerDriver(std::string thread_id, std::uint64_t connection_serial, std::string session_key,
                         std::weak_ptr<CodexSessions> sessions);

    // Fixed for the life of the run; read without a lock.
    const std::string& thread_id() const { return thread_id_; }
    std::uint64_t connection_serial() const { return connection_serial_; }
    const std::string& session_key() const { return session_key_; }

    // Marks the turn as cancelled and, when its id is known, sends the one interrupt. A failed
    // interrupt is answered and may be tried again by a later cancel. Fails with
    // CODEX_CONNECTION_GONE_TEXT, marking nothing, when the run's connection is no longer the one
    // under its key (it has ended, or a new one took its place).
    Status cancel(RunControl& run) override;
    // Confirms an allow natively when the interaction carries a confirmation, then answers it; the
    // connection's events update the queue. Fails with CODEX_CONNECTION_GONE_TEXT when the run's
    // connection is no longer the one under its key, or CODEX_APPROVAL_GONE_TEXT when the
    // interaction is no longer pending.
    Result<std::optional<PendingApproval>> answer_approval(AgentContext& agent, RunControl& run,
                                                           const std::string& request_id, bool approved,
                                                           const std::optional<InteractionAnswers>& answers) override;
    // Nothing: the composition root closes every Codex connection when the application stops.
    void stop(RunControl& run) override;

    // The start's side of the turn: records the turn id. Answers true when a cancel came first and
    // the one interrupt is now the start's to send. Thread-safe.
    bool bind_turn(const std::string& turn_id);
    // The interrupt the start or a cancel sent failed: a later cancel may try again. Thread-safe.
    void interrupt_failed();
    // The turn id once known. Thread-safe.
    std::optional<std::string> turn_id() const;

    // The connection's side of the approvals. Queues one unless its request id waits already;
    // answers true when it is the head now, and then the run's current approval. Thread-safe.
    bool queue_approval(RunControl& run, PendingApproval approval);
    // Removes every approval of the request id; the head after that (or none) becomes the run's
    // current approval and is answered. Thread-safe.
    std::optional<PendingApproval> withdraw_approval(RunControl& run, std::string_view request_id);
    // The approvals waiting, head first. Thread-safe.
    std::vector<PendingApproval> queued_approvals() const;

private:
    // The run's connection when it is still the one under its key.
    std::shared_ptr<CodexConnection> connection() const;

    const std::string thread_id_;
    const std::uint64_t connection_serial_;
    const std::string session_key_;
    const std::weak_ptr<CodexSessions> sessions_;

    // A cancel may come before the turn id does; whichever of the start and the cancel first sees
    // both sends the one interrupt.
    mutable std::mutex turn_mutex_;
    std::optional<std::string> turn_id_;
    bool cancel_requested_ = false;
    bool interrupt_sent_ = false;

    mutable std::mutex approvals_mutex_;
    std::deque<PendingApproval> approvals_;
};

}  // namespace zelk
