// Running one libcurl transfer so that a signal ends it at once: the application's end must not wait
// for a server that does not answer.
#pragma once

#include "base/curl_library.h"
#include "base/result.h"

namespace zelk {

class Interrupt;

// How a transfer ended: by itself, with libcurl's code for it, or cut short by the signal.
struct TransferEnd {
    bool cancelled = false;
    CURLcode code = CURLE_OK;
};

// Runs the transfer of `curl` (set up by the caller) on a multi handle of its own rather than with
// curl_easy_perform, so that every wait for the network also watches `cancel`'s descriptor: once it
// is raised, the wait and the transfer end at once (a progress callback would be asked only about
// once a second while nothing moves), and a transfer that has not started is not started. None:
// the transfer ends only by itself or its time limits. Fails with libcurl's text when the transfer
// cannot be run. Blocks. Thread-safe for distinct handles.
Result<TransferEnd> perform_transfer(const CurlLibrary& library, CURL* curl, const Interrupt* cancel);

}  // namespace zelk
