/*
 * Maps one parsed JSON-RPC message to its response object and keeps no state between messages. The
 * entry point drops messages that get no reply, a dispatcher picks a result by method name, and a
 * tool call has its arguments parsed and checked before the handler sees them. A missing result
 * travels back as an empty optional, which the entry point turns into the single error it sends.
 */
#include "upload/upload_mcp.h"

#include <string>
#include <utility>

namespace zelk {
namespace {

constexpr int UNKNOWN_METHOD_CODE = -32601;

Json tool_call_result(const Json& params, const UploadToolHandler& handler) {
    const Json arguments = params.contains("arguments") ? params.at("arguments") : Json(nullptr);
    Json structured;
    auto read = deserialize_upload_arguments(arguments);
    // A set value from check_upload_arguments means refusal, so the handler runs only on arguments
    // that both parsed and passed the check.
    if (!read || check_upload_arguments(*read)) {
        structured = Json{{"code", std::string(INVALID_UPLOAD_ARGUMENTS)}, {"complete", false}, {"state", "refused"}};
    } else {
        structured = handler(*read);
    }
    // Only a boolean true counts as complete: an answer of {"complete": "true"}, or one that is no
    // object, is sent with "isError" true.
    const bool complete = structured.is_object() && structured.contains("complete") &&
                          structured.at("complete").is_boolean() && structured.at("complete").get<bool>();
    // Braced initialisers are evaluated left to right, so the text is dumped before `structured`
    // is moved into the last member. With the move first, the text would describe an emptied
    // value.
    return Json{
        {"content", Json::array({Json{{"text", dump_compact(structured)}, {"type", "text"}}})},
        {"isError", !complete},
        {"structuredContent", std::move(structured)},
    };
}

// The result of a known method, or none for anything the endpoint does not offer.
std::optional<Json> method_result(const Json& message, const UploadToolHandler& handler) {
    const auto method_it = message.find("method");
    if (method_it == message.end() || !method_it->is_string()) return std::nullopt;
    const std::string& method = method_it->get_ref<const std::string&>();
    if (method == "ping") return Json::object();
    if (method == "initialize") {
        return Json{{"capabilities", {{"tools", Json::object()}}},
                    {"protocolVersion", std::string(UPLOAD_MCP_PROTOCOL_VERSION)},
                    {"serverInfo", {{"name", std::string(UPLOAD_SERVER_NAME)}, {"version", "1"}}}};
    }
    if (method == "tools/list") return Json{{"tools", Json::array({upload_tool_descriptor()})}};
    if (method == "tools/call") {
        const auto params = message.find("params");
        // Bad params or another tool's name end in the same error as an unknown method, whereas
        // bad arguments to the right tool become a "refused" result.
        if (params == message.end() || !params->is_object()) return std::nullopt;
        const auto name = params->find("name");
        if (name == params->end() || !name->is_string() || name->get_ref<const std::string&>() != UPLOAD_TOOL_NAME) {
            return std::nullopt;
        }
        return tool_call_result(*params, handler);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Json> handle_upload_mcp_request(const Json& message, const UploadToolHandler& handler) {
    // The key's presence decides, not its value: a message with "id": null is answered and null is
    // echoed.
    if (!message.is_object() || !message.contains("id")) return std::nullopt;
    Json response{{"id", message.at("id")}, {"jsonrpc", "2.0"}};
    if (auto result = method_result(message, handler)) {
        response["result"] = std::move(*result);
    } else {
        response["error"] = Json{{"code", UNKNOWN_METHOD_CODE}, {"message", std::string(UNKNOWN_UPLOAD_METHOD_TEXT)}};
    }
    return response;
}

}  // namespace zelk
