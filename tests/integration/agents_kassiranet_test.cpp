// The KassiraNet dialect (KassiraNet, PSCB, PSCB EC, Unikassa) through the
// main route table and an agent server, against MariaDB and a fake core:
// the exact replies and their content types, the orders and payments of the
// four entries, repeats, concurrency, a core that refuses or stays silent and
// a database that fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/settings.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/process.hpp"
#include "agents/osmp_server/server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"

namespace {

using logging::Level;
using osmptest::Items;
using namespace std::chrono_literals;

// The path ends with the question mark, so a query is appended to it directly.
constexpr const char* kKassiraNet = "/customer_api/callbacks/osmp/kassiranet?";
// Starts with an ampersand and so has to follow another parameter, in practice uact.
constexpr const char* kCreds = "&duser=agent&dpass=s3cret";
// The content type of replies given before the parameters are looked at: entry missing or
// disabled, settings unreadable, peer not allowed.
constexpr const char* kSniffed = "text/plain; charset=utf-8";
// The content type of replies from the parameter checks onwards, successes included. It is
// compared letter for letter, so the order of the two words matters.
constexpr const char* kPlain = "plain/text";

// An enabled entry of group 0 with the agent's credentials, then the extra items.
core::PaymentSystem Kassa(const std::string& name, Items extra = {}) {
    // The credentials come first and the caller's items are appended after them.
    Items items = {{"Login", "agent"}, {"Password", "s3cret"}};
    items.insert(items.end(), extra.begin(), extra.end());
    return osmptest::AgentEntry(name, items);
}

// Builds the expected refusal body. The message stands in it as plain UTF-8 without any
// percent-encoding: code -3 with "Access denied" gives status=-3&message=Access denied.
std::string Refusal(int code, const std::string& message) {
    return "status=" + std::to_string(code) + "&message=" + message;
}

class OsmpKassiraNet : public osmptest::MainListenerAgentTest {
protected:
    // Starts each test with a single working KassiraNet entry; tests that need other members or
    // settings replace the list.
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        core::SetPaymentSystemsForTests({Kassa("KassiraNet")});
    }
    http::ClientResponse Agent(const std::string& query) { return Get(kKassiraNet + query); }
};

// Checks the replies that create no payment, along with their content type and, for some rows, a
// log line. Each row breaks one thing or sets two faults against each other, to show which is
// reported first.
TEST_F(OsmpKassiraNet, Replies) {
    const auto plain = Kassa("KassiraNet");
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        // The default covers replies that got as far as the parameters, so only the earlier
        // refusals name another type.
        std::string query, reply, contentType = kPlain;
        // Left empty where the log text is of no interest; the loop then skips that check.
        std::optional<osmptest::Line> log = std::nullopt;
    };
    const std::string disabled = Refusal(-100, "Платежная система отключена");
    // Used at two stages: for settings that can't be read, before the parameters, and for a fee
    // that leaves nothing to credit, found only while a payment is handled. The two differ in
    // content type.
    const std::string badSettings = Refusal(-100, "Недопустимые настройки платежной системы");
    // Also the answer when the entry itself has no login or no password. Here a missing password
    // locks the agent out, whereas the FSG entry is then served without credentials.
    const std::string badCreds = Refusal(-3, "Логин или пароль не верны");
    // Ends with an open cid=, so each row adds the customer it asks for.
    const std::string getInfo = std::string("uact=get_info") + kCreds + "&cid=";
    // The customer is already given here; rows add sum, trans and term, or leave one out.
    const std::string pay = std::string("uact=payment") + kCreds + "&cid=101";
    // Presence is checked before values: a wrong dpass with no cid reports the missing cid. An
    // empty first uact counts as missing even when a second one has a value. The customer is
    // looked up before uact is judged, so uact=refund with cid=999 answers -1, while GET_INFO with
    // a known customer answers -4. Sums fall into two groups: abc, inf, 0x10 and the overflowing
    // 1e999 are not numbers, while 0 and -50 are numbers outside the permitted range.
    const std::vector<Case> cases = {
        {"no entry", {}, getInfo + "101", disabled, kSniffed,
         osmptest::Line{Level::Error, "Settings with group_id: 0 not found"}},
        {"disabled entry", {osmptest::Entry(9, "KassiraNet", {{"Enabled", "no"}, {"Login", "agent"}})}, "", disabled,
         kSniffed},
        {"entry of another group only",
         {osmptest::Entry(9, "KassiraNet", {{"Enabled", "yes"}, {"Internal currency ID", "810"}}, 5)}, getInfo + "101",
         disabled, kSniffed},
        {"entry of another name", {Kassa("Kassiranet")}, getInfo + "101", disabled, kSniffed},
        {"method id empty, no parameters",
         {osmptest::Entry(9, "KassiraNet", {{"Enabled", "yes"}, {"Internal currency ID", "810"},
                                            {"Payment method ID", ""}, {"Turn on inet after payment(1,0)", "1"}})},
         "", badSettings, kSniffed, osmptest::Line{Level::Error, "Error while fetching 'Payment method ID'"}},
        {"currency not an integer",
         {osmptest::Entry(9, "KassiraNet", {{"Enabled", "yes"}, {"Internal currency ID", " 810"}})}, getInfo + "101",
         badSettings, kSniffed, osmptest::Line{Level::Error, "Error while fetching 'Internal currency ID'"}},
        {"turn-on not an integer",
         {osmptest::Entry(9, "KassiraNet", {{"Enabled", "yes"}, {"Internal currency ID", "810"},
                                            {"Payment method ID", "4"}, {"Turn on inet after payment(1,0)", "1.0"}})},
         getInfo + "101", badSettings, kSniffed,
         osmptest::Line{Level::Error, "Error while fetching 'Turn on inet after payment(1,0)'"}},
        {"peer not allowed", {Kassa("KassiraNet", {{"Allowed peer addresses", "10.0.0.1"}})}, getInfo + "101",
         Refusal(-3, "Access denied"), kSniffed},
        {"no parameters", {plain}, "", Refusal(-3, "Параметр 'uact' не найден"), kPlain,
         osmptest::Line{Level::Warn, "Authorization type not setted, will auth via Account ID"}},
        {"empty uact", {plain}, "uact=&uact=get_info&cid=101", Refusal(-3, "Параметр 'uact' не найден")},
        {"wrong dpass and no cid", {plain}, "uact=get_info&duser=agent&dpass=x", Refusal(-3, "Параметр 'cid' не найден")},
        {"no duser", {plain}, "uact=get_info&cid=101&dpass=s3cret", Refusal(-3, "Параметр 'duser' не найден")},
        {"empty dpass", {plain}, "uact=get_info&cid=101&duser=agent&dpass=", Refusal(-3, "Параметр 'dpass' не найден")},
        {"wrong dpass", {plain}, "uact=get_info&cid=101&duser=agent&dpass=s3creT", badCreds, kPlain,
         osmptest::Line{Level::Error, "Login or password is incorrect"}},
        {"duser in other case", {plain}, "uact=get_info&cid=101&duser=Agent&dpass=s3cret", badCreds},
        {"entry without password",
         {osmptest::AgentEntry("KassiraNet", {{"Login", "agent"}, {"Password", ""}})},
         "uact=get_info&cid=101&duser=agent&dpass=x", badCreds},
        {"entry without login", {osmptest::AgentEntry("KassiraNet", {{"Password", "s3cret"}})},
         "uact=get_info&cid=101&duser=x&dpass=s3cret", badCreds},
        {"uact in upper case", {plain}, std::string("uact=GET_INFO") + kCreds + "&cid=101",
         Refusal(-4, "Недопустимое значение параметра uact"), kPlain,
         osmptest::Line{Level::Error, "Param 'uact' is invalid: GET_INFO"}},
        {"unknown uact, no such customer", {plain}, std::string("uact=refund") + kCreds + "&cid=999",
         Refusal(-1, "Пользователь не найден")},
        {"account without owner", {plain}, getInfo + "301", Refusal(-1, "Пользователь не найден")},
        {"cid not a number", {plain}, getInfo + "12a", Refusal(-3, "Параметр 'cid' не число")},
        {"authorization type in other case", {Kassa("KassiraNet", {{"Authorization type", "account id"}})},
         getInfo + "101", Refusal(-4, "Internal error")},
        {"get_info by account id", {plain}, getInfo + "102", "status=0", kPlain,
         osmptest::Line{Level::Info, "User found, sendind success response"}},
        {"get_info by login", {Kassa("KassiraNet", {{"Authorization type", "Login"}})}, getInfo + "ivanov",
         "status=0"},
        {"get_info by external id", {Kassa("KassiraNet", {{"Authorization type", "External ID"}})},
         getInfo + "EXT-102", "status=0"},
        {"login not found", {Kassa("KassiraNet", {{"Authorization type", "Login"}})}, getInfo + "petrov",
         Refusal(-1, "Пользователь не найден")},
        {"payment without sum", {plain}, pay + "&trans=1&term=1", Refusal(-5, "Параметр 'sum' не найден")},
        {"sum not a number", {plain}, pay + "&sum=abc&trans=1&term=1", Refusal(-5, "Параметр 'sum' не число")},
        {"sum with a decimal comma", {plain}, pay + "&sum=100,50&trans=1&term=1",
         Refusal(-5, "Параметр 'sum' не число")},
        {"sum infinite", {plain}, pay + "&sum=inf&trans=1&term=1", Refusal(-5, "Параметр 'sum' не число")},
        {"sum hexadecimal", {plain}, pay + "&sum=0x10&trans=1&term=1", Refusal(-5, "Параметр 'sum' не число")},
        {"sum beyond range", {plain}, pay + "&sum=1e999&trans=1&term=1", Refusal(-5, "Параметр 'sum' не число")},
        {"sum zero", {plain}, pay + "&sum=0&trans=1&term=1", Refusal(-5, "Недопустимое значение параметра sum")},
        {"sum negative", {plain}, pay + "&sum=-50&trans=1&term=1",
         Refusal(-5, "Недопустимое значение параметра sum")},
        {"payment without trans", {plain}, pay + "&sum=10&term=1", Refusal(-3, "Параметр 'trans' не найден")},
        {"payment without term", {plain}, pay + "&sum=10&trans=1", Refusal(-3, "Параметр 'term' не найден")},
        {"fee takes everything", {Kassa("KassiraNet", {{"Payment fees(Percent)", "100"}})},
         pay + "&sum=10&trans=1&term=1", badSettings},
        {"payment for no customer", {plain}, std::string("uact=payment") + kCreds + "&cid=999&sum=10&trans=1&term=1",
         Refusal(-1, "Пользователь не найден")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests(c.settings);
        // A new capture for each row, so a line logged by an earlier row can't satisfy this one.
        osmptest::LogCapture log;
        auto reply = Agent(c.query);
        // Refusals travel in the body; the HTTP status stays 200 for them too.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.headers.Get("Content-Type"), c.contentType);
        if (c.log) {
            EXPECT_TRUE(log.Has(c.log->first, c.log->second)) << log.All();
        }
        // Checked on each row, since many of the queries carry the real password and the log must
        // not repeat it.
        EXPECT_EQ(log.All().find("s3cret"), std::string::npos);
    }
    // No row of the table may leave an order behind or reach the core.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

// Sends the same trans and term through the four paths. Each entry must record its own order and
// payment, and only a repeat on the same entry is refused.
TEST_F(OsmpKassiraNet, EachEntryPaysOnceUnderItsOwnName) {
    // Here key is the transaction_id expected in the order. KassiraNet and Unikassa put their name
    // before it, while PSCB and PSCB EC both store a bare 887 and are told apart by
    // payment_system_name alone.
    struct Member {
        std::string path, name, key;
    };
    const std::vector<Member> members = {
        {"/customer_api/callbacks/osmp/kassiranet?", "KassiraNet", "KassiraNet:887"},
        {"/customer_api/callbacks/osmp/pscb?", "PSCB", "887"},
        {"/customer_api/callbacks/osmp/pscbec?", "PSCB EC", "887"},
        {"/customer_api/callbacks/osmp/unikassa?", "Unikassa", "Unikassa:887"},
    };
    std::vector<core::PaymentSystem> list;
    for (const auto& m : members) list.push_back(Kassa(m.name, {{"Payment fees(Percent)", "2.5"}}));
    // All four entries are active together, so a path that picked the wrong one would show up in
    // the name, the key or the comments.
    core::SetPaymentSystemsForTests(list);

    const std::string pay = std::string("uact=payment") + kCreds;
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        SCOPED_TRACE(m.name);
        osmptest::LogCapture log;
        // The transaction id is trans followed by term: 88 and 7 make 887. The fee is 2.5 percent
        // of 200, which is 5, so 195 is credited while the reply repeats 200.
        auto first = Get(m.path + pay + "&cid=101&sum=200&trans=88&term=7");
        EXPECT_EQ(first.body, "status=0&summa=200");
        EXPECT_EQ(first.headers.Get("Content-Type"), kPlain);
        EXPECT_TRUE(log.Has(Level::Info, "Got " + m.name + " request"));
        EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: 887, to account: 101, amount: 195.00"));
        auto rows = Orders();
        // Orders of the earlier members remain, so the count grows by one with each pass; the
        // newest row is the last.
        ASSERT_EQ(rows.size(), i + 1);
        // The id is taken from the row itself, as the test can't know it beforehand; the other
        // columns are compared with fixed values.
        EXPECT_EQ(rows.back(), (testenv::TestDatabase::Row{{"id", rows.back()["id"]}, {"payment_system_name", m.name},
                                                           {"transaction_id", m.key}, {"personal_account_id", "101"},
                                                           {"amount", "195"}, {"iso_currency_code", "810"},
                                                           {"state", "1"}}));
        auto sent = CorePayments();
        ASSERT_EQ(sent.size(), i + 1);
        // The body is compared with its date masked as T. The entry's name appears in both
        // comments, which ties the payment to this member.
        EXPECT_EQ(WithoutDate(sent.back().body),
                  "{\"account_id\":101,\"payment_incurrency\":195,\"currency_id\":810,\"actual_date\":T,"
                  "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from " + m.name +
                      "\",\"comment\":\"Payment from " + m.name +
                      "\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":1}");

        // A repeat is refused whatever its sum or account; nothing changes.
        for (const std::string repeat : {"&cid=101&sum=200&trans=88&term=7", "&cid=102&sum=5&trans=88&term=7"}) {
            auto again = Get(m.path + pay + repeat);
            EXPECT_EQ(again.body, Refusal(1, "Платеж уже существует"));
        }
        EXPECT_TRUE(log.Has(Level::Info, "Payment with transaction_id: 887, already exists"));
        // Compares the complete rows with those read before the repeats, so a changed amount or
        // state would be noticed as well as a new row.
        EXPECT_EQ(Orders(), rows);
        EXPECT_EQ(CorePayments().size(), i + 1);
        EXPECT_EQ(log.All().find("s3cret"), std::string::npos);
    }
}

// Shows how sums are read and echoed and how the key is put together, in four calls of which one
// is refused.
TEST_F(OsmpKassiraNet, AmountsAndKeys) {
    const std::string pay = std::string("uact=payment") + kCreds + "&cid=101";
    // The sum is echoed as sent; without a fee the whole sum is credited.
    osmptest::LogCapture log;
    // Exponent notation is accepted: 1.005e2 is 100.5, which is credited and logged as 100.50,
    // while summa returns the text unchanged.
    EXPECT_EQ(Agent(pay + "&sum=1.005e2&trans=5&term=1").body, "status=0&summa=1.005e2");
    EXPECT_TRUE(log.Has(Level::Info, "Payment fee not setted"));
    // trans 5 and term 1 are joined as text, giving 51 rather than a sum.
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: 51, to account: 101, amount: 100.50"));
    // trans and term join without a separator: 12 + 3 and 1 + 23 are one key.
    EXPECT_EQ(Agent(pay + "&sum=10&trans=12&term=3").body, "status=0&summa=10");
    EXPECT_EQ(Agent(pay + "&sum=10&trans=1&term=23").body, Refusal(1, "Платеж уже существует"));
    // The login's basic account is credited.
    core::SetPaymentSystemsForTests({Kassa("KassiraNet", {{"Authorization type", "Login"}})});
    // %2B is an encoded plus sign, so the handler sees +7, credits 7 and echoes the sign. A bare
    // plus in a query is commonly decoded as a space.
    EXPECT_EQ(Agent(std::string("uact=payment") + kCreds + "&cid=ivanov&sum=%2B7&trans=6&term=1").body,
              "status=0&summa=+7");
    auto rows = Orders();
    // The refused call adds no row, which leaves the orders for 51, 123 and 61 in that sequence.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(*rows[0]["amount"], "100.5");
    EXPECT_EQ(*rows[1]["transaction_id"], "KassiraNet:123");
    // The request named only the login ivanov; the account number was found from it.
    EXPECT_EQ(*rows[2]["personal_account_id"], "101");
    EXPECT_EQ(*rows[2]["amount"], "7");
    EXPECT_EQ(CorePayments().size(), 3u);
}

// The agent hears success even if the core refuses or drops the connection, and the order is kept
// in state 2. A repeat is refused as a duplicate and doesn't reach the core, because after a
// silent core nobody can tell whether the money was credited.
TEST_F(OsmpKassiraNet, CoreRefusalOrSilenceIsNeverResent) {
    const std::vector<fakes::FakeServer::Reply> cores = {
        {422, "{\"error\":\"refused\"}", {}},
        {200, "", {}, 0ms, true},  // the connection closes without a reply
    };
    // Gives each case its own transaction and the expected number of orders, which add up over the
    // loop, while the core's requests are cleared every time.
    int n = 0;
    for (const auto& answer : cores) {
        const std::string trans = "R" + std::to_string(++n);
        SCOPED_TRACE(trans);
        core.ClearRequests();
        core.Script("POST", kPayments, answer);
        osmptest::LogCapture log;
        const std::string query = std::string("uact=payment") + kCreds + "&cid=101&sum=10&trans=" + trans + "&term=1";
        // Same body as for a payment the core accepted; the difference can be seen only in the
        // order's state and in the log.
        EXPECT_EQ(Agent(query).body, "status=0&summa=10");
        auto rows = Orders();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n));
        EXPECT_EQ(*rows.back()["state"], "2");
        EXPECT_TRUE(log.HasLike(Level::Error, "", "order id: " + *rows.back()["id"])) << log.All();
        // The core is made willing again, so a resend would go through and be counted below.
        core.Script("POST", kPayments, {200, "{}", {}});
        // Unlike FSG, which repeats its first answer, this dialect reports the duplicate with code
        // 1.
        EXPECT_EQ(Agent(query).body, Refusal(1, "Платеж уже существует"));
        EXPECT_EQ(CorePayments().size(), 1u);
        // The repeat must not move the order on either: it stays in state 2.
        EXPECT_EQ(*Orders().back()["state"], "2");
    }
}

// Eight equal payments compete for the key KassiraNet:C4. One is paid and answered with success,
// and the rest are told that the payment exists.
TEST_F(OsmpKassiraNet, ConcurrentIdenticalPaysCreditOnce) {
    // The slow core keeps the first payment open for 300 ms, so the others meet it half-way
    // instead of after its end.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    auto replies = Concurrently(8, std::string(kKassiraNet) + "uact=payment" + kCreds + "&cid=101&sum=10&trans=C&term=4");
    EXPECT_EQ(replies.count("status=0&summa=10"), 1u);
    // A third kind of answer, such as an internal error from a lost race on the key, would fail
    // here.
    for (const auto& r : replies)
        EXPECT_TRUE(r == "status=0&summa=10" || r == Refusal(1, "Платеж уже существует")) << r;
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(CorePayments().size(), 1u);
}

// A payment whose order can't be looked up or stored must end with -100 and without a core
// request, and it must leave nothing that blocks a later attempt.
TEST_F(OsmpKassiraNet, FailingDatabaseSendsNothing) {
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    const std::string query = std::string("uact=payment") + kCreds + "&cid=101&sum=10&trans=D&term=1";
    EXPECT_EQ(Agent(query).body, Refusal(-100, "Internal error"));
    EXPECT_TRUE(core.Requests().empty());
    // Once the database is back the same payment goes through.
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    // The query is unchanged, so success here shows that the failed attempt did not use up its
    // key.
    EXPECT_EQ(Agent(query).body, "status=0&summa=10");
    EXPECT_EQ(CorePayments().size(), 1u);
}

// Opens two agent servers, one with the usual path and one with a custom path, and checks which
// requests each of them answers.
TEST_F(OsmpKassiraNet, AgentServerServesTheEntries) {
    testenv::SetSetting("api_port", "18080");
    const unsigned short plainPort = testenv::FreePort(), customPort = testenv::FreePort();
    // Turns an entry into one with its own port. It works on a copy, so the entry passed in stays
    // as it was.
    auto onPort = [](core::PaymentSystem ps, unsigned short port, Items extra = {}) {
        extra.insert(extra.begin(), {{"OSMPFLAG", "1"}, {"Port", std::to_string(port)}});
        // Derives item ids from the entry's id, counting up before use: entry 10 starts from 1050,
        // and its three added items get 1051, 1052 and 1053.
        int64_t id = ps.ID * 100 + 50;
        // The value comes before the name in this record, the reverse of the pairs in Items.
        for (const auto& [n, v] : extra) ps.Data.push_back({++id, ps.ID, v, n, ""});
        return ps;
    };
    auto unikassa = Kassa("Unikassa");
    // Kassa takes no id, so this one is set by hand to keep the two entries of the list apart. It
    // has to happen before onPort, which builds the item ids from it.
    unikassa.ID = 10;
    const core::PaymentSystems list = {onPort(Kassa("KassiraNet"), plainPort),
                                       onPort(unikassa, customPort, {{"Custom URL", "/unikassa/pay"}})};
    // Closes the servers from a destructor, so this also happens when a failed ASSERT leaves the
    // test early. It is created before the servers are opened.
    struct CloseServers {
        ~CloseServers() { osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {}); }
    } closeServers;
    core::SetPaymentSystemsForTests(list);
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), list);
    // Both ports must accept connections before the first request; otherwise the checks below
    // would race with the servers' start.
    ASSERT_TRUE(testenv::WaitForPort(plainPort, 5s));
    ASSERT_TRUE(testenv::WaitForPort(customPort, 5s));

    // Sends one request to a local port. A failed transfer is reported with EXPECT, because ASSERT
    // returns without a value and can't be used in a lambda that returns the response.
    auto get = [](unsigned short port, const std::string& pathAndQuery, const std::string& method = "GET") {
        http::ClientRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        return res.response;
    };
    const std::string getInfo = std::string("uact=get_info") + kCreds + "&cid=101";
    EXPECT_EQ(get(plainPort, kKassiraNet + getInfo).body, "status=0");
    EXPECT_EQ(get(customPort, "/unikassa/pay?" + getInfo).body, "status=0");
    // A custom URL replaces the usual path on that port instead of adding to it, so the usual one
    // now gives an empty body.
    EXPECT_EQ(get(customPort, "/customer_api/callbacks/osmp/unikassa?" + getInfo).body, "");
    // The path and query are those that worked above; only the method differs, and POST is not
    // served.
    EXPECT_EQ(get(plainPort, kKassiraNet + getInfo, "POST").body, "");
    // A payment through the custom path is recorded like any other: U and 1 are joined, and the
    // prefix comes from the entry's name, not from its URL.
    auto paid = get(customPort, "/unikassa/pay?uact=payment" + std::string(kCreds) + "&cid=101&sum=3&trans=U&term=1");
    EXPECT_EQ(paid.body, "status=0&summa=3");
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_EQ(*Orders()[0]["transaction_id"], "Unikassa:U1");
}

}  // namespace
