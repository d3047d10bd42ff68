// Events raised in pages: `new CustomEvent(name, {detail: payload})` for events with data, a
// constant script for events without. Every subsystem sends its page events through a
// `PageEventSink`; the application's sink delivers them to the windows, tests record them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zelk {

class EventLoop;
class WindowSystem;

class PageEventSink {
public:
    virtual ~PageEventSink() = default;

    // Raises the event in the window's page, only if the page is on the Vaskor origin when the
    // event is delivered. A payload that cannot be serialised faithfully (text that is not valid
    // UTF-8) sends nothing. Thread-safe; never waits.
    virtual void dispatch(const std::string& label, std::string_view event_name, const Json& payload) = 0;
    virtual void dispatch(const std::string& label, std::string_view event_name, const OrderedJson& payload) = 0;
    // Raises a constant script's event (an event without data) under the same rule.
    virtual void dispatch_script(const std::string& label, std::string_view constant_script) = 0;
    // The same for every window (except `skip_label`, when given).
    virtual void dispatch_everywhere(std::string_view event_name, const OrderedJson& payload,
                                     const std::optional<std::string>& skip_label = std::nullopt) = 0;
    virtual void dispatch_script_everywhere(std::string_view constant_script,
                                            const std::optional<std::string>& skip_label = std::nullopt) = 0;
};

// The sink of the running application: the origin check and the evaluation are one task on the
// main thread, so a window that navigated away in between gets nothing. The loop and the window
// table must outlive the sink.
class WindowPageEvents final : public PageEventSink {
public:
    WindowPageEvents(EventLoop& loop, WindowSystem& windows) : loop_(loop), windows_(windows) {}

    void dispatch(const std::string& label, std::string_view event_name, const Json& payload) override;
    void dispatch(const std::string& label, std::string_view event_name, const OrderedJson& payload) override;
    void dispatch_script(const std::string& label, std::string_view constant_script) override;
    void dispatch_everywhere(std::string_view event_name, const OrderedJson& payload,
                             const std::optional<std::string>& skip_label = std::nullopt) override;
    void dispatch_script_everywhere(std::string_view constant_script,
                                    const std::optional<std::string>& skip_label = std::nullopt) override;

private:
    void deliver(const std::string& label, std::string script);
    void deliver_everywhere(std::string script, const std::optional<std::string>& skip_label);

    EventLoop& loop_;
    WindowSystem& windows_;
};

// "window.dispatchEvent(new CustomEvent('<name>', { detail: <json> }))".
std::string page_event_script(std::string_view event_name, std::string_view payload_json);

}  // namespace zelk
