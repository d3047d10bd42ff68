#include "shell/bridge.h"

#include <array>
#include <iostream>

#include <openssl/crypto.h>

#include "base/blocking_pool.h"
#include "base/url.h"
#include "proposal/read_command.h"
#include "shell/agent_commands.h"
#include "shell/app.h"
#include "shell/keychain.h"
#include "shell/navigation.h"
#include "shell/vaskor_links.h"
#include "shell/vaskor_origin.h"
#include "shell/vaskor_windows.h"

namespace zelk {

// ---- answering ----------------------------------------------------------------------------------

Resolver::~Resolver() {
    if (!answered_.load()) reject("the command ended without an answer");
}

void Resolver::send(OrderedJson reply) {
    if (answered_.exchange(true)) return;
    if (sink_) sink_(dump_compact(reply));
}

void Resolver::resolve(OrderedJson value) {
    OrderedJson reply = OrderedJson::object();
    reply["ok"] = std::move(value);
    send(std::move(reply));
}

void Resolver::reject(std::string error) {
    OrderedJson reply = OrderedJson::object();
    reply["error"] = std::move(error);
    send(std::move(reply));
}

void Resolver::answer(Result<OrderedJson> outcome) {
    if (outcome) resolve(std::move(*outcome));
    else reject(std::move(outcome.error()));
}

// ---- arguments ----------------------------------------------------------------------------------

namespace {

std::string invalid_arg(const BridgeCall& call, std::string_view key, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + reason;
}

const OrderedJson* find_arg(const BridgeCall& call, std::string_view key) {
    if (!call.args.is_object()) return nullptr;
    const auto it = call.args.find(std::string(key));
    return it == call.args.end() ? nullptr : &*it;
}

std::string missing(const BridgeCall& call, std::string_view key) {
    return invalid_arg(call, key, "command " + call.command + " missing required key " + std::string(key));
}

std::string wrong_type(const BridgeCall& call, std::string_view key, const OrderedJson& value, const char* expected) {
    return invalid_arg(call, key, "invalid type: " + describe_json_type(value) + ", expected " + expected);
}

}  // namespace

Result<std::string> read_string_arg(const BridgeCall& call, std::string_view key) {
    const OrderedJson* value = find_arg(call, key);
    if (value == nullptr) return fail(missing(call, key));
    if (!value->is_string()) return fail(wrong_type(call, key, *value, "a string"));
    return value->get<std::string>();
}

Result<std::optional<std::string>> read_optional_string_arg(const BridgeCall& call, std::string_view key) {
    const OrderedJson* value = find_arg(call, key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(wrong_type(call, key, *value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> read_bool_arg(const BridgeCall& call, std::string_view key) {
    const OrderedJson* value = find_arg(call, key);
    if (value == nullptr) return fail(missing(call, key));
    if (!value->is_boolean()) return fail(wrong_type(call, key, *value, "a boolean"));
    return value->get<bool>();
}

Result<std::optional<bool>> read_optional_bool_arg(const BridgeCall& call, std::string_view key) {
    const OrderedJson* value = find_arg(call, key);
    if (value == nullptr || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return fail(wrong_type(call, key, *value, "a boolean"));
    return std::optional<bool>(value->get<bool>());
}

Result<std::optional<std::int64_t>> read_optional_int_arg(const BridgeCall& call, std::string_view key) {
    const OrderedJson* value = find_arg(call, key);
    if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
    if (value->is_number_integer()) return std::optional<std::int64_t>(value->get<std::int64_t>());
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(INT64_MAX)) return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
    }
    return fail(wrong_type(call, key, *value, "i64"));
}

Result<OrderedJson> read_value_arg(const BridgeCall& call, std::string_view key) {
    const OrderedJson* value = find_arg(call, key);
    if (value == nullptr) return fail(missing(call, key));
    return *value;
}

// ---- names --------------------------------------------------------------------------------------

namespace {

// The commands grouped by the length of their names: a length selects the group, then the name
// must equal a member byte for byte.
constexpr std::array<std::string_view, 21> COMMANDS = {
    "keychain_get",           "keychain_set",                 "set_dock_badge",
    "keychain_delete",        "open_native_link",             "open_external_url",
    "local_agent_start",      "local_agent_status",           "local_agent_cancel",
    "app_update_restart",     "local_agent_install",          "local_agent_sign_in",
    "open_member_preview",    "window_close_answer",          "local_agent_upload_file",
    "local_agent_connect_zelk", "local_course_proposal_read", "capture_feedback_screenshot",
    "local_agent_provider_status", "local_course_proposal_start", "local_agent_respond_approval",
};

}  // namespace

bool is_bridge_command(std::string_view name) {
    switch (name.size()) {
        case 12: case 14: case 15: case 16: case 17: case 18: case 19:
        case 23: case 24: case 26: case 27: case 28: break;
        default: return false;
    }
    for (std::string_view command : COMMANDS) {
        if (command.size() == name.size() && command == name) return true;
    }
    return false;
}

// ---- the commands -------------------------------------------------------------------------------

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
    return local_agent_status(app, *workspace_key, *actor_id, recovery_only->value_or(false));
}

Result<OrderedJson> local_agent_cancel_command(Application& app, const BridgeCall& call) {
    auto run_id = read_string_arg(call, "runId");
    if (!run_id) return fail(run_id.error());
    return local_agent_cancel(app, *run_id);
}

Result<OrderedJson> local_course_proposal_read_command(Application& app, const BridgeCall& call) {
    auto workspace_id = read_string_arg(call, "workspaceId");
    if (!workspace_id) return fail(workspace_id.error());
    auto actor_id = read_string_arg(call, "actorId");
    if (!actor_id) return fail(actor_id.error());
    auto id = read_string_arg(call, "id");
    if (!id) return fail(id.error());
    return local_course_proposal_read(app, *workspace_id, *actor_id, *id);
}

// An asynchronous command: its blocking body runs on the pool and answers when it ends.
void start_blocking(BridgeCall call, std::function<Result<OrderedJson>(const BridgeCall&)> body) {
    auto shared = std::make_shared<BridgeCall>(std::move(call));
    run_blocking([shared, body = std::move(body)] {
        Result<OrderedJson> outcome = fail(NOT_AVAILABLE);
        try {
            outcome = body(*shared);
        } catch (const std::exception& e) {
            outcome = fail(e.what());
        }
        shared->resolver->answer(std::move(outcome));
    });
}

}  // namespace

bool handle_invoke(Application& app, BridgeCall call) {
    if (!is_bridge_command(call.command)) return false;
    const std::string& name = call.command;
    Resolver& resolver = *call.resolver;
    try {
        if (name == "keychain_get") resolver.answer(keychain_get(app, call));
        else if (name == "keychain_set") resolver.answer(keychain_set(app, call));
        else if (name == "keychain_delete") resolver.answer(keychain_delete(app, call));
        else if (name == "open_native_link") resolver.answer(open_native_link(app, call));
        else if (name == "local_agent_status") {
            // Looking for the agent programs can take a moment; the window never waits for it.
            start_blocking(std::move(call), [&app](const BridgeCall& c) { return local_agent_status_command(app, c); });
        }
        else if (name == "local_agent_cancel") resolver.answer(local_agent_cancel_command(app, call));
        else if (name == "local_course_proposal_read") resolver.answer(local_course_proposal_read_command(app, call));
        else if (name == "open_external_url") resolver.answer(open_external_url(app, call));
        else if (name == "set_dock_badge") resolver.answer(set_dock_badge(app, call));
        else if (
                 name == "local_course_proposal_start" || name == "app_update_restart" ||
                 name == "open_member_preview" || name == "window_close_answer") {
            resolver.reject(NOT_AVAILABLE);
        } else {
            // local_agent_provider_status, local_agent_start, local_agent_sign_in, local_agent_install,
            // local_agent_connect_zelk, local_agent_respond_approval, local_agent_upload_file and
            // capture_feedback_screenshot run their blocking bodies on the pool.
            start_blocking(std::move(call), [](const BridgeCall&) -> Result<OrderedJson> { return fail(NOT_AVAILABLE); });
        }
    } catch (const std::exception& e) {
        resolver.reject(e.what());
    }
    return true;
}

void handle_bridge_message(Application& app, const std::string& window_label,
                           const std::optional<std::string>& page_url, PageSource source,
                           std::string_view message_json, Resolver::Sink reply) {
    auto resolver = std::make_shared<Resolver>(std::move(reply));
    auto message = parse_json_strict(message_json, DuplicateMembers::Refuse);
    if (!message || !message->is_object()) {
        resolver->reject("invalid bridge message");
        return;
    }
    const auto command_it = message->find("cmd");
    const std::string command =
        command_it != message->end() && command_it->is_string() ? command_it->get<std::string>() : std::string();
    // Only our own page script knows the key; a call without it runs nothing.
    const auto key_it = message->find("key");
    const std::string& expected = app.ipc_key();
    const bool key_ok = key_it != message->end() && key_it->is_string() &&
                        key_it->get_ref<const std::string&>().size() == expected.size() &&
                        CRYPTO_memcmp(key_it->get_ref<const std::string&>().data(), expected.data(), expected.size()) == 0;
    if (!key_ok) {
        resolver->reject(access_refusal_text(command));
        return;
    }
    const AccessTable* table = app.context().access_table.get();
    if (table == nullptr) {
        resolver->reject(access_refusal_text(command));
        return;
    }
    if (auto admitted = check_bridge_access(*table, command, window_label, page_url, source); !admitted) {
        resolver->reject(admitted.error());
        return;
    }
    BridgeCall call;
    call.command = command;
    if (const auto args = message->find("args"); args != message->end() && !args->is_null()) call.args = *args;
    call.window_label = window_label;
    call.page_url = page_url;
    call.resolver = resolver;
    if (!call.args.is_object()) {
        resolver->reject("invalid args for command `" + command + "`: expected a map");
        return;
    }
    if (!handle_invoke(app, std::move(call))) resolver->reject("command " + command + " not found");
}

}  // namespace zelk
