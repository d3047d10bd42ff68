// A page-event sink that keeps what it is given, for tests of the subsystems below the shell.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "services/page_events.h"

namespace zelk::test {

struct RecordedPageEvent {
    std::string label;  // empty for an event sent to every window
    std::string name;   // the event's name; for a constant script, the script
    Json detail;        // null for a constant script
};

class RecordingPageEvents final : public PageEventSink {
public:
    void dispatch(const std::string& label, std::string_view event_name, const Json& payload) override {
        add({label, std::string(event_name), payload});
    }
    void dispatch(const std::string& label, std::string_view event_name, const OrderedJson& payload) override {
        add({label, std::string(event_name), Json::parse(payload.dump())});
    }
    void dispatch_script(const std::string& label, std::string_view constant_script) override {
        add({label, std::string(constant_script), nullptr});
    }
    void dispatch_everywhere(std::string_view event_name, const OrderedJson& payload,
                             const std::optional<std::string>& = std::nullopt) override {
        add({"", std::string(event_name), Json::parse(payload.dump())});
    }
    void dispatch_script_everywhere(std::string_view constant_script,
                                    const std::optional<std::string>& = std::nullopt) override {
        add({"", std::string(constant_script), nullptr});
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    std::vector<RecordedPageEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The details of the events of this name, in order.
    std::vector<Json> details(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& event : events_) {
            if (event.name == name) out.push_back(event.detail);
        }
        return out;
    }

private:
    void add(RecordedPageEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::vector<RecordedPageEvent> events_;
};

}  // namespace zelk::test
