// The JSON-RPC dispatch of the loopback upload endpoint, which reads whatever body an agent (or
// anything else that has the token) posts: exactly the messages with an "id" get an answer; the
// answer carries that id unchanged, "jsonrpc" "2.0" and one of "result" and "error"; the tool runs
// only for a call of the upload tool whose arguments pass their check, and its answer always says
// whether the call is an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "upload/local_upload_mcp.h"

namespace {

bool is_upload_call(const zelk::Json& message) {
    const zelk::Json* params = zelk::find_member(message, "params");
    return zelk::string_member(message, "method") == std::optional<std::string>("tools/call") && params != nullptr &&
           params->is_object() &&
           zelk::string_member(*params, "name") == std::optional<std::string>("zelk_upload_local_file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto message = zelk::parse_json(body);
    if (!message) return 0;
    int calls = 0;
    const zelk::UploadToolHandler handler = [&calls](const zelk::Arguments&) {
        ++calls;
        // Odd on purpose: the answer's "isError" follows "complete" being the boolean true only.
        return zelk::Json{{"complete", calls % 2 == 0 ? zelk::Json(true) : zelk::Json("true")}, {"state", "x"}};
    };
    const auto reply = zelk::handle_upload_mcp_request(*message, handler);

    const bool has_id = message->is_object() && message->contains("id");
    if (reply.has_value() != has_id) std::abort();
    if (!reply) {
        if (calls != 0) std::abort();
        return 0;
    }
    if (!reply->is_object() || reply->size() != 3 || reply->at("jsonrpc") != "2.0") std::abort();
    if (reply->at("id") != message->at("id")) std::abort();
    if (reply->contains("result") == reply->contains("error")) std::abort();
    if (reply->contains("error")) {
        if (reply->at("error") != zelk::Json{{"code", -32601}, {"message", "Unknown local file tool method"}}) {
            std::abort();
        }
        if (calls != 0) std::abort();
    }
    if (calls > 1 || (calls == 1 && !is_upload_call(*message))) std::abort();
    if (is_upload_call(*message)) {
        const zelk::Json& result = reply->at("result");
        const zelk::Json& structured = result.at("structuredContent");
        const bool complete =
            structured.is_object() && structured.contains("complete") && structured.at("complete") == true;
        if (result.at("isError") != !complete) std::abort();
        if (result.at("content").at(0).at("text") != zelk::dump_compact(structured)) std::abort();
        // Refused arguments never reach the tool, and say so.
        if (calls == 0 &&
            structured != zelk::Json{{"code", "invalid_upload_arguments"}, {"complete", false}, {"state", "refused"}}) {
            std::abort();
        }
    }
    // What goes back over the wire reads back as itself.
    auto again = zelk::parse_json(zelk::dump_compact(*reply));
    if (!again || *again != *reply) std::abort();
    return 0;
}
