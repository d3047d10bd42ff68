/*
 * Keeps the latest session of each provider, workspace and actor triple, and the sessions it
 * replaced, in memory and in two JSON files. Loading parses a file strictly, filters its entries
 * and fills the collections once per store object; saving goes the other way, from a copy taken
 * under the collection's lock to an atomic file write. A store loads first, then updates the
 * threads and their file, then the history and its file. A file's lock is taken before its
 * collection's lock, and the threads' lock before the history's; the collection locks are free
 * again while a file is written.
 */
#include "agent/stored_threads.h"

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/os_error.h"

namespace zelk {

namespace {

constexpr const char* EXPECTING_STORED_THREAD = "struct StoredThread";
constexpr std::size_t STORED_THREAD_MEMBERS = 7;
// Array elements are known by position alone, so the first five must all be there: an absent
// actorId is written as null, not left out.
constexpr std::size_t REQUIRED_ARRAY_MEMBERS = 5;  // model and effort may be left out
// A new file's usual mode: 0666 less the process's umask.
constexpr unsigned THREAD_FILE_MODE = 0666;

Result<std::string> member_string(const OrderedJson& value) {
    if (!value.is_string()) return fail(invalid_type_text(value, "a string"));
    return value.get<std::string>();
}

// Null gives an empty optional, which is a success; a number or another wrong type is an error.
Result<std::optional<std::string>> member_optional_string(const OrderedJson& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto text = ZELK_TRY_VALUE(member_string(value));
    return std::optional<std::string>(std::move(text));
}

Result<Provider> member_provider(const OrderedJson& value) {
    if (!value.is_string()) return fail(invalid_type_text(value, "enum Provider"));
    return provider_from_name(value.get_ref<const std::string&>());
}

Result<std::uint64_t> member_updated_at(const OrderedJson& value) {
    // A negative or fractional number is refused here rather than converted, so -1 cannot turn
    // into a huge time.
    if (!value.is_number_unsigned()) return fail(invalid_type_text(value, "u64"));
    return value.get<std::uint64_t>();
}

Result<std::optional<ModelChoice>> member_model(const OrderedJson& value) {
    auto text = ZELK_TRY_VALUE(member_optional_string(value));
    if (!text) return std::optional<ModelChoice>();
    // A text has no failure path here, unlike an effort name: what the conversion answers is taken
    // as the model.
    return std::optional<ModelChoice>(model_choice_from_text(*text));
}

Result<std::optional<Effort>> member_effort(const OrderedJson& value) {
    if (value.is_null()) return std::optional<Effort>();
    if (!value.is_string()) return fail(invalid_type_text(value, "enum Effort"));
    // A name that `effort_from_name` refuses is an error of the whole element, and through
    // `read_stored_threads` of the whole file.
    auto effort = ZELK_TRY_VALUE(effort_from_name(value.get_ref<const std::string&>()));
    return std::optional<Effort>(effort);
}

// Fills the member at `index` (in file order) of `thread` from `value`.
Status read_member(std::size_t index, const OrderedJson& value, StoredThread& thread) {
    // The cases follow the order of `MEMBER_NAMES`, so the two must change together. The default
    // case is index 6, effort; both callers keep the index below STORED_THREAD_MEMBERS. Each case
    // converts first and assigns after, so a failed conversion leaves its member as it was.
    switch (index) {
        case 0: {
            auto actor = ZELK_TRY_VALUE(member_optional_string(value));
            thread.actor_id = std::move(actor);
            return {};
        }
        case 1: {
            auto provider = ZELK_TRY_VALUE(member_provider(value));
            thread.provider = provider;
            return {};
        }
        case 2:
        case 3: {
            auto text = ZELK_TRY_VALUE(member_string(value));
            (index == 2 ? thread.workspace_key : thread.session_id) = std::move(text);
            return {};
        }
        case 4: {
            auto updated = ZELK_TRY_VALUE(member_updated_at(value));
            thread.updated_at = updated;
            return {};
        }
        case 5: {
            auto model = ZELK_TRY_VALUE(member_model(value));
            thread.model = std::move(model);
            return {};
        }
        default: {
            auto effort = ZELK_TRY_VALUE(member_effort(value));
            thread.effort = effort;
            return {};
        }
    }
}

// The position in this table is the member's index in `read_member`, its place in the array form
// and its slot in the `seen` flags of `visit_stored_thread`.
constexpr std::string_view MEMBER_NAMES[STORED_THREAD_MEMBERS] = {"actorId",   "provider", "workspaceKey", "sessionId",
                                                                  "updatedAt", "model",    "effort"};

bool is_identifier_char(char c) {
    // Plain ASCII ranges do not depend on the locale, and the bytes of a multi-byte UTF-8
    // character match none of them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

bool is_stored_workspace_key(std::string_view key) {
    // The empty key needs its own test, since all_of is true for an empty range. The size counts
    // bytes: 160 passes, 161 does not.
    return !key.empty() && key.size() <= 160 && std::all_of(key.begin(), key.end(), is_identifier_char);
}

OrderedJson stored_thread_to_json(const StoredThread& thread) {
    OrderedJson out = OrderedJson::object();
    // Absent values are written as null instead of being left out, so the file always shows all
    // seven members, and the reader turns null back into an absent value.
    out["actorId"] = thread.actor_id ? OrderedJson(*thread.actor_id) : OrderedJson(nullptr);
    out["provider"] = std::string(provider_name(thread.provider));
    out["workspaceKey"] = thread.workspace_key;
    out["sessionId"] = thread.session_id;
    out["updatedAt"] = thread.updated_at;
    out["model"] = thread.model ? OrderedJson(model_alias_name(*thread.model)) : OrderedJson(nullptr);
    out["effort"] = thread.effort ? OrderedJson(std::string(effort_name(*thread.effort))) : OrderedJson(nullptr);
    return out;
}

// A writer takes its snapshot and renames its file while holding the file's lock, so concurrent
// stores cannot interleave or let an older snapshot land last.
template <typename Snapshot>
Status write_file_from_snapshot(std::mutex& file_mutex, const std::filesystem::path& data_dir, const char* name,
                                Snapshot&& snapshot) {
    // Held until the write has ended. If the snapshot were taken before this lock, a slower writer
    // could replace a newer file with its older copy.
    std::lock_guard file_lock(file_mutex);
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) return fail(os_error_text(error.value()));
    // The callback takes the collection's own lock just for the copy, so threads that read or
    // change the collection do not wait for the disk.
    const std::vector<StoredThread> threads = snapshot();
    return write_file_atomic(data_dir / name, write_stored_threads(threads), THREAD_FILE_MODE, Umask::Applied);
}

// Reads one thread file. Nothing when it is missing or cannot be read. A file that does not parse,
// or is too large to be one of ours, is moved aside under "<name>.corrupt" (an older file of that
// name is replaced) so that the next save cannot overwrite it, and contributes nothing.
std::optional<std::vector<StoredThread>> read_thread_file(const std::filesystem::path& path) {
    auto text = read_file_text(path, MAX_THREAD_FILE_BYTES);
    bool corrupt = false;
    std::optional<std::vector<StoredThread>> threads;
    if (!text) {
        // The check relies on the exact error text of `read_file_text`. With another read error,
        // such as for a missing file, the file stays where it is.
        corrupt = text.error() == "file too large";
    } else if (auto parsed = read_stored_threads(*text)) {
        threads = retain_valid_threads(std::move(*parsed));
    } else {
        corrupt = true;
    }
    if (corrupt) {
        std::error_code ignored;
        // A failed rename is ignored: the load still goes on without this file's entries.
        std::filesystem::rename(path, std::filesystem::path(path.string() + ".corrupt"), ignored);
    }
    return threads;
}

}  // namespace

bool stored_thread_matches(const StoredThread& thread, Provider provider, std::string_view workspace_key,
                           const std::optional<std::string>& actor_id) {
    return thread.provider == provider && thread.workspace_key == workspace_key && thread.actor_id == actor_id;
}

std::vector<StoredThread> retain_valid_threads(std::vector<StoredThread> threads) {
    // A bad key or an empty session id costs just that entry, whereas a member of the wrong type
    // has already failed the whole text in `read_stored_threads`.
    std::erase_if(threads, [](const StoredThread& thread) {
        return !is_stored_workspace_key(thread.workspace_key) || thread.session_id.empty();
    });
    return threads;
}

Result<StoredThread> visit_stored_thread(const OrderedJson& element) {
    StoredThread thread;
    if (element.is_array()) {
        const std::size_t count = element.size();
        if (count < REQUIRED_ARRAY_MEMBERS || count > STORED_THREAD_MEMBERS) {
            return fail("invalid length " + std::to_string(count) + ", expected " + EXPECTING_STORED_THREAD +
                        " with 5 to 7 elements");
        }
        // With five elements the loop ends at updatedAt, and model and effort keep the defaults of
        // a fresh StoredThread.
        for (std::size_t i = 0; i < count; ++i) {
            ZELK_TRY(read_member(i, element[i], thread));
        }
        return thread;
    }
    if (!element.is_object()) return fail(invalid_type_text(element, EXPECTING_STORED_THREAD));
    // Records which members were present, because a default value left in `thread` could not be
    // told from one that was read.
    bool seen[STORED_THREAD_MEMBERS] = {};
    for (auto it = element.begin(); it != element.end(); ++it) {
        for (std::size_t i = 0; i < STORED_THREAD_MEMBERS; ++i) {
            // Members may come in any order. The seven names differ, so a key matches one index at
            // most.
            if (it.key() != MEMBER_NAMES[i]) continue;
            ZELK_TRY(read_member(i, it.value(), thread));
            seen[i] = true;
        }
        // Members of other names are ignored.
    }
    // Indexes 1 to 4 are the required members, provider to updatedAt; actorId at 0 and model and
    // effort at 5 and 6 may be missing.
    for (std::size_t i = 1; i <= 4; ++i) {
        if (!seen[i]) return fail("missing field `" + std::string(MEMBER_NAMES[i]) + "`");
    }
    return thread;
}

Result<std::vector<StoredThread>> read_stored_threads(std::string_view text) {
    // Refusing duplicates matters because the member loop of `visit_stored_thread` would otherwise
    // take them without an error.
    auto value = ZELK_TRY_VALUE(parse_json_strict(text, DuplicateMembers::Refuse));
    if (!value.is_array()) return fail(invalid_type_text(value, "a sequence"));
    std::vector<StoredThread> threads;
    threads.reserve(value.size());
    for (const OrderedJson& element : value) {
        auto thread = ZELK_TRY_VALUE(visit_stored_thread(element));
        threads.push_back(std::move(thread));
    }
    return threads;
}

std::string write_stored_threads(const std::vector<StoredThread>& threads) {
    OrderedJson out = OrderedJson::array();
    for (const StoredThread& thread : threads) out.push_back(stored_thread_to_json(thread));
    return dump_pretty(out);
}

std::string thread_key(Provider provider, std::string_view workspace_key, const std::optional<std::string>& actor_id) {
    // JSON quoting keeps the parts apart whatever characters they hold, and an absent actor (null)
    // gets another key than an actor named "null".
    Json key = Json::array();
    key.push_back(std::string(provider_name(provider)));
    key.push_back(std::string(workspace_key));
    key.push_back(actor_id ? Json(*actor_id) : Json(nullptr));
    return dump_compact(key);
}

std::optional<std::string> stored_session_id(const std::map<std::string, StoredThread>& stored_threads,
                                             Provider provider, std::string_view workspace_key,
                                             const std::optional<std::string>& actor_id) {
    if (!actor_id) return std::nullopt;
    auto it = stored_threads.find(thread_key(provider, workspace_key, actor_id));
    // The key already holds the actor, but a map handed to `set_stored_threads` may pair a key
    // with another actor's entry; such an entry is not answered.
    if (it == stored_threads.end() || it->second.actor_id != actor_id) return std::nullopt;
    return it->second.session_id;
}

std::optional<std::string> find_known_session(const std::map<std::string, StoredThread>& stored_threads,
                                              const std::vector<StoredThread>& thread_history, Provider provider,
                                              std::string_view workspace_key,
                                              const std::optional<std::string>& actor_id, std::string_view requested) {
    if (!actor_id) return std::nullopt;
    auto it = stored_threads.find(thread_key(provider, workspace_key, actor_id));
    // The whole triple is compared again, not just the key, so a session is never confirmed for a
    // thread whose own members belong to another triple.
    if (it != stored_threads.end() && stored_thread_matches(it->second, provider, workspace_key, actor_id) &&
        it->second.session_id == requested) {
        return it->second.session_id;
    }
    // The history is newest first; the oldest matching entry is the one that counts.
    for (auto entry = thread_history.rbegin(); entry != thread_history.rend(); ++entry) {
        if (stored_thread_matches(*entry, provider, workspace_key, actor_id) && entry->session_id == requested) {
            return entry->session_id;
        }
    }
    return std::nullopt;
}

Status ThreadStore::load(const Result<std::filesystem::path>& data_dir) {
    Status result;
    // Just the call that runs the lambda can get an error: a caller that waited, or comes later,
    // returns its own untouched `result`.
    std::call_once(load_once_, [&] {
        result = load_files(data_dir);
        // Set after a failed load too, so `loaded()` says that the attempt is over, not that files
        // were found.
        loaded_.store(true);
    });
    return result;
}

Status ThreadStore::load_files(const Result<std::filesystem::path>& data_dir) {
    if (!data_dir) return fail(data_dir.error());
    // The two files are independent: whatever became of the threads file, the history is still
    // read, so that the next save does not replace a good history with an empty one.
    if (auto threads = read_thread_file(*data_dir / STORED_THREADS_FILE)) {
        // Taken after the file has been read and parsed, so the disk work does not hold up users
        // of the threads.
        std::lock_guard lock(threads_mutex_);
        for (StoredThread& thread : *threads) {
            std::string key = thread_key(thread.provider, thread.workspace_key, thread.actor_id);
            // Entries are taken in file order, so of two with the same triple the later one stays.
            threads_.insert_or_assign(std::move(key), std::move(thread));
        }
    }
    if (auto history = read_thread_file(*data_dir / THREAD_HISTORY_FILE)) {
        std::lock_guard lock(history_mutex_);
        history_ = std::move(*history);
    }
    return {};
}

void ThreadStore::mark_loaded() {
    // Uses up the flag with an empty call, so a later `load` does nothing. If a load is running,
    // this waits for it, and what the caller sets afterwards is not overwritten by the files.
    std::call_once(load_once_, [] {});
    loaded_.store(true);
}

std::optional<StoredThread> ThreadStore::find(Provider provider, std::string_view workspace_key,
                                              const std::optional<std::string>& actor_id) const {
    std::lock_guard lock(threads_mutex_);
    // Unlike `stored_session_id`, this also answers for a triple without an actor, since null is a
    // valid part of the key.
    const auto found = threads_.find(thread_key(provider, workspace_key, actor_id));
    if (found == threads_.end()) return std::nullopt;
    return found->second;
}

Result<std::optional<std::string>> ThreadStore::start_session(const LocalAgentRequest& request) const {
    if (request.resume_session) {
        // Both locks are held for the whole search, threads before history, so neither collection
        // changes between the two lookups. Nothing is loaded here: before a load, a known session
        // is reported as unknown.
        std::lock_guard stored_lock(threads_mutex_);
        std::lock_guard history_lock(history_mutex_);
        auto known = find_known_session(threads_, history_, request.provider, request.workspace_key, request.actor_id,
                                        *request.resume_session);
        if (!known) return fail(std::string(UNKNOWN_SESSION_TEXT));
        return known;
    }
    if (request.new_thread) return std::optional<std::string>();
    std::lock_guard lock(threads_mutex_);
    // Without an actorId this answers none, so such a run starts a new session even when `store`
    // has kept an entry for its triple.
    return stored_session_id(threads_, request.provider, request.workspace_key, request.actor_id);
}

std::map<std::string, StoredThread> ThreadStore::stored_threads() const {
    std::lock_guard lock(threads_mutex_);
    return threads_;
}

std::vector<StoredThread> ThreadStore::thread_history() const {
    std::lock_guard lock(history_mutex_);
    return history_;
}

void ThreadStore::set_stored_threads(std::map<std::string, StoredThread> threads) {
    // Must come before the lock: a running load takes the same mutex, so waiting for it with the
    // mutex held would deadlock.
    mark_loaded();
    std::lock_guard lock(threads_mutex_);
    threads_ = std::move(threads);
}

void ThreadStore::set_thread_history(std::vector<StoredThread> history) {
    // Before the lock for the same reason as in `set_stored_threads`.
    mark_loaded();
    std::lock_guard lock(history_mutex_);
    history_ = std::move(history);
}

Status ThreadStore::write_stored_threads_file(const std::filesystem::path& data_dir) const {
    return write_file_from_snapshot(threads_file_mutex_, data_dir, STORED_THREADS_FILE, [&] {
        std::vector<StoredThread> copy;
        std::lock_guard lock(threads_mutex_);
        copy.reserve(threads_.size());
        // The map is walked in key order, so the file is sorted by thread key and not by time.
        for (const auto& [key, thread] : threads_) copy.push_back(thread);
        return copy;
    });
}

Status ThreadStore::write_thread_history_file(const std::filesystem::path& data_dir) const {
    return write_file_from_snapshot(history_file_mutex_, data_dir, THREAD_HISTORY_FILE, [&] {
        std::lock_guard lock(history_mutex_);
        // The returned copy is complete before the lock is released.
        return history_;
    });
}

void ThreadStore::store(const Result<std::filesystem::path>& data_dir, Provider provider,
                        std::string_view workspace_key, std::string_view session_id,
                        const std::optional<std::string>& actor_id, const std::optional<ModelChoice>& model,
                        std::optional<Effort> effort) {
    // Leaves before the load, so a refused session id touches neither the files nor the
    // collections.
    if (session_id.empty() || session_id.size() > MAX_STORED_SESSION_ID_BYTES) return;

    // Writing before the files were read would replace what they hold with this one entry.
    (void)load(data_dir);

    // Built once, outside the locks. It is copied into the map, not moved, because its session id
    // is needed again for the history.
    StoredThread entry;
    entry.actor_id = actor_id;
    entry.provider = provider;
    entry.workspace_key = std::string(workspace_key);
    entry.session_id = std::string(session_id);
    entry.updated_at = unix_time_seconds();
    entry.model = model;
    entry.effort = effort;

    std::optional<StoredThread> previous;
    {
        std::lock_guard lock(threads_mutex_);
        // try_emplace leaves an existing entry alone, so the replaced thread can still be taken
        // out, with its own time, model and effort, before the new one goes in.
        auto [it, inserted] = threads_.try_emplace(thread_key(provider, workspace_key, actor_id), entry);
        if (!inserted) {
            previous = std::move(it->second);
            it->second = entry;
        }
    }
    // Has to follow the block above, since the writer locks `threads_mutex_` again and the mutex
    // is not recursive. Without a data folder the change lives in memory alone.
    if (data_dir) (void)write_stored_threads_file(*data_dir);

    {
        std::lock_guard lock(history_mutex_);
        std::vector<StoredThread>& history = history_;
        // Makes a predicate for one session of this triple; the same session id under another
        // triple does not match.
        const auto of_triple_with = [&](const std::string& session) {
            return [&, session](const StoredThread& thread) {
                return stored_thread_matches(thread, provider, workspace_key, actor_id) && thread.session_id == session;
            };
        };
        // Runs even when nothing was replaced: the session now in use must not also stand in the
        // history. With A stored and history [B, C], storing B removes B here and puts A in front
        // below, giving [A, C].
        std::erase_if(history, of_triple_with(entry.session_id));
        if (previous && previous->session_id != entry.session_id) {
            // Removes an older copy first, so the replaced session appears once, at the front.
            // When the same session is stored again, this whole step is skipped.
            std::erase_if(history, of_triple_with(previous->session_id));
            history.insert(history.begin(), *previous);
        }
        // Only this triple's entries are counted and cut; other triples keep their places.
        std::vector<StoredThread> trimmed;
        trimmed.reserve(history.size());
        std::size_t kept = 0;
        for (StoredThread& thread : history) {
            // The count goes up only for matching entries, as && stops at the first false operand.
            // The list is newest first, so with 21 entries of the triple the last, oldest one is
            // dropped.
            if (stored_thread_matches(thread, provider, workspace_key, actor_id) && ++kept > THREAD_HISTORY_PER_KEY) {
                continue;
            }
            trimmed.push_back(std::move(thread));
        }
        history = std::move(trimmed);
    }
    // Again after the lock's block has ended, because the snapshot takes `history_mutex_` itself.
    // A write error is dropped, and the collection in memory keeps the change for the next write.
    if (data_dir) (void)write_thread_history_file(*data_dir);
}

}  // namespace zelk
