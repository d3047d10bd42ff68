// The page's bridge calls: the IPC key and access checks, argument reading, and the dispatcher
// of the 21 commands. Every call is answered exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "config/access_table.h"

namespace zelk {

class Application;

// Answers one page promise. The first answer wins; later ones are ignored. An answerer that is
// destroyed without having answered rejects the promise, so no page promise is left unsettled.
// Thread-safe.
class Resolver {
public:
    // Receives the reply as compact JSON: {"ok": value} or {"error": text}. Called once, on any thread.
    using Sink = std::function<void(std::string reply_json)>;

    explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    void resolve(OrderedJson value);
    void reject(std::string error);
    // Answers with the value or the error text.
    void answer(Result<OrderedJson> outcome);
    bool answered() const { return answered_.load(); }

private:
    void send(OrderedJson reply);

    Sink sink_;
    std::atomic<bool> answered_{false};
};

struct BridgeCall {
    std::string command;
    OrderedJson args = OrderedJson::object();
    // Where the call came from, as the desktop reports it (never as the page says).
    std::string window_label;
    std::optional<std::string> page_url;
    std::shared_ptr<Resolver> resolver;
};

// Typed argument readers. A missing or mistyped required argument gives
// "invalid args `KEY` for command `COMMAND`: ..."; optional ones accept missing and null.
Result<std::string> read_string_arg(const BridgeCall& call, std::string_view key);
Result<std::optional<std::string>> read_optional_string_arg(const BridgeCall& call, std::string_view key);
Result<bool> read_bool_arg(const BridgeCall& call, std::string_view key);
Result<std::optional<bool>> read_optional_bool_arg(const BridgeCall& call, std::string_view key);
Result<std::optional<std::int64_t>> read_optional_int_arg(const BridgeCall& call, std::string_view key);
Result<OrderedJson> read_value_arg(const BridgeCall& call, std::string_view key);

// Whether `name` is one of the 21 commands (matched by length group, then byte for byte).
bool is_bridge_command(std::string_view name);

// Takes the call when the name is one of the 21 and answers it now or later. Main thread.
bool handle_invoke(Application& app, BridgeCall call);

// The largest raw bridge message taken; larger ones are refused unread. Far above any legal call
// (the largest, an agent request with its page context, stays well under a megabyte).
inline constexpr std::size_t MAX_BRIDGE_MESSAGE_BYTES = 8 * 1024 * 1024;

// The entry of one raw message from a page: {"cmd", "args", "key"}. A message without this
// process's IPC key is refused without running anything (compared in constant time); then the
// access table decides; then handle_invoke. `reply` receives exactly one answer. Main thread.
void handle_bridge_message(Application& app, const std::string& window_label,
                           const std::optional<std::string>& page_url, PageSource source,
                           std::string_view message_json, Resolver::Sink reply);

}  // namespace zelk
