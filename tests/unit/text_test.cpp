#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "text/md5.hpp"
#include "text/random.hpp"
#include "text/strconv.hpp"

namespace {

TEST(Text, MD5) {
    EXPECT_EQ(text::GetMD5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(text::GetMD5Hash("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Text, RandStringRunes) {
    EXPECT_EQ(text::RandStringRunes(0), "");
    std::string a = text::RandStringRunes(16), b = text::RandStringRunes(16);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    for (char c : a) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

TEST(Strconv, ParseInt) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    };
    for (auto c : std::vector<Case>{{"0", true, 0},
                                    {"15", true, 15},
                                    {"+7", true, 7},
                                    {"-3", true, -3},
                                    {"9223372036854775807", true, INT64_MAX},
                                    {"-9223372036854775808", true, INT64_MIN},
                                    {"9223372036854775808", false, INT64_MAX},
                                    {"", false, 0},
                                    {"1.5", false, 0},
                                    {" 1", false, 0},
                                    {"1 ", false, 0},
                                    {"-", false, 0},
                                    {"abc", false, 0}}) {
        int64_t v = 42;
        std::string error;
        EXPECT_EQ(text::ParseInt(c.text, v, &error), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        if (!c.ok) {
            EXPECT_NE(error.find(std::string("parsing \"") + c.text + "\""), std::string::npos) << error;
        }
    }
}

TEST(Strconv, ParseFloat32) {
    double v;
    std::string error;
    EXPECT_TRUE(text::ParseFloat("2.5", v, &error, 32));
    EXPECT_EQ(v, 2.5);
    EXPECT_TRUE(text::ParseFloat("1e2", v, &error, 32));
    EXPECT_EQ(v, 100);
    EXPECT_FALSE(text::ParseFloat("2,5", v, &error, 32));
    EXPECT_FALSE(text::ParseFloat("", v, &error, 32));
    EXPECT_FALSE(text::ParseFloat(" 2", v, &error, 32));
    EXPECT_FALSE(text::ParseFloat("1e39", v, &error, 32));
    EXPECT_TRUE(std::isinf(v));
    EXPECT_NE(error.find("value out of range"), std::string::npos);
}

}  // namespace
