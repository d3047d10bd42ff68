// The native file chooser of an upload: the only authority on which file is read. The caller's
// path only chooses the folder it starts in. It runs on the main thread while the tool call's
// thread waits, and closes itself as soon as the run that asked for the file is gone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "upload/upload_session.h"

namespace zelk {

inline constexpr std::string_view PICKER_UNAVAILABLE = "picker_unavailable";
inline constexpr std::string_view FILE_SELECTION_CANCELLED = "file_selection_cancelled";

// What the picker needs of the desktop.
struct UploadPickerHost {
    EventLoop* loop = nullptr;
    Dialogs* dialogs = nullptr;
    // Tells the user why no chooser could be opened; runs on the main thread. May be empty.
    std::function<void()> show_refused_alert;
};

struct UploadPickerTexts {
    std::string title;
    std::string message;
    std::string accept_title;
};

// Tells the user that the desktop refused to open a file chooser, naming the version that waits to
// be installed when there is one (`ready_version`). Swedish only. Runs on the main thread (from
// another thread it waits for it) and returns once the user has dismissed it. Never fails.
// Thread-safe.
void show_picker_refused_alert(EventLoop& loop, Dialogs* dialogs, const std::optional<std::string>& ready_version);

// Swedish for the locale "sv" exactly, English otherwise.
UploadPickerTexts upload_picker_texts(std::string_view workspace_label, std::string_view workspace,
                                      std::string_view locale);

// The folder holding the hinted path; none for "/", an empty path or a folder that is not UTF-8.
std::optional<std::string> picker_start_folder(const std::optional<std::string>& path_hint);

// The chosen file's path, or UPLOAD_SESSION_INACTIVE, FILE_SELECTION_CANCELLED or
// PICKER_UNAVAILABLE. Blocks until the main thread has answered; must not run on it.
Result<std::string> request_upload_picker(const UploadPickerHost& host, std::string_view workspace_label,
                                          std::string_view workspace, std::string_view locale,
                                          const std::optional<std::string>& path_hint,
                                          const RunCurrentCheck& run_current);

}  // namespace zelk
