// In-memory keychain and settings store.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/keychain.h"
#include "platform/settings_store.h"

namespace zelk {

// Answers at once: it never waits, so a `cancel` is never looked at.
class HeadlessKeychain final : public Keychain {
public:
    Result<std::optional<std::string>> get(const std::string& service, const std::string& account,
                                           const Interrupt* cancel = nullptr) override;
    Status set(const std::string& service, const std::string& account, const std::string& value,
               const Interrupt* cancel = nullptr) override;
    Result<bool> remove(const std::string& service, const std::string& account,
                        const Interrupt* cancel = nullptr) override;
    // Makes every later call fail with `error` (none restores). Thread-safe.
    void fail_with(std::optional<std::string> error);

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> error_;
};

class HeadlessSettingsStore final : public SettingsStore {
public:
    std::optional<std::string> get(const std::string& key) const override;
    void set(const std::string& key, const std::string& value) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

}  // namespace zelk
