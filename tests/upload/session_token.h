// The account of the upload tests and benchmark: the actor, the workspace, the tests' clock and the
// session token that the keychain holds for them.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace zelk::test {

inline const std::string ACTOR = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline const std::string WORKSPACE = "9b2c1a4e-5d6f-4a7b-8c9d-0e1f2a3b4c5d";
inline const std::string KEYCHAIN_SERVICE = "mirt.zelk.vaskor.mac";
// The tests' clock: whole seconds since the epoch.
constexpr std::int64_t NOW = 1'900'000'000;

// Base64url without padding, as session tokens carry their payload.
inline std::string base64url(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(alphabet[(bits >> held) & 63]);
        }
    }
    if (held > 0) out.push_back(alphabet[(bits << (6 - held)) & 63]);
    return out;
}

inline std::string session_token(const Json& payload) {
    return "eyJhbGciOiJIUzI1NiJ9." + base64url(dump_compact(payload)) + ".sig";
}

// A current session of ACTOR in WORKSPACE.
inline Json good_claims() { return Json{{"sub", ACTOR}, {"wid", WORKSPACE}, {"exp", NOW + 3600}}; }

}  // namespace zelk::test
