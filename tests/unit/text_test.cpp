/*
 * Exercises the text helpers from the outside: digests against known values, random strings and
 * bytes for length, alphabet and repeats, and number parsing for its result, value and error text
 * together. The parsers return success and write the number and the message through their
 * arguments, so the tests look at all three. No fixture or state is shared between the tests. The
 * random-byte test also forks, comparing what parent and child draw from the same starting point.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <set>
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
    // With 52 letters there are about 2.9e27 strings of this length, so two equal draws point to a
    // repeating generator, not to chance.
    EXPECT_NE(a, b);
    for (char c : a) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// Session ids come from these bytes: no draw repeats another (the store is
// refilled many times over here), and a forked child never hands out the
// bytes its parent's store still held, which the parent hands out next.
TEST(Text, SecureRandomBytesNeverRepeatAcrossRefillsOrAFork) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        unsigned char b[16];
        ASSERT_TRUE(text::SecureRandomBytes(b, sizeof b));
        // The explicit length keeps zero bytes in the string; insert's second is false when the
        // value was already in the set.
        EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(b), sizeof b)).second);
    }
    unsigned char big[1000];  // above what the store holds: straight from the source
    ASSERT_TRUE(text::SecureRandomBytes(big, sizeof big));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, so it neither returns into the test runner nor runs the remaining
    // tests a second time.
    if (child == 0) {
        unsigned char b[16] = {};
        const bool ok = text::SecureRandomBytes(b, sizeof b);
        // A failed draw writes nothing: n is 0, the child exits with 1 and the parent reads end of
        // file.
        const ssize_t n = ::write(fds[1], b, ok ? sizeof b : 0);
        ::_exit(n == static_cast<ssize_t>(sizeof b) ? 0 : 1);
    }
    ::close(fds[1]);
    unsigned char theirs[16] = {}, mine[16] = {};
    // The parent has closed its own write end by now; otherwise this read would block for ever if
    // the child wrote nothing.
    ASSERT_EQ(::read(fds[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(text::SecureRandomBytes(mine, sizeof mine));
    EXPECT_NE(std::string(reinterpret_cast<char*>(theirs), 16), std::string(reinterpret_cast<char*>(mine), 16));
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
        // No case expects 42, so a failing parse that left v untouched would show.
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
    // 1e39 fits a double but exceeds the 32-bit maximum of about 3.4e38; the call fails and still
    // stores infinity.
    EXPECT_FALSE(text::ParseFloat("1e39", v, &error, 32));
    EXPECT_TRUE(std::isinf(v));
    EXPECT_NE(error.find("value out of range"), std::string::npos);
}

}  // namespace
