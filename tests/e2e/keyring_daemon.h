// A GNOME Keyring daemon serving the Secret Service on the test's own session bus.
#pragma once

#include <atomic>
#include <memory>

#include "child/child_process.h"
#include "base/result.h"

namespace zelk::e2e {

// Starts the daemon with an empty login password (one empty line on its input, so that its login
// keyring exists and stores need no prompt) and waits until it owns the Secret Service name on
// this session bus. The caller stops it with kill_process_group.
Result<ChildProcess> start_keyring();

// A Secret Service that takes the name on this session bus and then never answers a call, as a
// locked keyring waiting on its unlock prompt looks to its callers: every method call that reaches
// it is dropped unanswered. It runs on a private connection of this process, so the calls of the
// code under test travel over the shared one, and it holds the name until it is let go of.
class SilentSecretService {
public:
    static Result<std::unique_ptr<SilentSecretService>> start();
    ~SilentSecretService();
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    // How many method calls it has dropped so far. Thread-safe.
    int calls_dropped() const { return dropped_ != nullptr ? dropped_->load() : 0; }

private:
    SilentSecretService() = default;
    // The private connection (a GDBusConnection), kept out of this header's includes.
    void* connection_ = nullptr;
    // Owned by the connection's filter.
    std::atomic<int>* dropped_ = nullptr;
};

}  // namespace zelk::e2e
