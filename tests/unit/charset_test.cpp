// UTF-8 to Windows-1251 and back.

#include <gtest/gtest.h>

#include "text/charset.hpp"

namespace {

TEST(Charset, Utf8ToWin1251) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {"", true, ""},
        {"Ivanov <1>", true, "Ivanov <1>"},
        {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2", true, "\xC8\xE2\xE0\xED\xEE\xE2"},  // Иванов
        {"\xD0\x81\xD1\x91 \xE2\x84\x96 \xE2\x82\xAC", true, "\xA8\xB8 \xB9 \x88"},              // Ёё № €
        {"\xE4\xB8\xAD", false, ""},       // a CJK character
        {"\xF0\x9F\x98\x80", false, ""},   // an emoji
        {"ab\xD0", false, ""},             // cut UTF-8
        {"\xFF", false, ""},               // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Starts non-empty so that a failing case proves the output is cleared: "ab" before a cut
        // character must leave neither "stale" nor the two letters already converted.
        std::string out = "stale", error;
        EXPECT_EQ(text::Utf8ToWin1251(c.in, out, &error), c.ok);
        EXPECT_EQ(out, c.out);
        // The error text is filled exactly when the conversion fails, so an empty input, which
        // succeeds, leaves it empty.
        EXPECT_EQ(error.empty(), c.ok) << error;
    }
}

TEST(Charset, Win1251ToUtf8) {
    std::string out, error;
    ASSERT_TRUE(text::Win1251ToUtf8("\xC8\xE2\xE0\xED\xEE\xE2 \xB9 1", out, &error)) << error;
    EXPECT_EQ(out, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2 \xE2\x84\x96 1");
    // The output still holds the name from the call above, so the check below shows that a failure
    // drops the old text too.
    EXPECT_FALSE(text::Win1251ToUtf8("a\x98", out, &error));  // unassigned in Windows-1251
    EXPECT_TRUE(out.empty());
}

}  // namespace
