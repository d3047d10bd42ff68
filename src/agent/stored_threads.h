// Stored threads: the latest agent session of every (provider, workspaceKey, actorId) triple, the
// sessions it replaced, and their two files in the application data folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

struct LocalAgentState;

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

// Records that a run of the triple now uses `session_id`: the stored thread of the triple becomes
// the new entry (updatedAt = now), the entry it replaces moves to the front of the history (unless it
// carried the same session), the triple's history is freed of the new session id and cut to its
// newest THREAD_HISTORY_PER_KEY entries, and both files are rewritten. An empty session id or one
// longer than 256 bytes changes nothing. Failures are dropped: the run goes on either way.
// The stores are loaded from their files first if that has not happened yet, so that a store can
// never write over threads it has not read. Thread-safe; each file's snapshot and write happen
// under that file's own lock, so the last write of a file always carries the newest state.
void store_session_thread(LocalAgentState& state, const Result<std::filesystem::path>& data_dir, Provider provider,
                          std::string_view workspace_key, std::string_view session_id,
                          const std::optional<std::string>& actor_id, const std::optional<ModelChoice>& model,
                          std::optional<Effort> effort);

// Rewrites one file from the collection as it is now (taken under the collection's lock while the
// file's own lock is held). Errors are the system's texts. Thread-safe.
Status write_stored_threads_file(LocalAgentState& state, const std::filesystem::path& data_dir);
Status write_thread_history_file(LocalAgentState& state, const std::filesystem::path& data_dir);

}  // namespace zelk
