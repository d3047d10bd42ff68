#include "base/curl_transfer.h"

#include "base/interrupt.h"

namespace zelk {
namespace {

// How long one wait for the transfer's sockets lasts at most when nothing else ends it: libcurl
// shortens it to its own next timer, and the signal's descriptor ends it at once.
constexpr int TRANSFER_WAIT_MS = 1'000;

}  // namespace

Result<TransferEnd> perform_transfer(const CurlLibrary& library, CURL* curl, const Interrupt* cancel) {
    const auto cancelled = [cancel] { return cancel != nullptr && cancel->raised(); };
    if (cancelled()) return TransferEnd{true, CURLE_ABORTED_BY_CALLBACK};
    CurlMultiHandle multi(library.multi_init());
    if (!multi) return fail("the HTTP client is unavailable");
    if (const CURLMcode added = library.multi_add_handle(multi.get(), curl); added != CURLM_OK) {
        return fail(library.multi_strerror(added));
    }
    // Taken off again before either handle goes, however the transfer ends.
    struct Attached {
        const CurlLibrary& library;
        CURLM* multi;
        CURL* curl;
        ~Attached() { library.multi_remove_handle(multi, curl); }
    } attached{library, multi.get(), curl};

    curl_waitfd signal{cancel != nullptr ? cancel->fd() : -1, CURL_WAIT_POLLIN, 0};
    const unsigned watched = signal.fd >= 0 ? 1 : 0;
    // Without a descriptor the flag is looked at between shorter waits.
    const int wait_ms =
        cancel != nullptr && watched == 0 ? static_cast<int>(Interrupt::FALLBACK_POLL.count()) : TRANSFER_WAIT_MS;
    for (;;) {
        int running = 0;
        if (const CURLMcode performed = library.multi_perform(multi.get(), &running); performed != CURLM_OK) {
            return fail(library.multi_strerror(performed));
        }
        if (running == 0) break;
        if (const CURLMcode polled =
                library.multi_poll(multi.get(), watched ? &signal : nullptr, watched, wait_ms, nullptr);
            polled != CURLM_OK) {
            return fail(library.multi_strerror(polled));
        }
        if (cancelled()) return TransferEnd{true, CURLE_ABORTED_BY_CALLBACK};
    }
    int left = 0;
    while (const CURLMsg* message = library.multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
            return TransferEnd{false, message->data.result};
    }
    return fail("the transfer ended without a result");
}

}  // namespace zelk
