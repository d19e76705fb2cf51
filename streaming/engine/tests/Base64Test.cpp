/*
 * Checks the Base64 encoder and decoder against known pairs, short last groups, padding in
 * mid-text and null input. Decoded builds its string from the reported size, so zero bytes inside
 * the data count in the comparisons.
 */
#include "engine/Base64.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string Decoded(const char* text, bool trim)
{
    // A value no case here expects, so a size the decoder left unset would show as a wrong length.
    unsigned size = 12345;
    unsigned char* bytes = Base64DecodeText(text, size, trim);
    std::string result((const char*)bytes, size);
    delete[] bytes;
    return result;
}

} // namespace

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors)
{
    struct { const char* bytes; const char* text; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto& c : cases) {
        std::string bytes = c.bytes;
        char* text = Base64EncodeBytes((const unsigned char*)bytes.data(), (unsigned)bytes.size());
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        delete[] text;
        // Padding ends the data: no zero byte is made up for it.
        EXPECT_EQ(Decoded(c.text, false), bytes) << c.text;
    }
    EXPECT_EQ(Base64EncodeBytes(nullptr, 3), nullptr);
}

TEST(Base64, DecodesWholeGroupsAndTrimsTrailingZerosWhenAsked)
{
    // The length 4 is spelled out because a plain literal would end at the first zero byte.
    EXPECT_EQ(Decoded("YWIAAA==", false), std::string("ab\0\0", 4));
    EXPECT_EQ(Decoded("YWIAAA==", true), "ab");
    EXPECT_EQ(Decoded("Zm9vYg", false), "foo");   // the short last group is ignored
    EXPECT_EQ(Decoded("Zm", false), "");
    EXPECT_EQ(Decoded("Zg==Zm8=", false), "ffo");  // padding ends only its own group
    // 16 characters with two of padding give 3 * 3 + 1 = 10 bytes; the last is 0x95, so trimming
    // removes nothing.
    std::string sps = Decoded("Z0KAMtoB4AiXlQ==", true);
    ASSERT_EQ(sps.size(), 10u);
    EXPECT_EQ((unsigned char)sps[0], 0x67);
    EXPECT_EQ((unsigned char)sps[9], 0x95);
    unsigned size = 7;
    unsigned char* none = Base64DecodeText(nullptr, size, true);
    EXPECT_EQ(size, 0u);
    delete[] none;
}
