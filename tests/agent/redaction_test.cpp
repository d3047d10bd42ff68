#include "agent/redaction.h"

#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// A JSON web token of 155 bytes: three base64url pieces joined by dots.
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

// An unsigned token ("alg": "none"): header, payload and an empty signature after the last dot.
const std::string kUnsignedJwt =
    "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0."
    "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ.";

// Three dot-separated pieces of exactly `bytes` bytes.
std::string token_shaped(std::size_t bytes) {
    std::string word = "aaaa.bbbb.";
    word += std::string(bytes - word.size(), 'c');
    return word;
}

struct WordCase {
    const char* name;
    std::string word;
    bool redacted;
};

void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class RedactWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(RedactWord, flags_keys_bearer_words_and_web_tokens) {
    EXPECT_EQ(redact_word(GetParam().word), GetParam().redacted) << GetParam().word;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactWord,
    ::testing::Values(
        // The maker's key prefixes, in any letter case, only at the start of the word.
        WordCase{"live_key", "zk_live_4f9a8b7c", true}, WordCase{"test_key_in_capitals", "ZK_TEST_4F9A", true},
        WordCase{"prefix_alone", "zk_live_", true}, WordCase{"prefix_without_underscore", "zk_live", false},
        WordCase{"prefix_inside_a_word", "xzk_live_4f9a", false},
        // A key joined to a name is judged as a word of its own.
        WordCase{"prefix_after_a_colon", "key:zk_live_4f9a", true},
        WordCase{"prefix_after_an_equals_sign", "--api-key=zk_test_4f9a", true},
        WordCase{"prefix_inside_a_joined_part", "key=xzk_live_4f9a", false},
        // Bearer words.
        WordCase{"bearer", "Bearer", true}, WordCase{"bearer_in_capitals_with_colon", "BEARER:", true},
        WordCase{"bearer_with_more", "bearer123", true}, WordCase{"bear", "bear", false},
        // Web tokens: longer than 48 bytes, three non-empty pieces of base64url characters.
        WordCase{"web_token", kJwt, true}, WordCase{"token_of_49_bytes", token_shaped(49), true},
        WordCase{"token_of_48_bytes", token_shaped(48), false},
        WordCase{"empty_piece", "aaaa..bbbb" + std::string(45, 'c'), false},
        WordCase{"four_pieces", token_shaped(49) + ".dddd", false},
        WordCase{"trailing_slash", token_shaped(49) + "/", false},
        WordCase{"trailing_padding", token_shaped(49) + "=", false},
        WordCase{"padding_inside", "aaaa.bbbb.cc=c" + std::string(40, 'c'), false},
        // An unsigned token ends in a dot; without it, or without a token's header, two pieces
        // are no token.
        WordCase{"unsigned_token", kUnsignedJwt, true},
        WordCase{"unsigned_token_without_its_dot", kUnsignedJwt.substr(0, kUnsignedJwt.size() - 1), false},
        WordCase{"two_long_pieces_and_a_dot", "abcd" + kUnsignedJwt.substr(3), false},
        // Quotes, brackets and punctuation around a secret are set aside for the tests.
        WordCase{"token_in_quotes", "\"" + kJwt + "\"", true}, WordCase{"token_before_comma", kJwt + ",", true},
        WordCase{"token_before_full_stop", kJwt + ".", true}, WordCase{"token_in_brackets", "(" + kJwt + ");", true},
        WordCase{"token_in_typographic_quotes", "\u201D" + kJwt + "\u201D", true},
        WordCase{"key_in_quotes_before_comma", "\"zk_live_4f9a\",", true},
        WordCase{"bearer_after_bracket", "(Bearer", true},
        // Ordinary words, and punctuation alone.
        WordCase{"ordinary_word", "hello", false}, WordCase{"punctuation_alone", "\"\",", false},
        WordCase{"empty_word", "", false}),
    test::CaseName{});

struct TextCase {
    const char* name;
    std::string text;
    std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class RedactSecrets : public ::testing::TestWithParam<TextCase> {};

TEST_P(RedactSecrets, replaces_secret_words_and_keeps_everything_else) {
    EXPECT_EQ(redact_secrets(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactSecrets,
    ::testing::Values(
        TextCase{"empty_text", "", ""}, TextCase{"nothing_secret", "nothing secret here", "nothing secret here"},
        // The token after a lone bearer word is its own word and goes as well.
        TextCase{"authorization_header", "Authorization: Bearer abc", "Authorization: [redacted] [redacted]"},
        TextCase{"bearer_with_colon", "BEARER: abc def", "[redacted] [redacted] def"},
        TextCase{"token_on_the_next_line", "Bearer\n\tabc", "[redacted]\n\t[redacted]"},
        TextCase{"header_in_a_command_line", "-H \"Authorization: Bearer abc\" -X",
                 "-H \"Authorization: [redacted] [redacted]\" -X"},
        // A word that carries more than "bearer" holds its token itself.
        TextCase{"bearer_word_holding_its_token", "bearer123 abc", "[redacted] abc"},
        // Quotes and punctuation stay around the marker.
        TextCase{"token_in_json", "{\"id_token\": \"" + kJwt + "\", \"n\": 1}",
                 "{\"id_token\": \"[redacted]\", \"n\": 1}"},
        TextCase{"token_before_full_stop", "see " + kJwt + ". Next", "see [redacted]. Next"},
        TextCase{"key_in_quotes", "key \"zk_test_99\";", "key \"[redacted]\";"},
        // Whitespace keeps its kind and amount, Unicode whitespace included.
        TextCase{"ascii_whitespace_kept", "a  \n\n zk_live_x \r\n\tb", "a  \n\n [redacted] \r\n\tb"},
        TextCase{"unicode_whitespace_kept", "a\u00A0zk_live_x\u3000\u2028b\u202F",
                 "a\u00A0[redacted]\u3000\u2028b\u202F"},
        // A zero-width space is not whitespace: it joins, it does not separate.
        TextCase{"zero_width_space_joins", "zk_live_x\u200Bmore tail", "[redacted] tail"},
        // Bytes that are not UTF-8 pass through untouched.
        TextCase{"invalid_utf8_untouched", "abc\xff def\xc3", "abc\xff def\xc3"},
        TextCase{"whitespace_only", "  ", "  "},
        // Texts without a key prefix, a bearer word or a long word come back as they are; a token
        // just over the length limit, or one set apart only by Unicode whitespace, is still found.
        TextCase{"token_of_48_bytes_kept", "x " + token_shaped(48) + " y", "x " + token_shaped(48) + " y"},
        TextCase{"token_of_49_bytes_redacted", "x " + token_shaped(49) + " y", "x [redacted] y"},
        TextCase{"token_after_no_break_space", "\u00A0" + token_shaped(49), "\u00A0[redacted]"},
        TextCase{"token_between_unicode_spaces", "a\u2003b\u3000" + token_shaped(49) + "\u2028c",
                 "a\u2003b\u3000[redacted]\u2028c"},
        TextCase{"long_word_that_is_no_token", std::string(60, 'x') + " tail", std::string(60, 'x') + " tail"},
        TextCase{"swedish_sentence", "Del 7 av svaret, betala med \u00E5\u00E4\u00F6. ",
                 "Del 7 av svaret, betala med \u00E5\u00E4\u00F6. "},
        TextCase{"bearer_in_mixed_case_after_no_break_space", "end:\u00A0bEaReR", "end:\u00A0[redacted]"},
        // Secrets joined to other text by "=", ":", quotes, "&", "?" or ",": only the secret part
        // goes, and a bearer part makes the next part or word its token.
        TextCase{"bearer_header_in_json", R"({"Authorization":"Bearer abc123secret"})",
                 R"({"Authorization":"[redacted] [redacted]"})"},
        TextCase{"bearer_header_without_space", "Authorization:Bearer abc123secret",
                 "Authorization:[redacted] [redacted]"},
        TextCase{"bearer_and_token_in_one_word", "auth=Bearer:abc123 x", "auth=[redacted]:[redacted] x"},
        TextCase{"token_after_equals_sign", "access_token=" + kJwt, "access_token=[redacted]"},
        TextCase{"token_as_json_member", R"({"token":")" + kJwt + R"("})", R"({"token":"[redacted]"})"},
        TextCase{"token_in_a_url_query", "https://app.example/cb?access_token=" + kJwt + "&state=1",
                 "https://app.example/cb?access_token=[redacted]&state=1"},
        TextCase{"token_in_a_cookie", "Cookie: session=" + kJwt, "Cookie: session=[redacted]"},
        TextCase{"tokens_joined_by_a_comma", "a," + kJwt + "," + kJwt, "a,[redacted],[redacted]"},
        TextCase{"unsigned_token_kept_whole", "t " + kUnsignedJwt + " end", "t [redacted] end"},
        TextCase{"unsigned_token_in_json", R"({"t":")" + kUnsignedJwt + R"("})", R"({"t":"[redacted]"})"},
        TextCase{"key_after_equals_sign", "key=zk_live_4f9a8b7c", "key=[redacted]"},
        TextCase{"key_in_an_option", "--api-key=zk_test_4f9a --v", "--api-key=[redacted] --v"},
        TextCase{"punctuation_between_bearer_and_token", "Bearer: : token next", "[redacted] : [redacted] next"},
        TextCase{"joined_words_without_secrets", "https://example.com/?q=1&page=2 a:b \"x\",'y'",
                 "https://example.com/?q=1&page=2 a:b \"x\",'y'"}),
    test::CaseName{});

TEST(ClipAndRedact, trims_then_cuts_to_characters) {
    EXPECT_EQ(clip_and_redact("  abc  ", 2), "ab");
    EXPECT_EQ(clip_and_redact("\u3000\n åäö ü \u00A0", 4), "åäö ");
    EXPECT_EQ(clip_and_redact("  abc  ", 10), "abc");
    EXPECT_EQ(clip_and_redact("abc", 0), "");
    EXPECT_EQ(clip_and_redact(" \t ", 10), "");
}

TEST(ClipAndRedact, redacts_before_cutting_so_no_part_of_a_token_survives) {
    // Cut first, the token's first 20 characters would no longer look like a token.
    EXPECT_EQ(clip_and_redact(kJwt + " tail", 20), "[redacted] tail");
    EXPECT_EQ(clip_and_redact("  zk_live_4f9a8b7c6d5e more", 5), "[reda");
    // The bearer's token lies beyond the cut, yet is redacted, not shown in part.
    EXPECT_EQ(clip_and_redact("Bearer abcdefghij", 12), "[redacted] [");
    // A long token shrinks to the marker, and text after it fills the count.
    EXPECT_EQ(clip_and_redact(kJwt + " one two three", 18), "[redacted] one two");
}

TEST(SanitizeJsonValue, copies_plain_values_and_truncates_at_the_depth_limit) {
    for (const Json& plain : {Json(nullptr), Json(true), Json(-5), Json(18446744073709551615ULL), Json(1.5)}) {
        EXPECT_EQ(sanitize_json_value(plain, 0), plain) << plain.dump();
        EXPECT_EQ(sanitize_json_value(plain, 6), Json("[truncated]")) << plain.dump();
    }

    // Six lists deep: the innermost value sits at depth 6.
    const Json nested = Json::parse(R"([[[[[["x", 1]]]]], "top"])");
    const Json sanitized = sanitize_json_value(nested, 0);
    EXPECT_EQ(sanitized, Json::parse(R"([[[[[["[truncated]", "[truncated]"]]]]], "top"])"));
    EXPECT_EQ(sanitize_json_value(Json::parse(R"({"a":{"b":{"c":{"d":{"e":{"f":1}}}}}})"), 0),
              Json::parse(R"({"a":{"b":{"c":{"d":{"e":{"f":"[truncated]"}}}}}})"));
}

TEST(SanitizeJsonValue, cuts_texts_and_lists) {
    std::string long_text = "zk_live_abc ";
    long_text += std::string(2500 - long_text.size(), 'a');
    const Json text = sanitize_json_value(Json(long_text), 0);
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(utf8_count(text.get<std::string>()), 2000u);
    EXPECT_TRUE(text.get<std::string>().starts_with("[redacted] aaa"));

    // Characters, not bytes: 2,500 two-byte characters keep 2,000 characters.
    std::string wide;
    for (int i = 0; i < 2500; ++i) {
        wide += "é";
    }
    EXPECT_EQ(sanitize_json_value(Json(wide), 0).get<std::string>().size(), 4000u);

    // A token across the 2,000-character cut is redacted whole, not left as a shortened piece.
    const std::string straddling = std::string(1990, 'x') + " " + kJwt;
    EXPECT_EQ(sanitize_json_value(Json(straddling), 0).get<std::string>(), std::string(1990, 'x') + " [redacted");

    Json list = Json::array();
    for (int i = 0; i < 25; ++i) {
        list.push_back(i);
    }
    const Json cut_list = sanitize_json_value(list, 0);
    ASSERT_EQ(cut_list.size(), 20u);
    EXPECT_EQ(cut_list.back(), 19);
    EXPECT_EQ(sanitize_json_value(Json::array(), 0), Json::array());
    EXPECT_EQ(sanitize_json_value(Json::object(), 0), Json::object());
}

TEST(SanitizeJsonValue, drops_members_whose_names_look_like_secrets) {
    const Json input = Json::parse(R"({
        "accessToken": "abc", "name": "Ada", "X-Api-Key": "k", "sessionId": "s",
        "Set-Cookie": "c", "refresh.Token": "r", "PASSWORD": "p", "client_session": "cs",
        "authorization": "Bearer abc", "count": 3,
        "nested": [{"secret": 1, "keep": "Bearer xyz and more"}]
    })");
    EXPECT_EQ(sanitize_json_value(input, 0), Json::parse(R"({
        "name": "Ada", "count": 3,
        "nested": [{"keep": "[redacted] [redacted] and more"}]
    })"));
}

TEST(SanitizeJsonValue, keeps_an_editor_session_id_only_when_it_is_a_uuid) {
    const std::string uuid = "0F8FAD5B-d9cb-469f-a165-70867728950e";
    for (const char* name : {"editor_session_id", "Editor-Session-Id", "editor.session.id"}) {
        Json input;
        input[name] = uuid;
        EXPECT_EQ(sanitize_json_value(input, 0), input) << name;
    }
    for (const Json& value : {Json("not-a-uuid"), Json(42), Json("{" + uuid + "}"),
                              Json("0f8fad5bd9cb469fa16570867728950e"), Json(nullptr)}) {
        Json input;
        input["editor_session_id"] = value;
        input["other"] = 1;
        EXPECT_EQ(sanitize_json_value(input, 0), Json::parse(R"({"other": 1})")) << value.dump();
    }
    // Only that exact name is excepted.
    EXPECT_EQ(sanitize_json_value(Json::parse(R"({"editor_session_ids": ")" + uuid + R"("})"), 0), Json::object());
}

TEST(SanitizeJsonValue, looks_at_the_first_fifty_members_in_name_order) {
    Json sorted = Json::object();
    OrderedJson reversed = OrderedJson::object();
    for (int i = 59; i >= 0; --i) {
        const std::string name = (i < 10 ? "k0" : "k") + std::to_string(i);
        sorted[name] = i;
        reversed[name] = i;
    }
    const Json from_sorted = sanitize_json_value(sorted, 0);
    ASSERT_EQ(from_sorted.size(), 50u);
    EXPECT_TRUE(from_sorted.contains("k00"));
    EXPECT_TRUE(from_sorted.contains("k49"));
    EXPECT_FALSE(from_sorted.contains("k50"));
    // Member order in the input does not matter.
    EXPECT_EQ(sanitize_json_value(reversed, 0), from_sorted);

    // A dropped secret still uses up one of the fifty places.
    sorted["a_token"] = "t";
    const Json with_secret = sanitize_json_value(sorted, 0);
    EXPECT_EQ(with_secret.size(), 49u);
    EXPECT_TRUE(with_secret.contains("k48"));
    EXPECT_FALSE(with_secret.contains("k49"));
}

}  // namespace
}  // namespace zelk
