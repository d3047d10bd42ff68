/*
 * Builds the read-only application context and hands out the files linked into the program as
 * Brotli data. The asset map holds only spans over that static data, and each read decompresses
 * the file again, so nothing is cached and readers share no changing state. The builder lays down
 * the constants, adds the plugin settings and package data, checks the icon and attaches the
 * access table. The context can be changed only inside the builder and leaves it as a pointer to
 * const.
 */
#include "config/app_context.h"

#include <brotli/decode.h>

#include "config/access_table.h"
#include "zelk/build_settings.h"

extern "C" {
// Each pair gives the first byte of a file and the address one past its last byte. They are
// declared as arrays so that the name itself is the address; declared as pointers, the file's own
// bytes would be read as one.
extern const unsigned char zelk_asset_index_html_br[];
extern const unsigned char zelk_asset_index_html_br_end[];
extern const unsigned char zelk_asset_zelk_logo_png_br[];
extern const unsigned char zelk_asset_zelk_logo_png_br_end[];
extern const unsigned char zelk_default_icon_rgba[];
extern const unsigned char zelk_default_icon_rgba_end[];
}

namespace zelk {

namespace {

std::span<const unsigned char> between(const unsigned char* begin, const unsigned char* end) {
    // Both pointers must belong to the same file, in this order: a reversed pair would become a
    // huge size.
    return {begin, static_cast<std::size_t>(end - begin)};
}

// Works through a 64 KiB buffer, so the decompressed size need not be known beforehand. Truncated
// input ends the loop asking for more input and corrupt input ends it with an error; both give
// none, never partial text.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> input) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (decoder == nullptr) return std::nullopt;
    std::string out;
    const uint8_t* next_in = input.data();
    size_t available_in = input.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[65536];
        uint8_t* next_out = buffer;
        size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder lowers available_out by what it wrote, so the difference is the number of
        // bytes to keep from this round.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    // Released before the result is judged, so the failing return frees the decoder too.
    BrotliDecoderDestroyInstance(decoder);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

// The host part of an "https://host[:port][/...]" base.
std::string host_of(std::string_view base) {
    // A port stays in the result: a base with host h, port 8443 and a path gives "h:8443".
    std::string_view rest = base;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
        rest.remove_prefix(scheme_end + 3);
    const auto end = rest.find_first_of("/?#");
    // Without a delimiter `end` is npos, and substr then takes all the rest.
    return std::string(rest.substr(0, end));
}

}  // namespace

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
    // The path must match a key exactly, leading "/" included. None can also mean that the stored
    // data did not decompress.
    const auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return brotli_decompress(it->second.compressed);
}

std::optional<std::string> EmbeddedAssets::mime_type(std::string_view path) const {
    const auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second.mime_type;
}

std::vector<std::string> EmbeddedAssets::paths() const {
    std::vector<std::string> out;
    for (const auto& [path, asset] : entries_) out.push_back(path);
    return out;
}

std::size_t EmbeddedAssets::stored_size(std::string_view path) const {
    const auto it = entries_.find(path);
    // Counts the compressed bytes, not the served ones; an unknown path gives 0.
    return it == entries_.end() ? 0 : it->second.compressed.size();
}

EmbeddedAssets compiled_assets() {
    std::map<std::string, EmbeddedAsset, std::less<>> entries;
    entries["/index.html"] = {between(zelk_asset_index_html_br, zelk_asset_index_html_br_end), "text/html"};
    entries["/zelk-logo.png"] = {between(zelk_asset_zelk_logo_png_br, zelk_asset_zelk_logo_png_br_end), "image/png"};
    return EmbeddedAssets(std::move(entries));
}

std::string update_endpoint_template() {
    // The scheme is https whatever the base says, and the {{...}} placeholders stay in the text
    // unfilled.
    return "https://" + host_of(build::API_BASE) + std::string(UPDATE_ENDPOINT_PATH);
}

Result<std::shared_ptr<const AppContext>> build_app_context(EmbeddedAssets assets) {
    // The values follow the member order of AppContext. The package and the access table are
    // placeholders here and are filled in below.
    auto context = std::make_shared<AppContext>(AppContext{
        std::string(PRODUCT_NAME), std::string(APP_VERSION), std::string(APP_IDENTIFIER), std::string(FRONTEND_DIST),
        BundleSettings{{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"}, "10.13"},
        PackageInfo{}, Json::object(), between(zelk_default_icon_rgba, zelk_default_icon_rgba_end), std::move(assets),
        nullptr});

    context->plugins["deep-link"] = Json{{"desktop", Json{{"schemes", Json::array({std::string(DEEP_LINK_SCHEME)})}}}};
    context->plugins["updater"] =
        Json{{"endpoints", Json::array({update_endpoint_template()})}, {"pubkey", std::string(build::UPDATE_PUBKEY)}};

    auto version = parse_semver(APP_VERSION);
    if (!version) return fail("configuration: " + version.error());
    context->package = PackageInfo{std::string(PRODUCT_NAME), *version, "Zorovozi VI",
                                   "Zelk Mirt Vaskor \u2014 native macOS shell", "zelk-vaskor-mac"};
    // 32 x 32 pixels of 4 bytes make 4096 bytes.
    if (context->default_icon_rgba.size() != 32 * 32 * 4) return fail("configuration: default icon has the wrong size");
    // The access table is assembled last. Its patterns are constants, so a failure here is a
    // programming error.
    auto access_table = build_access_table();
    if (!access_table) return fail("configuration: " + access_table.error());
    context->access_table = std::move(*access_table);
    return std::shared_ptr<const AppContext>(std::move(context));
}

}  // namespace zelk
