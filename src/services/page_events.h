// Events raised in pages: `new CustomEvent(name, {detail: payload})` for events with data, a
// constant script for events without. Every subsystem sends its page events through a
// `PageEventSink`; the application's sink delivers them to the windows, tests record them.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    // The same with the payload already written as compact JSON text (by a writer that builds the
    // text the strict serialisation of its value would be), for events raised many times a second.
    // A sink that keeps values reads the text back.
    virtual void dispatch_json(const std::string& label, std::string_view event_name, std::string_view payload_json);
    // Raises a constant script's event (an event without data) under the same rule.
    virtual void dispatch_script(const std::string& label, std::string_view constant_script) = 0;
    // The same for every window (except `skip_label`, when given).
    virtual void dispatch_everywhere(std::string_view event_name, const OrderedJson& payload,
                                     const std::optional<std::string>& skip_label = std::nullopt) = 0;
    virtual void dispatch_script_everywhere(std::string_view constant_script,
                                            const std::optional<std::string>& skip_label = std::nullopt) = 0;
};

// The sink of the running application: the origin check and the evaluation are one task on the
// main thread, so a window that navigated away in between gets nothing. Events raised while that
// task waits for its turn join it, and each window gets them as one script (see
// `page_event_batch_script`): a run streams hundreds of events a second, and one evaluation per
// event would keep the page's main thread busy with little more than the evaluations themselves.
// The events of every window keep the order in which they were raised. The loop and the window
// table must outlive the sink.
class WindowPageEvents final : public PageEventSink {
public:
    WindowPageEvents(EventLoop& loop, WindowSystem& windows) : loop_(loop), windows_(windows) {}
    WindowPageEvents(const WindowPageEvents&) = delete;
    WindowPageEvents& operator=(const WindowPageEvents&) = delete;

    void dispatch(const std::string& label, std::string_view event_name, const Json& payload) override;
    void dispatch(const std::string& label, std::string_view event_name, const OrderedJson& payload) override;
    void dispatch_json(const std::string& label, std::string_view event_name, std::string_view payload_json) override;
    void dispatch_script(const std::string& label, std::string_view constant_script) override;
    void dispatch_everywhere(std::string_view event_name, const OrderedJson& payload,
                             const std::optional<std::string>& skip_label = std::nullopt) override;
    void dispatch_script_everywhere(std::string_view constant_script,
                                    const std::optional<std::string>& skip_label = std::nullopt) override;

private:
    // One event waiting for delivery: to `label`, or to every window but `skip_label`; its script
    // is the bytes [begin, end) of the waiting text.
    struct Pending {
        std::optional<std::string> label;
        std::optional<std::string> skip_label;
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    void deliver(std::optional<std::string> label, std::optional<std::string> skip_label, std::string_view script);
    // The main-thread task: everything queued so far, grouped by window in order.
    void flush();

    EventLoop& loop_;
    WindowSystem& windows_;
    std::mutex mutex_;
    // The scripts of the waiting events, one after the other; a flush swaps it with `spare_text_`,
    // so in a steady stream neither text has to grow again.
    std::string text_;
    std::vector<Pending> pending_;
    bool flush_posted_ = false;
    // Main thread only.
    std::string spare_text_;
    std::vector<Pending> spare_pending_;
    std::string joined_;
};

// A window's share of a batch is handed over in evaluations of about this many bytes at most (one
// longer script goes alone), so that a main thread held up for long never builds one huge script.
inline constexpr std::size_t PAGE_EVENT_BATCH_MAX_BYTES = 1024 * 1024;

// One script that runs the given scripts in order as separate statements: the same text when there
// is one, otherwise each in its own `try` block, so that a script that throws does not keep the
// ones after it from running.
std::string page_event_batch_script(std::span<const std::string_view> scripts);
// The same, written into `out` (its old content replaced).
void write_page_event_batch_script(std::span<const std::string_view> scripts, std::string& out);

// "window.dispatchEvent(new CustomEvent('<name>', { detail: <json> }))".
std::string page_event_script(std::string_view event_name, std::string_view payload_json);

}  // namespace zelk
