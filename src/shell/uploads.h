// How the upload tool reaches the application: its keychain, data folder, file chooser and the
// maker's services. Used by the page command and by the run start that makes upload endpoints.
#pragma once

#include "upload/local_upload_mcp.h"
#include "upload/upload_tool.h"

namespace zelk {

class Application;

// The application's services for upload tool calls. Thread-safe; the application must outlive them.
UploadServices upload_services(Application& app);

// What making a loopback upload endpoint needs: each endpoint gets a tool context of its own.
UploadContext upload_context(Application& app);

}  // namespace zelk
