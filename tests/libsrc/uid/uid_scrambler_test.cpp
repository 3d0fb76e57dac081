#include <gtest/gtest.h>

#include <cctype>

#include <cstring>
#include <string>

#include "cloud_http.h"
#include "libuid.h"

namespace {

// A 10-digit time stamp gives a 56-character token, and the inverse gets
// the text back whatever pads were drawn.
TEST(UidScrambler, TokenLengthAndInverse)
{
    for (int i = 0; i < 50; ++i) {
        const std::string token = base643("1767225600");
        EXPECT_EQ(token.size(), 56u);
        EXPECT_EQ(unbase642(token.c_str()), "1767225600");
    }
}

// Pinned bytes: pads "k7#", "Q2", "x" around "ABC" (as the cloud builds a UID).
TEST(UidScrambler, UnwrapsTheCloudsForm)
{
    const std::string pass1 = Base64Encode("k7#ABCk7#");
    EXPECT_EQ(pass1, "azcjQUJDazcj");
    const std::string pass3 = Base64Encode("x" + Base64Encode("Q2" + pass1 + "Q2") + "x");
    EXPECT_EQ(unbase642(pass3.c_str()), "ABC");
}

TEST(UidScrambler, TextsThatDoNotUnwrapGiveNothing)
{
    EXPECT_EQ(unbase642(""), "");
    EXPECT_EQ(unbase642("not base64!"), "");
    EXPECT_EQ(unbase642(Base64Encode("ab").c_str()), ""); // too short for the second pass
}

TEST(Base64, PinnedVectorsAndRefusals)
{
    EXPECT_EQ(Base64Encode(""), "");
    EXPECT_EQ(Base64Encode("f"), "Zg==");
    EXPECT_EQ(Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Base64Encode("foo"), "Zm9v");
    EXPECT_EQ(Base64Encode(std::string("\xff\x00\x7f", 3)), "/wB/");
    std::string out;
    EXPECT_TRUE(Base64Decode("Zm8=", &out));
    EXPECT_EQ(out, "fo");
    EXPECT_FALSE(Base64Decode("Zm8", &out));
    EXPECT_FALSE(Base64Decode("Z=8=", &out));
    EXPECT_FALSE(Base64Decode("Zm-=", &out));
}

// The pads: their lengths, and every character from one of the four
// classes, each class showing up.
TEST(UidScrambler, PadsDrawFromTheFourClasses)
{
    EXPECT_EQ(GenRandomString1().size(), 1u);
    EXPECT_EQ(GenRandomString2().size(), 2u);
    const std::string punct = "!#$%&()*+,-./:;<=>?@[]^_{|}~'\"\\`";
    ASSERT_EQ(punct.size(), 32u);
    int seen[4] = {};
    for (int i = 0; i < 400; i++) {
        const std::string pad = GenRandomString3();
        ASSERT_EQ(pad.size(), 3u);
        for (char c : pad) {
            const int cls = isupper(c)                           ? 0
                            : islower(c)                         ? 1
                            : isdigit(c)                         ? 2
                            : punct.find(c) != std::string::npos ? 3
                                                                 : -1;
            ASSERT_GE(cls, 0) << int(c);
            seen[cls]++;
        }
    }
    for (int n : seen)
        EXPECT_GT(n, 150); // of 1200, 300 expected each
}

TEST(Base64, TheScramblersPassesBothWays)
{
    EXPECT_EQ(base64_encode2("foo"), "Zm9v");
    std::string out;
    EXPECT_TRUE(base64_decode2("Zm8=", &out));
    EXPECT_EQ(out, "fo");
    EXPECT_FALSE(base64_decode2("Zm8", &out));
    EXPECT_FALSE(base64_decode2(nullptr, &out));
}

TEST(SyslinkExtractString, StopsAtTheTextsEndAndTheBuffersSize)
{
    char out[8];
    const char text[] = R"({"uid": "abcdefg", "x": "abcdefgh"})";
    EXPECT_EQ(SyslinkExtractString(out, sizeof out, "\"uid\"", text, strlen(text)), 1);
    EXPECT_STREQ(out, "abcdefg");
    EXPECT_EQ(SyslinkExtractString(out, sizeof out, "\"x\"", text, strlen(text)), 0); // 8 characters
    // The closing quote lies past the length given.
    EXPECT_EQ(SyslinkExtractString(out, sizeof out, "\"uid\"", text, 12), 0);
    EXPECT_EQ(SyslinkExtractString(out, sizeof out, "\"none\"", text, strlen(text)), 0);
}

} // namespace
