/*
 * Decides whether an upload may still act with the stored session token. The main check asks
 * whether the run is current, reads the token from the keychain, decodes its middle part and
 * compares the claims with the expected actor, workspace and time. It keeps nothing between calls,
 * so a caller repeats it before each step that depends on the session. The smaller functions guard
 * the key name, decode the text and spot claims that rule out uploading.
 */
#include "upload/upload_session.h"

#include <array>

namespace zelk {

RunCurrentCheck make_run_current_check(std::function<std::optional<std::string>()> active_run_id, std::string run_id) {
    return [active_run_id = std::move(active_run_id), run_id = std::move(run_id)] {
        // The active run is asked for on each check, not remembered. An empty function counts as
        // no active run, which makes the check false.
        const auto now = active_run_id ? active_run_id() : std::nullopt;
        return now && *now == run_id;
    };
}

bool is_supported_keychain_key(std::string_view key) {
    // The shortest accepted key is the bare prefix "zelk_", which is five bytes.
    if (key.size() < 5 || key.size() > 160 || !key.starts_with("zelk_")) return false;
    for (const char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

Result<std::optional<std::string>> read_keychain_secret(const SessionStore& store, std::string_view key) {
    if (!is_supported_keychain_key(key)) return fail("unsupported Keychain key");
    if (store.keychain == nullptr) return fail("no keychain available");
    return store.keychain->get(store.service, std::string(key), store.cancel.get());
}

bool has_forbidden_session_claim(const Json& payload) {
    if (!payload.is_object()) return false;
    for (const char* claim : {"imp", "ro", "pv", "api_key_id"}) {
        const auto it = payload.find(claim);
        if (it == payload.end() || it->is_null()) continue;
        // Other falsy-looking values still forbid the session: "ro": 0 and "ro": "" both reach the
        // return below.
        if (it->is_boolean() && !it->get<bool>()) continue;
        return true;
    }
    return false;
}

std::optional<std::string> decode_base64url(std::string_view text) {
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // Four characters carry three bytes. A remainder of 2 gives one more byte and 3 gives two, but
    // a single character has only six bits, so a length such as 5 cannot be valid.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        const int value = value_of(c);
        if (value < 0) return std::nullopt;
        // Bits already written shift out at the top, and only the low `held` bits are pending. For
        // "QQ" the values 16 and 16 give 1040 with 12 bits held: 1040 >> 4 is 65, "A", and the
        // four left over are zero. "QR" gives 1041, whose last bit is set, so it is refused.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // Left-over bits of the last character must be zero, so each text has one decoding only.
    if (held > 0 && (bits & ((1u << held) - 1)) != 0) return std::nullopt;
    return out;
}

Result<std::string> check_upload_session(const SessionStore& store, std::string_view actor, std::string_view workspace,
                                         const RunCurrentCheck& run_current) {
    if (!run_current || !run_current()) return fail(std::string(UPLOAD_SESSION_INACTIVE));
    auto stored = read_keychain_secret(store, SESSION_TOKEN_KEY);
    // A failed read and a missing entry give the same code; the keychain's own error text goes no
    // further.
    if (!stored || !*stored) return fail(std::string(SESSION_REQUIRED));
    const std::string& token = **stored;
    // Never negative, so the cast to unsigned in the expiry test cannot wrap into a huge time.
    const std::int64_t now = std::max<std::int64_t>(0, store.now_seconds ? store.now_seconds() : 0);

    const auto first_dot = token.find('.');
    if (first_dot == std::string::npos) return fail(std::string(SESSION_REQUIRED));
    const auto end = token.find('.', first_dot + 1);
    // The payload lies between the first two dots, or runs to the end when there is no second one.
    const std::string_view payload_text = std::string_view(token).substr(
        first_dot + 1, end == std::string::npos ? std::string::npos : end - first_dot - 1);
    const auto decoded = decode_base64url(payload_text);
    if (!decoded) return fail(std::string(SESSION_REQUIRED));
    auto payload = parse_json(*decoded);
    if (!payload) return fail(std::string(SESSION_REQUIRED));

    auto text_equals = [&](const char* claim, std::string_view expected) {
        const auto it = payload->find(claim);
        return it != payload->end() && it->is_string() && it->get_ref<const std::string&>() == expected;
    };
    bool ok = payload->is_object() && text_equals("sub", actor) && text_equals("wid", workspace);
    if (ok) {
        const auto exp = payload->find("exp");
        // Signed and unsigned numbers are compared separately so that neither cast wraps. The
        // expiry must lie strictly ahead: with now at 1000, 1000 is refused and 1001 passes. Text
        // and fractional values fail as well.
        ok = exp != payload->end() &&
             ((exp->is_number_unsigned() && exp->get<std::uint64_t>() > static_cast<std::uint64_t>(now)) ||
              (exp->is_number_integer() && !exp->is_number_unsigned() && exp->get<std::int64_t>() >= 0 &&
               exp->get<std::int64_t>() > now));
    }
    // A missing or past expiry shares this code with a different actor or workspace, so callers
    // cannot tell these cases apart.
    if (!ok || has_forbidden_session_claim(*payload)) return fail(std::string(SESSION_ACTOR_WORKSPACE_CHANGED));
    return token;
}

}  // namespace zelk
