#include <gtest/gtest.h>

#include "log/log.hpp"

TEST(Log, JsonLineHasLevelMsgTimeInOrderAndEscapes) {
    std::string line = logging::FormatJson(logging::Level::Info, "a<b>&c \"q\"", 0);
    std::string time = logging::Rfc3339(0);
    EXPECT_EQ(line, "{\"level\":\"info\",\"msg\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\"\",\"time\":\"" + time + "\"}");
}

TEST(Log, LevelNames) {
    EXPECT_STREQ(logging::LevelName(logging::Level::Warn), "warning");
    EXPECT_STREQ(logging::LevelName(logging::Level::Fatal), "fatal");
}
