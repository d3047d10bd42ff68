/*
 * Turns page calls into calls of the subsystems behind them. A name is looked up in the command
 * table, whose entry says where the handler runs; the handler reads its arguments one after
 * another, calls the subsystem and returns a JSON value, null when there is nothing to tell. The
 * first failure ends the handler and becomes the error, so the order of the reads decides which of
 * several bad arguments is reported. Handlers that act for a window take its label from the call,
 * not from the arguments.
 */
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
#include "shell/bridge_call.h"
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

// A key with no stored secret answers null, which the page can tell apart from a failed read,
// since that comes back as an error.
Result<OrderedJson> keychain_get(Application& app, const BridgeCall&, const ArgumentReader& args) {
    auto key = ZELK_TRY_VALUE(args.string("key"));
    auto secret = ZELK_TRY_VALUE(read_keychain_secret(app, key));
    return secret ? OrderedJson(*secret) : OrderedJson(nullptr);
}

// The order matters: a failed write returns before the broadcast, so a change is announced only
// once it has been stored. The broadcast is given the calling window's label and the key, not the
// value.
Result<OrderedJson> keychain_set(Application& app, const BridgeCall& call, const ArgumentReader& args) {
    auto key = ZELK_TRY_VALUE(args.string("key"));
    auto value = ZELK_TRY_VALUE(args.string("value"));
    ZELK_TRY(write_keychain_secret(app, key, value));
    broadcast_auth_changed(app, call.window_label, key);
    return OrderedJson(nullptr);
}

// Follows the same order as keychain_set: a failed delete returns its error and nothing is
// broadcast.
Result<OrderedJson> keychain_delete(Application& app, const BridgeCall& call, const ArgumentReader& args) {
    auto key = ZELK_TRY_VALUE(args.string("key"));
    ZELK_TRY(delete_keychain_secret(app, key));
    broadcast_auth_changed(app, call.window_label, key);
    return OrderedJson(nullptr);
}

Result<OrderedJson> open_native_link(Application& app, const BridgeCall& call, const ArgumentReader& args) {
    auto url_text = ZELK_TRY_VALUE(args.string("url"));
    auto in_tab = ZELK_TRY_VALUE(args.boolean("inTab"));
    auto url = parse_url(url_text);
    if (!url) return fail("invalid Vaskor URL");
    // Only the scheme and the host name decide; port, credentials, path, query and fragment are
    // not looked at.
    if (url->scheme() != "https" || url->hostname() != vaskor_url().hostname()) {
        return fail("only Vaskor links can open inside Zelk Vaskor");
    }
    // What is opened is the parsed URL written out again, not the page's text, so the address that
    // was checked is the one that is used. With `inTab` true the calling window's label goes
    // along; with false, none does.
    ZELK_TRY(open_vaskor_window(app, url->href(), in_tab ? std::optional(call.window_label) : std::nullopt));
    return OrderedJson(nullptr);
}

Result<OrderedJson> set_dock_badge(Application& app, const BridgeCall&, const ArgumentReader& args) {
    // A count of 3 is set as 3; a missing or null count, 0 and -2 are all passed on as no count. A
    // count of another type is refused here, before any window is looked for.
    auto count = ZELK_TRY_VALUE(args.optional_integer("count"));
    // The badge is set through a Vaskor window; without one nothing changes. Failures are dropped.
    if (find_vaskor_window(app) && app.platform().desktop != nullptr) {
        (void)app.platform().desktop->set_badge_count(count && *count > 0 ? count : std::nullopt);
    }
    return OrderedJson(nullptr);
}

// Takes http and https links of any host, unlike open_native_link. Other schemes end here and do
// not reach open_externally.
Result<OrderedJson> open_external_url(Application& app, const BridgeCall&, const ArgumentReader& args) {
    auto url_text = ZELK_TRY_VALUE(args.string("url"));
    auto url = parse_url(url_text);
    if (!url) return fail("invalid external URL");
    if (url->scheme() != "https" && url->scheme() != "http") return fail("unsupported external URL");
    ZELK_TRY(open_externally(app, *url));
    return OrderedJson(nullptr);
}

// A missing or null `recoveryOnly` counts as false, while a missing `actorId` is handed on as none
// for the callee to deal with.
Result<OrderedJson> local_agent_status_command(Application& app, const BridgeCall&, const ArgumentReader& args) {
    auto workspace_key = ZELK_TRY_VALUE(args.string("workspaceKey"));
    auto actor_id = ZELK_TRY_VALUE(args.optional_string("actorId"));
    auto recovery_only = ZELK_TRY_VALUE(args.optional_boolean("recoveryOnly"));
    return local_agent_status(app.agent(), workspace_key, actor_id, recovery_only.value_or(false));
}

Result<OrderedJson> local_agent_cancel_command(Application& app, const BridgeCall&, const ArgumentReader& args) {
    auto run_id = ZELK_TRY_VALUE(args.string("runId"));
    return local_agent_cancel_run(app.agent(), run_id);
}

// The reader's failure reason comes back behind the "invalid args `request`" prefix, because
// `parsed` adds it. The request is moved into the start call and must not be used after it.
Result<OrderedJson> local_agent_start_command(Application& app, const BridgeCall& call, const ArgumentReader& args) {
    auto request = ZELK_TRY_VALUE(args.parsed("request", read_local_agent_request));
    return local_agent_start(app.agent_services().run_start, call.window_label, std::move(request));
}

// Approval answers: an object whose every member is an array of strings.
Result<InteractionAnswers> read_interaction_answers(const OrderedJson& value) {
    // The reasons here name neither the argument nor the command: optional_parsed puts that prefix
    // in front when the reader fails.
    if (!value.is_object()) return fail("invalid type: expected a map");
    InteractionAnswers answers;
    for (const auto& [question, chosen] : value.items()) {
        if (!chosen.is_array()) return fail("invalid type: expected a sequence");
        // An empty array is legal and gives a question with no texts. One element that is not a
        // string refuses the whole set, so partly read answers do not get out.
        std::vector<std::string> texts;
        for (const auto& text : chosen) {
            if (!text.is_string()) return fail("invalid type: expected a string");
            texts.push_back(text.get<std::string>());
        }
        answers.emplace(question, std::move(texts));
    }
    return answers;
}

Result<OrderedJson> local_agent_respond_approval_command(Application& app, const BridgeCall&,
                                                         const ArgumentReader& args) {
    auto run_id = ZELK_TRY_VALUE(args.string("runId"));
    auto request_id = ZELK_TRY_VALUE(args.string("requestId"));
    auto approved = ZELK_TRY_VALUE(args.boolean("approved"));
    // No `answers`, or null, gives none; an empty object gives an empty set of answers. The two
    // stay distinct in what is passed on.
    auto answers = ZELK_TRY_VALUE(args.optional_parsed("answers", read_interaction_answers));
    return local_agent_respond_approval(app.agent(), run_id, request_id, approved, answers);
}

Result<OrderedJson> local_course_proposal_read_command(Application& app, const BridgeCall&,
                                                       const ArgumentReader& args) {
    auto workspace_id = ZELK_TRY_VALUE(args.string("workspaceId"));
    auto actor_id = ZELK_TRY_VALUE(args.string("actorId"));
    auto id = ZELK_TRY_VALUE(args.string("id"));
    return local_course_proposal_read(*app.proposal_state(), app.platform().data_dir, workspace_id, actor_id, id);
}

Result<OrderedJson> local_course_proposal_start_command(Application& app, const BridgeCall&,
                                                        const ArgumentReader& args) {
    auto request =
        ZELK_TRY_VALUE(args.parsed("request", [](const OrderedJson& value) { return read_proposal_request(value); }));
    return local_course_proposal_start(app.proposals(), request);
}

// Unlike the other handlers, this one works with both JSON types: the arguments arrive as
// OrderedJson, the upload takes and returns Json, and the answer must be OrderedJson again. Each
// crossing goes through compact text and a new parse, and a failed parse becomes the command's
// error.
Result<OrderedJson> local_agent_upload_file_command(Application& app, const BridgeCall&, const ArgumentReader& args) {
    PageUploadRequest request;
    request.actor_id = ZELK_TRY_VALUE(args.string("actorId"));
    request.workspace_id = ZELK_TRY_VALUE(args.string("workspaceId"));
    request.workspace_label = ZELK_TRY_VALUE(args.string("workspaceLabel"));
    request.locale = ZELK_TRY_VALUE(args.string("locale"));
    const auto arguments = ZELK_TRY_VALUE(args.value("arguments"));
    request.arguments = ZELK_TRY_VALUE(parse_json(dump_compact(arguments)));
    Result<Json> result;
    // An exception from the upload is turned into an error the page can act on: it is told to
    // recover with the same key. A failure that the upload returns as a result keeps its own text
    // and leaves through the last line instead.
    try {
        result = local_agent_upload_file(app.agent_services().uploads, request);
    } catch (const std::exception&) {
        return fail("Upload was interrupted; recover with the same key");
    }
    return parse_ordered_json(dump_compact(ZELK_TRY_VALUE(std::move(result))));
}

// Receives what the script from close_probe_script sends. The label comes from the call, so a page
// can answer for its own window only. The reply is null even when no close or quit was waiting for
// it.
Result<OrderedJson> window_close_answer_command(Application& app, const BridgeCall& call, const ArgumentReader& args) {
    auto dirty = ZELK_TRY_VALUE(args.boolean("dirty"));
    auto purpose = ZELK_TRY_VALUE(args.string("purpose"));
    window_close_answer(app, call.window_label, dirty, purpose);
    return OrderedJson(nullptr);
}

Result<OrderedJson> open_member_preview_command(Application& app, const BridgeCall& call, const ArgumentReader& args) {
    auto url = ZELK_TRY_VALUE(args.string("url"));
    auto user_agent = ZELK_TRY_VALUE(args.optional_string("userAgent"));
    ZELK_TRY(open_member_preview(app, call.window_label, url, user_agent));
    return OrderedJson(nullptr);
}

Result<OrderedJson> capture_feedback_screenshot_command(Application& app, const BridgeCall& call,
                                                        const ArgumentReader&) {
    return OrderedJson(ZELK_TRY_VALUE(capture_feedback_screenshot(app, call.window_label)));
}

// Shared by the commands that take a provider, so an unknown name gives the same kind of "invalid
// args `provider`" error in each of them.
Result<Provider> read_provider_arg(const ArgumentReader& args) {
    return args.string_as("provider", provider_from_name);
}

// Un-minimises the calling window and gives it the focus, after a browser login took it away.
// Failures are of no consequence to the command.
void bring_window_to_front(Application& app, const std::string& label) {
    (void)app.loop().post([&app, label] {
        (void)app.windows().show(label);
        (void)app.windows().set_focus(label);
    });
}

Result<OrderedJson> local_agent_provider_status_command(Application& app, const BridgeCall&,
                                                        const ArgumentReader& args) {
    auto workspace_key = ZELK_TRY_VALUE(args.string("workspaceKey"));
    auto provider = ZELK_TRY_VALUE(read_provider_arg(args));
    auto actor_id = ZELK_TRY_VALUE(args.optional_string("actorId"));
    return local_agent_provider_status(app.agent(), workspace_key, provider, actor_id);
}

Result<OrderedJson> local_agent_install_command(Application& app, const BridgeCall& call, const ArgumentReader& args) {
    auto provider = ZELK_TRY_VALUE(read_provider_arg(args));
    return local_agent_install(app.agent(), call.window_label, provider);
}

Result<OrderedJson> local_agent_sign_in_command(Application& app, const BridgeCall& call, const ArgumentReader& args) {
    auto provider = ZELK_TRY_VALUE(read_provider_arg(args));
    // The callback keeps its own copy of the label and does not depend on the call still being
    // there. It may run on the pool, because bring_window_to_front posts the window work to the
    // main loop.
    const std::string label = call.window_label;
    return local_agent_sign_in(app.agent(), label, provider, [&app, label] { bring_window_to_front(app, label); });
}

Result<OrderedJson> local_agent_connect_zelk_command(Application& app, const BridgeCall& call,
                                                     const ArgumentReader& args) {
    auto provider = ZELK_TRY_VALUE(read_provider_arg(args));
    // Two different outcomes are told apart: a failed search returns its own error here, while a
    // search that found nothing gives an empty result and the message on the next line.
    const auto program = ZELK_TRY_VALUE(find_agent_cli(provider));
    if (!program) return fail(std::string(provider_display_name(provider)) + " hittades inte på den här datorn");
    // The result is kept instead of returned at once, because the window has to come forward
    // whether connecting worked or not.
    Status result;
    try {
        result = local_agent_connect_zelk_blocking(*program, provider);
    } catch (const std::exception& e) {
        // An exception ends the command here, so in this case the window is not brought forward.
        return fail(e.what());
    }
    bring_window_to_front(app, call.window_label);
    // A new sign-in is only seen by Codex app servers started after it: idle ones are let go so
    // that the next run starts a fresh one.
    if (result && provider == Provider::Codex) app.codex_sessions()->close_idle(*app.agent_state());
    // A failure held back since the connecting step is returned only now, after the window has
    // been raised.
    ZELK_TRY(result);
    return OrderedJson(nullptr);
}

Result<OrderedJson> app_update_restart_command(Application& app, const BridgeCall&, const ArgumentReader& args) {
    // The page says which language its refusals are to be in; Swedish unless it says otherwise.
    auto swedish = ZELK_TRY_VALUE(args.optional_boolean("swedish"));
    return app_update_restart(app, swedish.value_or(true) ? Language::Swedish : Language::English);
}

// Adding a command means raising the array size as well. An entry too many does not compile, but
// one too few does: the last element would then have an empty name and a null handler, and a
// lookup of the empty name would find it. Handlers marked MainThread hold up the windows while
// they run, so one that may wait belongs on the blocking pool, and from there it must post its
// window work to the main loop.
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

// Compares names one by one, which is enough for a table this short. The pointer leads into the
// constant table and stays valid as long as the process runs; an unknown name gives null, which
// the caller must check.
const BridgeCommand* find_bridge_command(std::string_view name) {
    for (const BridgeCommand& command : COMMANDS) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace zelk
