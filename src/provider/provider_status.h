// The status of one agent program for the page: installed, version, thread, connection, account,
// models. The quick form looks only for the program and at the stored thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "base/result.h"

namespace zelk {

struct AgentModel {
    std::string id;
    std::string label;
    std::vector<std::string> efforts;
    bool is_default = false;
};

enum class ZelkConnection { Connected, NeedsAuth, Missing };
enum class AccountState { SignedIn, SignedOut, Unknown };

struct ProviderStatus {
    Provider provider = Provider::Claude;
    bool installed = false;
    std::optional<std::string> version;
    bool has_thread = false;
    std::optional<ModelChoice> thread_model;
    std::optional<Effort> thread_effort;
    ZelkConnection zelk_connection = ZelkConnection::Missing;
    AccountState account = AccountState::Unknown;
    bool details_pending = false;
    std::optional<bool> astra_cli_compatible;
    std::optional<std::vector<AgentModel>> models;
};

// All eleven members, in their order, nulls included.
OrderedJson provider_status_json(const ProviderStatus& status);

// One status per (provider, stored thread) pair, in order, without running any program's probes
// beyond looking for the program. Fails when no program could be started for this application's
// own reason (`find_agent_cli`). Blocks while the program is looked for.
Result<std::vector<ProviderStatus>> quick_provider_statuses(
    const std::vector<std::pair<Provider, std::optional<StoredThread>>>& entries);

// True when the version text reads as at least 0.153.4.
bool codex_supports_astra(std::string_view version_text);

}  // namespace zelk
