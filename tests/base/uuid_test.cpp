/*
 * Checks that UUID text is read in four forms into the same 16 bytes and written back in one,
 * lowercase with hyphens. A table drives the reading test, where each accepted row must give
 * kSample and each refused row must give nothing; the writing test then formats the sample and the
 * two extreme values.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk {
namespace {

// In the order the digits are written, with no byte swapping: the first four bytes are the group
// "67e55044".
constexpr UuidBytes kSample = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                               0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

struct UuidCase {
    // Kept to letters, digits and underscores and unique in the table, as GoogleTest requires of
    // parameterized test names.
    const char* name;
    const char* text;
    bool parses;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UuidCase; without it a failure would show the raw bytes of the struct.
void PrintTo(const UuidCase& c, std::ostream* os) { *os << c.name; }

class UuidTextForms : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidTextForms, reads_the_four_usual_forms_and_nothing_else) {
    const UuidCase& c = GetParam();
    const auto parsed = parse_uuid(c.text);
    // Has to be an ASSERT: the comparison below dereferences parsed, which must not happen when it
    // is empty.
    ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
    if (c.parses) {
        EXPECT_EQ(*parsed, kSample) << c.text;
    }
}

// Several refused rows keep the length of an accepted form, so a length check alone cannot pass
// them: "0x" plus 30 digits is 32 characters, like the simple form, and a misplaced hyphen still
// leaves 36.
INSTANTIATE_TEST_SUITE_P(
    Table, UuidTextForms,
    ::testing::Values(UuidCase{"hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0c8", true},
                      UuidCase{"hyphenated_in_capitals", "67E55044-10B1-426F-9247-BB680E5FE0C8", true},
                      UuidCase{"simple", "67e5504410b1426f9247bb680e5fe0c8", true},
                      UuidCase{"simple_in_mixed_case", "67E5504410b1426F9247bb680e5fe0C8", true},
                      UuidCase{"braced", "{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
                      UuidCase{"urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
                      UuidCase{"urn_with_capital_hex_digits", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", true},
                      // Not one of the four forms.
                      UuidCase{"empty", "", false},
                      UuidCase{"braced_without_hyphens", "{67e5504410b1426f9247bb680e5fe0c8}", false},
                      UuidCase{"urn_without_hyphens", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
                      UuidCase{"urn_prefix_in_capitals", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
                      UuidCase{"unclosed_brace", "{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
                      UuidCase{"round_brackets", "(67e55044-10b1-426f-9247-bb680e5fe0c8)", false},
                      UuidCase{"leading_space", " 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
                      UuidCase{"trailing_space", "67e55044-10b1-426f-9247-bb680e5fe0c8 ", false},
                      // Hyphens in the wrong place, missing or extra.
                      UuidCase{"first_hyphen_misplaced", "67e5504-410b1-426f-9247-bb680e5fe0c8", false},
                      UuidCase{"last_hyphen_missing", "67e55044-10b1-426f-9247bb680e5fe0c8", false},
                      UuidCase{"extra_trailing_hyphen", "67e55044-10b1-426f-9247-bb680e5fe0c8-", false},
                      UuidCase{"hyphen_in_place_of_a_digit", "67e55044-10b1-426f-9247-bb680e5fe0-8", false},
                      UuidCase{"leading_hyphen_in_simple_form", "-7e5504410b1426f9247bb680e5fe0c8", false},
                      // Digits that are not hexadecimal, one too few or too many.
                      UuidCase{"letter_that_is_not_hexadecimal", "67e55044-10b1-426f-9247-bb680e5fe0cg", false},
                      UuidCase{"one_digit_too_few", "67e5504410b1426f9247bb680e5fe0c", false},
                      UuidCase{"one_digit_too_many", "67e5504410b1426f9247bb680e5fe0c80", false},
                      UuidCase{"hexadecimal_prefix", "0x67e5504410b1426f9247bb680e5fe0", false}),
    test::CaseName{});

TEST(UuidFormat, writes_lowercase_hyphenated_text_that_reads_back) {
    EXPECT_EQ(format_uuid(kSample), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(format_uuid(UuidBytes{}), "00000000-0000-0000-0000-000000000000");

    UuidBytes all_ones;
    all_ones.fill(0xff);
    EXPECT_EQ(format_uuid(all_ones), "ffffffff-ffff-ffff-ffff-ffffffffffff");
    // Reading this back shows that the version and variant digits are not restricted.
    EXPECT_EQ(parse_uuid(format_uuid(all_ones)), all_ones);
}

}  // namespace
}  // namespace zelk
