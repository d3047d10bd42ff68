#include "base/json.h"

#include <set>
#include <vector>

namespace zelk {

namespace {

template <typename J>
std::string dump_with(const J& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <typename J>
std::string type_name(const J& value) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null: return "null";
        case nlohmann::detail::value_t::boolean: return "a boolean";
        case nlohmann::detail::value_t::string: return "a string";
        case nlohmann::detail::value_t::number_integer:
        case nlohmann::detail::value_t::number_unsigned: return "an integer";
        case nlohmann::detail::value_t::number_float: return "a floating point number";
        case nlohmann::detail::value_t::object: return "a map";
        case nlohmann::detail::value_t::array: return "a sequence";
        case nlohmann::detail::value_t::binary: return "bytes";
        case nlohmann::detail::value_t::discarded: return "nothing";
    }
    return "a value";
}

// The parser recurses once per nesting level; text nested deeper than any of our formats needs
// is refused before it can exhaust the stack.
constexpr std::size_t MAX_NESTING = 256;

bool nested_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_NESTING) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

Result<Json> parse_json(std::string_view text) {
    if (nested_too_deep(text)) return fail("invalid JSON: nested too deeply");
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return fail("invalid JSON");
    }
    return value;
}

Result<OrderedJson> parse_ordered_json(std::string_view text) {
    if (nested_too_deep(text)) return fail("invalid JSON: nested too deeply");
    OrderedJson value = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return fail("invalid JSON");
    }
    return value;
}

Result<OrderedJson> parse_json_strict(std::string_view text, DuplicateMembers duplicates) {
    if (nested_too_deep(text)) return fail("invalid JSON: nested too deeply");
    // The callback sees every key as it is read, before the lenient object insert would keep only
    // the last of two equal keys; one set of seen keys per open object.
    std::vector<std::set<std::string>> seen;
    std::string duplicate;
    auto callback = [&](int /*depth*/, nlohmann::detail::parse_event_t event, OrderedJson& parsed) {
        using nlohmann::detail::parse_event_t;
        switch (event) {
            case parse_event_t::object_start: seen.emplace_back(); break;
            case parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case parse_event_t::key:
                if (duplicates == DuplicateMembers::Refuse && !seen.empty() && duplicate.empty()) {
                    const std::string& key = parsed.template get_ref<const std::string&>();
                    if (!seen.back().insert(key).second) {
                        duplicate = key;
                    }
                }
                break;
            default: break;
        }
        return true;
    };
    OrderedJson value = OrderedJson::parse(text.begin(), text.end(), callback, false);
    if (value.is_discarded()) {
        return fail("invalid JSON");
    }
    if (!duplicate.empty()) {
        return fail("duplicate field `" + duplicate + "`");
    }
    return value;
}

std::string describe_json_type(const OrderedJson& value) { return type_name(value); }
std::string describe_json_type(const Json& value) { return type_name(value); }

const Json* find_member(const Json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

const Json& member_or_null(const Json& value, std::string_view name) {
    static const Json null_json = nullptr;
    const Json* found = find_member(value, name);
    return found == nullptr ? null_json : *found;
}

std::optional<std::string> string_member(const Json& value, std::string_view name) {
    const Json* found = find_member(value, name);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace zelk
