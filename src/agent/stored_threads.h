// Stored threads: the latest agent session of every (provider, workspaceKey, actorId) triple, the
// sessions it replaced, and their two files in the application data folder; and the choice of the
// session a run start continues.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/request.h"
#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

inline constexpr std::string_view UNKNOWN_SESSION_TEXT =
    "Den tidigare tråden finns inte längre på den här datorn. Inget arbete startades.";

inline constexpr const char* STORED_THREADS_FILE = "local-agent-threads.json";
inline constexpr const char* THREAD_HISTORY_FILE = "local-agent-thread-history.json";
// At most this many replaced sessions are kept for one triple.
inline constexpr std::size_t THREAD_HISTORY_PER_KEY = 20;
// A session id longer than this is never stored.
inline constexpr std::size_t MAX_STORED_SESSION_ID_BYTES = 256;
// A thread file larger than this is not read; it is moved aside like a file that does not parse.
inline constexpr std::size_t MAX_THREAD_FILE_BYTES = 64 * 1024 * 1024;

// Same provider, same workspaceKey (byte for byte), and both actorIds absent or both present and
// equal. An absent actorId never matches a present one.
bool stored_thread_matches(const StoredThread& thread, Provider provider, std::string_view workspace_key,
                           const std::optional<std::string>& actor_id);

// The entries whose workspaceKey is 1 to 160 characters of ASCII letters, digits, "-", ".", ":" and
// "_" and whose sessionId is not empty, in their order.
std::vector<StoredThread> retain_valid_threads(std::vector<StoredThread> threads);

// Reads one element of a thread file: an object (members `provider`, `workspaceKey`, `sessionId`
// and `updatedAt` required; `actorId`, `model`, `effort` optional, null meaning absent; other
// members ignored) or an array of the seven values in member order, of which model and effort may
// be left out. Errors name what was wrong ("missing field `provider`", "invalid type: ...").
Result<StoredThread> visit_stored_thread(const OrderedJson& element);

// Reads the whole text of a thread file: a JSON array of elements as above. A duplicated member,
// trailing text or any bad element fails the whole text. No entry is filtered here.
Result<std::vector<StoredThread>> read_stored_threads(std::string_view text);

// The file form: a two-space indented array of objects with all seven members in their order,
// "[]" for an empty list, no newline at the end.
std::string write_stored_threads(const std::vector<StoredThread>& threads);

// Compact JSON array [provider, workspaceKey, actorId-or-null]: the key of a thread triple.
std::string thread_key(Provider provider, std::string_view workspace_key, const std::optional<std::string>& actor_id);

// The session id of the triple's stored thread; none without an actorId or when the stored entry's
// actor differs. Pure.
std::optional<std::string> stored_session_id(const std::map<std::string, StoredThread>& stored_threads,
                                             Provider provider, std::string_view workspace_key,
                                             const std::optional<std::string>& actor_id);

// `requested` when an actorId is given and the triple's stored thread, or a history entry of the
// triple, carries exactly that session id; else none. Pure.
std::optional<std::string> find_known_session(const std::map<std::string, StoredThread>& stored_threads,
                                              const std::vector<StoredThread>& thread_history, Provider provider,
                                              std::string_view workspace_key,
                                              const std::optional<std::string>& actor_id, std::string_view requested);

// The stored threads of the process (by thread key) and the thread history, each behind a lock of
// its own; where both are held, the stored threads come first. The two files each have a lock of
// their own too, taken before the collection whose snapshot is written.
class ThreadStore {
public:
    ThreadStore() = default;
    ThreadStore(const ThreadStore&) = delete;
    ThreadStore& operator=(const ThreadStore&) = delete;

    // Loads both collections from their files the first time it is called; a caller that arrives
    // while that load runs waits for its end, and every later call answers success at once (a
    // failed load is not tried again). Each file is read on its own: a missing or unreadable file
    // contributes nothing; one that does not parse (or is larger than MAX_THREAD_FILE_BYTES) is
    // renamed to "<name>.corrupt" and contributes nothing; of the others, the valid entries are
    // kept (`retain_valid_threads`), a later entry of a triple replacing an earlier one. Answers the
    // data folder's error, if any. Thread-safe.
    Status load(const Result<std::filesystem::path>& data_dir);
    // Whether the load has run. Thread-safe.
    bool loaded() const { return loaded_.load(); }

    // Records that a run of the triple now uses `session_id`: the stored thread of the triple
    // becomes the new entry (updatedAt = now), the entry it replaces moves to the front of the
    // history (unless it carried the same session), the triple's history is freed of the new
    // session id and cut to its newest THREAD_HISTORY_PER_KEY entries, and both files are
    // rewritten. An empty session id or one longer than 256 bytes changes nothing. Failures are
    // dropped: the run goes on either way. The stores are loaded from their files first if that
    // has not happened yet, so that a store can never write over threads it has not read.
    // Thread-safe; each file's snapshot and write happen under that file's own lock, so the last
    // write of a file always carries the newest state.
    void store(const Result<std::filesystem::path>& data_dir, Provider provider, std::string_view workspace_key,
               std::string_view session_id, const std::optional<std::string>& actor_id,
               const std::optional<ModelChoice>& model, std::optional<Effort> effort);

    // The triple's stored thread, when there is one. Thread-safe.
    std::optional<StoredThread> find(Provider provider, std::string_view workspace_key,
                                     const std::optional<std::string>& actor_id) const;

    // The session the run continues: with a resumeSession, that session when it is known (else
    // UNKNOWN_SESSION_TEXT), whatever newThread says; else none with newThread; else the triple's
    // stored session, if any. Thread-safe.
    Result<std::optional<std::string>> start_session(const LocalAgentRequest& request) const;

    // Copies of the collections. Thread-safe.
    std::map<std::string, StoredThread> stored_threads() const;
    std::vector<StoredThread> thread_history() const;
    // Replace a collection, as if it had been loaded from its file: a later `load` reads nothing.
    // Thread-safe.
    void set_stored_threads(std::map<std::string, StoredThread> threads);
    void set_thread_history(std::vector<StoredThread> history);

    // Rewrites one file from the collection as it is now (taken under the collection's lock while
    // the file's own lock is held). Errors are the system's texts. Thread-safe.
    Status write_stored_threads_file(const std::filesystem::path& data_dir) const;
    Status write_thread_history_file(const std::filesystem::path& data_dir) const;

private:
    Status load_files(const Result<std::filesystem::path>& data_dir);
    void mark_loaded();

    mutable std::mutex threads_mutex_;
    std::map<std::string, StoredThread> threads_;  // by thread_key
    mutable std::mutex history_mutex_;
    std::vector<StoredThread> history_;  // newest first
    mutable std::mutex threads_file_mutex_;
    mutable std::mutex history_file_mutex_;
    std::once_flag load_once_;
    std::atomic<bool> loaded_{false};
};

}  // namespace zelk
