#include "shell/bridge.h"

#include <iostream>

#include "base/digest.h"
#include "shell/app.h"
#include "shell/bridge_commands.h"

namespace zelk {

namespace {

// Runs a command's body on the blocking pool and answers when it ends; the window never waits.
void start_blocking(Application& app, CommandHandler handler, BridgeCall call) {
    auto shared = std::make_shared<BridgeCall>(std::move(call));
    app.blocking_pool().post([&app, handler, shared] {
        Result<OrderedJson> outcome = fail("the command ended without an answer");
        try {
            outcome = handler(app, *shared, ArgumentReader(*shared));
        } catch (const std::exception& e) {
            outcome = fail(e.what());
        }
        shared->resolver->answer(std::move(outcome));
    });
}

}  // namespace

bool is_bridge_command(std::string_view name) { return find_bridge_command(name) != nullptr; }

bool handle_invoke(Application& app, BridgeCall call) {
    const BridgeCommand* command = find_bridge_command(call.command);
    if (command == nullptr) return false;
    const std::shared_ptr<Resolver> resolver = call.resolver;
    try {
        switch (command->runs_on) {
            case RunsOn::MainThread: resolver->answer(command->handler(app, call, ArgumentReader(call))); break;
            case RunsOn::BlockingPool: start_blocking(app, command->handler, std::move(call)); break;
        }
    } catch (const std::exception& e) {
        resolver->reject(e.what());
    }
    return true;
}

namespace {

// Reads only the top-level "cmd" and "key" texts of a message and builds nothing else, so that a
// message without the key costs no more than one pass over its bytes before it is refused.
class EnvelopeScan {
public:
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(OrderedJson::number_integer_t) { return value(); }
    bool number_unsigned(OrderedJson::number_unsigned_t) { return value(); }
    bool number_float(OrderedJson::number_float_t, const std::string&) { return value(); }
    bool binary(OrderedJson::binary_t&) { return value(); }
    bool string(std::string& text) {
        if (depth_ == 1 && member_ == Member::Cmd) command = text;
        if (depth_ == 1 && member_ == Member::Key) ipc_key = text;
        return value();
    }
    bool key(std::string& name) {
        if (depth_ == 1) member_ = name == "cmd" ? Member::Cmd : name == "key" ? Member::Key : Member::Other;
        return true;
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) is_object = true;
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) {
        ++depth_;
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool is_object = false;
    std::optional<std::string> command;
    std::optional<std::string> ipc_key;

private:
    enum class Member { Cmd, Key, Other };
    bool value() {
        if (depth_ == 1) member_ = Member::Other;
        return true;
    }
    bool end() {
        --depth_;
        return value();
    }
    std::size_t depth_ = 0;
    Member member_ = Member::Other;
};

}  // namespace

void handle_bridge_message(Application& app, const std::string& window_label,
                           const std::optional<std::string>& page_url, PageSource source, std::string_view message_json,
                           Resolver::Sink reply) {
    auto resolver = std::make_shared<Resolver>(std::move(reply));
    // The cap and the key come before any strict parse: a frame without the key must not be able
    // to keep the main thread busy with a message built to be expensive.
    EnvelopeScan envelope;
    if (message_json.size() > MAX_BRIDGE_MESSAGE_BYTES ||
        !OrderedJson::sax_parse(message_json.begin(), message_json.end(), &envelope) || !envelope.is_object) {
        resolver->reject("invalid bridge message");
        return;
    }
    const std::string command = envelope.command.value_or(std::string());
    // Only our own page script knows the key; a call without it runs nothing.
    const std::string& expected = app.ipc_key();
    const bool key_ok = envelope.ipc_key && constant_time_equal(*envelope.ipc_key, expected);
    if (!key_ok) {
        // One line per dropped call; the command name comes from the page, so only a short,
        // printable form of it is written.
        std::string shown;
        for (const char c : command.substr(0, 64)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
        std::cerr << "[bridge] dropped a call without the IPC key: command `" << shown << "` from window `"
                  << window_label << "`\n";
        resolver->reject(access_refusal_text(command));
        return;
    }
    auto message = parse_json_strict(message_json, DuplicateMembers::Refuse);
    if (!message || !message->is_object()) {
        resolver->reject("invalid bridge message");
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
