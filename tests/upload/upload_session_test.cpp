/*
 * Tests what has to hold before a file can be chosen or sent: a stored session token that is
 * current and belongs to the given actor and workspace, and a run that is still active. Around
 * that check it covers the helpers it stands on, the rule for keychain keys and the strict
 * base64url decoding, and then the picker's texts and starting folder. Tokens are built here from
 * claims, and the clock is fixed at NOW, so expiry can be tested to the second.
 */
#include "upload/upload_session.h"

#include <gtest/gtest.h>

#include "platform/headless/headless_storage.h"
#include "upload/upload_desktop.h"
#include "upload/upload_picker.h"

namespace zelk {
namespace {

using test::ACTOR;
using test::NOW;
using test::WORKSPACE;

std::string encode(const std::string& bytes) { return test::base64url(bytes); }

struct Case {
    std::string name;
    std::optional<std::string> token;
    std::string expected;  // "ok" or a code
};

// Builds a token whose middle part carries the claims. The base claims are acceptable and expire
// one second after NOW, the closest expiry that still passes; extra replaces or adds claims. It is
// merged only when it is an object, so an empty argument leaves the base as it is.
std::string token_with(Json extra) {
    Json claims{{"sub", ACTOR}, {"wid", WORKSPACE}, {"exp", NOW + 1}};
    if (extra.is_object()) claims.update(extra);
    return "h." + encode(dump_compact(claims)) + ".s";
}

TEST(CheckUploadSession, accepts_only_a_current_token_of_the_actor_and_workspace) {
    // Two codes are kept apart: a missing or unreadable token gives session_required, a readable
    // one with the wrong claims gives session_actor_workspace_changed. A null imp counts as
    // absent, but api_key_id is refused even at 0, so its presence decides and not its value. An
    // expiry equal to NOW is already too late.
    const std::vector<Case> cases = {
        {"a good token", token_with({}), "ok"},
        {"ro false", token_with({{"ro", false}, {"imp", nullptr}}), "ok"},
        {"no entry", std::nullopt, "session_required"},
        {"one part", "abc", "session_required"},
        {"padded payload", "h." + encode(dump_compact(Json{{"sub", ACTOR}})) + "==.s", "session_required"},
        {"payload not JSON", "h." + encode("not json") + ".s", "session_required"},
        {"expires this second", token_with({{"exp", NOW}}), "session_actor_workspace_changed"},
        {"floating-point expiry", token_with({{"exp", 1.9e9}}), "session_actor_workspace_changed"},
        {"negative expiry", token_with({{"exp", -1}}), "session_actor_workspace_changed"},
        {"ro true", token_with({{"ro", true}}), "session_actor_workspace_changed"},
        {"impersonation", token_with({{"imp", "admin"}}), "session_actor_workspace_changed"},
        {"api key 0", token_with({{"api_key_id", 0}}), "session_actor_workspace_changed"},
        {"another workspace", token_with({{"wid", ACTOR}}), "session_actor_workspace_changed"},
        {"another actor", token_with({{"sub", WORKSPACE}}), "session_actor_workspace_changed"},
    };
    for (const Case& c : cases) {
        // A fresh keychain for each case, so that "no entry" does not find the token of the case
        // before it.
        HeadlessKeychain keychain;
        if (c.token) (void)keychain.set("app.id", "zelk_token", *c.token);
        const SessionStore store{&keychain, "app.id", [] { return NOW; }};
        auto checked = check_upload_session(store, ACTOR, WORKSPACE, [] { return true; });
        EXPECT_EQ(checked ? "ok" : checked.error(), c.expected) << c.name;
        if (checked) {
            // On success the check hands back the stored token itself, unchanged.
            EXPECT_EQ(*checked, *c.token) << c.name;
        }
    }
}

TEST(CheckUploadSession, an_ended_run_or_a_locked_keychain_stops_the_upload) {
    HeadlessKeychain keychain;
    (void)keychain.set("app.id", "zelk_token", token_with({}));
    const SessionStore store{&keychain, "app.id", [] { return NOW; }};
    std::optional<std::string> active = "run-1";
    // The check asks for the active run again at each call, so changing the variable below is
    // enough to end the run; the token stays good throughout.
    const RunCurrentCheck current = make_run_current_check([&] { return active; }, "run-1");
    EXPECT_TRUE(check_upload_session(store, ACTOR, WORKSPACE, current));
    active = "run-2";
    EXPECT_EQ(check_upload_session(store, ACTOR, WORKSPACE, current).error(), "upload_session_inactive");
    // The token is still stored and the run check passes, so the failing keychain alone causes
    // this code.
    keychain.fail_with("locked");
    EXPECT_EQ(check_upload_session(store, ACTOR, WORKSPACE, [] { return true; }).error(), "session_required");
}

TEST(KeychainKey, follows_the_key_rule) {
    for (const char* key : {"zelk_", "zelk_token", "zelk_a-b.c:d"}) EXPECT_TRUE(is_supported_keychain_key(key)) << key;
    // 5 + 156 = 161 characters, one more than the rule allows; cut to 160 it is accepted below.
    // The bare prefix "zelk_" is a valid key, but "zelk" without the underscore is not.
    const std::string long_key = "zelk_" + std::string(156, 'a');
    for (const std::string& key :
         {std::string("zelk"), std::string("zelk_a b"), std::string("other_token"), long_key}) {
        EXPECT_FALSE(is_supported_keychain_key(key)) << key;
    }
    EXPECT_TRUE(is_supported_keychain_key(long_key.substr(0, 160)));
}

TEST(Base64Url, refuses_anything_but_the_unpadded_alphabet) {
    EXPECT_EQ(decode_base64url("aGk"), "hi");
    // The three characters stand for 62, 63 and 60, that is 111110 111111 111100: two bytes, fb
    // and ff, and two spare bits that are zero. In "aGl" the spare bits are 01, so it is refused.
    EXPECT_EQ(decode_base64url("-_8"), std::string("\xfb\xff", 2));
    EXPECT_FALSE(decode_base64url("aGk="));
    EXPECT_FALSE(decode_base64url("aGl"));  // non-zero trailing bits
    EXPECT_FALSE(decode_base64url("a+k"));
}

TEST(UploadPicker, speaks_swedish_only_for_sv_and_starts_in_the_hinted_folder) {
    EXPECT_EQ(upload_picker_texts("Kurs", WORKSPACE, "sv").title, "Ladda upp fil till Zelk");
    // The locale is compared exactly: a region suffix or upper case already gives the English
    // texts.
    for (const char* locale : {"sv-SE", "SV", "", "en"}) {
        EXPECT_EQ(upload_picker_texts("Kurs", WORKSPACE, locale).accept_title, "Upload") << locale;
    }
    EXPECT_EQ(upload_picker_texts("Kurs", WORKSPACE, "en").message,
              "Workspace: Kurs (" + WORKSPACE +
                  "). Select the file to upload. Its URL will be publicly readable. It will not be attached to a page "
                  "or sent.");
    // The start folder is the hint's parent. The root has none to offer, and a path that is not
    // UTF-8 is treated like a missing hint.
    EXPECT_EQ(picker_start_folder("/home/u/notes.pdf"), "/home/u");
    EXPECT_EQ(picker_start_folder("/notes.pdf"), "/");
    EXPECT_EQ(picker_start_folder("/"), std::nullopt);
    EXPECT_EQ(picker_start_folder(std::nullopt), std::nullopt);
    EXPECT_EQ(picker_start_folder("/\xff/x"), std::nullopt);
}

}  // namespace
}  // namespace zelk
