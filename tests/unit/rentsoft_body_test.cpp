// Reading the software-rental partner's request bodies: names matched as
// plain text, item counting and the customers of getUserInfo.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrations/rentsoft/api.hpp"

namespace {

TEST(RentsoftBody, GetParamFromString) {
    struct Case {
        const char* name;
        std::string body;
        std::string param;
        std::string want;
    };
    const Case cases[] = {
        {"plain pair", "uuid0=5&txid0=t1", "txid0", "t1"},
        {"first occurrence wins", "uuid0=5&uuid0=6", "uuid0", "5"},
        {"missing name", "uuid0=5", "amount0", ""},
        {"empty value", "uuid0=&txid0=t", "uuid0", ""},
        {"name at the very end", "txid0=t&uuid0", "uuid0", ""},
        {"name followed by one character only", "uuid0=", "uuid0", ""},
        {"bytes unchanged, no percent-decoding", "comment0=a%20b+c&uuid0=1", "comment0", "a%20b+c"},
        {"shorter name found inside a longer one", "uuid10=7&uuid1=3", "uuid1", "=7"},
        {"item 1 before item 10 reads right", "uuid1=3&uuid10=7", "uuid1", "3"},
        {"name inside a value", "comment0=myuuid0x&uuid0=4", "uuid0", ""},
        {"the character after the name is skipped whatever it is", "uuid0:9&x=1", "uuid0", "9"},
        {"value up to the end of the body", "a=1&amount0=100", "amount0", "100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rentsoft::GetParamFromString(c.body, c.param), c.want);
    }
}

TEST(RentsoftBody, CountItems) {
    struct Case {
        std::string body;
        size_t want;
    };
    const Case cases[] = {
        {"", 0},
        {"txid0=1&amount0=2", 0},
        {"uuid0=1", 1},
        {"uuid0=1&uuid1=2", 2},
        {"uuid0=1&comment0=about uuid", 2},
        {"uuiduuid", 2},
        {"uuuid", 1},
        {"UUID0=1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(rentsoft::CountItems(c.body), c.want);
    }
}

TEST(RentsoftBody, UserInfoValues) {
    using V = std::vector<std::string>;
    struct Case {
        std::string body;
        V want;
    };
    const Case cases[] = {
        {"", V{""}},
        {"uuid0=5", V{"5"}},
        {"uuid0=5&uuid1=6", V{"5", "6"}},
        {"justaname", V{""}},
        {"a=1=2", V{"1"}},
        {"a=5&", V{"5", ""}},
        {"&a=5", V{"", "5"}},
        {"x=%35", V{"%35"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(rentsoft::UserInfoValues(c.body), c.want);
    }
}

}  // namespace
