/*
 * Settles a page's call and reads its arguments. Resolver wraps a value or an error text in an
 * object with one member and hands it to the sink as compact JSON, whichever way the answer came
 * in. ArgumentReader looks members up by name in the call's arguments; its typed readers give back
 * either the value or an error text that names the key and the command.
 */
#include "shell/bridge_call.h"

#include <climits>

namespace zelk {

// ---- answering ----------------------------------------------------------------------------------

Resolver::~Resolver() {
    // Runs when the last owner lets go of the resolver, for example when a task holding the call
    // is dropped before its handler could run.
    if (!answered_.load()) reject("the command ended without an answer");
}

void Resolver::send(OrderedJson reply) {
    // The exchange sets the flag and reads its old value in one step, so of two threads answering
    // together just one goes on to the sink. The flag is up before the sink runs, so an answer
    // made from inside the sink is dropped too.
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
    if (outcome)
        resolve(std::move(*outcome));
    else
        reject(std::move(outcome.error()));
}

// ---- arguments ----------------------------------------------------------------------------------

std::string ArgumentReader::invalid(std::string_view key, std::string_view reason) const {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += call_.command;
    text += "`: ";
    text += reason;
    return text;
}

// The pointer leads into the call's own arguments and holds only while they stay unchanged.
// Arguments that are not an object read as having no members.
const OrderedJson* ArgumentReader::find(std::string_view key) const {
    if (!call_.args.is_object()) return nullptr;
    const auto it = call_.args.find(std::string(key));
    return it == call_.args.end() ? nullptr : &*it;
}

namespace {

std::string missing_reason(const BridgeCall& call, std::string_view key) {
    return "command " + call.command + " missing required key " + std::string(key);
}

std::string wrong_type_reason(const OrderedJson& value, const char* expected) {
    return "invalid type: " + describe_json_type(value) + ", expected " + expected;
}

}  // namespace

Result<std::string> ArgumentReader::string(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return fail(invalid(key, missing_reason(call_, key)));
    if (!value->is_string()) return fail(invalid(key, wrong_type_reason(*value, "a string")));
    return value->get<std::string>();
}

Result<std::optional<std::string>> ArgumentReader::optional_string(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(invalid(key, wrong_type_reason(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> ArgumentReader::boolean(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return fail(invalid(key, missing_reason(call_, key)));
    if (!value->is_boolean()) return fail(invalid(key, wrong_type_reason(*value, "a boolean")));
    return value->get<bool>();
}

Result<std::optional<bool>> ArgumentReader::optional_boolean(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return fail(invalid(key, wrong_type_reason(*value, "a boolean")));
    return std::optional<bool>(value->get<bool>());
}

Result<std::optional<std::int64_t>> ArgumentReader::optional_integer(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
    // An unsigned number is also an integer to the JSON library, so it is looked at first: read
    // as signed, 2^63 and above would wrap to negative counts.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        // 2^63 - 1 is the largest number taken; 2^63 falls through to the type error at the end,
        // as do fractions and texts.
        if (n <= static_cast<std::uint64_t>(INT64_MAX))
            return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
    } else if (value->is_number_integer()) {
        return std::optional<std::int64_t>(value->get<std::int64_t>());
    }
    return fail(invalid(key, wrong_type_reason(*value, "i64")));
}

// Gives a copy. Only an absent member is an error here; null counts as present and is returned.
Result<OrderedJson> ArgumentReader::value(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return fail(invalid(key, missing_reason(call_, key)));
    return *value;
}

}  // namespace zelk
