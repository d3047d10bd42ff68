// The watchdog of a Codex connection: it refuses questions nobody answered, stops a turn that no
// longer moves, and polls the thread's status to recover a turn that ended without notice or to
// stop one whose contact is lost. Beside it, the user's interrupt of a running turn.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codex/connection.h"

namespace zelk {

inline constexpr std::chrono::seconds WATCHDOG_TICK{1};
inline constexpr std::chrono::seconds QUESTION_EXPIRY{1200};
inline constexpr std::chrono::seconds NO_PROGRESS_LIMIT{2700};
inline constexpr std::chrono::seconds STATUS_POLL_INTERVAL{15};
inline constexpr std::uint8_t FAILED_POLL_LIMIT = 3;
inline constexpr std::uint8_t INACTIVE_POLL_LIMIT = 2;
inline constexpr int TURNS_LIST_LIMIT = 20;

inline constexpr std::string_view EXPIRY_NOTICE_TEXT =
    "Ingen svarade på Codex fråga på 20 minuter, så den besvarades med Neka. Tidigare delresultat finns kvar.";
inline constexpr std::string_view EXPIRY_ANSWER_FAILED_TEXT =
    "Codex kunde inte ta emot Neka när frågan löpte ut. Körningen stoppades; kontrollera sparade delresultat innan du "
    "fortsätter.";
inline constexpr std::string_view NO_PROGRESS_TEXT =
    "Codex visade inga framsteg på 45 minuter och stoppades. Delresultat finns kvar; kontrollera sparade ändringar "
    "innan du fortsätter.";
inline constexpr std::string_view CONTACT_LOST_TEXT =
    "Kontakten med Codex gick förlorad. Delresultat finns kvar. Kontrollera sparade ändringar innan du fortsätter.";
inline constexpr std::string_view STALLED_TEXT =
    "Codex har stannat utan att bekräfta ett slutsvar. Delresultat finns kvar. Kontrollera sparade ändringar innan "
    "du fortsätter.";

// The watchdog's own state: a weak reference (it never keeps the connection alive) and the instant
// of the last due poll.
struct CodexWatchdog {
    std::weak_ptr<CodexConnection> connection;
    std::chrono::steady_clock::time_point last_poll;
};

// One tick, without the pause before it. Answers false when the watchdog is to end (the connection
// is closed or gone).
bool codex_watchdog_tick(CodexWatchdog& watchdog);

// Body of the watchdog thread: pause (the environment's, else one second that the connection's
// close cuts short), tick, until the connection is closed or gone.
void watch_codex_turn(std::weak_ptr<CodexConnection> connection);

// Asks the server to stop the turn when it is the running one; succeeds without sending anything
// otherwise. Thread-safe.
Status interrupt_codex_turn(CodexConnection& connection, const std::string& thread_id, const std::string& turn_id);

}  // namespace zelk
