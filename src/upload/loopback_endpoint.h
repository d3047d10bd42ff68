// The HTTP side of a loopback upload endpoint: the listening socket on 127.0.0.1, the thread that
// serves it, and the checks every request passes before its body is read. Used by
// local_upload_mcp.cpp only; nothing here names a Boost type.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "base/result.h"
#include "upload/upload_mcp.h"

namespace zelk {

// A listening socket with its event loop, and later the thread that serves it.
class UploadEndpoint;
class OwnedThreads;

struct OpenedUploadEndpoint {
    std::shared_ptr<UploadEndpoint> endpoint;
    // "127.0.0.1:<port>": the listen address as the URL shows it and as the Host header must name it.
    std::string address;
};

// Binds a listening socket on 127.0.0.1 with a port the system picks; its connections will be held
// to `limits`. Fails with UPLOAD_SERVER_START_TEXT when the socket cannot be opened and
// UPLOAD_ADDRESS_TEXT when its address cannot be read back. Nothing is served until
// `serve_upload_mcp`. Thread-safe.
Result<OpenedUploadEndpoint> open_upload_endpoint(const UploadEndpointLimits& limits = {});

// Starts the endpoint's own thread on `threads`, which accepts requests carrying "Bearer <token>"
// and hands their JSON-RPC messages to `handle_upload_mcp_request` with `handler`. Answers a future
// that is ready once the thread has ended and let go of the endpoint. The caller owns `threads`: it
// asks the endpoint to end (`stop_upload_endpoint`) and joins them. Fails with
// UPLOAD_SERVER_START_TEXT when no thread can be started. Call once per endpoint. Thread-safe.
Result<std::shared_future<void>> serve_upload_mcp(const std::shared_ptr<UploadEndpoint>& endpoint, std::string token,
                                                  UploadToolHandler handler, OwnedThreads& threads);

// Asks the endpoint's thread to end: it finishes the request it is working on, then closes the
// listening socket and every connection. Returns at once. Thread-safe.
void stop_upload_endpoint(UploadEndpoint& endpoint);

}  // namespace zelk
