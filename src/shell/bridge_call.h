// One call from a page: the promise it waits on, the call itself, and the typed reader of its
// arguments. Shared by the dispatcher (bridge.h) and the command adapters (bridge_commands.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace zelk {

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

// Reads a call's arguments by name and type. Every failure is written as
// "invalid args `KEY` for command `COMMAND`: REASON": a missing required argument gives the reason
// "command COMMAND missing required key KEY", a mistyped one "invalid type: WHAT, expected TYPE".
// Optional arguments take a missing member and null as none. The call must outlive the reader.
// Thread-safe.
class ArgumentReader {
public:
    explicit ArgumentReader(const BridgeCall& call) : call_(call) {}

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    // A whole number that fits in 64 signed bits; anything else is "expected i64".
    Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
    // The argument as it stands, of any type.
    Result<OrderedJson> value(std::string_view key) const;

    // A required argument turned into its type by `read` (any callable taking `const OrderedJson&`
    // and answering a Result); the reason of its failure follows the argument's prefix.
    template <typename Read>
    auto parsed(std::string_view key, Read&& read) const -> std::invoke_result_t<Read, const OrderedJson&> {
        auto found = ZELK_TRY_VALUE(value(key));
        return explain(key, read(found));
    }

    // The same for an optional argument: a missing member and null are none.
    template <typename Read>
    auto optional_parsed(std::string_view key, Read&& read) const
        -> Result<std::optional<typename std::invoke_result_t<Read, const OrderedJson&>::value_type>> {
        using Value = typename std::invoke_result_t<Read, const OrderedJson&>::value_type;
        const OrderedJson* found = find(key);
        if (found == nullptr || found->is_null()) return std::optional<Value>();
        return std::optional<Value>(ZELK_TRY_VALUE(explain(key, read(*found))));
    }

    // A required text argument turned into its type by `convert` (a callable taking
    // `std::string_view` and answering a Result); the reason of its failure follows the prefix.
    template <typename Convert>
    auto string_as(std::string_view key, Convert&& convert) const -> std::invoke_result_t<Convert, std::string_view> {
        auto text = ZELK_TRY_VALUE(string(key));
        return explain(key, convert(std::string_view(text)));
    }

    // "invalid args `KEY` for command `COMMAND`: REASON".
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    const OrderedJson* find(std::string_view key) const;

    template <typename T>
    Result<T> explain(std::string_view key, Result<T> read) const {
        if (!read) return fail(invalid(key, read.error()));
        return read;
    }

    const BridgeCall& call_;
};

}  // namespace zelk
