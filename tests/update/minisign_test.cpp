/*
 * Tests minisign verification from both sides: the real minisign program makes keys and signatures
 * in a temporary folder, and the application's parser and verifier judge them. The fixture
 * prepares a key pair and an archive file, and its helpers turn key files and signature text into
 * one pass or fail result. A genuine signature must pass, and altered variants of it must each
 * fail with their own message. Key id text and the Base64 decoder beneath the parsing are tested
 * separately with fixed values.
 */
#include <gtest/gtest.h>

#include "update/minisign.h"
#include "update_fixture.h"
#include "zelk/build_settings.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

using test::SigningKey;

struct Minisign : testing::Test {
    test::TempDir dir;
    // Members initialise in declaration order, so `dir` has to stay above the key and the archive
    // path, which are both built from it.
    SigningKey key = test::make_signing_key(dir.path(), "update");
    fs::path archive = dir.path() / "update.tar.gz";

    Minisign() { test::write_file(archive, "archive bytes"); }

    // A key that does not parse marks the test as failed but still returns a default key, because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    MinisignPublicKey public_key(const SigningKey& k) const {
        auto parsed = parse_minisign_public_key_base64(k.public_key_base64());
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed.value_or(MinisignPublicKey{});
    }
    // Parse errors and verification errors come back through the same Status, so a malformed
    // signature file and a mismatched one can share one table of cases.
    Status verify(const MinisignPublicKey& k, const std::string& signature_file, const std::string& data) const {
        auto signature = parse_minisign_signature(signature_file);
        if (!signature) return fail(signature.error());
        return verify_minisign(k, *signature, data);
    }
};

TEST_F(Minisign, a_file_signed_by_the_minisign_program_verifies_and_its_key_id_reads_as_minisign_prints_it) {
    const std::string signature = test::sign_file(key, archive);
    const auto k = public_key(key);
    EXPECT_TRUE(verify(k, signature, "archive bytes"));
    // The comment line of the public-key file names the id the way we print it.
    EXPECT_NE(test::read_file(key.public_file).find(key_id_text(k.key_id)), std::string::npos);
}

TEST(MinisignKeyId, reads_as_minisign_prints_it_without_leading_zeros) {
    // The id's bytes are printed last to first as uppercase hex: the final 0x3A leads and the
    // initial 0x41 ends the text. With 0x0A last, the leading zero goes and the text starts with
    // "A55F".
    EXPECT_EQ(key_id_text({0x41, 0xB5, 0x7D, 0x3F, 0xC6, 0xFC, 0x55, 0x3A}), "3A55FCC63F7DB541");
    EXPECT_EQ(key_id_text({0x41, 0xB5, 0x7D, 0x3F, 0xC6, 0xFC, 0x55, 0x0A}), "A55FCC63F7DB541");
    EXPECT_EQ(key_id_text({0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
    EXPECT_EQ(key_id_text({0, 0, 0, 0, 0, 0, 0, 0}), "0");
}

TEST_F(Minisign, the_compiled_in_key_is_a_minisign_key) {
    auto k = parse_minisign_public_key_base64(build::UPDATE_PUBKEY);
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(key_id_text(k->key_id), "3A55FCC63F7DB541");
    EXPECT_EQ(std::string(build::UPDATE_PUBKEY).size(), 152u);
}

TEST_F(Minisign, refuses_what_was_not_signed_by_our_key_exactly_as_it_is) {
    const std::string good = test::sign_file(key, archive);
    const auto k = public_key(key);
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        // Only text ended by a newline becomes a line; `join` puts the newlines back, so untouched
        // lines rebuild the same file.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            out.push_back(text.substr(start, end - start));
        }
        return out;
    };
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& part : parts) out += part + "\n";
        return out;
    };
    // The signature line with its key id bytes changed: a signature that names another key.
    auto other_id = lines(good);
    {
        auto bytes = *decode_base64(other_id[1]);
        // Bytes 0 and 1 of the decoded line hold the algorithm and the key id starts at byte 2.
        // Flipping one bit always gives a different id.
        bytes[2] ^= 0x01;
        other_id[1] = test::encode_base64(bytes);
    }
    auto changed_comment = lines(good);
    changed_comment[2] += " (edited)";
    auto legacy = lines(good);
    {
        auto bytes = *decode_base64(legacy[1]);
        bytes[1] = 'd';
        legacy[1] = test::encode_base64(bytes);
    }
    // Signing again writes to the same .minisig path, which is harmless to `good` because it
    // already holds the text.
    const SigningKey stranger = test::make_signing_key(dir.path(), "stranger");
    const std::string by_stranger = test::sign_file(stranger, archive);

    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        MinisignPublicKey key;
        std::string error;
    } cases[] = {
        {"other data", good, "archive bytes!", k, "the update signature does not match the archive"},
        {"signed by another key", by_stranger, "archive bytes", k,
         "the update signature was made with key " + key_id_text(public_key(stranger).key_id) + ", not with key " +
             key_id_text(k.key_id)},
        {"the key id bytes changed", join(other_id), "archive bytes", k, "the update signature was made with key"},
        {"trusted comment edited", join(changed_comment), "archive bytes", k,
         "the update signature's trusted comment does not verify"},
        {"legacy algorithm", join(legacy), "archive bytes", k, "the update signature uses an unsupported algorithm"},
        {"not a signature file", "hello\n", "archive bytes", k,
         "invalid update signature: not a minisign signature file"},
    };
    for (const auto& c : cases) {
        const Status outcome = verify(c.key, c.signature, c.data);
        ASSERT_FALSE(outcome) << c.name;
        // Only the start is compared, so a case may leave out the ids that end its message.
        EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.name << ": " << outcome.error();
    }
}

TEST(Base64, decodes_only_canonical_standard_base64) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zh==", std::nullopt},  // unused bits set
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm-v", std::nullopt},
        {"=m9v", std::nullopt},
        {"Zg==Zg==", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = decode_base64(c.text);
        // A refused text becomes nullopt, so one comparison covers both outcomes. "Zg==" and
        // "Zh==" differ only in the low four bits of the second character, which carry no data:
        // zero in the first, 0001 in the second, hence refused.
        EXPECT_EQ(decoded ? std::optional(*decoded) : std::nullopt, c.bytes) << c.text;
    }
}

}  // namespace
}  // namespace zelk
