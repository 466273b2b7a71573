// The shared agent steps that need no database: parameter readers, settings
// items, the fee, sums, the peer filter and the key lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes/osmp_fixture.hpp"
#include "agents/common.hpp"
#include "core/settings.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"

namespace {

using logging::Level;
using osmptest::Entry;
using osmptest::LogCapture;
using namespace std::chrono_literals;

// Builds a GET request around the query text exactly as given, with no encoding added. The text is
// moved into the request first, so the target is put together from req.raw_query; the parameter is
// no longer usable by then. Headers and the remote address stay unset, and the peer tests fill
// them in afterwards.
http::Request WithQuery(std::string query) {
    http::Request req;
    req.method = "GET";
    req.raw_query = std::move(query);
    req.target = "/x?" + req.raw_query;
    req.path = "/x";
    return req;
}

TEST(OsmpParams, GetUrlParamWithError) {
    struct Case {
        std::string query, name;
        bool found;
        std::string value;
    };
    // The first pair with the wanted name decides, even when its value is empty:
    // "account=&account=7" counts as missing and the 7 is not looked at. A pair that does not
    // decode is passed over instead, so "account=%zz&account=3" gives "3". Both "&" and ";" part
    // the pairs, "+" and "%20" both become a blank, and names are compared with their letter case.
    const std::vector<Case> cases = {
        {"account=5&account=7", "account", true, "5"},
        {"account=&account=7", "account", false, ""},
        {"command=check;account=42", "account", true, "42"},
        {"txn_id=a+b%20c", "txn_id", true, "a b c"},
        {"account=%zz&account=3", "account", true, "3"},  // a pair that does not decode is skipped
        {"sum", "sum", false, ""},
        {"Account=5", "account", false, ""},
        {"", "account", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        LogCapture log;
        // The value starts as "stale" so that a miss is seen to clear it: the cases not found
        // expect an empty string here.
        std::string value = "stale", error;
        EXPECT_EQ(osmp::GetUrlParamWithError(WithQuery(c.query), c.name, value, &error), c.found);
        EXPECT_EQ(value, c.value);
        if (c.found) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(log.Take().empty());
        } else {
            EXPECT_EQ(error, "Url Param '" + c.name + "' is missing");
            // A missing URL parameter is logged at Info with the same text that goes to the
            // caller. The body reader tested below logs at Error, with a wording of its own.
            EXPECT_EQ(log.Take(), (osmptest::Lines{{Level::Info, error}}));
        }
    }
}

TEST(OsmpParams, FindParamInStringWithLog) {
    // The body comes already cut into name=value items. "SUMMA" stands before "summa" to show that
    // names match in any letter case and the first match wins, giving 10.5 and not 99. Items split
    // at their first "=", so "tail=x=y" has the value "x=y".
    const std::vector<std::string> body = {"user=a", "SUMMA=10.5", "summa=99", "empty=", "tail=x=y"};
    struct Case {
        std::string name;
        bool found;
        std::string value;
    };
    // Unlike a URL parameter, an item with an empty value counts as found. A name has to match
    // whole: "sum" does not find "SUMMA", and "user=a" is not taken for the item "user" with its
    // value.
    const std::vector<Case> cases = {
        {"summa", true, "10.5"}, {"SumMa", true, "10.5"}, {"sum", false, ""},
        {"empty", true, ""},     {"tail", true, "x=y"},  {"user=a", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string value, error;
        EXPECT_EQ(osmp::FindParamInStringWithLog(body, c.name, value, &error), c.found);
        EXPECT_EQ(value, c.value);
        if (!c.found) {
            EXPECT_EQ(error, "the '" + c.name + "' parameter was not found");
            EXPECT_EQ(log.Take(), (osmptest::Lines{{Level::Error, "Not found '" + c.name + "' in request body"}}));
        }
    }
}

TEST(OsmpSettings, ItemsAsMostProtocolsReadThem) {
    LogCapture log;
    osmp::PaySettings s;
    // A leading sign is accepted in the numbers: "+810" reads as 810 and "-4" as -4.
    EXPECT_TRUE(osmp::ReadPaySettings(Entry(1, "X", {{"Internal currency ID", "+810"}, {"Payment method ID", "-4"},
                                                     {"Turn on inet after payment(1,0)", "1"}}),
                                      s));
    EXPECT_EQ(s.currencyID, 810);
    EXPECT_EQ(s.paymentMethodID, -4);
    EXPECT_EQ(s.turnOnInet, 1);
    EXPECT_TRUE(log.Take().empty());

    struct Bad {
        osmptest::Items items;
        std::string line;
    };
    // Reading stops at the first item that fails, so one line is logged even where two are bad: in
    // the second set "4.0" is reported and "x" is not. An absent item gets the same message as an
    // unreadable one. Whole numbers alone pass, and the leading blank of " 1" is refused.
    const std::vector<Bad> bad = {
        {{{"Payment method ID", "4"}, {"Turn on inet after payment(1,0)", "1"}},
         "Param 'Internal currency ID' is inccorect"},
        {{{"Internal currency ID", "810"}, {"Payment method ID", "4.0"}, {"Turn on inet after payment(1,0)", "x"}},
         "Param 'Payment method ID' is inccorect"},
        {{{"Internal currency ID", "810"}, {"Payment method ID", "4"}, {"Turn on inet after payment(1,0)", " 1"}},
         "Param 'Turn on inet after payment(1,0)' is inccorect"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(osmp::ReadPaySettings(Entry(1, "X", b.items), s));
        // Take also empties the capture, so each round compares the lines of its own call and none
        // from the round before.
        EXPECT_EQ(log.Take(), (osmptest::Lines{{Level::Error, b.line}}));
    }

    core::SetPaymentSystemsForTests({});  // a load: the lines of its entries are due again
    EXPECT_EQ(osmp::ReadAuthorizationType(Entry(1, "X", {{"Authorization type", "Login"}})), "Login");
    EXPECT_TRUE(log.Take().empty());
    // An empty type falls back to "Account ID" with a warning. The repeat below returns the same
    // fallback silently, so the return value must not be judged by whether a line was logged.
    EXPECT_EQ(osmp::ReadAuthorizationType(Entry(1, "X", {{"Authorization type", ""}})), "Account ID");
    EXPECT_EQ(log.Take(), (osmptest::Lines{{Level::Warn, "Authorization type not setted, will auth via Account ID"}}));
    EXPECT_EQ(osmp::ReadAuthorizationType(Entry(1, "X", {{"Authorization type", ""}})), "Account ID");
    EXPECT_TRUE(log.Take().empty());  // named once per load of the list

    struct Fee {
        std::string value;
        double fee;
        bool logged;
    };
    // A fee that is not a finite number counts as 0 and logs one line: empty text, a decimal
    // comma, "NaN", and "1e999", which is beyond the range of a double. Negative fees are valid,
    // so "-1e1" gives -10 without a line. The four bad values each log although the list is not
    // loaded again between them.
    for (const auto& f : std::vector<Fee>{{"2.5", 2.5, false}, {"-1e1", -10, false}, {"", 0, true},
                                          {"2,5", 0, true}, {"NaN", 0, true}, {"1e999", 0, true}}) {
        SCOPED_TRACE(f.value);
        EXPECT_EQ(osmp::ReadPaymentFee(Entry(1, "X", {{"Payment fees(Percent)", f.value}})), f.fee);
        EXPECT_EQ(log.Take().size(), f.logged ? 1u : 0u);
    }
}

TEST(OsmpAmounts, FeeSumAndFormat) {
    // The fee is a percentage taken off the amount: 2.5 percent of 100 leaves 97.5. A negative fee
    // adds to it, so -10 turns 100 into 110.
    EXPECT_EQ(osmp::AmountLessFee(100, 2.5), 97.5);
    EXPECT_EQ(osmp::AmountLessFee(100, -10), 110);
    EXPECT_EQ(osmp::AmountLessFee(10, 0), 10);
    // The expected value is written as the calculation and not as 0.27, because EXPECT_EQ compares
    // doubles exactly and the last bit depends on the order of the operations. Rearranging the
    // formula in AmountLessFee can break this line.
    EXPECT_EQ(osmp::AmountLessFee(0.3, 10), 0.3 - (10.0 / 100) * 0.3);

    struct Sum {
        std::string text;
        bool parses, creditable;
    };
    // Parsing and being creditable are separate questions. "0", "-1", "inf" and "NaN" all parse,
    // and it is IsCreditableAmount that turns them down, so a caller needs both checks before
    // crediting. "1e400" overflows and already fails to parse, as do hexadecimal, a decimal comma,
    // a leading blank and empty text.
    for (const auto& s : std::vector<Sum>{{"10", true, true},     {"10.50", true, true},  {"1e2", true, true},
                                          {"+5", true, true},     {".5", true, true},     {"0", true, false},
                                          {"-1", true, false},    {"inf", true, false},   {"NaN", true, false},
                                          {"1e400", false, false}, {"abc", false, false}, {"1,5", false, false},
                                          {" 1", false, false},   {"0x10", false, false}, {"", false, false}}) {
        SCOPED_TRACE(s.text);
        double v = 0;
        EXPECT_EQ(osmp::ParseSum(s.text, v), s.parses);
        // The && keeps IsCreditableAmount from being asked about a value that did not parse; such
        // a text is expected to be not creditable.
        EXPECT_EQ(s.parses && osmp::IsCreditableAmount(v), s.creditable);
    }

    EXPECT_EQ(osmp::FormatAmount(10), "10.00");
    // Rounding to two decimals may carry into the whole part: 99.999 becomes "100.00".
    EXPECT_EQ(osmp::FormatAmount(99.999), "100.00");
    EXPECT_EQ(osmp::FormatAmount(97.5), "97.50");
    // 0.125 has an exact binary form, so it lies truly halfway between 0.12 and 0.13, and the tie
    // goes to the even digit. Rounding halves up would give "0.13" here.
    EXPECT_EQ(osmp::FormatAmount(0.125), "0.12");
    EXPECT_EQ(osmp::FormatAmount(1e6), "1000000.00");
}

TEST(OsmpPeers, AllowedAddressesAndTrustedProxies) {
    const char* kAllowed = "Allowed peer addresses";
    struct Case {
        std::string name, allowed, remote, proxies, realIp, forwardedFor;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"no item", "", "203.0.113.9:5000", "", "", "", true},
        {"exact address", "203.0.113.9", "203.0.113.9:5000", "", "", "", true},
        {"other address", "203.0.113.9", "203.0.113.10:5000", "", "", "", false},
        {"IPv4 range", "10.0.0.0/8, 192.168.1.5", "10.200.3.4:1", "", "", "", true},
        {"outside the range", "10.0.0.0/8;192.168.1.5", "11.0.0.1:1", "", "", "", false},
        {"IPv4 through a dual-stack socket", "10.0.0.0/8", "[::ffff:10.1.2.3]:1", "", "", "", true},
        {"IPv6 range", "2001:db8::/32", "[2001:db8:1::5]:443", "", "", "", true},
        {"IPv6 outside", "2001:db8::/32", "[2001:db9::5]:443", "", "", "", false},
        {"bad entries left out", "bogus 10.0.0.1/40 127.0.0.1", "127.0.0.1:9", "", "", "", true},
        {"only bad entries refuse all", "bogus", "127.0.0.1:9", "", "", "", false},
        {"header ignored without trusted proxy", "203.0.113.9", "127.0.0.1:9", "", "203.0.113.9", "", false},
        {"header of a trusted proxy", "203.0.113.9", "127.0.0.1:9", "127.0.0.1", "203.0.113.9", "", true},
        {"last forwarded address", "203.0.113.9", "127.0.0.1:9", "127.0.0.0/8", "", "198.51.100.1, 203.0.113.9",
         true},
        {"first forwarded address is not believed", "203.0.113.9", "127.0.0.1:9", "127.0.0.1", "",
         "203.0.113.9, 198.51.100.1", false},
        {"proxy itself without header", "127.0.0.1", "127.0.0.1:9", "127.0.0.1", "", "", true},
        {"header from an untrusted proxy", "203.0.113.9", "10.0.0.1:9", "127.0.0.1", "203.0.113.9", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, also to empty text, so that the proxies of one case do not carry
        // over into the next.
        testenv::SetSetting("agent_trusted_proxies", c.proxies);
        http::Request req = WithQuery("");
        req.remote_addr = c.remote;
        // An empty field stands for a header that is not sent at all, not for one sent with an
        // empty value.
        if (!c.realIp.empty()) req.headers.Set("X-Real-Ip", c.realIp);
        if (!c.forwardedFor.empty()) req.headers.Set("X-Forwarded-For", c.forwardedFor);
        LogCapture log;
        const auto ps = Entry(1, "QIWI", {{"Enabled", "yes"}, {kAllowed, c.allowed}});
        EXPECT_EQ(osmp::PeerAllowed(req, ps), c.ok);
        // A refusal logs exactly one line and an admitted request none.
        EXPECT_EQ(log.CountPrefix("Agent request refused, address not allowed: "), c.ok ? 0u : 1u);
    }
    // A refused address that a trusted proxy names is the one the line names
    // (a long one, kept on the heap).
    {
        http::Request req = WithQuery("");
        req.remote_addr = "127.0.0.1:9";
        req.headers.Set("X-Forwarded-For", "198.51.100.1, 2001:db8:ffff:ffff:ffff::1234");
        LogCapture refused;
        testenv::SetSetting("agent_trusted_proxies", "127.0.0.1");
        EXPECT_FALSE(osmp::PeerAllowed(req, Entry(1, "QIWI", {{"Enabled", "yes"}, {kAllowed, "203.0.113.9"}})));
        EXPECT_EQ(refused.Take(),
                  (osmptest::Lines{{Level::Error, "Agent request refused, address not allowed: "
                                                  "'2001:db8:ffff:ffff:ffff::1234', payment system: QIWI (id 1), "
                                                  "the request came on the main listener"}}));
    }
    // The setting is shared by the whole process, so it is removed before later tests can see it.
    testenv::UnsetSetting("agent_trusted_proxies");

    LogCapture log;
    // Entries 1 and 3 are named, in the order given. Entry 2 has an address list and entry 4 is
    // disabled, so both stay silent; entry 5 is enabled without a list and is not named either.
    // Entry 3 differs from it in carrying OSMPFLAG.
    osmp::WarnAgentsWithoutPeerList({
        Entry(1, "QIWI", {{"Enabled", "yes"}}),
        Entry(2, "FSG", {{"Enabled", "yes"}, {kAllowed, "10.0.0.1"}}),
        Entry(3, "MyAgent", {{"Enabled", "yes"}, {"OSMPFLAG", "1"}}),
        Entry(4, "Sberbank", {{"Enabled", "no"}}),
        Entry(5, "Tinkoff", {{"Enabled", "yes"}}),
    });
    EXPECT_EQ(log.Take(), (osmptest::Lines{
                              {Level::Warn, "Payment system QIWI (id 1) takes agent requests from any address: "
                                            "'Allowed peer addresses' is not set"},
                              {Level::Warn, "Payment system MyAgent (id 3) takes agent requests from any address: "
                                            "'Allowed peer addresses' is not set"},
                          }));
}

TEST(OsmpKeyLock, AsciiKeysFoldLikeTheDatabase) {
    std::string a, b;
    ASSERT_TRUE(osmp::FoldTextKey("Txn-1a  ", a, nullptr));
    ASSERT_TRUE(osmp::FoldTextKey("TXN-1A", b, nullptr));
    EXPECT_EQ(a, b);
    // Each character becomes the four hexadecimal digits of its UTF-16 code after upper-casing,
    // and trailing blanks are dropped first: "T" gives 0054, "X" 0058, "N" 004E, "-" 002D, "1"
    // 0031 and "A" 0041.
    EXPECT_EQ(a, "00540058004E002D00310041");
    // From here b is overwritten by each call while a keeps the form of "Txn-1a" as the reference.
    ASSERT_TRUE(osmp::FoldTextKey(" txn-1a", b, nullptr));  // leading blanks count
    EXPECT_NE(a, b);
    ASSERT_TRUE(osmp::FoldTextKey("txn-1a\t", b, nullptr));  // only blanks are dropped
    EXPECT_NE(a, b);
}

TEST(OsmpKeyLock, SerialisesEqualKeysOnly) {
    // The same key in other letter case waits; another key or another order name does not.
    struct Case {
        std::string name, key;
        bool waits;
    };
    // Both the order name and the key are folded before they are compared, so other letter case or
    // a trailing blank still meets the held lock. A difference in either one of the two makes it
    // another lock.
    const std::vector<Case> cases = {
        {"qiwi_push", "ABC ", true},
        {"QIWI_PUSH", "abc", true},
        {"qiwi_push", "abd", false},
        {"QIWIV2", "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.key);
        osmp::TransactionKeyLock held(testenv::TestLedger());
        ASSERT_TRUE(held.Lock("qiwi_push", "abc", nullptr));
        osmp::TransactionKeyLock again(testenv::TestLedger());  // the holder may take it again
        ASSERT_TRUE(again.Lock("qiwi_push", "ABC", nullptr));
        // Giving back the inner lock must not free the key while the outer one stands: the waiting
        // cases below would fail if it did.
        again.Unlock();

        std::atomic<bool> got{false};
        std::thread other([&] {
            osmp::TransactionKeyLock lock(testenv::TestLedger());
            ASSERT_TRUE(lock.Lock(c.name, c.key, nullptr));
            got = true;
        });
        // Gives the other thread time to reach its Lock call. A free key has to be taken within
        // these 100 ms, while a held one must still be waited for when they end.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(got.load(), !c.waits);
        // Must come before the join: in the waiting cases the other thread ends only once the key
        // is free, so joining first would hang.
        held.Unlock();
        other.join();
        EXPECT_TRUE(got.load());
    }
}

}  // namespace
