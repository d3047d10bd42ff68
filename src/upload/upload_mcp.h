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
    // A new connection's first request head, from the moment the connection was made (as far as the
    // system can tell: it may have waited in the listening socket's queue) to the head's last byte.
    // A connection that sends nothing is held back by the system until its first byte, or until
    // this long has passed (rounded up to the system's steps of 1, 3, 7, 15, 31 s and so on), and
    // is then closed as soon as it is taken.
    std::chrono::milliseconds first_head{std::chrono::seconds(10)};
    // A kept connection's next request head, from the end of the previous answer.
    std::chrono::milliseconds idle{std::chrono::seconds(60)};
    // The body of a request whose head passed the checks; a body not complete by then gets 400.
    std::chrono::milliseconds body{std::chrono::seconds(30)};
    // Writing an answer to a client that does not take it.
    std::chrono::milliseconds answer{std::chrono::seconds(30)};
    // How long a new connection's client has, from the moment the connection was made, to send a
    // whole request head before its connection may be closed to make room for another: longer
    // than any delay a busy machine puts between a client's connect and its write.
    std::chrono::milliseconds write_grace{std::chrono::seconds(1)};
    // The most connections held at once that wait for a request head; as many more may be held
    // that are owed an answer (a whole request head has arrived, or a request is under way), so a
    // request never waits behind connections that have sent none. When there is no room, one that
    // waits for a head makes room, judged by what its client has sent: first one whose client
    // ended it, then one that sent a part of a head and stopped, then one that has sent nothing,
    // the oldest of the kind, once its write grace has passed; and for a connection with a whole
    // request head, then one kept alive after an answer. A connection that is owed an answer, or
    // whose grace has not passed, is never closed for another; a new one without a whole head
    // whose grace has passed (it waited that long in the queue) is closed itself. While none can
    // go, the new connection waits, unread, and nothing more is accepted: until a grace ends (at
    // most `write_grace`), or, while every connection is owed an answer, until one is answered.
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
