// The checks a run start makes before anything is launched, the once-per-process load of the stored
// threads, the lookup of the session a run continues and the keys of the native start approval.
// The Vaskor profile check of a Claude run, which follows the launch, is in profile_check.h.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/request.h"
#include "agent/types.h"
#include "base/result.h"

namespace zelk {

struct LocalAgentState;

inline constexpr std::size_t PROMPT_LIMIT_BYTES = 16'000;
inline constexpr std::size_t MAX_SOURCE_MATERIALS = 12;
inline constexpr std::size_t MAX_MATERIAL_ID_BYTES = 80;
inline constexpr std::size_t MAX_MATERIAL_FILENAME_CHARS = 250;
inline constexpr std::size_t MAX_MATERIAL_TEXT_CHARS = 30'000;
inline constexpr std::size_t MAX_IDENTIFIER_BYTES = 160;
inline constexpr std::size_t MAX_MODEL_ID_BYTES = 200;
inline constexpr std::size_t MAX_ROUTE_BYTES = 512;

// The texts a refused start shows the page, in the order of the checks.
inline constexpr std::string_view INVALID_ACTOR_TEXT = "Ogiltig aktörsidentitet";
inline constexpr std::string_view MODEL_NOT_FOR_PROVIDER_TEXT = "Den valda modellen hör inte till den lokala agenten";
inline constexpr std::string_view INVALID_WORKSPACE_TEXT = "Ogiltig workspace-identitet";
inline constexpr std::string_view EMPTY_PROMPT_TEXT = "Skriv något till din AI";
inline constexpr std::string_view PROMPT_TOO_LONG_TEXT = "Meddelandet är för långt för den lokala bryggan";
inline constexpr std::string_view SOURCE_MATERIALS_REFUSED_TEXT =
    "Kursmaterialet ryms inte eller är ogiltigt. Inget har skickats eller klippts bort.";
inline constexpr std::string_view INVALID_ROUTE_TEXT = "Ogiltig Vaskor-sökväg";
inline constexpr std::string_view START_IN_PROGRESS_TEXT =
    "Den lokala agenten håller redan på att starta i denna workspace";
inline constexpr std::string_view RUN_IN_PROGRESS_TEXT = "Den lokala agenten arbetar redan i denna workspace";
inline constexpr std::string_view UNKNOWN_SESSION_TEXT =
    "Den tidigare tråden finns inte längre på den här datorn. Inget arbete startades.";
inline constexpr std::string_view SIGN_IN_REQUIRED_TEXT = "Logga in i Vaskor för att använda din AI";

// 1 to 160 bytes, each an ASCII letter, a digit, "-", ".", ":" or "_": workspace keys and actor ids.
bool is_agent_identifier(std::string_view text);

// 1 to 200 bytes, not beginning with "-", only ASCII letters, digits and "-", "_", ".", ":", "/",
// "@", "[", "]".
bool is_valid_model_id(std::string_view model_id);

// True (refuse) at the first material, in list order, whose id is not 1 to 80 bytes of ASCII
// letters, digits and "-", repeats an earlier id, whose filename is blank or longer than 250
// characters, or whose text is blank or longer than 30,000 characters. The total is not tested here.
bool check_material_ids(const std::vector<SourceMaterial>& materials);

// The checks of the request alone, in the start's order (actor, model, workspace, prompt, source
// materials, route); the first that fails answers its text. Thread-safe.
Status check_start_request(const LocalAgentRequest& request);

// Enters (provider name, workspaceKey) in the starts under way, or answers START_IN_PROGRESS_TEXT
// when that pair is already there (the pair then stays as the earlier start left it). Thread-safe.
Status try_begin_start(LocalAgentState& state, Provider provider, std::string_view workspace_key);

// RUN_IN_PROGRESS_TEXT when an active run has the same provider and workspaceKey (the actor is not
// compared). Thread-safe.
Status check_no_active_run(LocalAgentState& state, Provider provider, std::string_view workspace_key);

// Loads `stored_threads` and `thread_history` from their files the first time it is called for
// `state`; a caller that arrives while that load runs waits for its end, and every later call
// answers success at once (a failed load is not tried again). Each file is read on its own: a
// missing or unreadable file contributes nothing; one that does not parse (or is larger than
// MAX_THREAD_FILE_BYTES) is renamed to "<name>.corrupt" and contributes nothing; of the others, the
// valid entries are kept (`retain_valid_threads`). Answers the data folder's error, if any.
// Thread-safe.
Status load_thread_stores(LocalAgentState& state, const Result<std::filesystem::path>& data_dir);

// The session id of the triple's stored thread; none without an actorId or when the stored entry's
// actor differs. The caller holds `stored_threads_mutex`.
std::optional<std::string> stored_session_id(const std::map<std::string, StoredThread>& stored_threads,
                                             Provider provider, std::string_view workspace_key,
                                             const std::optional<std::string>& actor_id);

// `requested` when an actorId is given and the triple's stored thread, or a history entry of the
// triple, carries exactly that session id; else none. The caller holds `stored_threads_mutex` and
// then `thread_history_mutex`.
std::optional<std::string> find_known_session(const std::map<std::string, StoredThread>& stored_threads,
                                              const std::vector<StoredThread>& thread_history, Provider provider,
                                              std::string_view workspace_key,
                                              const std::optional<std::string>& actor_id, std::string_view requested);

// The session the run continues: with a resumeSession, that session when it is known (else
// UNKNOWN_SESSION_TEXT), whatever newThread says; else none with newThread; else the triple's stored
// session, if any. Takes the stored-threads lock and then the history lock. Thread-safe.
Result<std::optional<std::string>> choose_start_session(LocalAgentState& state, const LocalAgentRequest& request);

// SIGN_IN_REQUIRED_TEXT unless the request carries an actorId.
Status require_actor(const LocalAgentRequest& request);

// "<provider>\0<workspaceKey>\0<actorId or empty>": the key of a start approval.
std::string start_approval_key(std::string_view provider_name, std::string_view workspace_key,
                               const std::optional<std::string>& actor_id);
// "<provider>\0<program path>": the key of an approved agent program.
std::string executable_approval_key(std::string_view provider_name, std::string_view program_path);

}  // namespace zelk
