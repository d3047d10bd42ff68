// A GNOME Keyring daemon serving the Secret Service on the test's own session bus.
#pragma once

#include "child/child_process.h"
#include "base/result.h"

namespace zelk::e2e {

// Starts the daemon with an empty login password (one empty line on its input, so that its login
// keyring exists and stores need no prompt) and waits until it owns the Secret Service name on
// this session bus. The caller stops it with kill_process_group.
Result<ChildProcess> start_keyring();

}  // namespace zelk::e2e
