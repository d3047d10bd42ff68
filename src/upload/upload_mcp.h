// What a loopback upload endpoint speaks: JSON-RPC 2.0 over POST /mcp with one tool, the names and
// texts it answers with, and the limits its connections are held to. Shared by the HTTP side
// (loopback_endpoint.h) and the registry that makes the endpoints (local_upload_mcp.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "upload/upload_arguments.h"

namespace zelk {

// The MCP server name under which both agent programs know the endpoint.
inline constexpr std::string_view UPLOAD_SERVER_NAME = "zelk-vaskor-files";
// The child's environment variable that carries the endpoint's bearer token.
inline constexpr std::string_view UPLOAD_TOKEN_ENV = "ZELK_VASKOR_FILE_TOKEN";
inline constexpr std::string_view UPLOAD_MCP_PROTOCOL_VERSION = "2025-03-26";
// The largest request body the endpoint reads.
inline constexpr std::size_t UPLOAD_BODY_LIMIT_BYTES = 16384;

inline constexpr std::string_view UPLOAD_SERVER_START_TEXT = "Cannot start the local file picker tool.";
inline constexpr std::string_view UPLOAD_ADDRESS_TEXT = "Invalid local upload address.";
inline constexpr std::string_view UNKNOWN_UPLOAD_METHOD_TEXT = "Unknown local file tool method";

// How long the endpoint waits for a client, and how many clients it holds at once. Every read has
// a deadline and the connections are capped, so that idle connections (a local process needs no
// token to open them) can neither hold the endpoint nor use up the application's descriptors.
// Time the endpoint spends in a tool call does not count against anyone's deadline: nothing is
// read meanwhile. Tests set short ones.
struct UploadEndpointLimits {
    // A new connection's first request head, from its acceptance to the head's last byte.
    std::chrono::milliseconds first_head{std::chrono::seconds(10)};
    // A kept connection's next request head, from the end of the previous answer.
    std::chrono::milliseconds idle{std::chrono::seconds(60)};
    // The body of a request whose head passed the checks; a body not complete by then gets 400.
    std::chrono::milliseconds body{std::chrono::seconds(30)};
    // Writing an answer to a client that does not take it.
    std::chrono::milliseconds answer{std::chrono::seconds(30)};
    // The most connections held at once. A connection over the cap takes the place of one that
    // waits for a request head, judged by what its client has sent: first one that sent a part of
    // a head and stopped, then one that has sent nothing yet (after a moment's grace to write),
    // then one kept alive after an answer, the oldest of the kind. A connection with a whole
    // request head waiting, or in the middle of a request, is never closed for another; while
    // every one is, the new connection waits, unread, for room.
    std::size_t connections = 16;
};

// Runs one valid tool call and answers its structured content, an object whose "complete" member
// decides whether the call counts as an error. It runs on the endpoint's own thread and may take as
// long as the user needs in the picker; later requests to that endpoint wait meanwhile. It should
// not throw; if it does, that one request is answered 500 and the endpoint carries on.
using UploadToolHandler = std::function<Json(const Arguments&)>;

// Answers one JSON-RPC message: the response object (keys sorted), or none when no reply is due (a
// notification, a batch, anything without "id"). Methods: "ping", "initialize", "tools/list" and
// "tools/call"; anything else is the -32601 error. A "tools/call" of the upload tool always answers
// a result: refused arguments give {"code": "invalid_upload_arguments", "complete": false, "state":
// "refused"} without running `handler`. Runs `handler` on the calling thread. Thread-safe.
std::optional<Json> handle_upload_mcp_request(const Json& message, const UploadToolHandler& handler);

}  // namespace zelk
