#include "shell/bridge_commands.h"

#include <array>

#include "agent/discovery.h"
#include "agent/local_agent.h"
#include "agent/mcp_connection.h"
#include "agent/provider_details.h"
#include "agent/provider_setup.h"
#include "codex/sessions.h"
#include "base/url.h"
#include "proposal/job.h"
#include "proposal/read_command.h"
#include "proposal/start.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/keychain.h"
#include "shell/navigation.h"
#include "shell/vaskor_links.h"
#include "shell/vaskor_windows.h"

namespace zelk {
namespace {

constexpr const char* NOT_AVAILABLE = "this command is not available in this version of Zelk Vaskor";

Result<OrderedJson> keychain_get(Application& app, const BridgeCall& call) {
    auto key = read_string_arg(call, "key");
    if (!key) return fail(key.error());
    auto secret = read_keychain_secret(app, *key);
    if (!secret) return fail(secret.error());
    return *secret ? OrderedJson(**secret) : OrderedJson(nullptr);
}

Result<OrderedJson> keychain_set(Application& app, const BridgeCall& call) {
    auto key = read_string_arg(call, "key");
    if (!key) return fail(key.error());
    auto value = read_string_arg(call, "value");
    if (!value) return fail(value.error());
    ZELK_TRY(write_keychain_secret(app, *key, *value));
    broadcast_auth_changed(app, call.window_label, *key);
    return OrderedJson(nullptr);
}

Result<OrderedJson> keychain_delete(Application& app, const BridgeCall& call) {
    auto key = read_string_arg(call, "key");
    if (!key) return fail(key.error());
    ZELK_TRY(delete_keychain_secret(app, *key));
    broadcast_auth_changed(app, call.window_label, *key);
    return OrderedJson(nullptr);
}

Result<OrderedJson> open_native_link(Application& app, const BridgeCall& call) {
    auto url_text = read_string_arg(call, "url");
    if (!url_text) return fail(url_text.error());
    auto in_tab = read_bool_arg(call, "inTab");
    if (!in_tab) return fail(in_tab.error());
    auto url = parse_url(*url_text);
    if (!url) return fail("invalid Vaskor URL");
    if (url->scheme() != "https" || url->host() != vaskor_url().host()) {
        return fail("only Vaskor links can open inside Zelk Vaskor");
    }
    auto opened = open_vaskor_window(app, url->href(), *in_tab ? std::optional(call.window_label) : std::nullopt);
    if (!opened) return fail(opened.error());
    return OrderedJson(nullptr);
}

Result<OrderedJson> set_dock_badge(Application& app, const BridgeCall& call) {
    auto count = read_optional_int_arg(call, "count");
    if (!count) return fail(count.error());
    // The badge is set through a Vaskor window; without one nothing changes. Failures are dropped.
    if (find_vaskor_window(app) && app.platform().desktop != nullptr) {
        (void)app.platform().desktop->set_badge_count(*count && **count > 0 ? *count : std::nullopt);
    }
    return OrderedJson(nullptr);
}

Result<OrderedJson> open_external_url(Application& app, const BridgeCall& call) {
    auto url_text = read_string_arg(call, "url");
    if (!url_text) return fail(url_text.error());
    auto url = parse_url(*url_text);
    if (!url) return fail("invalid external URL");
    if (url->scheme() != "https" && url->scheme() != "http") return fail("unsupported external URL");
    ZELK_TRY(open_externally(app, *url));
    return OrderedJson(nullptr);
}

Result<OrderedJson> local_agent_status_command(Application& app, const BridgeCall& call) {
    auto workspace_key = read_string_arg(call, "workspaceKey");
    if (!workspace_key) return fail(workspace_key.error());
    auto actor_id = read_optional_string_arg(call, "actorId");
    if (!actor_id) return fail(actor_id.error());
    auto recovery_only = read_optional_bool_arg(call, "recoveryOnly");
    if (!recovery_only) return fail(recovery_only.error());
    return local_agent_status(app.agent(), *workspace_key, *actor_id, recovery_only->value_or(false));
}

Result<OrderedJson> local_agent_cancel_command(Application& app, const BridgeCall& call) {
    auto run_id = read_string_arg(call, "runId");
    if (!run_id) return fail(run_id.error());
    return local_agent_cancel(app.agent(), *run_id);
}

Result<OrderedJson> local_course_proposal_read_command(Application& app, const BridgeCall& call) {
    auto workspace_id = read_string_arg(call, "workspaceId");
    if (!workspace_id) return fail(workspace_id.error());
    auto actor_id = read_string_arg(call, "actorId");
    if (!actor_id) return fail(actor_id.error());
    auto id = read_string_arg(call, "id");
    if (!id) return fail(id.error());
    return local_course_proposal_read(*app.proposal_state(), app.platform().data_dir, *workspace_id, *actor_id, *id);
}

Result<OrderedJson> local_course_proposal_start_command(Application& app, const BridgeCall& call) {
    auto value = read_value_arg(call, "request");
    if (!value) return fail(value.error());
    auto request = read_proposal_request(*value);
    if (!request) return fail("invalid args `request` for command `" + call.command + "`: " + request.error());
    return local_course_proposal_start(app.proposals(), *request);
}

Result<Provider> read_provider_arg(const BridgeCall& call) {
    auto text = read_string_arg(call, "provider");
    if (!text) return fail(text.error());
    auto provider = provider_from_name(*text);
    if (!provider) return fail("invalid args `provider` for command `" + call.command + "`: " + provider.error());
    return *provider;
}

// Un-minimises the calling window and gives it the focus, after a browser login took it away.
// Failures are of no consequence to the command.
void bring_window_to_front(Application& app, const std::string& label) {
    (void)app.loop().post([&app, label] {
        (void)app.windows().show(label);
        (void)app.windows().set_focus(label);
    });
}

Result<OrderedJson> local_agent_provider_status_command(Application& app, const BridgeCall& call) {
    auto workspace_key = read_string_arg(call, "workspaceKey");
    if (!workspace_key) return fail(workspace_key.error());
    auto provider = read_provider_arg(call);
    if (!provider) return fail(provider.error());
    auto actor_id = read_optional_string_arg(call, "actorId");
    if (!actor_id) return fail(actor_id.error());
    return local_agent_provider_status(app.agent(), *workspace_key, *provider, *actor_id);
}

Result<OrderedJson> local_agent_install_command(Application& app, const BridgeCall& call) {
    auto provider = read_provider_arg(call);
    if (!provider) return fail(provider.error());
    return local_agent_install(app.agent(), call.window_label, *provider);
}

Result<OrderedJson> local_agent_sign_in_command(Application& app, const BridgeCall& call) {
    auto provider = read_provider_arg(call);
    if (!provider) return fail(provider.error());
    const std::string label = call.window_label;
    return local_agent_sign_in(app.agent(), label, *provider, [&app, label] { bring_window_to_front(app, label); });
}

Result<OrderedJson> local_agent_connect_zelk_command(Application& app, const BridgeCall& call) {
    auto provider = read_provider_arg(call);
    if (!provider) return fail(provider.error());
    const auto program = find_agent_cli(*provider);
    if (!program) return fail(std::string(provider_display_name(*provider)) + " hittades inte på den här datorn");
    Status result;
    try {
        result = local_agent_connect_zelk_blocking(*program, *provider);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    bring_window_to_front(app, call.window_label);
    // A new sign-in is only seen by Codex app servers started after it: idle ones are let go so
    // that the next run starts a fresh one.
    if (result && *provider == Provider::Codex) close_idle_codex_sessions(*app.agent_state());
    if (!result) return fail(result.error());
    return OrderedJson(nullptr);
}

Result<OrderedJson> not_available(Application&, const BridgeCall&) { return fail(NOT_AVAILABLE); }

constexpr std::array<BridgeCommand, 21> COMMANDS = {{
    {"keychain_get", RunsOn::MainThread, keychain_get},
    {"keychain_set", RunsOn::MainThread, keychain_set},
    {"keychain_delete", RunsOn::MainThread, keychain_delete},
    {"set_dock_badge", RunsOn::MainThread, set_dock_badge},
    {"open_external_url", RunsOn::MainThread, open_external_url},
    {"open_native_link", RunsOn::MainThread, open_native_link},
    // Looking for the agent programs can take a moment.
    {"local_agent_status", RunsOn::BlockingPool, local_agent_status_command},
    {"local_agent_provider_status", RunsOn::BlockingPool, local_agent_provider_status_command},
    {"local_agent_start", RunsOn::BlockingPool, not_available},
    {"local_agent_upload_file", RunsOn::BlockingPool, not_available},
    {"local_agent_cancel", RunsOn::MainThread, local_agent_cancel_command},
    {"local_agent_respond_approval", RunsOn::BlockingPool, not_available},
    {"local_agent_connect_zelk", RunsOn::BlockingPool, local_agent_connect_zelk_command},
    {"local_agent_install", RunsOn::BlockingPool, local_agent_install_command},
    {"local_agent_sign_in", RunsOn::BlockingPool, local_agent_sign_in_command},
    {"local_course_proposal_start", RunsOn::MainThread, local_course_proposal_start_command},
    {"local_course_proposal_read", RunsOn::MainThread, local_course_proposal_read_command},
    {"app_update_restart", RunsOn::MainThread, not_available},
    {"open_member_preview", RunsOn::MainThread, not_available},
    {"window_close_answer", RunsOn::MainThread, not_available},
    {"capture_feedback_screenshot", RunsOn::BlockingPool, not_available},
}};

}  // namespace

std::span<const BridgeCommand> bridge_commands() { return COMMANDS; }

const BridgeCommand* find_bridge_command(std::string_view name) {
    for (const BridgeCommand& command : COMMANDS) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace zelk
