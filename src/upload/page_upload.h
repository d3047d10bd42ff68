// The page's own upload: the same tool call an agent run makes through its loopback endpoint, run
// in process for a session that is not tied to any run.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "upload/upload_tool.h"

namespace zelk {

// The run id a page call serves; it is current for the whole call.
inline constexpr std::string_view DIRECT_PICKER_RUN_ID = "direct-picker";

struct PageUploadRequest {
    std::string actor_id;
    std::string workspace_id;
    std::string workspace_label;
    std::string locale;
    Json arguments;
};

// The tool result {"content", "isError", "structuredContent"} exactly as the endpoint answers it,
// or "Invalid upload arguments" / "Invalid actor/workspace" when the request itself is refused.
// Blocks for the picker and the upload; must not run on the main thread.
Result<Json> local_agent_upload_file(const UploadServices& services, const PageUploadRequest& request);

}  // namespace zelk
