#include "agent/start_checks.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "agent/prompt.h"
#include "agent/state.h"
#include "agent/stored_threads.h"
#include "base/fs.h"
#include "base/utf8.h"

namespace zelk {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_material_id(std::string_view id) {
    return !id.empty() && id.size() <= MAX_MATERIAL_ID_BYTES &&
           std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Reads one thread file. Nothing when it is missing or cannot be read. A file that does not parse,
// or is too large to be one of ours, is moved aside under "<name>.corrupt" (an older file of that
// name is replaced) so that the next save cannot overwrite it, and contributes nothing.
std::optional<std::vector<StoredThread>> read_thread_file(const std::filesystem::path& path) {
    auto text = read_file_text(path, MAX_THREAD_FILE_BYTES);
    bool corrupt = false;
    std::optional<std::vector<StoredThread>> threads;
    if (!text) {
        corrupt = text.error() == "file too large";
    } else if (auto parsed = read_stored_threads(*text)) {
        threads = retain_valid_threads(std::move(*parsed));
    } else {
        corrupt = true;
    }
    if (corrupt) {
        std::error_code ignored;
        std::filesystem::rename(path, std::filesystem::path(path.string() + ".corrupt"), ignored);
    }
    return threads;
}

Status load_thread_files(LocalAgentState& state, const Result<std::filesystem::path>& data_dir) {
    if (!data_dir) return fail(data_dir.error());
    // The two files are independent: whatever became of the threads file, the history is still
    // read, so that the next save does not replace a good history with an empty one.
    if (auto threads = read_thread_file(*data_dir / STORED_THREADS_FILE)) {
        std::lock_guard lock(state.stored_threads_mutex);
        for (StoredThread& thread : *threads) {
            std::string key = thread_key(thread.provider, thread.workspace_key, thread.actor_id);
            state.stored_threads.insert_or_assign(std::move(key), std::move(thread));
        }
    }
    if (auto history = read_thread_file(*data_dir / THREAD_HISTORY_FILE)) {
        std::lock_guard lock(state.thread_history_mutex);
        state.thread_history = std::move(*history);
    }
    return {};
}

// Whether the model may run with the provider: default always; codex_astra and codex_sol only with
// Codex; claude_opus only with Claude; a custom id with either when `is_valid_model_id`. No model
// fits every provider.
bool model_fits_provider(const std::optional<ModelChoice>& model, Provider provider) {
    if (!model) return true;
    switch (model->kind) {
        case ModelChoice::Kind::Default: return true;
        case ModelChoice::Kind::CodexAstra:
        case ModelChoice::Kind::CodexSol: return provider == Provider::Codex;
        case ModelChoice::Kind::ClaudeOpus: return provider == Provider::Claude;
        case ModelChoice::Kind::Custom: return is_valid_model_id(model->custom_id);
    }
    return false;
}

// 1 to 512 bytes, beginning with "/" and not with "//".
bool is_valid_route(std::string_view route) {
    return !route.empty() && route.size() <= MAX_ROUTE_BYTES && route.front() == '/' && !route.starts_with("//");
}

// The start's page-facing failure showing `text` unchanged.
tl::unexpected<std::string> start_failure_message(std::string_view text) { return fail(std::string(text)); }

}  // namespace

bool is_agent_identifier(std::string_view text) {
    return !text.empty() && text.size() <= MAX_IDENTIFIER_BYTES && std::all_of(text.begin(), text.end(), [](char c) {
               return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
           });
}

bool is_valid_model_id(std::string_view model_id) {
    if (model_id.empty() || model_id.size() > MAX_MODEL_ID_BYTES || model_id.front() == '-') return false;
    return std::all_of(model_id.begin(), model_id.end(), [](char c) {
        return is_ascii_alnum(c) || std::string_view("-_.:/@[]").find(c) != std::string_view::npos;
    });
}

bool check_material_ids(const std::vector<SourceMaterial>& materials) {
    std::set<std::string_view> seen;
    for (const SourceMaterial& material : materials) {
        if (!is_material_id(material.id)) return true;
        if (!seen.insert(material.id).second) return true;
        if (is_blank(material.filename) || utf8_count(material.filename) > MAX_MATERIAL_FILENAME_CHARS) return true;
        if (is_blank(material.text) || utf8_count(material.text) > MAX_MATERIAL_TEXT_CHARS) return true;
    }
    return false;
}

Status check_start_request(const LocalAgentRequest& request) {
    if (request.actor_id && !is_agent_identifier(*request.actor_id)) return start_failure_message(INVALID_ACTOR_TEXT);
    if (!model_fits_provider(request.model, request.provider)) return start_failure_message(MODEL_NOT_FOR_PROVIDER_TEXT);
    if (!is_agent_identifier(request.workspace_key)) return start_failure_message(INVALID_WORKSPACE_TEXT);
    if (is_blank(request.prompt)) return start_failure_message(EMPTY_PROMPT_TEXT);
    if (request.prompt.size() > PROMPT_LIMIT_BYTES) return start_failure_message(PROMPT_TOO_LONG_TEXT);
    const auto& materials = request.source_materials;
    if (!materials.empty()) {
        const bool has_actor = request.actor_id && !request.actor_id->empty();
        if (materials.size() > MAX_SOURCE_MATERIALS || !has_actor || check_material_ids(materials) ||
            source_materials_char_count(materials) > SOURCE_TEXT_LIMIT_CHARS) {
            return start_failure_message(SOURCE_MATERIALS_REFUSED_TEXT);
        }
    }
    if (request.route && !is_valid_route(*request.route)) return start_failure_message(INVALID_ROUTE_TEXT);
    return {};
}

Status try_begin_start(LocalAgentState& state, Provider provider, std::string_view workspace_key) {
    std::lock_guard lock(state.starts_in_progress_mutex);
    if (!state.starts_in_progress.emplace(std::string(provider_name(provider)), std::string(workspace_key)).second) {
        return start_failure_message(START_IN_PROGRESS_TEXT);
    }
    return {};
}

Status check_no_active_run(LocalAgentState& state, Provider provider, std::string_view workspace_key) {
    std::lock_guard lock(state.active_runs_mutex);
    for (const auto& [run_id, run] : state.active_runs) {
        if (run && run->provider == provider && run->workspace_key == workspace_key) {
            return start_failure_message(RUN_IN_PROGRESS_TEXT);
        }
    }
    return {};
}

Status load_thread_stores(LocalAgentState& state, const Result<std::filesystem::path>& data_dir) {
    Status result;
    std::call_once(state.stores_load_once, [&] {
        result = load_thread_files(state, data_dir);
        state.stores_loaded.store(true);
    });
    return result;
}


std::optional<std::string> stored_session_id(const std::map<std::string, StoredThread>& stored_threads,
                                             Provider provider, std::string_view workspace_key,
                                             const std::optional<std::string>& actor_id) {
    if (!actor_id) return std::nullopt;
    auto it = stored_threads.find(thread_key(provider, workspace_key, actor_id));
    if (it == stored_threads.end() || it->second.actor_id != actor_id) return std::nullopt;
    return it->second.session_id;
}

std::optional<std::string> find_known_session(const std::map<std::string, StoredThread>& stored_threads,
                                              const std::vector<StoredThread>& thread_history, Provider provider,
                                              std::string_view workspace_key,
                                              const std::optional<std::string>& actor_id, std::string_view requested) {
    if (!actor_id) return std::nullopt;
    auto it = stored_threads.find(thread_key(provider, workspace_key, actor_id));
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

Result<std::optional<std::string>> choose_start_session(LocalAgentState& state, const LocalAgentRequest& request) {
    if (request.resume_session) {
        std::lock_guard stored_lock(state.stored_threads_mutex);
        std::lock_guard history_lock(state.thread_history_mutex);
        auto known = find_known_session(state.stored_threads, state.thread_history, request.provider,
                                        request.workspace_key, request.actor_id, *request.resume_session);
        if (!known) return start_failure_message(UNKNOWN_SESSION_TEXT);
        return known;
    }
    if (request.new_thread) return std::optional<std::string>();
    std::lock_guard lock(state.stored_threads_mutex);
    return stored_session_id(state.stored_threads, request.provider, request.workspace_key, request.actor_id);
}

Status require_actor(const LocalAgentRequest& request) {
    if (!request.actor_id) return start_failure_message(SIGN_IN_REQUIRED_TEXT);
    return {};
}

std::string start_approval_key(std::string_view provider_name, std::string_view workspace_key,
                               const std::optional<std::string>& actor_id) {
    std::string key(provider_name);
    key += '\0';
    key += workspace_key;
    key += '\0';
    if (actor_id) key += *actor_id;
    return key;
}

std::string executable_approval_key(std::string_view provider_name, std::string_view program_path) {
    std::string key(provider_name);
    key += '\0';
    key += program_path;
    return key;
}

}  // namespace zelk
