// The desktop's small key-value store on Linux: one JSON object of texts in a file of the data
// folder ("window-frames.json"), read once and rewritten whole on every change.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/settings_store.h"

namespace zelk {

inline constexpr const char* WINDOW_FRAMES_FILE = "window-frames.json";

class JsonSettingsStore final : public SettingsStore {
public:
    // Reads `file` when it exists. A missing, unreadable or malformed file starts the store empty:
    // the frames are a convenience, and the next change writes a good file over it. Without a
    // file the store keeps its values in memory only. The temporary files that writes cut short
    // left beside the file are removed first, so make one store per file, at start.
    explicit JsonSettingsStore(std::optional<std::filesystem::path> file);

    std::optional<std::string> get(const std::string& key) const override;
    void set(const std::string& key, const std::string& value) override;

private:
    std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

}  // namespace zelk
