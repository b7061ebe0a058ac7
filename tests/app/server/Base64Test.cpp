/*
 * Checks base64_decode and base64_encode against fixed vectors and then against each other.
 * Decoding is all or nothing: malformed text gives a null pointer and a zero count rather than
 * partial data. Both functions hand back blocks that the caller releases with free, so each
 * successful call here is paired with one.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(Base64, DecodeGivesTheBytesOrFails)
{
    const struct {
        const char* text;
        bool decodes;
        // The explicit length matters for bytes that are not text: "+/+/" is the sextets 62, 63,
        // 62, 63, which pack into FB FF BF.
        std::string bytes;
    } cases[] = {
        {"QUJD", true, "ABC"},        {"", true, ""},
        {"QQ==", true, "A"},          {"QUI=", true, "AB"},
        {"Zm9vYmFy", true, "foobar"}, {"+/+/", true, std::string("\xfb\xff\xbf", 3)},
        {"QUJDR", false, ""},                                  // not a multiple of 4
        {"QU!D", false, ""},                                   // outside the alphabet
        {"QUJD\n", false, ""},                                 // no line breaks
        {"QU=D", false, ""},                                   // pad before data
        {"Q===", false, ""},                                   // three pads
        {"====", false, ""},          {"QQ==QUJD", false, ""}, // pad inside the text
        {"QUJD\r", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at a wrong value so that the zero expected after a failure must have been written
        // by the decoder.
        size_t count = 99;
        unsigned char* out = base64_decode(c.text, std::strlen(c.text), &count);
        if (!c.decodes) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(count, 0u);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), c.bytes);
        EXPECT_EQ(out[count], 0) << "a NUL byte follows the data";
        std::free(out);
    }
}

TEST(Base64, EncodeMatchesKnownVectorsAndRoundTrips)
{
    const char* vectors[][2] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
    for (const auto& v : vectors) {
        size_t n = 0;
        char* text =
            base64_encode(reinterpret_cast<const unsigned char*>(v[0]), std::strlen(v[0]), &n);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, v[1]);
        EXPECT_EQ(n, std::strlen(v[1]));
        std::free(text);
    }

    unsigned char bytes[300];
    // The factor 37 is odd, so the first 256 bytes take every value once. Lengths then grow by 7,
    // which leaves remainders 0, 1, 2 modulo 3 in turn and so covers each padding form.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    for (size_t length = 0; length <= sizeof bytes; length += 7) {
        size_t n = 0, back = 0;
        char* text = base64_encode(bytes, length, &n);
        ASSERT_NE(text, nullptr);
        unsigned char* decoded = base64_decode(text, n, &back);
        ASSERT_NE(decoded, nullptr) << length;
        ASSERT_EQ(back, length);
        EXPECT_EQ(std::memcmp(decoded, bytes, length), 0);
        std::free(text);
        std::free(decoded);
    }
}

TEST(Base64, NullTextDecodesOnlyWhenEmpty)
{
    size_t n = 5;
    unsigned char* out = base64_decode(nullptr, 4, &n);
    EXPECT_EQ(out, nullptr);
    // Empty input succeeds with a block that still has to be freed, and the count pointer may be
    // null.
    out = base64_decode(nullptr, 0, nullptr);
    ASSERT_NE(out, nullptr);
    std::free(out);
}

} // namespace
