/*
 * Pins down the upload tool's arguments in three stages: the descriptor that offers them to the
 * model, the reading of a JSON value into Arguments, and the check of the values read. Reading
 * settles shape and types and answers with an error text; checking settles lengths, control
 * characters and the absolute path and answers with a code. The two tables are separate because a
 * value of the right type can still be refused by the second stage, as a relative path hint is.
 */
#include "upload/upload_arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

TEST(UploadToolDescriptor, is_the_tool_the_model_reads_with_keys_sorted) {
    const Json descriptor = upload_tool_descriptor();
    const std::string description = descriptor.at("description").get<std::string>();
    // The text is pinned by its length in bytes and its opening words instead of being repeated
    // here, so a change of wording has to update the number. A search with rfind from position 0
    // can match only at the start, which makes it a prefix test.
    EXPECT_EQ(description.size(), 418u);
    EXPECT_EQ(description.rfind("Upload one user-selected local image/document to this Vaskor workspace.", 0), 0u);

    Json expected = Json::parse(R"({
        "annotations": {"destructiveHint": false, "idempotentHint": true, "openWorldHint": true,
                        "readOnlyHint": false, "title": "Välj och ladda upp fil"},
        "inputSchema": {
            "additionalProperties": false,
            "properties": {
                "idempotency_key": {"maxLength": 240, "minLength": 1, "type": "string"},
                "path_hint": {"description": "Optional absolute path to the file requested by the user; native selection still required.",
                              "maxLength": 4096, "type": "string"}
            },
            "required": ["idempotency_key"],
            "type": "object"
        },
        "name": "zelk_upload_local_file"
    })");
    // The text is copied from the descriptor itself, so the comparison below covers the other
    // members; a wrong description is caught by the two checks above.
    expected["description"] = description;
    EXPECT_EQ(descriptor, expected);
    // Written as a value, the object's keys come out in sorted order.
    EXPECT_EQ(dump_compact(descriptor).rfind(R"({"annotations":{"destructiveHint":false,)", 0), 0u);
}

// One input of the reading test. The name also becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores.
struct ReadCase {
    std::string name;
    std::string arguments_json;
    bool accepted;
    std::string key_or_error;  // the key read, or a piece of the refusal text
    std::optional<std::string> path_hint = std::nullopt;

    // GoogleTest finds this function by argument-dependent lookup and prints the name for a failed
    // case, not the bytes of the struct.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ReadsUploadArguments : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadsUploadArguments, as_an_object_or_a_pair_and_nothing_else) {
    const ReadCase& c = GetParam();
    const auto read = deserialize_upload_arguments(Json::parse(c.arguments_json));
    if (c.accepted) {
        // ASSERT leaves the test on a refusal, so the value is not touched when there is none.
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->idempotency_key, c.key_or_error);
        EXPECT_EQ(read->path_hint, c.path_hint);
    } else {
        ASSERT_FALSE(read);
        // A piece of the message is enough, so the wording around it may change without breaking
        // the case.
        EXPECT_NE(read.error().find(c.key_or_error), std::string::npos) << read.error();
    }
}

// Two shapes are accepted: an object with its members in either order, and an array of exactly two
// elements, key first. In an object the hint may be missing or null, and both read as no hint. The
// array has to spell out the null, so one element is too few and three give "invalid length 3".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadsUploadArguments,
    testing::Values(
        ReadCase{"key_only", R"({"idempotency_key":"k1"})", true, "k1"},
        ReadCase{"key_and_hint", R"({"path_hint":"/tmp/a.png","idempotency_key":"k1"})", true, "k1", "/tmp/a.png"},
        ReadCase{"null_hint_is_none", R"({"idempotency_key":"k1","path_hint":null})", true, "k1"},
        ReadCase{"pair_in_order", R"(["k1","/tmp/a.png"])", true, "k1", "/tmp/a.png"},
        ReadCase{"pair_with_null_hint", R"(["k1",null])", true, "k1"},
        ReadCase{"third_member", R"({"idempotency_key":"k1","mode":"fast"})", false, "unknown field `mode`"},
        ReadCase{"number_as_key", R"({"idempotency_key":7})", false, "expected a string"},
        ReadCase{"number_as_hint", R"({"idempotency_key":"k1","path_hint":7})", false, "expected a string"},
        ReadCase{"missing_key", R"({"path_hint":"/tmp"})", false, "missing field `idempotency_key`"},
        ReadCase{"null_arguments", "null", false, "struct Arguments"},
        ReadCase{"text_arguments", R"("k1")", false, "struct Arguments"},
        ReadCase{"pair_too_short", R"(["k1"])", false, "struct Arguments with 2 elements"},
        ReadCase{"pair_too_long", R"(["k1",null,3])", false, "invalid length 3"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

struct CheckCase {
    std::string name;
    std::string key;
    std::optional<std::string> path_hint;
    bool accepted;

    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class ChecksUploadArguments : public testing::TestWithParam<CheckCase> {};

// Arguments is built directly here, so the check is tested apart from the JSON reading. The
// refusals share one code, whichever of the two values is at fault.
TEST_P(ChecksUploadArguments, by_bytes_and_control_characters) {
    const CheckCase& c = GetParam();
    const auto code = check_upload_arguments(Arguments{c.key, c.path_hint});
    if (c.accepted) {
        EXPECT_EQ(code, std::nullopt);
    } else {
        EXPECT_EQ(code, std::optional<std::string>("invalid_upload_arguments"));
    }
}

// Joins whole byte sequences: a three-byte piece taken 80 times gives 240 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The limits are tested on both sides: 240 and 241 bytes for the key, 4096 and 4097 for the hint,
// whose leading slash counts, so 1 + 4095 fits. U+0085 is a control character and refused, while
// U+00A0, just past that range, is accepted. The literal with \x7f is split in two because the b
// would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChecksUploadArguments,
    testing::Values(CheckCase{"key_of_240_bytes", repeat("k", 240), std::nullopt, true},
                    CheckCase{"key_of_241_bytes", repeat("k", 241), std::nullopt, false},
                    // Bytes are counted, not characters: 80 three-byte characters fit, 81 do not.
                    CheckCase{"key_of_80_three_byte_characters", repeat("€", 80), std::nullopt, true},
                    CheckCase{"key_of_81_three_byte_characters", repeat("€", 81), std::nullopt, false},
                    CheckCase{"empty_key", "", std::nullopt, false},
                    CheckCase{"key_with_tab", "a\tb", std::nullopt, false},
                    CheckCase{"key_with_line_feed", "a\nb", std::nullopt, false},
                    CheckCase{"key_with_delete",
                              "a\x7f"
                              "b",
                              std::nullopt, false},
                    CheckCase{"key_with_c1_control", "a\u0085b", std::nullopt, false},
                    CheckCase{"key_with_no_break_space", "a\u00a0b", std::nullopt, true},
                    CheckCase{"absolute_hint", "k", "/home/ada/bild.png", true},
                    CheckCase{"hint_of_4096_bytes", "k", "/" + repeat("p", 4095), true},
                    CheckCase{"hint_of_4097_bytes", "k", "/" + repeat("p", 4096), false},
                    CheckCase{"relative_hint", "k", "home/ada/bild.png", false},
                    CheckCase{"empty_hint", "k", "", false},
                    CheckCase{"hint_with_line_feed", "k", "/tmp/a\n.png", false}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelk
