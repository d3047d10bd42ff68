// The reader of the desktop's settings file (the window frames), a file of the data folder: any
// content starts a store whose values are exactly the text members of the file's object (none for
// anything else), and after a change the file the store writes reads back to the same values.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/linux/json_settings_store.h"

namespace {

namespace fs = std::filesystem;

fs::path make_folder() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zelk-fuzz-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path file = make_folder() / zelk::WINDOW_FRAMES_FILE;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    zelk::JsonSettingsStore store(file);
    auto parsed = zelk::parse_json(text);
    const bool object = parsed && parsed->is_object();
    if (object) {
        for (const auto& [key, value] : parsed->items()) {
            const auto held = store.get(key);
            if (value.is_string() ? held != value.get<std::string>() : held.has_value()) std::abort();
        }
    }
    const std::string probe = "zelk-fuzz-probe";
    const bool had_probe = object && parsed->contains(probe);
    if (!had_probe && store.get(probe)) std::abort();

    // A change writes the file whole; read again, it holds every value and the new one.
    store.set(probe, "0,0,800,600");
    zelk::JsonSettingsStore again(file);
    if (again.get(probe) != std::optional<std::string>("0,0,800,600")) std::abort();
    if (object) {
        for (const auto& [key, value] : parsed->items()) {
            if (key == probe || !value.is_string()) continue;
            if (again.get(key) != value.get<std::string>()) std::abort();
        }
    }
    return 0;
}
