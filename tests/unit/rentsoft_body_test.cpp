// Reading the software-rental partner's request bodies: names matched as
// plain text, item counting and the customers of getUserInfo.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/rentsoft_scan.hpp"
#include "integrations/rentsoft/body.hpp"

namespace {

using rentsoft::ItemFields;

constexpr ItemFields::Field kFields[] = {ItemFields::kUuid,    ItemFields::kTxid,       ItemFields::kAmount,
                                         ItemFields::kComment, ItemFields::kServiceKey, ItemFields::kServiceName};
constexpr const char* kFieldNames[] = {"uuid", "txid", "amount", "comment", "serviceKey", "serviceName"};

ItemFields allFields(std::string_view body, size_t count) {
    return ItemFields(body, count,
                      {ItemFields::kUuid, ItemFields::kTxid, ItemFields::kAmount, ItemFields::kComment,
                       ItemFields::kServiceKey, ItemFields::kServiceName});
}

// A name such as "txid12" read from the body: its field's value of that item.
std::string readName(const std::string& body, const std::string& name) {
    const size_t digits = name.find_first_of("0123456789");
    const size_t item = std::stoul(name.substr(digits));
    const size_t field =
        std::find(std::begin(kFieldNames), std::end(kFieldNames), name.substr(0, digits)) - std::begin(kFieldNames);
    return std::string(allFields(body, item + 1).GetParamFromString(kFields[field], item));
}

// Every field of every item (and one item beyond the count) as the reference reads it.
void expectSameAsScan(const std::string& body, size_t count) {
    const ItemFields fields = allFields(body, count);
    for (size_t f = 0; f < std::size(kFields); ++f)
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(fields.GetParamFromString(kFields[f], i),
                      fuzz::ScanRentsoftName(body, kFieldNames[f] + std::to_string(i)))
                << "body " << body << ", " << kFieldNames[f] << i;
    for (ItemFields::Field f : kFields) EXPECT_EQ(fields.GetParamFromString(f, count), "");
}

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
        EXPECT_EQ(readName(c.body, c.param), c.want);
    }
}

// The one-pass reader against the reference on bodies where names hide in
// other names and values, carry leading zeros, stand at the very end, or
// repeat; then on random bodies made of those pieces.
TEST(RentsoftBody, OnePassReadsWhatAScanPerNameReads) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 1},
        {"uuid", 1},
        {"uuid0", 1},
        {"uuid0=", 1},
        {"uuid0=1", 1},
        {"uuid00=5&uuid0=6", 1},
        {"uuid05=5&uuid5=6", 6},
        {"uuid0=1&uuid0=2", 1},
        {"uuid10=7&uuid1=3", 11},
        {"uuid1=3&uuid10=7", 11},
        {"uuid123=x&uuid12=y&uuid1=z", 124},
        {"uuid9999=a", 12},
        {"comment0=myuuid0x&uuid0=4", 2},
        {"comment0=uuid1=5amount1=7&txid1=t", 2},
        {"uuid0uuid1uuid2txid2txid1txid0", 3},
        {"uuid0=1&&&txid0=&amount0=&", 1},
        {"txid0=a=b&txid0=c", 1},
        {"uuid0:9&x=1", 1},
        {"serviceName0=n&serviceKey0=k&service0=s", 1},
        {"amount0amount0=5", 1},
        {"xuuid1=2&uuid1=3&uuid0=1", 2},
        {"uuid1", 2},
        {"uuid1=", 2},
        {"uuid1=&", 2},
        {std::string("uuid0=\0&txid0=t", 16), 1},
        {"UUID0=1&uuid0=2", 1},
    };
    for (const auto& [body, count] : cases) expectSameAsScan(body, count);

    const std::string pieces[] = {"uuid", "txid", "amount", "comment", "serviceKey", "serviceName", "0", "1",
                                  "2",    "10",   "01",     "=",       "&",          "x",           "9", "uuid1"};
    std::mt19937 random(20261216);
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        const size_t length = random() % 24;
        for (size_t i = 0; i < length; ++i) body += pieces[random() % std::size(pieces)];
        expectSameAsScan(body, std::max<size_t>(rentsoft::CountItems(body), 12));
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
