#include "shell/bridge_commands.h"

#include <array>

#include "agent/discovery.h"
#include "agent/request.h"
#include "agent/run_events.h"
#include "local_agent/approval_answer.h"
#include "local_agent/cancel.h"
#include "local_agent/start.h"
#include "local_agent/status.h"
#include "provider/mcp_connection.h"
#include "provider/provider_details.h"
#include "provider/provider_setup.h"
#include "base/url.h"
#include "proposal/job.h"
#include "proposal/read_command.h"
#include "proposal/start.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/app_update.h"
#include "shell/bridge.h"
#include "shell/close_guard.h"
#include "shell/keychain.h"
#include "shell/member_preview.h"
#include "shell/navigation.h"
#include "upload/page_upload.h"
#include "shell/screenshot.h"
#include "shell/vaskor_links.h"
#include "shell/vaskor_windows.h"

namespace zelk {
namespace {

Result<OrderedJson> keychain_get(Application& app, const BridgeCall& call) {
    auto key = ZELK_TRY_VALUE(read_string_arg(call, "key"));
    auto secret = ZELK_TRY_VALUE(read_keychain_secret(app, key));
    return secret ? OrderedJson(*secret) : OrderedJson(nullptr);
}

Result<OrderedJson> keychain_set(Application& app, const BridgeCall& call) {
    auto key = ZELK_TRY_VALUE(read_string_arg(call, "key"));
    auto value = ZELK_TRY_VALUE(read_string_arg(call, "value"));
    ZELK_TRY(write_keychain_secret(app, key, value));
    broadcast_auth_changed(app, call.window_label, key);
    return OrderedJson(nullptr);
}

Result<OrderedJson> keychain_delete(Application& app, const BridgeCall& call) {
    auto key = ZELK_TRY_VALUE(read_string_arg(call, "key"));
    ZELK_TRY(delete_keychain_secret(app, key));
    broadcast_auth_changed(app, call.window_label, key);
    return OrderedJson(nullptr);
}

Result<OrderedJson> open_native_link(Application& app, const BridgeCall& call) {
    auto url_text = ZELK_TRY_VALUE(read_string_arg(call, "url"));
    auto in_tab = ZELK_TRY_VALUE(read_bool_arg(call, "inTab"));
    auto url = parse_url(url_text);
    if (!url) return fail("invalid Vaskor URL");
    // Only the scheme and the host name decide; port, credentials, path, query and fragment are
    // not looked at.
    if (url->scheme() != "https" || url->hostname() != vaskor_url().hostname()) {
        return fail("only Vaskor links can open inside Zelk Vaskor");
    }
    auto opened = open_vaskor_window(app, url->href(), in_tab ? std::optional(call.window_label) : std::nullopt);
    if (!opened) return fail(opened.error());
    return OrderedJson(nullptr);
}

Result<OrderedJson> set_dock_badge(Application& app, const BridgeCall& call) {
    auto count = ZELK_TRY_VALUE(read_optional_int_arg(call, "count"));
    // The badge is set through a Vaskor window; without one nothing changes. Failures are dropped.
    if (find_vaskor_window(app) && app.platform().desktop != nullptr) {
        (void)app.platform().desktop->set_badge_count(count && *count > 0 ? count : std::nullopt);
    }
    return OrderedJson(nullptr);
}

Result<OrderedJson> open_external_url(Application& app, const BridgeCall& call) {
    auto url_text = ZELK_TRY_VALUE(read_string_arg(call, "url"));
    auto url = parse_url(url_text);
    if (!url) return fail("invalid external URL");
    if (url->scheme() != "https" && url->scheme() != "http") return fail("unsupported external URL");
    ZELK_TRY(open_externally(app, *url));
    return OrderedJson(nullptr);
}

Result<OrderedJson> local_agent_status_command(Application& app, const BridgeCall& call) {
    auto workspace_key = ZELK_TRY_VALUE(read_string_arg(call, "workspaceKey"));
    auto actor_id = ZELK_TRY_VALUE(read_optional_string_arg(call, "actorId"));
    auto recovery_only = ZELK_TRY_VALUE(read_optional_bool_arg(call, "recoveryOnly"));
    return local_agent_status(app.agent(), workspace_key, actor_id, recovery_only.value_or(false));
}

Result<OrderedJson> local_agent_cancel_command(Application& app, const BridgeCall& call) {
    auto run_id = read_string_arg(call, "runId");
    if (!run_id) return fail(run_id.error());
    return local_agent_cancel_run(app.agent(), *run_id);
}

Result<OrderedJson> local_agent_start_command(Application& app, const BridgeCall& call) {
    auto value = read_value_arg(call, "request");
    if (!value) return fail(value.error());
    auto request = read_local_agent_request(*value);
    if (!request) return fail("invalid args `request` for command `" + call.command + "`: " + request.error());
    return local_agent_start(app.agent_services().run_start, call.window_label, std::move(*request));
}

// `answers`: absent or null for none, else an object whose every member is an array of strings.
Result<std::optional<InteractionAnswers>> read_answers_arg(const BridgeCall& call) {
    const auto found = call.args.find("answers");
    if (found == call.args.end() || found->is_null()) return std::optional<InteractionAnswers>();
    const std::string prefix = "invalid args `answers` for command `" + call.command + "`: ";
    if (!found->is_object()) return fail(prefix + "invalid type: expected a map");
    InteractionAnswers answers;
    for (const auto& [question, chosen] : found->items()) {
        if (!chosen.is_array()) return fail(prefix + "invalid type: expected a sequence");
        std::vector<std::string> texts;
        for (const auto& text : chosen) {
            if (!text.is_string()) return fail(prefix + "invalid type: expected a string");
            texts.push_back(text.get<std::string>());
        }
        answers.emplace(question, std::move(texts));
    }
    return std::optional<InteractionAnswers>(std::move(answers));
}

Result<OrderedJson> local_agent_respond_approval_command(Application& app, const BridgeCall& call) {
    auto run_id = read_string_arg(call, "runId");
    if (!run_id) return fail(run_id.error());
    auto request_id = read_string_arg(call, "requestId");
    if (!request_id) return fail(request_id.error());
    auto approved = read_bool_arg(call, "approved");
    if (!approved) return fail(approved.error());
    auto answers = read_answers_arg(call);
    if (!answers) return fail(answers.error());
    return local_agent_respond_approval(app.agent(), *run_id, *request_id, *approved, *answers);
}

Result<OrderedJson> local_course_proposal_read_command(Application& app, const BridgeCall& call) {
    auto workspace_id = ZELK_TRY_VALUE(read_string_arg(call, "workspaceId"));
    auto actor_id = ZELK_TRY_VALUE(read_string_arg(call, "actorId"));
    auto id = ZELK_TRY_VALUE(read_string_arg(call, "id"));
    return local_course_proposal_read(*app.proposal_state(), app.platform().data_dir, workspace_id, actor_id, id);
}

Result<OrderedJson> local_course_proposal_start_command(Application& app, const BridgeCall& call) {
    auto value = ZELK_TRY_VALUE(read_value_arg(call, "request"));
    auto request = read_proposal_request(value);
    if (!request) return fail("invalid args `request` for command `" + call.command + "`: " + request.error());
    return local_course_proposal_start(app.proposals(), *request);
}

Result<OrderedJson> local_agent_upload_file_command(Application& app, const BridgeCall& call) {
    PageUploadRequest request;
    for (auto [key, slot] : {std::pair{"actorId", &request.actor_id}, std::pair{"workspaceId", &request.workspace_id},
                             std::pair{"workspaceLabel", &request.workspace_label}, std::pair{"locale", &request.locale}}) {
        auto value = read_string_arg(call, key);
        if (!value) return fail(value.error());
        *slot = std::move(*value);
    }
    auto arguments = read_value_arg(call, "arguments");
    if (!arguments) return fail(arguments.error());
    auto plain = parse_json(dump_compact(*arguments));
    if (!plain) return fail(plain.error());
    request.arguments = std::move(*plain);
    Result<Json> result;
    try {
        result = local_agent_upload_file(app.agent_services().uploads, request);
    } catch (const std::exception&) {
        return fail("Upload was interrupted; recover with the same key");
    }
    if (!result) return fail(result.error());
    return parse_ordered_json(dump_compact(*result));
}

Result<OrderedJson> window_close_answer_command(Application& app, const BridgeCall& call) {
    auto dirty = read_bool_arg(call, "dirty");
    if (!dirty) return fail(dirty.error());
    auto purpose = read_string_arg(call, "purpose");
    if (!purpose) return fail(purpose.error());
    window_close_answer(app, call.window_label, *dirty, *purpose);
    return OrderedJson(nullptr);
}

Result<OrderedJson> open_member_preview_command(Application& app, const BridgeCall& call) {
    auto url = read_string_arg(call, "url");
    if (!url) return fail(url.error());
    auto user_agent = read_optional_string_arg(call, "userAgent");
    if (!user_agent) return fail(user_agent.error());
    ZELK_TRY(open_member_preview(app, call.window_label, *url, *user_agent));
    return OrderedJson(nullptr);
}

Result<OrderedJson> capture_feedback_screenshot_command(Application& app, const BridgeCall& call) {
    auto data_url = capture_feedback_screenshot(app, call.window_label);
    if (!data_url) return fail(data_url.error());
    return OrderedJson(std::move(*data_url));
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
    if (result && *provider == Provider::Codex) app.codex_sessions()->close_idle(*app.agent_state());
    if (!result) return fail(result.error());
    return OrderedJson(nullptr);
}

Result<OrderedJson> app_update_restart_command(Application& app, const BridgeCall& call) {
    auto swedish = ZELK_TRY_VALUE(read_optional_bool_arg(call, "swedish"));
    return app_update_restart(app, swedish.value_or(true));
}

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
    {"local_agent_start", RunsOn::BlockingPool, local_agent_start_command},
    {"local_agent_upload_file", RunsOn::BlockingPool, local_agent_upload_file_command},
    {"local_agent_cancel", RunsOn::MainThread, local_agent_cancel_command},
    {"local_agent_respond_approval", RunsOn::BlockingPool, local_agent_respond_approval_command},
    {"local_agent_connect_zelk", RunsOn::BlockingPool, local_agent_connect_zelk_command},
    {"local_agent_install", RunsOn::BlockingPool, local_agent_install_command},
    {"local_agent_sign_in", RunsOn::BlockingPool, local_agent_sign_in_command},
    {"local_course_proposal_start", RunsOn::MainThread, local_course_proposal_start_command},
    {"local_course_proposal_read", RunsOn::MainThread, local_course_proposal_read_command},
    {"app_update_restart", RunsOn::MainThread, app_update_restart_command},
    {"open_member_preview", RunsOn::MainThread, open_member_preview_command},
    {"window_close_answer", RunsOn::MainThread, window_close_answer_command},
    {"capture_feedback_screenshot", RunsOn::BlockingPool, capture_feedback_screenshot_command},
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
