/*
 * Keeps the table of open connections and runs the threads that serve them. A start goes through
 * obtain, which reuses or replaces the connection under a key, and start_threads then gives a new
 * one its threads. Connections leave the table under the lock, and the bulk closes hand them to a
 * Closing, which signals them all before waiting for any. Threads end because their connection
 * closes, so closing has to come before joining.
 */
#include "codex/sessions.h"

#include "codex/interactions.h"
#include "codex/watchdog.h"

namespace zelk {

namespace {

// The workspace of a thread key, or none when the text is not [text, text, text-or-null].
std::optional<std::string> thread_key_workspace(const std::string& key) {
    auto parsed = parse_json(key);
    if (!parsed || !parsed->is_array() || parsed->size() != 3) return std::nullopt;
    const Json& array = *parsed;
    // A null third element is accepted, so a key without an actor still yields its workspace.
    if (!array[0].is_string() || !array[1].is_string() || !(array[2].is_string() || array[2].is_null())) {
        return std::nullopt;
    }
    return array[1].get<std::string>();
}

}  // namespace

std::vector<std::string> idle_codex_session_keys(const std::vector<std::string>& session_keys,
                                                 const std::set<std::string>& active_keys,
                                                 const std::set<std::string>& starting_workspaces) {
    std::vector<std::string> idle;
    for (const std::string& key : session_keys) {
        if (active_keys.count(key)) continue;
        auto workspace = thread_key_workspace(key);
        // A start in progress is known only by its workspace, so every key of that workspace is
        // spared whatever its third element. With "A" starting, ["codex","A",null] and
        // ["codex","A","x"] both stay, while ["codex","B",null] is idle unless a run uses it.
        if (!workspace || starting_workspaces.count(*workspace)) continue;
        idle.push_back(key);
    }
    return idle;
}

CodexSessions::~CodexSessions() {
    // The order matters: joining first would wait for threads whose connections nobody has told to
    // end.
    close_all();
    join_threads();
}

std::shared_ptr<CodexConnection> CodexSessions::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    return found == sessions_.end() ? nullptr : found->second;
}

std::shared_ptr<CodexConnection> CodexSessions::find_serial(const std::string& key, std::uint64_t serial) const {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end() || !found->second || found->second->serial() != serial) return nullptr;
    return found->second;
}

Result<std::shared_ptr<CodexConnection>> CodexSessions::obtain(
    const std::string& key, const std::function<bool(CodexConnection&)>& reusable,
    const std::function<Result<std::shared_ptr<CodexConnection>>()>& create) {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
        // Both callbacks run with the table locked, so neither may call back into this table; the
        // mutex is not recursive.
        if (it->second && reusable(*it->second)) return it->second;
        std::shared_ptr<CodexConnection> old = std::move(it->second);
        // The old entry goes before create runs, so a failed create leaves the key empty instead
        // of pointing at a closed connection.
        sessions_.erase(it);
        if (old) old->close();
    }
    Result<std::shared_ptr<CodexConnection>> created = create();
    if (created) sessions_[key] = *created;
    return created;
}

void CodexSessions::insert(const std::string& key, std::shared_ptr<CodexConnection> connection) {
    std::lock_guard lock(mutex_);
    sessions_[key] = std::move(connection);
}

void CodexSessions::remove(const std::string& key, std::optional<std::uint64_t> serial) {
    std::shared_ptr<CodexConnection> removed;  // let go of outside the lock
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return;
    // A late removal that names an old serial leaves a newer connection under the same key alone.
    if (serial && (!found->second || found->second->serial() != *serial)) return;
    removed = std::move(found->second);
    sessions_.erase(found);
}

std::vector<std::string> CodexSessions::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, connection] : sessions_) out.push_back(key);
    return out;
}

std::size_t CodexSessions::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void CodexSessions::close_idle(const RunRegistry& runs) {
    // Both sets are gathered before the table's lock is taken, so the registry is not called while
    // it is held.
    std::set<std::string> active_keys;
    for (const auto& run : runs.active_runs()) {
        if (run->provider == Provider::Codex)
            active_keys.insert(thread_key(Provider::Codex, run->workspace_key, run->actor_id));
    }
    std::set<std::string> starting;
    for (const auto& [provider, workspace] : runs.starts_in_progress()) {
        if (provider == "codex") starting.insert(workspace);
    }
    std::vector<std::shared_ptr<CodexConnection>> closing;
    {
        std::lock_guard lock(mutex_);
        // The keys are copied first because entries are erased in the loop below. Each key found
        // idle comes from this map under the same lock, so the lookup cannot miss.
        std::vector<std::string> keys;
        for (const auto& [key, connection] : sessions_) keys.push_back(key);
        for (const std::string& key : idle_codex_session_keys(keys, active_keys, starting)) {
            auto it = sessions_.find(key);
            closing.push_back(std::move(it->second));
            sessions_.erase(it);
        }
    }
    // The temporary signals all the taken connections as it is built, then waits for them, with
    // the table already unlocked.
    Closing(std::move(closing)).finish();
}

void CodexSessions::close_all() { begin_close_all().finish(); }

CodexSessions::Closing CodexSessions::begin_close_all() {
    std::vector<std::shared_ptr<CodexConnection>> closing;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, connection] : sessions_) closing.push_back(std::move(connection));
        sessions_.clear();
    }
    return Closing(std::move(closing));
}

// Every app server is told to end first, and each is then collected by one shared deadline: one
// whose supervisor something keeps stopping holds the close for the grace once, not once for each.
CodexSessions::Closing::Closing(std::vector<std::shared_ptr<CodexConnection>> connections)
    : connections_(std::move(connections)) {
    for (const auto& connection : connections_) {
        if (connection) connection->begin_close();
    }
}

CodexSessions::Closing::~Closing() { finish(); }

void CodexSessions::Closing::finish() {
    // Taken once, before the loop. If the first of three connections uses up the whole grace, the
    // other two are closed with a deadline that has already passed.
    const auto deadline = std::chrono::steady_clock::now() + CHILD_END_GRACE;
    for (const auto& connection : connections_) {
        if (connection) connection->close(deadline);
    }
    // Leaves nothing for the destructor to close after an explicit finish. A moved-from Closing is
    // empty in the same way.
    connections_.clear();
}

Status CodexSessions::start_threads(const std::shared_ptr<CodexConnection>& connection, UniqueFd output,
                                    UniqueFd errors) {
    // Closing the connection is what makes each of its threads end.
    const std::weak_ptr<CodexConnection> weak = connection;
    const auto close = [weak] {
        if (auto strong = weak.lock()) strong->close();
    };
    if (errors) {
        auto collector = threads_.start(
            [tail = connection->stderr_tail(), fd = std::make_shared<UniqueFd>(std::move(errors)),
             interrupt = connection->interrupt(), max_line_bytes = connection->environment().max_line_bytes]() mutable {
                collect_codex_stderr(tail, std::move(*fd), interrupt, max_line_bytes);
            },
            close);
        if (!collector) return fail(collector.error());
    }
    auto reader = threads_.start(
        [connection, fd = std::make_shared<UniqueFd>(std::move(output))]() mutable {
            read_codex_stdout(std::move(connection), std::move(*fd));
        },
        close);
    if (!reader) return fail(reader.error());
    // The watchdog gets only the weak pointer, so it cannot prolong the connection. If starting it
    // fails, the threads started above run on until the connection is closed.
    auto watchdog = threads_.start([weak] { watch_codex_turn(weak); }, close);
    if (!watchdog) return fail(watchdog.error());
    return {};
}

void CodexSessions::join_threads() { threads_.join_all(); }

}  // namespace zelk
