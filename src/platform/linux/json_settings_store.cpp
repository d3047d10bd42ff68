#include "platform/linux/json_settings_store.h"

#include "base/fs.h"
#include "base/json.h"

namespace zelk {

namespace {
// Far more than any number of window frames; a larger file is not ours to read.
constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 1024 * 1024;
}  // namespace

JsonSettingsStore::JsonSettingsStore(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
    if (!file_) return;
    // Made once at start, before any write: what a write cut short by a kill left beside the file
    // goes now.
    remove_stale_temp_files(*file_);
    auto text = read_file_text(*file_, MAX_SETTINGS_FILE_BYTES);
    if (!text) return;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return;
    for (const auto& [key, value] : parsed->items()) {
        if (value.is_string()) values_[key] = value.get<std::string>();
    }
}

std::optional<std::string> JsonSettingsStore::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void JsonSettingsStore::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(key, value);
    if (!inserted) {
        if (it->second == value) return;
        it->second = value;
    }
    if (!file_) return;
    Json object = Json::object();
    for (const auto& [k, v] : values_) object[k] = v;
    // Written under the lock so two writers never race each other's older snapshot onto disk.
    (void)write_file_atomic(*file_, dump_pretty(object) + "\n", 0600);
}

}  // namespace zelk
