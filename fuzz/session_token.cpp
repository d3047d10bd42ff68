// The session token's claims, which an upload reads from the token the page stored: whatever the
// token holds, an upload borrows it only when its payload names the upload's actor and workspace,
// has not expired, and claims no kind of session that may not upload; the borrowed token is the
// stored one unchanged; and a payload is only read from canonical Base64url.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/keychain.h"
#include "upload/upload_session.h"

namespace {

const std::string ACTOR = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string WORKSPACE = "9b2c1a4e-5d6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::int64_t NOW = 1'750'000'000;

class OneSecret final : public zelk::Keychain {
public:
    std::string token;
    zelk::Result<std::optional<std::string>> get(const std::string&, const std::string& account,
                                                 const zelk::Interrupt* = nullptr) override {
        if (account != "zelk_token") return std::optional<std::string>();
        return std::optional<std::string>(token);
    }
    zelk::Status set(const std::string&, const std::string&, const std::string&,
                     const zelk::Interrupt* = nullptr) override {
        return {};
    }
    zelk::Result<bool> remove(const std::string&, const std::string&, const zelk::Interrupt* = nullptr) override {
        return false;
    }
};

std::string encode_base64url(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n =
            (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += ALPHABET[(n >> shift) & 63];
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        for (int shift : {18, 12, 6}) out += ALPHABET[(n >> shift) & 63];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static OneSecret* keychain = new OneSecret();
    keychain->token.assign(reinterpret_cast<const char*>(data), size);
    const std::string& token = keychain->token;
    const zelk::SessionStore store{keychain, "fuzz.zelk", [] { return NOW; }};

    if (zelk::check_upload_session(store, ACTOR, WORKSPACE, [] { return false; }).error() !=
        "upload_session_inactive") {
        std::abort();
    }
    const auto borrowed = zelk::check_upload_session(store, ACTOR, WORKSPACE, [] { return true; });

    // The payload as the check reads it: the text between the first and the second dot.
    const auto first_dot = token.find('.');
    std::optional<zelk::Json> payload;
    if (first_dot != std::string::npos) {
        const auto end = token.find('.', first_dot + 1);
        const std::string_view text = std::string_view(token).substr(
            first_dot + 1, end == std::string::npos ? std::string::npos : end - first_dot - 1);
        if (auto decoded = zelk::decode_base64url(text)) {
            if (encode_base64url(*decoded) != text) std::abort();  // only the canonical form is read
            if (auto parsed = zelk::parse_json(*decoded)) payload = std::move(*parsed);
        }
    }
    if (!borrowed) {
        if (borrowed.error() != "session_required" && borrowed.error() != "session_actor_workspace_changed")
            std::abort();
        return 0;
    }
    if (*borrowed != token || !payload || !payload->is_object()) std::abort();
    if (zelk::string_member(*payload, "sub") != ACTOR || zelk::string_member(*payload, "wid") != WORKSPACE)
        std::abort();
    const zelk::Json& exp = payload->at("exp");
    if (!exp.is_number_integer() ||
        (exp.is_number_unsigned() ? exp.get<std::uint64_t>() <= std::uint64_t(NOW) : exp.get<std::int64_t>() <= NOW)) {
        std::abort();
    }
    if (zelk::has_forbidden_session_claim(*payload)) std::abort();
    return 0;
}
