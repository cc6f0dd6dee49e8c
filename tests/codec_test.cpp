/*
 * Checks each encoder against fixed byte-to-text cases and checks that each decoder turns that
 * text back into the same bytes. It then probes how the lenient base64 reader and the URL-safe
 * reader treat line wrapping, padding and malformed input.
 */
#include "app/core/codec.hpp"

#include <gtest/gtest.h>

namespace temdix::codec {
namespace {

TEST(Codec, EncodingsOfTheStandardVectors) {
    struct Case {
        // Each case holds the raw bytes and their expected standard base64, unpadded URL-safe
        // base64 and unpadded base32 forms.
        std::string_view bytes, b64, b64url, b32;
    };
    // RFC 4648's test vectors, plus bytes where the two alphabets differ.
    const Case cases[] = {
        {"", "", "", ""},
        {"f", "Zg==", "Zg", "MY"},
        {"fo", "Zm8=", "Zm8", "MZXQ"},
        {"foo", "Zm9v", "Zm9v", "MZXW6"},
        {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI"},
        {"\xfb\xff\xbf", "+/+/", "-_-_", "7P736"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64(c.bytes), c.b64) << c.bytes;
        EXPECT_EQ(base64url(c.bytes), c.b64url) << c.bytes;
        EXPECT_EQ(base32(c.bytes), c.b32) << c.bytes;
        // Each reader is fed the form it is meant to accept: the lenient reader gets the padded
        // standard text, and unbase64url gets the unpadded URL-safe text.
        EXPECT_EQ(base64_lenient(c.b64), c.bytes);
        EXPECT_EQ(unbase64url(c.b64url), std::string(c.bytes));
    }
    // The second argument turns padding on, so one byte gets the same two fill characters as the
    // standard form.
    EXPECT_EQ(base64url("f", true), "Zg==");
    // The explicit length keeps the leading zero byte, which a plain C-string view would read as
    // an empty input.
    EXPECT_EQ(hex(std::string_view("\x00\xab\x7f", 3)), "00ab7f");
}

TEST(Codec, LenientReadingSkipsWrappingButNotBrokenEnds) {
    EXPECT_EQ(base64_lenient("Zm9v\r\nYmFy\n"), "foobar");
    EXPECT_EQ(base64_lenient(" Zm8= trailing"), "fo");
    EXPECT_THROW(base64_lenient("Zm9vY"), DecodeError);   // a lone symbol
    EXPECT_THROW(base64_lenient("Zm8"), DecodeError);     // group without its fill
}

TEST(Codec, UrlSafeReadingRefusesWhatCannotBeBytes) {
    EXPECT_EQ(unbase64url("Zg=="), "f");
    EXPECT_EQ(unbase64url("Zm8="), "fo");
    // The refused inputs are a lone trailing symbol, wrong fill counts, a group of mostly fill,
    // characters from the standard alphabet and an inner space.
    const std::string_view bad[] = {"Zm9vY", "Zg=", "Z===", "Zm+v", "Zm/v", "Zm9v Yg"};
    for (auto b : bad) EXPECT_FALSE(unbase64url(b)) << b;
}

}  // namespace
}  // namespace temdix::codec
