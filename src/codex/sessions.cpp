#include "codex/sessions.h"

namespace zelk {

namespace {

// The workspace of a thread key, or none when the text is not [text, text, text-or-null].
std::optional<std::string> thread_key_workspace(const std::string& key) {
    auto parsed = parse_json(key);
    if (!parsed || !parsed->is_array() || parsed->size() != 3) return std::nullopt;
    const Json& array = *parsed;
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
        if (!workspace || starting_workspaces.count(*workspace)) continue;
        idle.push_back(key);
    }
    return idle;
}

void close_idle_codex_sessions(LocalAgentState& state) {
    std::set<std::string> active_keys;
    {
        std::lock_guard lock(state.active_runs_mutex);
        for (const auto& [id, run] : state.active_runs) {
            if (run->provider == Provider::Codex) active_keys.insert(thread_key(Provider::Codex, run->workspace_key, run->actor_id));
        }
    }
    std::set<std::string> starting;
    {
        std::lock_guard lock(state.starts_in_progress_mutex);
        for (const auto& [provider, workspace] : state.starts_in_progress) {
            if (provider == "codex") starting.insert(workspace);
        }
    }
    std::vector<std::shared_ptr<CodexConnection>> closing;
    {
        std::lock_guard lock(state.codex_sessions_mutex);
        std::vector<std::string> keys;
        for (const auto& [key, connection] : state.codex_sessions) keys.push_back(key);
        for (const std::string& key : idle_codex_session_keys(keys, active_keys, starting)) {
            auto it = state.codex_sessions.find(key);
            closing.push_back(std::move(it->second));
            state.codex_sessions.erase(it);
        }
    }
    for (const auto& connection : closing) {
        if (connection) close_codex_connection(*connection);
    }
}

void close_all_codex_sessions(LocalAgentState& state) {
    std::map<std::string, std::shared_ptr<CodexConnection>> sessions;
    {
        std::lock_guard lock(state.codex_sessions_mutex);
        sessions.swap(state.codex_sessions);
    }
    for (const auto& [key, connection] : sessions) {
        if (connection) close_codex_connection(*connection);
    }
}

}  // namespace zelk
