// The open Codex app-server connections, by thread key, and the threads that serve them. The
// application's composition root owns one table for the life of the process; the runs only name
// the connection they were started on (run_driver.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/run_registry.h"
#include "base/owned_threads.h"
#include "base/descriptors.h"
#include "base/result.h"
#include "codex/connection.h"

namespace zelk {

// The keys of `sessions` to close: neither the key of a Codex run (`active_keys`) nor, when the key
// reads as a thread key, one whose workspace has a Codex start under way (`starting_workspaces`).
// Keys that do not read as thread keys stay. Pure.
std::vector<std::string> idle_codex_session_keys(const std::vector<std::string>& session_keys,
                                                 const std::set<std::string>& active_keys,
                                                 const std::set<std::string>& starting_workspaces);

// Each method takes the table's lock alone; `obtain` holds it while it makes a connection, so two
// starts of one key never make two app servers. Connections are closed outside the lock unless
// said otherwise.
class CodexSessions {
public:
    CodexSessions() = default;
    // Closes every connection and joins the threads (`close_all`, `join_threads`).
    ~CodexSessions();
    CodexSessions(const CodexSessions&) = delete;
    CodexSessions& operator=(const CodexSessions&) = delete;

    // The connection under the key, or null. Thread-safe.
    std::shared_ptr<CodexConnection> find(const std::string& key) const;
    // The connection under the key when it is still the one of `serial`, else null. Thread-safe.
    std::shared_ptr<CodexConnection> find_serial(const std::string& key, std::uint64_t serial) const;

    // The connection under the key when `reusable` accepts it; otherwise an old one is taken out and
    // closed, `create` makes a new one and, once it succeeds, the new one is registered. The table
    // stays locked throughout (a start waits for another start's app server). Thread-safe.
    Result<std::shared_ptr<CodexConnection>> obtain(
        const std::string& key, const std::function<bool(CodexConnection&)>& reusable,
        const std::function<Result<std::shared_ptr<CodexConnection>>()>& create);

    // Registers a connection under the key (in place of the one there). Thread-safe.
    void insert(const std::string& key, std::shared_ptr<CodexConnection> connection);
    // Takes the connection under the key out when it is the one of `serial` (any without a serial).
    // Thread-safe.
    void remove(const std::string& key, std::optional<std::uint64_t> serial = std::nullopt);
    // The keys registered, in order. Thread-safe.
    std::vector<std::string> keys() const;
    std::size_t size() const;

    // Closes the connections no run of `runs` uses and no start is about to use, so that the next
    // run starts an app server that reads a changed MCP registration. Thread-safe.
    void close_idle(const RunRegistry& runs);
    // Takes every connection out of the table and closes it. Never waits for the threads.
    // Thread-safe.
    void close_all();
    // The first half of `close_all`: takes every connection out of the table and tells each app
    // server to end; the answer closes them all by one shared deadline when told to (`finish`) or
    // when it goes. For an owner that tells the other children to end meanwhile. Thread-safe.
    class Closing {
    public:
        explicit Closing(std::vector<std::shared_ptr<CodexConnection>> connections);
        ~Closing();
        Closing(Closing&&) = default;
        Closing& operator=(Closing&&) = delete;
        Closing(const Closing&) = delete;
        Closing& operator=(const Closing&) = delete;
        // Closes each connection, the grace ending CHILD_END_GRACE after this call. Once.
        void finish();

    private:
        std::vector<std::shared_ptr<CodexConnection>> connections_;
    };
    Closing begin_close_all();

    // Starts the threads that serve a new connection: the collector of its standard error, the
    // reader of its output and its watchdog. They belong to the table, which joins those that have
    // ended whenever it starts more. Thread-safe.
    Status start_threads(const std::shared_ptr<CodexConnection>& connection, UniqueFd output, UniqueFd errors);
    // Closes every connection whose threads it started and joins those threads. Call when the
    // application stops, after what would start new connections has ended. Thread-safe.
    void join_threads();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<CodexConnection>> sessions_;
    OwnedThreads threads_;
};

}  // namespace zelk
