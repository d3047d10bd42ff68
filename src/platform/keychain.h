// Secure storage of small secrets: generic passwords by (service, account).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace zelk {

class Interrupt;

// A storage that may wait (for a service, for the user to unlock it) stops waiting once the call's
// `cancel` is raised, and a call made after that fails at once; each then answers its error text
// (a store or removal cut short may still have reached the storage). A null `cancel` waits as
// long as the storage itself allows.
class Keychain {
public:
    virtual ~Keychain() = default;
    // The stored text, none when there is no entry, or the storage's error text. Thread-safe.
    virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& account,
                                                   const Interrupt* cancel = nullptr) = 0;
    // Stores (replaces) the text. Thread-safe.
    virtual Status set(const std::string& service, const std::string& account, const std::string& value,
                       const Interrupt* cancel = nullptr) = 0;
    // Deletes the entry; answers whether there was one. Thread-safe.
    virtual Result<bool> remove(const std::string& service, const std::string& account,
                                const Interrupt* cancel = nullptr) = 0;
};

}  // namespace zelk
