/*
 * Builds the feed's address and turns its HTTP answer into an offer, no offer, or an error. The
 * answer is judged in steps: status, JSON, version, and only for a newer version the remaining
 * fields. The signature is merely decoded from Base64 here; it is neither parsed nor checked
 * against a key.
 */
#include "update/update_feed.h"

#include "base/ascii.h"
#include "base/json.h"
#include "update/minisign.h"
#include "update/update_http.h"

namespace zelk {
namespace {

// Resumes after the inserted text, so a replacement that contains `from` is not expanded again.
// `from` must not be empty: it would match everywhere and the loop might not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A missing name, a null and a value of another type give the same error; an empty text passes.
Result<std::string> required_text(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return fail(std::string("the update feed's answer has no text \"") + name + "\"");
    }
    return it->get<std::string>();
}

// A missing name and an explicit null both mean "not given", while a value of another type is an
// error and not silently dropped.
Result<std::optional<std::string>> optional_text(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(std::string("the update feed's \"") + name + "\" is not a text");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string_view update_target() { return "linux"; }

// Chosen when the program is compiled, so it names the build and not the machine it runs on.
std::string_view update_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string fill_update_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                                 std::string_view current_version) {
    // "{{target}}-{{arch}}/{{current_version}}" with "linux", "x86_64" and "1.2.3" becomes
    // "linux-x86_64/1.2.3". Values go in as they are, without URL escaping, and unknown
    // placeholders stay.
    std::string url(endpoint);
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{arch}}", arch);
    replace_all(url, "{{current_version}}", current_version);
    return url;
}

Result<std::optional<UpdateOffer>> read_update_feed(long status, std::string_view body, const SemVer& current) {
    // Decided before the body is touched, as a 204 has none to parse.
    if (status == 204) return std::optional<UpdateOffer>();
    if (status != 200) return fail("the update feed answered with status " + http_status_text(status));
    auto parsed = parse_json(body);
    if (!parsed) return fail("the update feed's answer is not JSON: " + parsed.error());
    if (!parsed->is_object()) return fail("the update feed's answer is not a JSON object");
    const Json& object = *parsed;
    UpdateOffer offer;
    offer.version = ZELK_TRY_VALUE(required_text(object, "version"));
    auto version = parse_semver(offer.version);
    if (!version) return fail("the update feed's version \"" + offer.version + "\" is not a semantic version");
    offer.semver = std::move(*version);
    // Nothing newer: the rest of the object does not matter.
    if (offer.semver <= current) return std::optional<UpdateOffer>();
    offer.notes = ZELK_TRY_VALUE(optional_text(object, "notes"));
    offer.pub_date = ZELK_TRY_VALUE(optional_text(object, "pub_date"));
    offer.url = ZELK_TRY_VALUE(required_text(object, "url"));
    // Known before anything is downloaded: an archive is fetched over https only.
    if (!ascii_lowercase(offer.url).starts_with("https://")) {
        return fail("the update feed's url is not https: " + offer.url);
    }
    const std::string signature_base64 = ZELK_TRY_VALUE(required_text(object, "signature"));
    auto signature = decode_base64(signature_base64);
    if (!signature) return fail("the update feed's signature is not Base64: " + signature.error());
    offer.signature = std::move(*signature);
    return std::optional<UpdateOffer>(std::move(offer));
}

}  // namespace zelk
