/*
 * Carries JSON messages, one per line, to the app server and matches its answers to waiting
 * requests by id. A request registers a waiter, writes its line and may block until
 * deliver_answer, fail_requests or the timeout ends the wait. The connection also holds the active
 * turn, the interactions waiting for an answer and the thread policies, each under a mutex of its
 * own. Methods that take a Hold are meant to run inside serialized. Closing sets its flag before
 * it stops the process, so later writes and claims are refused.
 */
#include "codex/connection.h"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "agent/context.h"
#include "agent/redaction.h"
#include "base/descriptors.h"
#include "base/utf8.h"

namespace zelk {

namespace {

// Shared by the whole process, so no two connections get the same serial. fetch_add returns the
// value before the increment, so the first serial is 1.
std::atomic<std::uint64_t> connection_serial_counter{1};

}  // namespace

std::string codex_no_answer_text(std::string_view method) {
    return "Codex app-server svarade inte på " + std::string(method);
}

// Used for turn progress. Request timeouts and the closing deadline read the steady clock
// directly, so replacing the clock in the environment does not move them.
std::chrono::steady_clock::time_point CodexEnvironment::now() const {
    return clock ? clock->steady_now() : zelk::clock().steady_now();
}

// Replaces the previous line, so the tail is just the latest line worth showing.
void CodexStderrTail::keep(std::string line) {
    std::lock_guard lock(mutex_);
    text_ = std::move(line);
}

// The flag changes under the mutex so that a waiter between its check and its sleep cannot miss
// it. Notifying after the unlock lets the woken thread take the mutex at once.
void CodexStderrTail::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finished_cv_.notify_all();
}

bool CodexStderrTail::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

// Returns both when collecting has finished and when the limit has passed; a caller who needs to
// know which asks finished().
void CodexStderrTail::wait_finished(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

std::optional<std::string> CodexStderrTail::get() const {
    std::lock_guard lock(mutex_);
    return text_;
}

// While an outcome is waiting to be taken, a later one is dropped, so an answer and a connection
// failure that race cannot overwrite each other.
void CodexRequestWaiter::deliver(Result<Json> outcome) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        outcome_ = std::move(outcome);
    }
    cv_.notify_all();
}

std::optional<Result<Json>> CodexRequestWaiter::outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

// Moves the outcome out, so a second call does not get it again. An outcome already there is
// returned even if the deadline has passed; the predicate also absorbs spurious wakeups.
std::optional<Result<Json>> CodexRequestWaiter::take_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return outcome_.has_value(); });
    return std::exchange(outcome_, std::nullopt);
}

// Tags the event with the connection's serial so the receiver can tell which connection it came
// from. Without a sink the event is dropped.
void CodexConnection::Hold::emit(CodexSessionEvent event) const {
    if (connection_.sink_) connection_.sink_(connection_.serial_, std::move(event));
}

// A null environment is replaced by a default one, so the other methods can use it unchecked. The
// child and its stdin now belong to the connection, while the agent context is only pointed to and
// must outlive it.
CodexConnection::CodexConnection(std::shared_ptr<const CodexEnvironment> environment, CodexConnectionSetup setup)
    : serial_(setup.serial),
      environment_(environment ? std::move(environment) : std::make_shared<const CodexEnvironment>()),
      sink_(std::move(setup.sink)),
      profile_mode_(setup.profile_mode),
      upload_endpoint_(std::move(setup.upload_endpoint)),
      agent_(setup.agent),
      child_(std::move(setup.child)),
      stdin_fd_(std::move(setup.input)) {}

CodexConnection::~CodexConnection() {
    // The last holder is gone: nobody can use the app server any more, so it must not outlive us.
    close();
}

Language CodexConnection::language() const { return agent_ != nullptr ? agent_->language() : Language::Swedish; }

std::uint64_t next_codex_connection_serial() { return connection_serial_counter.fetch_add(1); }

// ---- the transport ---------------------------------------------------------------------------------

std::uint64_t CodexConnection::next_id() { return next_id_.fetch_add(1); }

// The flags are checked first so that a dead connection is refused without waiting for the lock.
// The descriptor is checked again under the lock, because close may have reset it in the meantime.
Status CodexConnection::write(const Json& message) {
    if (output_ended_.load() || closed_.load()) return fail(std::string(CODEX_CONNECTION_ENDED_TEXT));
    std::string text = dump_compact(message);
    std::lock_guard lock(stdin_mutex_);
    if (!stdin_fd_) return fail(std::string(CODEX_CONNECTION_ENDED_TEXT));
    // Two writes under one hold of the lock: the line and its end never part from each other.
    if (auto written = write_all(stdin_fd_.get(), text); !written) return written;
    return write_all(stdin_fd_.get(), "\n");
}

// Once the entry is gone, a late answer with this id finds no waiter and deliver_answer ignores
// it.
void CodexConnection::forget_request(std::uint64_t id) {
    std::lock_guard lock(pending_requests_mutex_);
    pending_requests_.erase(id);
}

// The waiter is registered before the line is written, because the reading thread may receive the
// answer before write even returns. A failed write takes the entry out again.
Result<std::uint64_t> CodexConnection::write_request(std::string_view method, const Json& params,
                                                     std::shared_ptr<CodexRequestWaiter> waiter) {
    const std::uint64_t id = next_id();
    {
        std::lock_guard lock(pending_requests_mutex_);
        pending_requests_[id] = std::move(waiter);
    }
    if (auto written = write({{"id", id}, {"method", method}, {"params", params}}); !written) {
        forget_request(id);
        return fail(written.error());
    }
    return id;
}

// Returns without waiting and sets no timeout: the entry stays registered until an answer or
// fail_requests removes it.
Result<std::shared_ptr<CodexRequestWaiter>> CodexConnection::start_request(std::string_view method,
                                                                           const Json& params) {
    auto waiter = std::make_shared<CodexRequestWaiter>();
    ZELK_TRY(write_request(method, params, waiter));
    return waiter;
}

// The timeout counts from the end of the write. When it passes, the request is forgotten so that
// the map does not keep unanswered entries.
Result<Json> CodexConnection::send_request(std::string_view method, const Json& params,
                                           std::chrono::milliseconds timeout) {
    auto waiter = std::make_shared<CodexRequestWaiter>();
    const std::uint64_t id = ZELK_TRY_VALUE(write_request(method, params, waiter));
    if (auto outcome = waiter->take_until(std::chrono::steady_clock::now() + timeout)) return std::move(*outcome);
    forget_request(id);
    return fail(codex_no_answer_text(method));
}

// The entry leaves the map under the lock, so a second answer with the same id is ignored. The
// waiter is woken after the unlock, so it can send its next request straight away.
void CodexConnection::deliver_answer(std::uint64_t id, Result<Json> outcome) {
    std::shared_ptr<CodexRequestWaiter> waiter;
    {
        std::lock_guard lock(pending_requests_mutex_);
        auto it = pending_requests_.find(id);
        if (it == pending_requests_.end()) return;
        waiter = std::move(it->second);
        pending_requests_.erase(it);
    }
    waiter->deliver(std::move(outcome));
}

// Swapping empties the map in one step, so each waiter taken is failed once and none is woken
// while the lock is held.
void CodexConnection::fail_requests(const std::string& text) {
    std::map<std::uint64_t, std::shared_ptr<CodexRequestWaiter>> waiters;
    {
        std::lock_guard lock(pending_requests_mutex_);
        waiters.swap(pending_requests_);
    }
    for (auto& [id, waiter] : waiters) waiter->deliver(fail(text));
}

std::size_t CodexConnection::waiting_requests() const {
    std::lock_guard lock(pending_requests_mutex_);
    return pending_requests_.size();
}

void CodexConnection::close() { close(std::chrono::steady_clock::now() + CHILD_END_GRACE); }

// The flag goes first, so new writes and claims are already refused when the process dies, and the
// interrupt stops reads that were given it. A repeated call does no harm: once the exit status is
// known nothing is signalled, as the pid may by then belong to another process.
void CodexConnection::begin_close() {
    closed_.store(true);
    interrupt_->raise();
    std::lock_guard lock(child_mutex_);
    // The npm-installed program is a wrapper that starts the real server as its child: only the
    // whole group stops the server and its turn, and what left the group ends with it.
    if (child_.pid() > 0 && !child_.exit_status()) kill_process_group(child_);
}

void CodexConnection::close(std::chrono::steady_clock::time_point deadline) {
    begin_close();
    // Closing the input first lets a server that reads to the end notice; a writer blocked on a full
    // pipe holds the lock, and then the input is closed after the kill below has unblocked it.
    std::unique_lock input(stdin_mutex_, std::try_to_lock);
    if (input.owns_lock()) stdin_fd_.reset();
    {
        std::lock_guard lock(child_mutex_);
        // Waits for the killed process until the deadline at most and collects its exit status.
        // Skipped when no process was started or an earlier close has already done it.
        if (child_.pid() > 0 && !child_.exit_status()) (void)child_.stop_and_reap_by(deadline);
    }
    if (!input.owns_lock()) {
        // Tries once more without blocking, so close cannot hang on a writer. If the lock is still
        // held, the descriptor is closed when the connection is destroyed.
        std::unique_lock later(stdin_mutex_, std::try_to_lock);
        if (later.owns_lock()) stdin_fd_.reset();
    }
}

// Distinguishes three outcomes of try_wait: no exit status yet means running, while an exit status
// or an error both count as not running.
bool CodexConnection::app_server_running() {
    std::lock_guard lock(child_mutex_);
    auto exited = child_.try_wait();
    return exited && !exited->has_value();
}

// True only when looking at the child fails because its supervisor is lost. An ordinary exit gives
// a status rather than an error and returns false.
bool CodexConnection::app_server_lost() {
    std::lock_guard lock(child_mutex_);
    if (child_.pid() <= 0 || !child_.supervised()) return false;
    const auto looked = child_.try_wait();
    return !looked && looked.error().trouble == ChildTrouble::SupervisorLost;
}

// ---- the turn --------------------------------------------------------------------------------------

Status CodexConnection::claim_turn(const Hold&, const std::string& thread_id) {
    std::lock_guard lock(active_turn_mutex_);
    // Checked under the turn lock together with the busy test. A connection holds one turn at a
    // time, so a second claim fails until take_turn has cleared the first.
    if (closed_.load() || output_ended_.load()) return fail(std::string(CODEX_CONNECTION_ENDED_TEXT));
    if (active_turn_) return fail(std::string(CODEX_BUSY_TEXT));
    // The new turn has no turn id yet, and that is the state in which hold_back collects messages.
    ActiveTurn turn;
    turn.thread_id = thread_id;
    turn.last_progress = environment_->now();
    active_turn_ = std::move(turn);
    return {};
}

std::deque<BackloggedMessage> CodexConnection::bind_turn(const Hold&, const std::string& thread_id,
                                                         const std::string& turn_id) {
    std::lock_guard lock(active_turn_mutex_);
    // If the turn was taken away meanwhile or belongs to another thread, nothing is bound and
    // there is nothing to replay.
    if (!active_turn_ || active_turn_->thread_id != thread_id) return {};
    active_turn_->turn_id = turn_id;
    // The id is set and the backlog emptied under one lock, so from that moment hold_back refuses
    // messages and none can slip into a backlog already handed out.
    return std::exchange(active_turn_->backlog, {});
}

// True means the message was kept for the replay; false means the caller should handle it now.
// Messages without a thread id, or for a thread other than the claimed one, are not held back.
bool CodexConnection::hold_back(const std::optional<std::string>& thread_id, BackloggedMessage message) {
    std::lock_guard lock(active_turn_mutex_);
    if (!active_turn_ || active_turn_->turn_id || !thread_id || *thread_id != active_turn_->thread_id) return false;
    // At the limit the oldest message makes room for the new one, so the size stays at
    // MAX_TURN_BACKLOG. The loss is recorded as an error on the turn.
    if (active_turn_->backlog.size() >= MAX_TURN_BACKLOG) {
        active_turn_->backlog.pop_front();
        active_turn_->error = std::string(BACKLOG_OVERFLOW_TEXT);
    }
    active_turn_->backlog.push_back(std::move(message));
    return true;
}

// Of two callers that both want to end the turn, only one receives it; the other gets an empty
// result.
std::optional<ActiveTurn> CodexConnection::take_turn() {
    std::lock_guard lock(active_turn_mutex_);
    return std::exchange(active_turn_, std::nullopt);
}

bool CodexConnection::has_turn() const {
    std::lock_guard lock(active_turn_mutex_);
    return active_turn_.has_value();
}

// Any sign of progress resets both poll counters and the time of last progress. Without an active
// turn it does nothing.
void CodexConnection::note_progress() {
    const auto now = environment_->now();
    std::lock_guard lock(active_turn_mutex_);
    if (!active_turn_) return;
    active_turn_->failed_polls = 0;
    active_turn_->inactive_polls = 0;
    active_turn_->last_progress = now;
}

// ---- server requests waiting for the page ----------------------------------------------------------

void CodexConnection::add_interaction(std::string request_id, PendingInteraction interaction) {
    std::lock_guard lock(pending_interactions_mutex_);
    // An interaction added again under the same id replaces the earlier one.
    pending_interactions_[std::move(request_id)] = std::move(interaction);
}

// The confirmation pointer may be null when only the state is of interest. When the request is not
// pending, the target is left untouched.
bool CodexConnection::interaction_pending(std::string_view request_id,
                                          std::optional<InteractionConfirmation>* confirmation) const {
    std::lock_guard lock(pending_interactions_mutex_);
    auto it = pending_interactions_.find(request_id);
    if (it == pending_interactions_.end()) return false;
    if (confirmation != nullptr) *confirmation = it->second.confirmation;
    return true;
}

bool CodexConnection::has_interactions() const {
    std::lock_guard lock(pending_interactions_mutex_);
    return !pending_interactions_.empty();
}

// False means the request is no longer pending, an error means the write failed, and true means it
// was answered. The callback runs with the interactions lock held, so it must stay clear of the
// methods here that take that lock.
Result<bool> CodexConnection::answer_interaction(const Hold&, std::string_view request_id,
                                                 const std::function<Json(const PendingInteraction&)>& result) {
    // The interaction stays pending until its answer is written: whoever asks meanwhile finds it
    // still waiting, and a failed write leaves it to be answered again.
    std::lock_guard lock(pending_interactions_mutex_);
    auto it = pending_interactions_.find(request_id);
    if (it == pending_interactions_.end()) return false;
    // Answers with the id stored in the interaction rather than the string key it is filed under.
    ZELK_TRY(write({{"id", it->second.request_id}, {"result", result(it->second)}}));
    pending_interactions_.erase(it);
    return true;
}

std::vector<std::pair<std::string, PendingInteraction>> CodexConnection::take_expired_interactions(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration limit) {
    std::vector<std::pair<std::string, PendingInteraction>> expired;
    std::lock_guard lock(pending_interactions_mutex_);
    for (auto it = pending_interactions_.begin(); it != pending_interactions_.end();) {  // in byte order already
        // Strictly longer than the limit: with a limit of 60 seconds, one that is exactly 60
        // seconds old stays.
        if (now - it->second.created > limit) {
            expired.emplace_back(it->first, std::move(it->second));
            it = pending_interactions_.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

void CodexConnection::drop_interactions() {
    std::lock_guard lock(pending_interactions_mutex_);
    pending_interactions_.clear();
}

// ---- what the connection remembers of its threads and items ----------------------------------------

void CodexConnection::remember_thread_policy(const std::string& thread_id, std::optional<Json> approval_policy,
                                             std::optional<Json> sandbox) {
    std::lock_guard lock(thread_policies_mutex_);
    // Creates an empty entry for a thread not seen before. Once a turn has overridden the
    // policies, what the server reports may be the turn's rather than the thread's own, so the
    // stored values stay.
    ThreadPolicy& policy = thread_policies_[thread_id];
    if (policy.overridden) return;
    policy.approval_policy = std::move(approval_policy);
    policy.sandbox = std::move(sandbox);
}

std::optional<ThreadPolicy> CodexConnection::thread_policy(const std::string& thread_id) const {
    std::lock_guard lock(thread_policies_mutex_);
    auto it = thread_policies_.find(thread_id);
    if (it == thread_policies_.end()) return std::nullopt;
    return it->second;
}

// May create an entry with no policies in it. thread_policy then returns one with both parts
// absent, for which turn_policy uses its defaults.
void CodexConnection::set_thread_policy_overridden(const std::string& thread_id, bool overridden) {
    std::lock_guard lock(thread_policies_mutex_);
    thread_policies_[thread_id].overridden = overridden;
}

void CodexConnection::keep_file_change_paths(const std::string& item_id, std::vector<std::string> paths) {
    std::lock_guard lock(file_change_paths_mutex_);
    // Bounds the memory by emptying the whole map rather than dropping one entry; for older items
    // file_change_paths then returns nothing.
    if (file_change_paths_.size() >= FILE_CHANGE_PATHS_LIMIT) file_change_paths_.clear();
    file_change_paths_[item_id] = std::move(paths);
}

std::optional<std::vector<std::string>> CodexConnection::file_change_paths(const std::string& item_id) const {
    std::lock_guard lock(file_change_paths_mutex_);
    auto it = file_change_paths_.find(item_id);
    if (it == file_change_paths_.end()) return std::nullopt;
    return it->second;
}

CodexLineReader::CodexLineReader(UniqueFd fd, std::shared_ptr<const Interrupt> interrupt, std::size_t max_line_bytes)
    : reader_(std::move(fd)), max_line_bytes_(max_line_bytes) {
    reader_.set_interrupt(std::move(interrupt));
}

// Gives a line, nothing at the end of the output, or an error for an overlong line, after which
// the reader can go on. That error comes once per overlong line, however many pieces it is read
// in.
Result<std::optional<std::string>> CodexLineReader::next() {
    while (true) {
        Result<std::string> line = reader_.read_line(max_line_bytes_);
        if (!line) {
            // A read error ends the output, as its end does.
            if (line.error() != "line_too_long") return std::nullopt;
            // What was read of the line holds no line feed except possibly as its last byte; the
            // rest up to its line feed is dropped by the calls that follow.
            const bool was_skipping = std::exchange(skipping_, !reader_.drop_buffered());
            // With a limit of 10 bytes and a line of 25, the first piece returns the error and
            // sets skipping_. A further piece that is also too long finds it set and is dropped
            // without a second error.
            if (was_skipping) continue;
            return fail(std::string(CODEX_LINE_TOO_LONG_TEXT));
        }
        // The line feed is still part of what was read, so a blank line is "\n" and only the end
        // of the output gives an empty string.
        if (line->empty()) return std::nullopt;  // the end of the output
        const bool line_feed = line->back() == '\n';
        // A piece read while skipping is the rest of an overlong line and is dropped as well. If
        // it ends in a line feed, skipping stops and the next line is returned normally.
        if (std::exchange(skipping_, skipping_ && !line_feed)) continue;
        if (line_feed) {
            line->pop_back();
            // Accepts both line endings: "ok\r\n" and "ok\n" give "ok". A last line without a line
            // feed is returned as it is.
            if (!line->empty() && line->back() == '\r') line->pop_back();
        }
        return std::move(*line);
    }
}

// Reads until the output ends and keeps the latest useful line. Whatever ends the loop, finish is
// called, so wait_finished does not have to run to its limit.
void collect_codex_stderr(std::shared_ptr<CodexStderrTail> tail, UniqueFd fd,
                          std::shared_ptr<const Interrupt> interrupt, std::size_t max_line_bytes) {
    {
        CodexLineReader reader(std::move(fd), std::move(interrupt), max_line_bytes);
        while (true) {
            Result<std::optional<std::string>> line = reader.next();
            if (!line) continue;  // a line too long to keep: the next one may explain
            // Text that is not valid UTF-8 ends the collecting just as the end of the output does.
            if (!*line || !is_valid_utf8(**line)) break;
            // Redacted before it is shortened: a secret cut in half by the length limit might no
            // longer be recognized.
            std::string redacted = redact_secrets(**line);
            // A blank line must not replace the last line that said something.
            if (utf8_trim(redacted).empty()) continue;
            tail->keep(std::string(utf8_prefix(redacted, STDERR_TAIL_MAX_CHARS)));
        }
    }  // the descriptor is closed here, before the collector says it has finished
    tail->finish();
}

}  // namespace zelk
