#include "services/page_events.h"

#include "platform/event_loop.h"
#include "platform/windows.h"
#include "services/vaskor_origin.h"

namespace zelk {

std::string page_event_script(std::string_view event_name, std::string_view payload_json) {
    std::string script = "window.dispatchEvent(new CustomEvent('";
    script += event_name;
    script += "', { detail: ";
    script += payload_json;
    script += " }))";
    return script;
}

namespace {

std::optional<std::string> serialise_strictly(const auto& payload) {
    // Text that is not valid UTF-8 has no faithful JSON form: the event is not sent rather than
    // sent altered.
    try {
        return payload.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The script `page_event_script` makes of the strict serialisation of the payload, written in one
// string instead of serialising first and copying the text into the script; none when the payload
// has no faithful JSON form.
template <typename J>
std::optional<std::string> strict_page_event_script(std::string_view event_name, const J& payload) {
    constexpr std::string_view head = "window.dispatchEvent(new CustomEvent('";
    constexpr std::string_view middle = "', { detail: ";
    constexpr std::string_view tail = " }))";
    std::string script;
    // Room for a typical run event, so the text rarely has to move while it grows.
    script.reserve(1000);
    script += head;
    script += event_name;
    script += middle;
    try {
        // What `payload.dump(-1, ' ', false, error_handler_t::strict)` writes, appended in place.
        nlohmann::detail::serializer<J> serializer(nlohmann::detail::output_adapter<char, std::string>(script), ' ',
                                                   nlohmann::detail::error_handler_t::strict);
        serializer.dump(payload, false, false, 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    script += tail;
    return script;
}

}  // namespace

void WindowPageEvents::deliver(const std::string& label, std::string script) {
    loop_.post([this, label, script = std::move(script)] {
        if (page_on_vaskor_now(windows_, label)) (void)windows_.eval_script(label, script);
    });
}

void WindowPageEvents::deliver_everywhere(std::string script, const std::optional<std::string>& skip_label) {
    loop_.post([this, script = std::move(script), skip_label] {
        for (const auto& label : windows_.labels()) {
            if (skip_label && *skip_label == label) continue;
            if (page_on_vaskor_now(windows_, label)) (void)windows_.eval_script(label, script);
        }
    });
}

void WindowPageEvents::dispatch(const std::string& label, std::string_view event_name, const Json& payload) {
    if (auto script = strict_page_event_script(event_name, payload)) deliver(label, std::move(*script));
}

void WindowPageEvents::dispatch(const std::string& label, std::string_view event_name, const OrderedJson& payload) {
    if (auto script = strict_page_event_script(event_name, payload)) deliver(label, std::move(*script));
}

void WindowPageEvents::dispatch_script(const std::string& label, std::string_view constant_script) {
    deliver(label, std::string(constant_script));
}

void WindowPageEvents::dispatch_everywhere(std::string_view event_name, const OrderedJson& payload,
                                           const std::optional<std::string>& skip_label) {
    if (auto json = serialise_strictly(payload)) deliver_everywhere(page_event_script(event_name, *json), skip_label);
}

void WindowPageEvents::dispatch_script_everywhere(std::string_view constant_script,
                                                  const std::optional<std::string>& skip_label) {
    deliver_everywhere(std::string(constant_script), skip_label);
}

}  // namespace zelk
