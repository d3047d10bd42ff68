// The desktop keychain: generic passwords kept by the Secret Service (GNOME Keyring, KWallet and
// others) through libsecret.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain.h"

namespace zelk {

// Each entry is an item of the default collection with the attributes "service" and "account"
// and the label "Zelk Vaskor: <account>". Nothing is ever written anywhere else: when no Secret
// Service can be reached, every call answers the storage's error text instead.
//
// The calls wait for the Secret Service on the calling thread, each one at most `timeout` (an
// unlock prompt the user leaves open counts against it), and run one at a time. A raised `cancel`
// ends the wait for the call and for its turn at once: the call is cancelled (its prompt
// dismissed) and given up a quarter of a second later should the service not even answer that.
// Thread-safe.
class SecretKeychain final : public Keychain {
public:
    // The D-Bus default for a method call, so a call never waits longer than the bus itself would.
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{25'000};

    explicit SecretKeychain(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    Result<std::optional<std::string>> get(const std::string& service, const std::string& account,
                                           const Interrupt* cancel = nullptr) override;
    Status set(const std::string& service, const std::string& account, const std::string& value,
               const Interrupt* cancel = nullptr) override;
    Result<bool> remove(const std::string& service, const std::string& account,
                        const Interrupt* cancel = nullptr) override;

private:
    std::timed_mutex mutex_;
    std::chrono::milliseconds timeout_;
};

}  // namespace zelk
