/*
 * Keeps secrets and settings in mutex-guarded maps that last only as long as their object.
 * Keychain calls look at the scripted error before they touch the entries, while the settings
 * store has no way to fail.
 */
#include "platform/headless/headless_storage.h"

namespace zelk {

Result<std::optional<std::string>> HeadlessKeychain::get(const std::string& service, const std::string& account,
                                                         const Interrupt*) {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    const auto it = entries_.find({service, account});
    // A missing entry is a success holding none, which callers can tell apart from a failure and
    // from a stored empty text.
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Status HeadlessKeychain::set(const std::string& service, const std::string& account, const std::string& value,
                             const Interrupt*) {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    entries_[{service, account}] = value;
    return {};
}

Result<bool> HeadlessKeychain::remove(const std::string& service, const std::string& account, const Interrupt*) {
    std::lock_guard lock(mutex_);
    // Failing before the erase keeps the entries intact, so they are back once the error is
    // cleared.
    if (error_) return fail(*error_);
    return entries_.erase({service, account}) != 0;
}

void HeadlessKeychain::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::optional<std::string> HeadlessSettingsStore::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void HeadlessSettingsStore::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}

}  // namespace zelk
