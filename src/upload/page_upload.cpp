/*
 * Turns a page's request into a JSON-RPC `tools/call` message and dispatches it in process. The
 * arguments are parsed and the two ids checked first; the message is then rebuilt from the parsed
 * values, and the reply's `result` member is unwrapped for the caller.
 */
#include "upload/page_upload.h"

#include "upload/local_upload_mcp.h"

namespace zelk {

Result<Json> local_agent_upload_file(const UploadServices& services, const PageUploadRequest& request) {
    // Settles only shape and types: an empty key still gets past this point, since the length and
    // character rules sit in `check_upload_arguments`.
    auto arguments = deserialize_upload_arguments(request.arguments);
    if (!arguments) return fail("Invalid upload arguments");
    if (!is_canonical_uuid(request.actor_id) || !is_canonical_uuid(request.workspace_id)) {
        return fail("Invalid actor/workspace");
    }
    UploadToolContext context;
    context.services = services;
    context.actor = request.actor_id;
    context.workspace = request.workspace_id;
    context.workspace_label = request.workspace_label;
    context.locale = request.locale;
    context.active_run_id = [] { return std::optional<std::string>(DIRECT_PICKER_RUN_ID); };

    // Through the endpoint's own request handling, so that a page call checks and answers exactly
    // as an agent's call does.
    const Json message{
        {"id", 1},
        {"jsonrpc", "2.0"},
        {"method", "tools/call"},
        {"params",
         {{"arguments",
           {{"idempotency_key", arguments->idempotency_key},
            {"path_hint", arguments->path_hint ? Json(*arguments->path_hint) : Json(nullptr)}}},
          {"name", std::string(UPLOAD_TOOL_NAME)}}},
    };
    const auto response = handle_upload_mcp_request(
        message, [&context](const Arguments& checked) { return call_upload_tool(context, checked); });
    // A reply without `result` becomes a successful Result holding JSON null, so callers must test
    // for null as well as for failure.
    if (!response || !response->is_object() || !response->contains("result")) return Json(nullptr);
    return response->at("result");
}

}  // namespace zelk
