// Secure storage of small secrets: generic passwords by (service, account).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace zelk {

class Keychain {
public:
    virtual ~Keychain() = default;
    // The stored text, none when there is no entry, or the storage's error text. Thread-safe.
    virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
    // Stores (replaces) the text. Thread-safe.
    virtual Status set(const std::string& service, const std::string& account, const std::string& value) = 0;
    // Deletes the entry; answers whether there was one. Thread-safe.
    virtual Result<bool> remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace zelk
