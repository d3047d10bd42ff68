/*
 * Runs the periodic check on one connection and the turn it carries. Each tick first ends a
 * connection whose app server is gone, then refuses expired questions, then stops a turn without
 * progress, and last polls the thread's status when a poll is due. The steps share the
 * connection's turn record: its progress time and its two poll counters decide when to give up.
 * Requests are sent outside `serialized`, so the turn may end or change while an answer is
 * awaited. That is why the ids are copied first and compared again before the turn is touched.
 */
#include "codex/watchdog.h"

#include "base/json_pointer.h"
#include "codex/interactions.h"
#include "codex/turn_events.h"

namespace zelk {

namespace {

struct TurnIds {
    std::string thread_id;
    std::string turn_id;
};

// A turn that does not know its id yet never matches, because an empty optional differs from one
// that holds a string.
bool same_turn(const std::optional<ActiveTurn>& turn, const TurnIds& ids) {
    return turn && turn->thread_id == ids.thread_id && turn->turn_id == std::optional<std::string>(ids.turn_id);
}

// Checks the counters again under the hold, since the turn may have ended or been polled
// successfully after the caller counted. If neither counter is at its limit any more, nothing is
// closed.
void stop_turn_after_lost_contact(CodexConnection& connection, const TurnIds& ids, std::string_view message) {
    connection.serialized([&](const CodexConnection::Hold& hold) {
        const bool lost = connection.visit_turn([&](const std::optional<ActiveTurn>& turn) {
            return same_turn(turn, ids) &&
                   (turn->failed_polls >= FAILED_POLL_LIMIT || turn->inactive_polls >= INACTIVE_POLL_LIMIT);
        });
        if (!lost) return;
        connection.close();
        complete_codex_turn(connection, hold, failed_turn_params(ids.thread_id, ids.turn_id, std::string(message)));
    });
}

void saturating_increment(std::uint8_t& counter) {
    // Stopping at 255 keeps the counter from wrapping to 0, which would put it below the poll
    // limits again.
    if (counter < 255) ++counter;
}

// Refuses every interaction older than the expiry, oldest request id first in byte order.
void expire_interactions(CodexConnection& connection, std::chrono::steady_clock::time_point now) {
    connection.serialized([&](const CodexConnection::Hold& hold) {
        // All expired questions leave the connection here in one batch, before the first answer is
        // written. The expiry of 1200 seconds is the 20 minutes named in the notice text, so the
        // two must change together.
        auto expired = connection.take_expired_interactions(now, QUESTION_EXPIRY);
        if (expired.empty()) return;
        for (auto& [request_id, interaction] : expired) {
            Json answer = {{"id", interaction.request_id},
                           {"result", build_interaction_result(interaction.kind, false, std::nullopt)}};
            // A failed write gives up the whole connection: the turn is taken, the remaining
            // interactions are dropped, and the rest of the batch gets neither an answer nor a
            // withdrawal event. The error is emitted only if a turn was still there to take.
            if (!connection.write(answer)) {
                connection.close();
                std::optional<ActiveTurn> turn = connection.take_turn();
                connection.drop_interactions();
                if (turn) hold.emit({CodexSessionEvent::Error{std::string(EXPIRY_ANSWER_FAILED_TEXT)}});
                return;
            }
            // Sent only after the refusal was written, so a prompt is not withdrawn for an answer
            // that could not be delivered.
            hold.emit({CodexSessionEvent::ApprovalWithdrawn{request_id}});
        }
        connection.visit_turn([&](std::optional<ActiveTurn>& turn) {
            // The time spent waiting for the user must not count as lack of progress. The tick
            // passes the same `now` to the progress check that follows, so the difference there is
            // 0 and the turn gets the full limit again.
            if (turn) turn->last_progress = now;
        });
        // One notice covers the batch, however many questions were refused in it.
        hold.emit({CodexSessionEvent::Activity{std::string(EXPIRY_NOTICE_TEXT)}});
    });
}

void stop_turn_without_progress(CodexConnection& connection, std::chrono::steady_clock::time_point now) {
    connection.serialized([&](const CodexConnection::Hold& hold) {
        // A turn that waits for the user is never stopped for lack of progress.
        if (connection.has_interactions()) return;
        const std::optional<TurnIds> ids =
            connection.visit_turn([&](const std::optional<ActiveTurn>& turn) -> std::optional<TurnIds> {
                // The limit itself still passes: 2700 seconds without progress keep the turn, and
                // anything longer stops it. A turn without a known id is left alone, as the
                // failure params must name one.
                if (!turn || !turn->turn_id || now - turn->last_progress <= NO_PROGRESS_LIMIT) return std::nullopt;
                return TurnIds{turn->thread_id, *turn->turn_id};
            });
        if (!ids) return;
        connection.close();
        complete_codex_turn(connection, hold,
                            failed_turn_params(ids->thread_id, ids->turn_id, std::string(NO_PROGRESS_TEXT)));
    });
}

// The ids of the running turn once it knows its own.
std::optional<TurnIds> running_turn_ids(CodexConnection& connection) {
    return connection.visit_turn([](const std::optional<ActiveTurn>& turn) -> std::optional<TurnIds> {
        if (!turn || !turn->turn_id) return std::nullopt;
        return TurnIds{turn->thread_id, *turn->turn_id};
    });
}

// A missing or unfamiliar status makes the poll count as failed rather than as inactive.
bool is_known_thread_status(const std::optional<std::string>& status) {
    return status == std::optional<std::string>("idle") || status == std::optional<std::string>("active") ||
           status == std::optional<std::string>("notLoaded") || status == std::optional<std::string>("systemError");
}

std::optional<Json> find_turn_by_id(const Json& turns, const std::string& turn_id) {
    if (!turns.is_array()) return std::nullopt;
    for (const Json& turn : turns) {
        if (turn.is_object() && json_pointer_str(turn, "/id") == std::optional<std::string>(turn_id)) return turn;
    }
    return std::nullopt;
}

// Looks for the turn on the server: first in the turn list, else in the thread itself.
std::optional<Json> fetch_turn(CodexConnection& connection, const TurnIds& ids) {
    const auto timeout = connection.environment().request_timeout;
    auto listed = connection.send_request(
        "thread/turns/list",
        {{"threadId", ids.thread_id}, {"limit", TURNS_LIST_LIMIT}, {"sortDirection", "desc"}, {"itemsView", "full"}},
        timeout);
    if (listed && listed->is_object() && listed->contains("data") && (*listed)["data"].is_array()) {
        return find_turn_by_id((*listed)["data"], ids.turn_id);
    }
    auto read = connection.send_request("thread/read", {{"threadId", ids.thread_id}, {"includeTurns", true}}, timeout);
    if (!read || json_pointer_str(*read, "/thread/id") != std::optional<std::string>(ids.thread_id))
        return std::nullopt;
    // Points into `read`, so it is valid only while that answer lives; the search returns a copy
    // of the turn.
    const Json* turns = nullptr;
    if (read->is_object() && (*read)["thread"].is_object() && (*read)["thread"].contains("turns")) {
        turns = &(*read)["thread"]["turns"];
    }
    return turns ? find_turn_by_id(*turns, ids.turn_id) : std::nullopt;
}

// Two counters run here. Failed polls must come in a row, because a valid answer sets them to 0:
// failed, failed, idle, failed leaves the count at 1, below the limit of 3. Inactive polls are
// cleared only by an active status, so a failed poll between two idle ones does not reset them.
void poll_thread_status(CodexConnection& connection) {
    const std::optional<TurnIds> running = running_turn_ids(connection);
    if (!running) return;
    const TurnIds& ids = *running;
    auto answer = connection.send_request("thread/read", {{"threadId", ids.thread_id}, {"includeTurns", false}},
                                          connection.environment().request_timeout);
    std::optional<std::string> status;
    bool failed = !answer;
    if (answer) {
        status = json_pointer_str(*answer, "/thread/status/type");
        failed = json_pointer_str(*answer, "/thread/id") != std::optional<std::string>(ids.thread_id) ||
                 !is_known_thread_status(status);
    }
    if (failed) {
        // While a question waits for the user, a failed poll is not counted, so it cannot bring
        // the turn closer to being stopped.
        if (connection.has_interactions()) return;
        const std::uint8_t count = connection.visit_turn([&](std::optional<ActiveTurn>& turn) -> std::uint8_t {
            if (!same_turn(turn, ids)) return 0;
            saturating_increment(turn->failed_polls);
            return turn->failed_polls;
        });
        if (count >= FAILED_POLL_LIMIT) stop_turn_after_lost_contact(connection, ids, CONTACT_LOST_TEXT);
        return;
    }
    // Reading the status needs no check: an empty one was already counted as a failed poll above.
    const bool active = *status == "active";
    connection.visit_turn([&](std::optional<ActiveTurn>& turn) {
        if (!same_turn(turn, ids)) return;
        turn->failed_polls = 0;
        if (active) turn->inactive_polls = 0;
    });
    if (active) return;

    // The thread is not active although a turn is still recorded as running. The server's own
    // record of the turn tells whether it ended without notice or has merely stalled.
    auto turn = fetch_turn(connection, ids);
    auto turn_status = turn ? json_pointer_str(*turn, "/status") : std::nullopt;
    if (turn_status == std::optional<std::string>("completed") ||
        turn_status == std::optional<std::string>("interrupted") ||
        turn_status == std::optional<std::string>("failed")) {
        connection.serialized([&](const CodexConnection::Hold& hold) {
            // The params copy the form of a turn/completed notification, so a recovered turn ends
            // the same way as a reported one. If the notification arrived in the meantime, the ids
            // no longer name a running turn and nothing is ended twice.
            complete_codex_turn(connection, hold, {{"threadId", ids.thread_id}, {"turn", *turn}});
        });
        return;
    }
    const std::uint8_t count = connection.visit_turn([&](std::optional<ActiveTurn>& turn) -> std::uint8_t {
        if (!same_turn(turn, ids)) return 0;
        saturating_increment(turn->inactive_polls);
        return turn->inactive_polls;
    });
    if (count >= INACTIVE_POLL_LIMIT) stop_turn_after_lost_contact(connection, ids, STALLED_TEXT);
}

}  // namespace

bool codex_watchdog_tick(CodexWatchdog& watchdog) {
    std::shared_ptr<CodexConnection> connection = watchdog.connection.lock();
    if (!connection || connection->closed()) return false;
    if (connection->app_server_lost()) {
        // Its supervisor was killed from outside: the server is gone, and what it started may
        // hold its output open, so the reader may never see the end. The turn and the waiting
        // requests fail now, and the connection is closed.
        finish_codex_output(*connection, std::string(CONTACT_LOST_TEXT));
        connection->close();
        return false;
    }
    const auto now = connection->environment().now();

    expire_interactions(*connection, now);
    stop_turn_without_progress(*connection, now);

    const bool changed = connection->take_status_changed();
    // A changed status makes a poll due at once; otherwise 15 seconds must have passed since the
    // last one. A tick without a due poll still keeps the watchdog running.
    if (!changed && now - watchdog.last_poll < STATUS_POLL_INTERVAL) return true;
    poll_thread_status(*connection);
    watchdog.last_poll = now;
    return true;
}

void watch_codex_turn(std::weak_ptr<CodexConnection> connection) {
    std::function<void()> pause;
    std::shared_ptr<const Interrupt> closed;
    CodexWatchdog watchdog{connection, {}};
    // The strong reference lives only inside this branch. The loop keeps copies of the pause
    // function and the interrupt, so waiting does not hold the connection alive.
    if (auto strong = connection.lock()) {
        pause = strong->environment().watchdog_pause;
        closed = strong->interrupt();
        // Starting from the current time puts the first timed poll a full interval after the
        // start.
        watchdog.last_poll = strong->environment().now();
    } else {
        return;
    }
    while (true) {
        if (pause) {
            pause();
        } else {
            // The pause ends early when the connection is closed; the tick then ends the watchdog.
            (void)closed->pause(WATCHDOG_TICK);
        }
        if (!codex_watchdog_tick(watchdog)) return;
    }
}

// Only sends the request and leaves the turn record as it is. Success therefore does not mean that
// the turn has ended, and a failed request is passed on as the error.
Status interrupt_codex_turn(CodexConnection& connection, const std::string& thread_id, const std::string& turn_id) {
    const bool running = connection.visit_turn([&](const std::optional<ActiveTurn>& turn) {
        return same_turn(turn, TurnIds{thread_id, turn_id});
    });
    if (!running) return {};
    auto answer = connection.send_request("turn/interrupt", {{"threadId", thread_id}, {"turnId", turn_id}},
                                          connection.environment().request_timeout);
    if (!answer) return tl::unexpected(answer.error());
    return {};
}

}  // namespace zelk
