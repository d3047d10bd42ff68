/*
 * Builds provider status records from a program lookup and the stored thread, and turns such
 * records into the JSON the page reads. The quick pass fills in only what those two sources give,
 * so version, account, connection and models keep their defaults. Serialized, an installed program
 * without a thread therefore shows "missing" and "unknown" with detailsPending true. No state is
 * shared between calls.
 */
#include "provider/provider_status.h"

#include "agent/discovery.h"

namespace zelk {

namespace {

// Missing breaks out to the final return, which also gives a value outside the enum a valid text.
const char* connection_text(ZelkConnection connection) {
    switch (connection) {
        case ZelkConnection::Connected: return "connected";
        case ZelkConnection::NeedsAuth: return "needs_auth";
        case ZelkConnection::Missing: break;
    }
    return "missing";
}

const char* account_text(AccountState account) {
    switch (account) {
        case AccountState::SignedIn: return "signed_in";
        case AccountState::SignedOut: return "signed_out";
        case AccountState::Unknown: break;
    }
    return "unknown";
}

}  // namespace

OrderedJson provider_status_json(const ProviderStatus& s) {
    OrderedJson out = OrderedJson::object();
    out["provider"] = std::string(provider_name(s.provider));
    out["installed"] = s.installed;
    out["version"] = s.version ? OrderedJson(*s.version) : OrderedJson(nullptr);
    out["hasThread"] = s.has_thread;
    out["threadModel"] = s.thread_model ? OrderedJson(model_alias_name(*s.thread_model)) : OrderedJson(nullptr);
    out["threadEffort"] =
        s.thread_effort ? OrderedJson(std::string(effort_name(*s.thread_effort))) : OrderedJson(nullptr);
    out["zelkConnection"] = connection_text(s.zelk_connection);
    out["account"] = account_text(s.account);
    out["detailsPending"] = s.details_pending;
    out["astraCliCompatible"] = s.astra_cli_compatible ? OrderedJson(*s.astra_cli_compatible) : OrderedJson(nullptr);
    // An absent list becomes null, while a present but empty one becomes [], so the page can tell
    // the two apart.
    if (s.models) {
        OrderedJson models = OrderedJson::array();
        for (const AgentModel& m : *s.models) {
            OrderedJson model = OrderedJson::object();
            model["id"] = m.id;
            model["label"] = m.label;
            model["efforts"] = m.efforts;
            model["isDefault"] = m.is_default;
            models.push_back(std::move(model));
        }
        out["models"] = std::move(models);
    } else {
        out["models"] = nullptr;
    }
    return out;
}

Result<std::vector<ProviderStatus>> quick_provider_statuses(
    const std::vector<std::pair<Provider, std::optional<StoredThread>>>& entries) {
    std::vector<ProviderStatus> out;
    for (const auto& [provider, thread] : entries) {
        ProviderStatus status;
        status.provider = provider;
        // A lookup error leaves the function here and drops the statuses already built. A program
        // that is merely not found is an empty optional, giving installed = false.
        status.installed = ZELK_TRY_VALUE(find_agent_cli(provider)).has_value();
        status.has_thread = thread.has_value();
        if (thread) {
            status.thread_model = thread->model;
            status.thread_effort = thread->effort;
        }
        // Without an installed program there are no further details to wait for.
        status.details_pending = status.installed;
        out.push_back(std::move(status));
    }
    return out;
}

bool codex_supports_astra(std::string_view version_text) { return check_astra_support(std::string(version_text)); }

}  // namespace zelk
