// A small key-value store of the desktop's (window frames kept between launches).
#pragma once

#include <optional>
#include <string>

namespace zelk {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    // Thread-safe.
    virtual std::optional<std::string> get(const std::string& key) const = 0;
    // Thread-safe. Failures to persist are dropped: the store is a convenience, never a source of truth.
    virtual void set(const std::string& key, const std::string& value) = 0;
};

}  // namespace zelk
