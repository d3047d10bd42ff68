#include "base/json.h"

#include "base/utf8.h"

#include <optional>
#include <unordered_map>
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
// is refused before it can exhaust the stack. A NUL byte is refused first: it is never valid JSON
// (not even inside a string, where it must be escaped), and the library's reader takes it for the
// end of the text, so that a value followed by a NUL and anything at all would pass.
std::optional<std::string> json_text_problem(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return "invalid JSON: a NUL byte";
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JSON_MAX_NESTING) return "invalid JSON: nested too deeply";
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::optional<std::string> dump_compact_strict(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        return std::nullopt;
    }
}
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

Status check_json_text(std::string_view text) {
    if (auto problem = json_text_problem(text)) return fail(std::move(*problem));
    return {};
}

Result<Json> parse_json(std::string_view text) {
    ZELK_TRY(check_json_text(text));
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return fail("invalid JSON");
    }
    return value;
}

Result<OrderedJson> parse_ordered_json(std::string_view text) {
    ZELK_TRY(check_json_text(text));
    OrderedJson value = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return fail("invalid JSON");
    }
    return value;
}

namespace {

// Builds the document from parse events itself instead of leaving it to the library's callback
// parser: that one searches an object's members on every insert and rescans the parent at the end
// of every object, so a message of many members or many small objects costs quadratic time. Here
// each open object keeps a hash of its member names, and members are appended directly.
class StrictBuilder {
public:
    explicit StrictBuilder(DuplicateMembers duplicates) : duplicates_(duplicates) {}

    bool null() { return add(OrderedJson(nullptr)); }
    bool boolean(bool value) { return add(OrderedJson(value)); }
    bool number_integer(OrderedJson::number_integer_t value) { return add(OrderedJson(value)); }
    bool number_unsigned(OrderedJson::number_unsigned_t value) { return add(OrderedJson(value)); }
    bool number_float(OrderedJson::number_float_t value, const std::string& /*text*/) {
        return add(OrderedJson(value));
    }
    bool string(std::string& value) { return add(OrderedJson(std::move(value))); }
    bool binary(OrderedJson::binary_t& value) { return add(OrderedJson::binary(std::move(value))); }

    bool start_object(std::size_t /*size*/) {
        OrderedJson* object = place(OrderedJson::object());
        open_.push_back({object, {}});
        return true;
    }
    bool key(std::string& name) {
        Open& top = open_.back();
        auto& members = static_cast<Members&>(top.value->get_ref<OrderedJson::object_t&>());
        const auto [it, inserted] = top.names.try_emplace(name, members.size());
        if (inserted) {
            members.emplace_back(std::move(name), nullptr);
            next_ = &members.back().second;
        } else {
            // Allowed duplicates behave as the lenient reader: the first position, the last value.
            if (duplicates_ == DuplicateMembers::Refuse && !duplicate_) duplicate_ = name;
            next_ = &members[it->second].second;
            *next_ = nullptr;
        }
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*size*/) {
        OrderedJson* array = place(OrderedJson::array());
        open_.push_back({array, {}});
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) {
        return false;
    }

    OrderedJson take() { return std::move(root_); }
    const std::optional<std::string>& duplicate() const { return duplicate_; }

private:
    using Members = std::vector<std::pair<const std::string, OrderedJson>>;
    struct Open {
        OrderedJson* value;
        std::unordered_map<std::string, std::size_t> names;  // objects only: name -> member index
    };

    // Puts a value where the parse is: the root, the next array element or the member just named.
    // Pointers into an open container stay valid because only the innermost one grows.
    OrderedJson* place(OrderedJson value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        OrderedJson* top = open_.back().value;
        if (top->is_array()) {
            auto& elements = top->get_ref<OrderedJson::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *next_ = std::move(value);
        return next_;
    }
    bool add(OrderedJson value) {
        place(std::move(value));
        return true;
    }

    DuplicateMembers duplicates_;
    OrderedJson root_;
    std::vector<Open> open_;
    OrderedJson* next_ = nullptr;
    std::optional<std::string> duplicate_;
};

}  // namespace

Result<OrderedJson> parse_json_strict(std::string_view text, DuplicateMembers duplicates) {
    ZELK_TRY(check_json_text(text));
    StrictBuilder builder(duplicates);
    if (!OrderedJson::sax_parse(text.begin(), text.end(), &builder)) {
        return fail("invalid JSON");
    }
    if (builder.duplicate()) {
        return fail("duplicate field `" + *builder.duplicate() + "`");
    }
    return builder.take();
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

bool append_json_string(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t plain = 0;  // start of the bytes not written yet that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
    return true;
}

}  // namespace zelk
