/*
 * Pins down the text helpers the rest of the program builds on: UTF-8 cutting and trimming,
 * version ordering, Z85, SHA-256, constant-time comparison and JSON reading and writing. Expected
 * values are mostly literals, while the incremental hash and the direct string writer are held
 * against their simpler counterparts, and the strict JSON reader is timed against the plain one.
 * Each test builds its own input, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <iostream>

#include "base/digest.h"
#include "base/json.h"
#include "base/semver.h"
#include "base/utf8.h"
#include "support/test_support.h"

namespace zelk {
namespace {

TEST(Utf8, cuts_never_split_a_character) {
    // The characters take 1, 2, 4 and 1 bytes, so å is at bytes 1-2, the emoji at 3-6 and z at 7.
    const std::string text = "a\xC3\xA5\xF0\x9F\x98\x80z";  // a å 😀 z
    EXPECT_EQ(utf8_count(text), 4u);
    EXPECT_EQ(utf8_prefix(text, 2), "a\xC3\xA5");
    EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA5\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_prefix(text, 99), text);
    // Two bytes would end in the middle of å, so the cut falls back to 1; six bytes would end
    // inside the emoji, so the next one falls back to 3.
    EXPECT_EQ(utf8_prefix_bytes(text, 2), "a");
    EXPECT_EQ(utf8_prefix_bytes(text, 6), "a\xC3\xA5");
    EXPECT_EQ(utf16_length(text), 5u);  // the emoji takes two units
}

TEST(Utf8, invalid_bytes_count_one_each_and_are_kept) {
    // \xFF never occurs in UTF-8 and \xC3 lacks its continuation byte; each still counts as one
    // character, so a cut can land between them.
    const std::string text = "a\xFF\xC3";
    EXPECT_FALSE(is_valid_utf8(text));
    EXPECT_EQ(utf8_count(text), 3u);
    EXPECT_EQ(utf8_prefix(text, 2), "a\xFF");
}

TEST(Utf8, trim_removes_unicode_white_space_only) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t\nhej\r\n", "hej"},
        {"\xC2\xA0"
         "a b"
         "\xE3\x80\x80",
         "a b"},                                                     // NBSP and ideographic space
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                          // line and paragraph separators
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not White_Space
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_trim(c.in), c.out) << c.in;
}

TEST(SemVer, parses_renders_and_orders) {
    auto v = parse_semver("1.4.47");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->to_string(), "1.4.47");
    // Each entry must sort below the next. The list covers a release above its own pre-releases, a
    // longer pre-release above its prefix, numeric identifiers below words, and numbers compared
    // by value: beta.2 before beta.11, and 1.4.9 before 1.4.47.
    const char* ordered[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",       "1.4.9",         "1.4.47",           "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(*parse_semver(ordered[i]), *parse_semver(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    }
    // Build metadata is accepted but takes no part in equality.
    EXPECT_EQ(*parse_semver("1.0.0+build.5"), *parse_semver("1.0.0"));
    // Besides a missing part, leading zeros, an empty pre-release, a "v" prefix and trailing space
    // are refused, so callers must trim first.
    for (const char* bad : {"1.4", "01.4.47", "1.4.47-", "1.4.47-01", "v1.4.47", "1.4.47 ", ""}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

TEST(Z85, matches_the_reference_vector) {
    // Z85 turns every 4 bytes into 5 characters, so these 8 bytes give 10.
    const std::vector<unsigned char> bytes = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(bytes), "HelloWorld");
    EXPECT_EQ(z85_decode("HelloWorld"), bytes);
    // Three bytes are not a multiple of four, and '~' is not in the Z85 alphabet; both yield an
    // empty result instead of a partial one.
    EXPECT_FALSE(z85_encode({1, 2, 3}));
    EXPECT_FALSE(z85_decode("Hello~orld"));
}

TEST(Sha256, gives_the_known_hex_digests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Pipeline, gives_the_digest_of_all_pieces_in_order_whatever_their_sizes_and_starts_afresh) {
    std::string bytes;
    // The product alone would repeat every 256 bytes. Mixing in i >> 7 makes neighbouring blocks
    // differ, so pieces hashed in the wrong order would change the digest.
    for (int i = 0; i < 100'000; ++i) bytes += static_cast<char>((i * 131) ^ (i >> 7));
    // A limit far below the pieces: every piece waits for the one before, or goes alone.
    for (const std::size_t limit : {std::size_t{1}, std::size_t{4096}, std::size_t{2} << 20}) {
        Sha256Pipeline hash(limit);
        for (const std::size_t piece : {std::size_t{3}, std::size_t{4096}, std::size_t{65'537}}) {
            // The last piece is usually short: 100,000 bytes in pieces of 4096 leave 1696, and
            // substr clamps to what is left.
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                hash.update(std::string_view(bytes).substr(at, piece));
            }
            EXPECT_EQ(hash.finish_hex(), sha256_hex(bytes)) << limit << " " << piece;
        }
        // finish_hex also resets the hash: the same object serves every piece size, and with no
        // update since the last finish it gives the digest of empty input.
        EXPECT_EQ(hash.finish_hex(), sha256_hex(""));
        hash.update("abc");
    }  // and one left unfinished ends cleanly
}

TEST(ConstantTimeEqual, is_equality_of_the_whole_bytes) {
    EXPECT_TRUE(constant_time_equal("", ""));
    // The explicit length keeps the NUL and what follows it; without it the view would end at
    // "token".
    EXPECT_TRUE(constant_time_equal(std::string_view("token\0x", 7), std::string_view("token\0x", 7)));
    EXPECT_FALSE(constant_time_equal("token", "tokem"));
    EXPECT_FALSE(constant_time_equal("token", "Token"));
    EXPECT_FALSE(constant_time_equal("token", "token "));
    EXPECT_FALSE(constant_time_equal("", "t"));
    EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(Json, strict_parse_refuses_duplicate_members_at_any_depth) {
    // "a" appears twice but in different objects, which is no duplicate.
    EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})", DuplicateMembers::Refuse));
    auto dup = parse_json_strict(R"({"a":1,"b":{"c":2,"c":3}})", DuplicateMembers::Refuse);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `c`");
    auto allowed = parse_json_strict(R"({"a":1,"a":2})", DuplicateMembers::Allow);
    ASSERT_TRUE(allowed);
    EXPECT_EQ((*allowed)["a"], 2);
    EXPECT_FALSE(parse_json_strict("{", DuplicateMembers::Refuse));
    // An empty name is a name like any other.
    auto empty = parse_json_strict(R"({"":1,"":2})", DuplicateMembers::Refuse);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "duplicate field ``");
}

TEST(Json, strict_parse_keeps_member_order_and_the_first_position_of_an_allowed_duplicate) {
    auto value = parse_json_strict(R"({"z":[1,{"b":true,"a":null}],"a":1.5,"m":"x","a":-2})", DuplicateMembers::Allow);
    ASSERT_TRUE(value);
    // The second "a" replaces 1.5 with -2 but stays in the second place, ahead of "m".
    EXPECT_EQ(dump_compact(*value), R"({"z":[1,{"b":true,"a":null}],"a":-2,"m":"x"})");
    // 1e999 is well-formed JSON but overflows a double, so it is refused as well.
    for (const char* bad : {"", "[1,]", R"({"a":1)", R"({"a":1} x)", "1e999", R"({"a" 1})"}) {
        EXPECT_FALSE(parse_json_strict(bad, DuplicateMembers::Allow)) << bad;
    }
}

// Many members in one object and many objects in one array were quadratic once; the strict
// reader must stay within a modest factor of the plain reader on the same bytes.
TEST(Json, strict_parse_of_wide_objects_and_long_arrays_costs_about_a_plain_parse) {
    std::string members = "{";
    // All 100,000 names differ, so the duplicate check has to go through every one and still
    // accept the object.
    for (int i = 0; i < 100'000; ++i) members += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
    members += "}";
    std::string objects = "[";
    for (int i = 0; i < 200'000; ++i) objects += i ? ",{}" : "{}";
    objects += "]";
    for (const std::string* text : {&members, &objects}) {
        const double plain = test::best_seconds_of(3, [&] { ASSERT_TRUE(parse_json(*text)); });
        const double strict =
            test::best_seconds_of(3, [&] { ASSERT_TRUE(parse_json_strict(*text, DuplicateMembers::Refuse)); });
        std::cout << text->size() << " bytes: plain " << plain << " s, strict " << strict << " s\n";
        // The added 0.05 s keeps timer noise from failing the test when the plain parse takes next
        // to no time.
        EXPECT_LT(strict, 10 * plain + 0.05);
    }
}

TEST(Json, deep_nesting_is_refused_instead_of_exhausting_the_stack) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_FALSE(parse_json(deep));
    EXPECT_FALSE(parse_json_strict(deep, DuplicateMembers::Allow));
    // The limit must lie between 200 levels, which have to parse, and 100,000, which must not.
    const std::string fine = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(parse_json(fine));
    // Brackets inside a string, even after an escaped quote, do not count as nesting.
    EXPECT_TRUE(parse_json(R"({"a":"[[[[\"[["})"));
}

// The library's reader stops at a NUL byte as at the end of the text: a value followed by a NUL
// and anything at all must not pass for that value.
TEST(Json, a_nul_byte_anywhere_is_refused_and_only_white_space_may_follow_the_value) {
    using namespace std::string_literals;
    // The s suffix makes strings that keep their NUL bytes, where a plain char pointer would be
    // cut at the first one.
    const std::string refused[] = {
        "{}\0"s, "{\"id\":1}\0{\"id\":2}"s, "1\0x"s, "[1] \0 "s, "\0{}"s, "\"a\0b\""s, "\"a\\\0\""s, "{} x"s,
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(parse_json(text)) << text;
        EXPECT_FALSE(parse_ordered_json(text)) << text;
        EXPECT_FALSE(parse_json_strict(text, DuplicateMembers::Refuse)) << text;
    }
    // An escaped NUL is ordinary text and yields a one-byte string; only the raw byte is refused.
    const std::string escaped = R"({"a":"\u0000"} )"
                                "\r\n\t";
    EXPECT_EQ(parse_json(escaped)->at("a"), std::string(1, '\0'));
    EXPECT_TRUE(parse_json_strict(escaped, DuplicateMembers::Refuse));
}

TEST(Json, dumps_sorted_or_ordered_and_never_throws_on_bad_utf8) {
    Json sorted = {{"b", 1}, {"a", 2}};
    EXPECT_EQ(dump_compact(sorted), R"({"a":2,"b":1})");
    OrderedJson ordered;
    ordered["b"] = 1;
    ordered["a"] = 2;
    EXPECT_EQ(dump_compact(ordered), R"({"b":1,"a":2})");
    // The lone \xFF is written as U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(dump_compact(Json("x\xFFy")), "\"x\xEF\xBF\xBDy\"");
}

TEST(Json, a_string_written_straight_is_what_the_strict_dump_writes) {
    std::string every_byte_below_space;
    // Starts at 1 because NUL has its own entry in the list below.
    for (char c = 1; c < 0x20; ++c) every_byte_below_space += c;
    const std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" and back\\slash",
        every_byte_below_space,
        std::string("nul\0inside", 11),
        "del \x7f stays",
        "/ stays",
        "åäö – “quoted” ✓ 😀",
        "\u2028 and \u2029 stay",
    };
    for (const std::string& text : texts) {
        // A non-empty start shows that the string is appended and what was there is kept.
        std::string out = "x";
        ASSERT_TRUE(append_json_string(out, text)) << text;
        EXPECT_EQ(out, "x" + *dump_compact_strict(Json(text))) << text;
    }
    // A byte that is never valid, a character cut short, and a surrogate encoded as three bytes;
    // each must fail and leave out as it was.
    for (const std::string bad : {"x\xFFy", "\xC3", "\xED\xA0\x80"}) {
        std::string out = "kept";
        EXPECT_FALSE(append_json_string(out, bad));
        EXPECT_EQ(out, "kept");
        EXPECT_FALSE(dump_compact_strict(Json(bad)));
    }
}

}  // namespace
}  // namespace zelk
