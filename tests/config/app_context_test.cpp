/*
 * Checks what the application carries built in and where it keeps its data. The context tests
 * compare identity, version, icon and plugin settings with fixed values, and the asset test reads
 * the splash page and logo back as a page would receive them. The data folder test works on the
 * real file system under a temporary XDG_DATA_HOME, a setting of the whole process that it puts
 * back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "config/app_context.h"
#include "platform/linux/data_dir.h"
#include "support/test_support.h"
#include "zelk/build_settings.h"

namespace zelk {
namespace {

// Reads four bytes with the highest first, as PNG stores its numbers: 00 00 04 00 gives 4 << 8, or
// 1024. Without the casts to unsigned char, a byte from 0x80 up could be sign-extended and spoil
// the higher bits. The caller must make sure that at + 3 lies within the string.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

TEST(AppContext, carries_the_identity_and_package_information) {
    auto context = build_app_context(compiled_assets());
    ASSERT_TRUE(context) << context.error();
    const AppContext& c = **context;
    EXPECT_EQ(c.product_name, "Zelk Mirt Vaskor");
    EXPECT_EQ(c.identifier, "mirt.zelk.vaskor.mac");
    EXPECT_EQ(c.package.version, *parse_semver("1.4.47"));
    EXPECT_EQ(c.package.version.to_string(), "1.4.47");
    EXPECT_EQ(c.package.description.size(), 39u);
    EXPECT_EQ(c.package.package_name, "zelk-vaskor-mac");
    // At four bytes per RGBA pixel this makes 1024 pixels, as in an icon of 32 by 32.
    EXPECT_EQ(c.default_icon_rgba.size(), 4096u);
}

TEST(AppContext, has_exactly_the_deep_link_and_updater_plugins) {
    auto context = build_app_context(compiled_assets());
    ASSERT_TRUE(context);
    const Json& plugins = (*context)->plugins;
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins["deep-link"], Json::parse(R"({"desktop":{"schemes":["zelkvaskor"]}})"));
    const Json& endpoints = plugins["updater"]["endpoints"];
    ASSERT_EQ(endpoints.size(), 1u);
    const std::string endpoint = endpoints[0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    // The placeholders must still stand unfilled in the settings. Only both ends of the address
    // are compared, so the host is left open.
    EXPECT_TRUE(endpoint.ends_with("/api/app/updates/vaskor-mac/{{target}}/{{arch}}/{{current_version}}"));
    const std::string pubkey = plugins["updater"]["pubkey"];
    // The comparison with the build setting would also hold if both were cut short; the fixed
    // length rules that out.
    EXPECT_EQ(pubkey.size(), 152u);
    EXPECT_EQ(pubkey, build::UPDATE_PUBKEY);
}

TEST(EmbeddedAssets, serve_the_splash_page_and_the_logo_decompressed) {
    const EmbeddedAssets assets = compiled_assets();
    EXPECT_EQ(assets.paths(), (std::vector<std::string>{"/index.html", "/zelk-logo.png"}));
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page);
    // Counted in bytes, not characters: in UTF-8 the "Ö" of the page takes two and the "…" three.
    EXPECT_EQ(page->size(), 977u);
    // The relative name resolves against /index.html to /zelk-logo.png, the other path listed
    // above.
    EXPECT_NE(page->find("src=\"zelk-logo.png\""), std::string::npos);
    EXPECT_NE(page->find("Öppnar Zelk Vaskor…"), std::string::npos);
    // Being smaller in storage than when served shows that the page is kept compressed.
    EXPECT_LT(assets.stored_size("/index.html"), page->size());

    auto logo = assets.get("/zelk-logo.png");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->size(), 331'960u);
    // Checked first because the offsets below hold only for a PNG: 8 bytes of signature, 4 of
    // chunk length, the type at 12, then width at 16 and height at 20.
    ASSERT_EQ(logo->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(logo->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(*logo, 16), 1024u);
    EXPECT_EQ(be32(*logo, 20), 1024u);
    EXPECT_EQ((*logo)[24], 8);  // bit depth
    EXPECT_EQ((*logo)[25], 6);  // RGBA
    EXPECT_EQ((*logo)[28], 0);  // not interlaced
    EXPECT_FALSE(assets.get("/missing.html"));
}

TEST(DataFolder, is_the_identifier_under_xdg_data_home_created_private) {
    test::TempDir dir;
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the text that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    auto folder = resolve_app_data_dir("mirt.zelk.vaskor.mac");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->filename(), "mirt.zelk.vaskor.mac");
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    // The mask removes the file type bits, leaving the permissions: full access for the owner,
    // none for others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A file where the folder should be is an error, not a crash.
    test::write_file(dir.path() / "data" / "other", "x");
    EXPECT_FALSE(resolve_app_data_dir("other"));
    // The pointer is only tested, not read: it tells an unset variable from an empty one, which
    // the saved copy cannot.
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zelk
