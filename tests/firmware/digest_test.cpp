/*
 * Pins the SHA-256 helpers to published digests, then tests the reading of a written digest and
 * the message for two digests that differ. The later tests compare sha256 of "abc" and of the
 * empty text with the same hex literals as the first. parse_sha256 returns a variant, either the
 * digest or a reason in words, so the tests check which one it holds before taking it out.
 */
#include "firmware/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

struct KnownHash {
    std::string text;
    const char* hex;
};

TEST(Sha256, MatchesTheStandardsVectors)
{
    // The texts are chosen for their lengths. 56 bytes plus the 0x80 marker and the 8-byte length
    // make 65, one more than a 64-byte block; a million bytes are exactly 15625 blocks, so the
    // padding gets a block to itself.
    const KnownHash cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two blocks: the padding spills into the second.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // A zero byte is part of the text, not its end.
        {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& known : cases) {
        EXPECT_EQ(sha256_hex(known.text), known.hex) << "text of " << known.text.size() << " bytes";
    }
}

TEST(Sha256, ParsesSixtyFourHexDigitsOfEitherCase)
{
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string mixed = "BA7816bf8f01CFEA414140de5dae2223b00361a396177a9cb410ff61f20015AD";
    for (const std::string& text : {lower, mixed}) {
        const auto parsed = parse_sha256(text);
        // A refusal ends the test here, so the std::get below cannot throw. The reason is taken
        // out only when the failure message is built.
        ASSERT_TRUE(std::holds_alternative<Sha256>(parsed)) << text << ": " << std::get<std::string>(parsed);
        EXPECT_EQ(std::get<Sha256>(parsed), sha256("abc")) << text;
    }
}

TEST(Sha256, RefusesAnythingElseSayingWhatIsWrong)
{
    const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // Bad digits are reported ahead of a wrong length: good with a line feed has 65 characters,
    // yet the answer names position 65 and not the count. Positions count from 1.
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"", "is empty (a SHA-256 is 64 hex digits)"},
        {good.substr(1), "has 63 hex digits, not 64"},
        {good + "0", "has 65 hex digits, not 64"},
        {good.substr(0, 32), "has 32 hex digits, not 64"},
        {"g" + good.substr(1), "'g' at position 1 is not a hex digit (a SHA-256 is 64 hex digits)"},
        {"sha256:" + good, "'s' at position 1 is not a hex digit (a SHA-256 is 64 hex digits)"},
        {" " + good, "' ' at position 1 is not a hex digit (a SHA-256 is 64 hex digits)"},
        {good + "\n", "the byte 0x0a at position 65 is not a hex digit (a SHA-256 is 64 hex digits)"},
        {good.substr(0, 10) + "-" + good.substr(11),
         "'-' at position 11 is not a hex digit (a SHA-256 is 64 hex digits)"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_sha256(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << '"' << c.text << '"';
        EXPECT_EQ(std::get<std::string>(parsed), c.reason) << '"' << c.text << '"';
    }
}

TEST(Sha256, AMismatchNamesTheFileAndBothHashes)
{
    EXPECT_EQ(
        sha256_mismatch("fw.hex", sha256("abc"), sha256("")),
        "fw.hex: its SHA-256 is ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad, not the "
        "expected e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace orv
