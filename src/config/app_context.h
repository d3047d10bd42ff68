// The compiled-in application context: identity, package information, plugin configuration, the
// default window icon, the embedded assets and the access table. Built once at start-up, then only read.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/semver.h"
#include "zelk/build_settings.h"

namespace zelk {

inline constexpr std::string_view PRODUCT_NAME = "Zelk Mirt Vaskor";
// Set in CMakeLists.txt (the project's version), like the installed version file.
inline constexpr std::string_view APP_VERSION = build::APP_VERSION;
inline constexpr std::string_view APP_IDENTIFIER = "mirt.zelk.vaskor.mac";
inline constexpr std::string_view FRONTEND_DIST = "../dist";
inline constexpr std::string_view UPDATE_ENDPOINT_PATH =
    "/api/app/updates/vaskor-mac/{{target}}/{{arch}}/{{current_version}}";
inline constexpr std::string_view DEEP_LINK_SCHEME = "zelkvaskor";

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::string minimum_system_version;
};

// One embedded file, stored Brotli-compressed.
struct EmbeddedAsset {
    std::span<const unsigned char> compressed;
    std::string mime_type;
};

// Read-only map from a path beginning with "/" to a stored file.
class EmbeddedAssets {
public:
    explicit EmbeddedAssets(std::map<std::string, EmbeddedAsset, std::less<>> entries) : entries_(std::move(entries)) {}
    // The served (decompressed) bytes of `path`, or none when there is no such asset. Thread-safe.
    std::optional<std::string> get(std::string_view path) const;
    std::optional<std::string> mime_type(std::string_view path) const;
    std::vector<std::string> paths() const;
    std::size_t stored_size(std::string_view path) const;

private:
    std::map<std::string, EmbeddedAsset, std::less<>> entries_;
};

// The assets compiled into this program.
EmbeddedAssets compiled_assets();

struct AccessTable;

struct AppContext {
    std::string product_name;
    std::string version_text;
    std::string identifier;
    std::string frontend_dist;
    BundleSettings bundle;
    PackageInfo package;
    Json plugins;                                      // "deep-link" and "updater", members sorted
    std::span<const unsigned char> default_icon_rgba;  // 32 x 32 x 4 bytes, rows from the top
    EmbeddedAssets assets;
    std::shared_ptr<const AccessTable> access_table;  // filled by the access-control builder
};

// Assembles the context from the constants of the build. Fails only on a programming error.
Result<std::shared_ptr<const AppContext>> build_app_context(EmbeddedAssets assets);

// "https://<host of the API base>/api/app/updates/vaskor-mac/{{target}}/{{arch}}/{{current_version}}".
std::string update_endpoint_template();

}  // namespace zelk
