/*
 * Turns the JSON text of an agent request into a typed `LocalAgentRequest`, or into an error text
 * naming what was wrong. Control runs from the text entry point at the bottom through the strict
 * parse to the request reader, which hands nested values to the source material and previous
 * thread readers. Those walk an object's members in order and pass each value to a small typed
 * reader, so the first bad member ends the read. Absent required members are reported only after
 * the walk has succeeded. No state is shared between calls.
 */
#include "agent/request.h"

#include <cstdint>

#include "base/utf8.h"

namespace zelk {

namespace {

// A string quoted in an error text is cut, so that a huge member does not come back as a huge error.
constexpr std::size_t QUOTED_TEXT_LIMIT_CHARS = 80;

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// Joins the accepted names in the order given. For the name "size" and the list id, filename, text
// the result is: unknown field `size`, expected one of `id`, `filename`, `text`.
std::string unknown_field(std::string_view name, std::initializer_list<std::string_view> accepted) {
    std::string out = "unknown field `" + std::string(name) + "`, expected one of ";
    bool first = true;
    for (std::string_view each : accepted) {
        if (!first) out += ", ";
        first = false;
        out += "`" + std::string(each) + "`";
    }
    return out;
}

// Accepts strings only, with no conversion: null, 5 and true are errors, while an empty string
// passes as a value. The other readers build on this, so emptiness has to be checked by whoever
// uses the result.
Result<std::string> read_string(const OrderedJson& value) {
    if (!value.is_string()) return fail(invalid_type_text(value, "a string"));
    return value.get<std::string>();
}

// A member that may be absent or null, both meaning "none".
Result<std::optional<std::string>> read_optional_string(const OrderedJson& value) {
    if (value.is_null()) return std::optional<std::string>();
    // Called for its type check alone; the value is fetched on the next line. A wrong type is
    // therefore reported as "expected a string", although null is accepted too.
    ZELK_TRY(read_string(value));
    return std::optional<std::string>(value.get<std::string>());
}

Result<bool> read_bool(const OrderedJson& value) {
    if (!value.is_boolean()) return fail(invalid_type_text(value, "a boolean"));
    return value.get<bool>();
}

// Two different errors can come out: a non-string gives the type text from here, and a string that
// names no provider gives the error of `provider_from_name`.
Result<Provider> read_provider(const OrderedJson& value) {
    if (!value.is_string()) return fail(invalid_type_text(value, "enum Provider"));
    return provider_from_name(value.get_ref<const std::string&>());
}

Result<std::vector<std::string>> read_string_list(const OrderedJson& value) {
    if (!value.is_array()) return fail(invalid_type_text(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const OrderedJson& element : value) {
        // The first element that is not a string fails the whole list, so a caller never receives
        // a shortened one.
        auto text = ZELK_TRY_VALUE(read_string(element));
        out.push_back(std::move(text));
    }
    return out;
}

// Every member of `value` in order, as the reader sees them: an object's members are already free of
// duplicates when the value comes from a strict parse.
template <typename Visit>
Status for_each_member(const OrderedJson& value, Visit&& visit) {
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Stops at the first member the visitor refuses. With two bad members, the one that comes
        // first in the object is the one reported.
        ZELK_TRY(visit(it.key(), it.value()));
    }
    return {};
}

}  // namespace

std::string invalid_type_text(const OrderedJson& found, std::string_view expected) {
    std::string what;
    switch (found.type()) {
        case OrderedJson::value_t::null: what = "null"; break;
        case OrderedJson::value_t::boolean: what = found.get<bool>() ? "boolean `true`" : "boolean `false`"; break;
        case OrderedJson::value_t::number_integer:
            what = "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
            break;
        // Kept apart from the signed case because values above the signed 64-bit maximum do not
        // fit there: 18446744073709551615 would be shown as -1.
        case OrderedJson::value_t::number_unsigned:
            what = "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
            break;
        case OrderedJson::value_t::number_float: what = "floating point `" + dump_compact(found) + "`"; break;
        case OrderedJson::value_t::string: {
            const std::string& text = found.get_ref<const std::string&>();
            std::string shown(utf8_prefix(text, QUOTED_TEXT_LIMIT_CHARS));
            // Sizes are in bytes but the cut is made in characters, so the prefix is shorter only
            // when something was really cut off. Eighty two-byte letters make 160 bytes and are
            // shown whole, without the ellipsis.
            if (shown.size() < text.size()) shown += "…";
            // Written out as a JSON string, so that quotes and line breaks inside the text appear
            // escaped in the error.
            what = "string " + dump_compact(OrderedJson(shown));
            break;
        }
        case OrderedJson::value_t::object: what = "map"; break;
        case OrderedJson::value_t::array: what = "sequence"; break;
        default: what = "a value"; break;
    }
    return "invalid type: " + what + ", expected " + std::string(expected);
}

// The strict reader of the three: a member other than id, filename and text is an error here,
// whereas the thread and request readers skip unknown names.
Result<SourceMaterial> read_source_material(const OrderedJson& value) {
    if (!value.is_object()) return fail(invalid_type_text(value, "struct SourceMaterial"));
    // Optionals rather than plain strings, so that an absent member can be told from an empty one:
    // "text": "" is accepted, a missing "text" is not.
    std::optional<std::string> id, filename, text;
    auto status = for_each_member(value, [&](const std::string& name, const OrderedJson& member) -> Status {
        std::optional<std::string>* slot = nullptr;
        if (name == "id")
            slot = &id;
        else if (name == "filename")
            slot = &filename;
        else if (name == "text")
            slot = &text;
        else
            return fail(unknown_field(name, {"id", "filename", "text"}));
        auto read = ZELK_TRY_VALUE(read_string(member));
        *slot = std::move(read);
        return {};
    });
    // A failure inside the lambda leaves only the lambda, so it has to be passed on here before
    // the missing-member checks.
    if (!status) return fail(status.error());
    if (!id) return fail(missing_field("id"));
    if (!filename) return fail(missing_field("filename"));
    if (!text) return fail(missing_field("text"));
    return SourceMaterial{std::move(*id), std::move(*filename), std::move(*text)};
}

Result<PreviousThread> read_previous_thread(const OrderedJson& value) {
    if (!value.is_object()) return fail(invalid_type_text(value, "struct PreviousThread"));
    // No member is required: an empty object yields the default `PreviousThread`, and absent
    // members keep their defaults.
    PreviousThread out;
    auto status = for_each_member(value, [&](const std::string& name, const OrderedJson& member) -> Status {
        if (name == "title") {
            auto title = ZELK_TRY_VALUE(read_string(member));
            out.title = std::move(title);
        } else if (name == "endedAt" || name == "page" || name == "outcome") {
            // The assignment below treats "outcome" as the remaining case. A name added to the
            // condition above needs its own branch there too, or its text lands in `outcome`.
            auto text = ZELK_TRY_VALUE(read_optional_string(member));
            (name == "endedAt" ? out.ended_at : name == "page" ? out.page : out.outcome) = std::move(text);
        } else if (name == "requests") {
            auto requests = ZELK_TRY_VALUE(read_string_list(member));
            out.requests = std::move(requests);
        }
        // Other members are ignored: the page may send more than this reader needs.
        return {};
    });
    if (!status) return fail(status.error());
    return out;
}

Result<LocalAgentRequest> read_local_agent_request(const OrderedJson& value) {
    if (!value.is_object()) return fail(invalid_type_text(value, "struct LocalAgentRequest"));
    LocalAgentRequest out;
    // These record that a required member was seen, which the values cannot show: an empty prompt
    // or workspace key is accepted as present.
    bool has_provider = false, has_prompt = false, has_workspace_key = false;

    auto status = for_each_member(value, [&](const std::string& name, const OrderedJson& member) -> Status {
        if (name == "provider") {
            auto provider = ZELK_TRY_VALUE(read_provider(member));
            out.provider = provider;
            has_provider = true;
        } else if (name == "model") {
            auto text = ZELK_TRY_VALUE(read_optional_string(member));
            out.model = text ? std::optional<ModelChoice>(model_choice_from_text(*text)) : std::nullopt;
        } else if (name == "effort") {
            if (member.is_null()) {
                out.effort.reset();
            } else {
                if (!member.is_string()) return fail(invalid_type_text(member, "enum Effort"));
                auto effort = ZELK_TRY_VALUE(effort_from_name(member.get_ref<const std::string&>()));
                out.effort = effort;
            }
        } else if (name == "permissionMode") {
            // Unlike "effort", null is refused here; leaving the member out is the way to keep the
            // default mode.
            if (!member.is_string()) return fail(invalid_type_text(member, "enum PermissionMode"));
            auto mode = ZELK_TRY_VALUE(permission_mode_from_name(member.get_ref<const std::string&>()));
            out.permission_mode = mode;
        } else if (name == "prompt") {
            auto prompt = ZELK_TRY_VALUE(read_string(member));
            out.prompt = std::move(prompt);
            has_prompt = true;
        } else if (name == "sourceMaterials") {
            if (!member.is_array()) return fail(invalid_type_text(member, "a sequence"));
            out.source_materials.clear();
            out.source_materials.reserve(member.size());
            for (const OrderedJson& element : member) {
                auto material = ZELK_TRY_VALUE(read_source_material(element));
                out.source_materials.push_back(std::move(material));
            }
        } else if (name == "actorId" || name == "workspaceLabel" || name == "route" || name == "resumeSession" ||
                   name == "locale") {
            auto text = ZELK_TRY_VALUE(read_optional_string(member));
            // "locale" is the fall-through of this chain, so a name added to the condition above
            // without a case here would overwrite the locale.
            std::optional<std::string>& slot = name == "actorId"          ? out.actor_id
                                               : name == "workspaceLabel" ? out.workspace_label
                                               : name == "route"          ? out.route
                                               : name == "resumeSession"  ? out.resume_session
                                                                          : out.locale;
            slot = std::move(text);
        } else if (name == "workspaceKey") {
            auto key = ZELK_TRY_VALUE(read_string(member));
            out.workspace_key = std::move(key);
            has_workspace_key = true;
        } else if (name == "context") {
            // Null is tested first, since otherwise the optional would hold a JSON null instead of
            // being empty. The content is taken over with no check of its shape.
            out.context = member.is_null() ? std::nullopt : std::optional<Json>(Json(member));
        } else if (name == "newThread") {
            auto flag = ZELK_TRY_VALUE(read_bool(member));
            out.new_thread = flag;
        } else if (name == "previousThread") {
            if (member.is_null()) {
                out.previous_thread.reset();
            } else {
                auto previous = ZELK_TRY_VALUE(read_previous_thread(member));
                out.previous_thread = std::move(previous);
            }
        }
        // Other members are ignored.
        return {};
    });
    if (!status) return fail(status.error());
    // Checked in a fixed order, so an empty object reports only "provider", whatever else is
    // absent.
    if (!has_provider) return fail(missing_field("provider"));
    if (!has_prompt) return fail(missing_field("prompt"));
    if (!has_workspace_key) return fail(missing_field("workspaceKey"));
    return out;
}

Result<LocalAgentRequest> read_local_agent_request_text(std::string_view request_json) {
    // Repeated member names are refused at the parse, so the readers need not decide which of two
    // "prompt" values counts.
    auto value = ZELK_TRY_VALUE(parse_json_strict(request_json, DuplicateMembers::Refuse));
    return read_local_agent_request(value);
}

}  // namespace zelk
