#include "shell/vaskor_origin.h"

#include "platform/main_thread.h"
#include "shell/app.h"
#include "shell/startup.h"
#include "zelk/build_settings.h"

namespace zelk {

const char* const VASKOR_WEB_ORIGIN = build::VASKOR_WEB_ORIGIN;

Url vaskor_url() {
    auto url = parse_url(VASKOR_WEB_ORIGIN);
    if (!url) fatal("the Vaskor URL is static and valid", 101);
    return *url;
}

namespace {

// The constant never changes, so its origin is worked out once; every page event asks for it.
const Origin& vaskor_origin() {
    static const Origin origin = [] {
        auto url = parse_url(VASKOR_WEB_ORIGIN);
        if (!url) fatal("the Vaskor origin is static and valid", 101);
        return url->origin();
    }();
    return origin;
}

}  // namespace

bool is_vaskor_origin(const Url& url) { return url.origin() == vaskor_origin(); }

bool is_vaskor_origin(std::string_view url_text) {
    auto url = parse_url(url_text);
    return url && is_vaskor_origin(*url);
}

bool is_vaskor_window_label(std::string_view label) {
    return label == "main" || label.starts_with("vaskor-");
}

namespace {

bool page_on_vaskor_now(Application& app, const std::string& label) {
    const auto url = app.windows().current_url(label);
    if (!url) return false;
    // A run streams many events to a page that stays put: the answer for the last address seen
    // on this thread (the main thread) is kept.
    thread_local std::string last_url;
    thread_local bool last_answer = false;
    if (*url != last_url) {
        last_answer = is_vaskor_origin(*url);
        last_url = *url;
    }
    return last_answer;
}

std::optional<std::string> serialise_strictly(const auto& payload) {
    // Text that is not valid UTF-8 has no faithful JSON form: the event is not sent rather than
    // sent altered.
    try {
        return payload.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void deliver_if_on_vaskor(Application& app, const std::string& label, std::string script) {
    app.loop().post([&app, label, script = std::move(script)] {
        if (page_on_vaskor_now(app, label)) (void)app.windows().eval_script(label, script);
    });
}

void deliver_everywhere(Application& app, std::string script, const std::optional<std::string>& skip_label) {
    app.loop().post([&app, script = std::move(script), skip_label] {
        for (const auto& label : app.windows().labels()) {
            if (skip_label && *skip_label == label) continue;
            if (page_on_vaskor_now(app, label)) (void)app.windows().eval_script(label, script);
        }
    });
}

}  // namespace

bool is_vaskor_page(Application& app, const std::string& label) {
    auto answer = run_on_main_thread(app.loop(), [&app, label] { return page_on_vaskor_now(app, label); });
    return answer && *answer;
}

bool is_vaskor_window_on_vaskor(Application& app, const std::string& label) {
    return is_vaskor_window_label(label) && is_vaskor_page(app, label);
}

std::optional<std::string> focused_vaskor_window(Application& app) {
    auto answer = run_on_main_thread(app.loop(), [&app]() -> std::optional<std::string> {
        for (const auto& label : app.windows().labels()) {
            if (!is_vaskor_window_label(label)) continue;
            if (app.windows().focused_label() == label) return label;
        }
        return std::nullopt;
    });
    return answer ? *answer : std::nullopt;
}

Status eval_script_in_window(Application& app, const std::string& label, const std::string& script) {
    if (app.loop().is_main_thread()) return app.windows().eval_script(label, script);
    if (!app.loop().post([&app, label, script] { (void)app.windows().eval_script(label, script); })) {
        return fail(MAIN_THREAD_GONE);
    }
    return {};
}

std::string page_event_script(std::string_view event_name, std::string_view payload_json) {
    std::string script = "window.dispatchEvent(new CustomEvent('";
    script += event_name;
    script += "', { detail: ";
    script += payload_json;
    script += " }))";
    return script;
}

namespace {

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

void dispatch_page_event(Application& app, const std::string& label, std::string_view event_name, const Json& payload) {
    if (auto script = strict_page_event_script(event_name, payload)) deliver_if_on_vaskor(app, label, std::move(*script));
}

void dispatch_page_event(Application& app, const std::string& label, std::string_view event_name,
                         const OrderedJson& payload) {
    if (auto script = strict_page_event_script(event_name, payload)) deliver_if_on_vaskor(app, label, std::move(*script));
}

void dispatch_page_script(Application& app, const std::string& label, std::string_view constant_script) {
    deliver_if_on_vaskor(app, label, std::string(constant_script));
}

void dispatch_page_event_everywhere(Application& app, std::string_view event_name, const OrderedJson& payload,
                                    const std::optional<std::string>& skip_label) {
    if (auto json = serialise_strictly(payload)) deliver_everywhere(app, page_event_script(event_name, *json), skip_label);
}

void dispatch_page_script_everywhere(Application& app, std::string_view constant_script,
                                     const std::optional<std::string>& skip_label) {
    deliver_everywhere(app, std::string(constant_script), skip_label);
}

}  // namespace zelk
