#include "platform/linux/json_settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// A write cut short by a kill leaves its temporary file beside the settings file; the store made
// at the next start removes it and reads the file as it was.
TEST(JsonSettingsStore, removes_what_writes_cut_short_left_and_keeps_everything_else) {
    test::TempDir dir;
    const fs::path file = dir.path() / WINDOW_FRAMES_FILE;
    test::write_file(file, R"({"main":"0,0,800,600"})");
    const fs::path stale = dir.path() / ".window-frames.json.0123456789abcdef.tmp";
    const fs::path kept[] = {
        dir.path() / ".local-agent-threads.json.0123456789abcdef.tmp",  // another file's
        dir.path() / ".window-frames.json.tmp",                         // not a name this store writes
    };
    test::write_file(stale, R"({"main":"1,1,1,1")");
    for (const auto& path : kept) test::write_file(path, "");

    JsonSettingsStore store(file);

    EXPECT_FALSE(fs::exists(stale));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(store.get("main"), std::optional<std::string>("0,0,800,600"));
}

}  // namespace
}  // namespace zelk
