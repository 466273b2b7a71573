// The QIWI check-and-pay protocol through the main route table, against
// MariaDB and a fake core: byte-exact replies, the order, the payment sent,
// repeats and concurrency.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "app/routes.hpp"
#include "core/client.hpp"
#include "core/settings.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/raw_client.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_ledger.hpp"
#include "http/client.hpp"
#include "http/server.hpp"

namespace {

using fakes::FakeServer;
using osmptest::Items;
using osmptest::QiwiEntry;
using namespace std::chrono_literals;

constexpr const char* kPayments = "/api/tariffing/payments";
// The line break after the declaration is part of the expected bytes.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The texts go in verbatim, so the caller passes them already escaped, as in &#39;. Without a
// transaction id the osmp_txn_id element is still there, only empty.
std::string CheckXml(const std::string& result, const std::string& comment, const std::string& txn = "") {
    return kDecl + "<response><result>" + result + "</result><comment>" + comment + "</comment><osmp_txn_id>" + txn +
           "</osmp_txn_id></response>";
}

// Here the transaction id comes first and the result near the end, unlike in CheckXml(). The sum
// is passed as the text expected in the reply, such as "10.00", not as a number to be formatted.
std::string PayXml(const std::string& txn, const std::string& prv, const std::string& sum, const std::string& result,
                   const std::string& comment) {
    return kDecl + "<response><osmp_txn_id>" + txn + "</osmp_txn_id><prv_txn>" + prv + "</prv_txn><sum>" + sum +
           "</sum><result>" + result + "</result><comment>" + comment + "</comment></response>";
}

// Runs the real routes on a local port, served by a thread of its own, with the core replaced by a
// scripted server. Each test gets a new fixture object, while the payment-system list is set
// through free functions and so has to be cleared by hand.
class OsmpQiwi : public ::testing::Test {
protected:
    void SetUp() override {
        tdb.Exec(osmptest::kAgentDataSql);
        // The fake core already has its port here, as it is a member built before SetUp() runs;
        // requests to the core must be pointed at it before the first pay.
        core::SetBaseAddress("127.0.0.1", std::to_string(core.Port()));
        core.Script("POST", kPayments, {200, "{}", {}});
        core::SetPaymentSystemsForTests({QiwiEntry()});
        std::string error;
        // Port "0" asks the system for a free port, which server.Port() reports afterwards.
        // Listening before the thread starts means that a client can connect even if Serve() has
        // not begun yet.
        ASSERT_TRUE(server.Listen("127.0.0.1", "0", &error)) << error;
        serving = std::thread([this] { server.Serve(); });
    }
    void TearDown() override {
        // The shutdown has to come before the join: it makes Serve() return, and without that the
        // join would wait forever. The settings are cleared last, when no request can read them
        // any more.
        server.Shutdown();
        serving.join();
        core::SetPaymentSystemsForTests({});
    }

    // Checks on every call that even a refusal is HTTP 200 with XML, so the tests compare bodies
    // only. It uses EXPECT and not ASSERT, because ASSERT returns without a value and does not
    // compile in a function that returns one.
    http::ClientResponse Get(const std::string& query) {
        http::ClientRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/customer_api/callbacks/osmp/qiwi" +
                  (query.empty() ? "" : "?" + query);
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/xml");
        return res.response;
    }

    // Sorted by id, so that the newest order is last. The columns are exactly those a test lists
    // when it compares a whole row; adding one here breaks these comparisons.
    std::vector<testenv::TestDatabase::Row> Orders() {
        return tdb.Query(
            "SELECT id, payment_system_name, transaction_id, personal_account_id, amount, iso_currency_code, state "
            "FROM payment_orders ORDER BY id");
    }

    testenv::TestDatabase tdb;
    // The order of these members matters: the handle is opened on tdb, so tdb has to be declared
    // first and is destroyed after it.
    std::shared_ptr<db::Database> database = testenv::OpenHandle(tdb);
    FakeServer core;
    std::shared_ptr<http::Router> router = app::InitRouting(testenv::TestLedger());
    // The handler holds its own shared pointer to the router, so the router lives as long as the
    // handler does. Server and thread come last because they use what is declared above them.
    http::Server server{[r = router](http::Request& req, http::Response& resp) { r->ServeHTTP(req, resp); }};
    std::thread serving;
};

TEST_F(OsmpQiwi, RepliesOfTheProtocol) {
    const core::PaymentSystem plain = QiwiEntry();
    // One request under one list of payment systems, with the exact body expected back.
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string query, reply;
    };
    // A missing command answers 300, the other refusals 2. The first of repeated values decides,
    // both in the query (command=&command=check) and in the entry (Enabled "no" before "yes"). A
    // check takes sum=0, while a pay refuses zero, negative and infinite sums. Unknown or
    // malformed accounts get their txn_id echoed, but "Internal error" and "Access denied" do not.
    // The echo is decoded and escaped again: a%3Cb%26%22c%22 is a<b&"c" and returns as
    // a&lt;b&amp;&#34;c&#34;. A fee of 100 percent would leave 0 of the sum, and is refused.
    const std::vector<Case> cases = {
        {"no command", {plain}, "account=101", CheckXml("300", "Url Param &#39;command&#39; is missing")},
        {"empty command", {plain}, "command=&command=check", CheckXml("300", "Url Param &#39;command&#39; is missing")},
        {"command in other case", {plain}, "command=Pay", CheckXml("2", "Command is invalid")},
        {"check, entry missing", {}, "command=check&account=101&txn_id=1&sum=1",
         CheckXml("2", "Payment system disabled")},
        {"check, entry of another group", {osmptest::Entry(7, "QIWI", {{"Enabled", "yes"}}, 5)},
         "command=check&account=101&txn_id=1&sum=1", CheckXml("2", "Payment system disabled")},
        {"check, entry disabled", {osmptest::Entry(7, "QIWI", {{"Enabled", "no"}, {"Enabled", "yes"}})},
         "command=check&account=101&txn_id=1&sum=1", CheckXml("2", "Payment system disabled")},
        {"check without account", {plain}, "command=check&txn_id=1&sum=1",
         CheckXml("2", "Url Param &#39;account&#39; is missing")},
        {"check without txn_id", {plain}, "command=check&account=101&sum=1",
         CheckXml("2", "Url Param &#39;txn_id&#39; is missing")},
        {"check without sum", {plain}, "command=check&account=101&txn_id=1",
         CheckXml("2", "Url Param &#39;sum&#39; is missing")},
        {"check, sum not a number", {plain}, "command=check&account=101&txn_id=1&sum=1,5",
         CheckXml("2", "Param &#39;sum&#39; not found")},
        {"check, account not a number", {plain}, "command=check&account=abc&txn_id=77&sum=1",
         CheckXml("2", "Account ID have invalid format", "77")},
        {"check, no such customer", {plain}, "command=check&account=999&txn_id=77&sum=1",
         CheckXml("2", "User not found", "77")},
        {"check, unsupported authorization", {QiwiEntry("", "Phone")}, "command=check&account=101&txn_id=77&sum=1",
         CheckXml("2", "Internal error")},
        {"check by account", {plain}, "command=check&account=101&txn_id=77&sum=0", CheckXml("0", "ok", "77")},
        {"check by login", {QiwiEntry("", "Login")}, "command=check&account=ivanov&txn_id=77&sum=1",
         CheckXml("0", "ok", "77")},
        {"check escapes the echo", {plain}, "command=check&account=101&txn_id=a%3Cb%26%22c%22&sum=1",
         CheckXml("0", "ok", "a&lt;b&amp;&#34;c&#34;")},
        {"check from a peer not allowed", {QiwiEntry("", "", {{"Allowed peer addresses", "10.0.0.0/8"}})},
         "command=check&account=101&txn_id=77&sum=1", CheckXml("2", "Access denied")},
        {"pay, entry missing", {}, "command=pay&account=101&txn_id=1&sum=1",
         PayXml("", "", "", "2", "Payment system disabled")},
        {"pay without txn_id", {plain}, "command=pay&account=101&sum=1",
         PayXml("", "", "", "2", "Url Param &#39;txn_id&#39; is missing")},
        {"pay without sum", {plain}, "command=pay&account=101&txn_id=1",
         PayXml("", "", "", "2", "Url Param &#39;sum&#39; is missing")},
        {"pay, sum not a number", {plain}, "command=pay&account=101&txn_id=1&sum=abc",
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, sum zero", {plain}, "command=pay&account=101&txn_id=1&sum=0",
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, sum negative", {plain}, "command=pay&account=101&txn_id=1&sum=-10",
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, sum infinite", {plain}, "command=pay&account=101&txn_id=1&sum=inf",
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, method id unreadable",
         {osmptest::Entry(7, "QIWI", {{"Enabled", "yes"}, {"Internal currency ID", "810"},
                                      {"Payment method ID", "four"}, {"Turn on inet after payment(1,0)", "1"}})},
         "command=pay&account=101&txn_id=1&sum=1", PayXml("", "", "", "2", "Internal error")},
        {"pay without account", {plain}, "command=pay&txn_id=1&sum=1",
         PayXml("", "", "", "2", "Url Param &#39;account&#39; is missing")},
        {"pay, account not a number", {plain}, "command=pay&account=12a&txn_id=5&sum=1",
         PayXml("5", "", "", "2", "Account ID have invalid format")},
        {"pay, no such customer", {plain}, "command=pay&account=301&txn_id=5&sum=1",
         PayXml("5", "", "", "2", "User not found")},
        {"pay, unsupported authorization", {QiwiEntry("", "account id")}, "command=pay&account=101&txn_id=5&sum=1",
         PayXml("", "", "", "2", "Internal error")},
        {"pay, fee of 100 percent", {QiwiEntry("100")}, "command=pay&account=101&txn_id=5&sum=1",
         PayXml("", "", "", "2", "Internal error")},
        {"pay from a peer not allowed", {QiwiEntry("", "", {{"Allowed peer addresses", "::1"}})},
         "command=pay&account=101&txn_id=5&sum=1", PayXml("", "", "", "2", "Access denied")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole list for each case, so a bad entry does not carry over into the next
        // one.
        core::SetPaymentSystemsForTests(c.settings);
        EXPECT_EQ(Get(c.query).body, c.reply);
    }
    // Covers the whole table at once: neither a check, even a successful one, nor a refused pay
    // may create an order or contact the core.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpQiwi, PaysOnceWithTheFee) {
    // A fee of 2.5 percent, with the customer found by external id: EXT-102 has to lead to account
    // 102.
    core::SetPaymentSystemsForTests({QiwiEntry("2.5", "External ID")});
    osmptest::LogCapture log;
    auto first = Get("command=pay&account=EXT-102&txn_id=900&sum=100");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    const std::string id = *rows[0]["id"];
    // The reply shows the sum the payer gave, 100.00, not the amount left after the fee.
    EXPECT_EQ(first.body, PayXml("900", id, "100.00", "0", "OK"));
    // The order holds the amount after the fee: 100 less 2.5 percent is 97.5. It is stored as
    // "qiwi_push", although the settings entry is called "QIWI", so a search for orders by the
    // entry's name would miss it.
    EXPECT_EQ(rows[0], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "qiwi_push"},
                                                   {"transaction_id", "900"}, {"personal_account_id", "102"},
                                                   {"amount", "97.5"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    auto sent = core.Requests(kPayments);
    ASSERT_EQ(sent.size(), 1u);
    // Only the digits of actual_date change from run to run; replacing them with T lets the rest
    // be compared byte for byte, including the 97.5 sent to the core.
    EXPECT_EQ(std::regex_replace(sent[0].body, std::regex("\"actual_date\":\\d+"), "\"actual_date\":T"),
              "{\"account_id\":102,\"payment_incurrency\":97.5,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from qiwi_push\","
              "\"comment\":\"Payment from qiwi_push\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
              "\"turn_on_inet\":1}");
    EXPECT_TRUE(log.Has(logging::Level::Info,
                        "Making payment with transactionID: 900, to account: 102, amount: 97.50"));

    // The repeat: the same reply but for the sum, no second order or credit.
    auto second = Get("command=pay&account=EXT-102&txn_id=900&sum=99.999");
    // 99.999 is rounded to two decimals and gives 100.00, the same text as the first reply. The
    // next request, with 50, shows that the sum comes from the request and not from the stored
    // order.
    EXPECT_EQ(second.body, PayXml("900", id, "100.00", "0", "OK"));
    EXPECT_EQ(Get("command=pay&account=EXT-102&txn_id=900&sum=50").body, PayXml("900", id, "50.00", "0", "OK"));
    EXPECT_TRUE(log.Has(logging::Level::Info, "Payment with transaction_id: 900, already exists"));
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
}

// A refusal by the core is not passed on to the agent, which gets OK and the order's id; the only
// trace of it checked here is state 2 in the table.
TEST_F(OsmpQiwi, CoreRefusalStillAnswersOkAndLeavesTheOrderWaiting) {
    core.Script("POST", kPayments, {400, "{\"error\":\"account locked\"}", {}});
    auto reply = Get("command=pay&account=101&txn_id=R-1&sum=10");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(reply.body, PayXml("R-1", *rows[0]["id"], "10.00", "0", "OK"));
    EXPECT_EQ(*rows[0]["state"], "2");
    // The core is now ready to accept, so a repeat that did send the payment again would be
    // counted below. The single request there is the refused one.
    core.Script("POST", kPayments, {200, "{}", {}});
    EXPECT_EQ(Get("command=pay&account=101&txn_id=R-1&sum=10").body, reply.body);
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
}

TEST_F(OsmpQiwi, FailedDuplicateLookupAnswersInternalError) {
    // With the table renamed, the search for an earlier order with this transaction id fails with
    // a database error instead of finding nothing. The pay has to stop there, since it cannot tell
    // whether it is a repeat.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    EXPECT_EQ(Get("command=pay&account=101&txn_id=D-1&sum=10").body, PayXml("", "", "", "2", "Internal error"));
    // Orders() would fail as well while the table is away, so only the core's side is checked.
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpQiwi, TenConcurrentIdenticalPaysCreditOnce) {
    // Keeps the first payment in progress for 300 ms, so that the other calls arrive before it is
    // finished.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    std::vector<std::future<std::string>> calls;
    // std::launch::async gives each call its own thread. Under the default policy a call may be
    // deferred until get(), and the pays could then run one by one.
    for (int i = 0; i < 10; ++i)
        calls.push_back(
            std::async(std::launch::async, [this] { return Get("command=pay&account=101&txn_id=C-1&sum=10").body; }));
    std::set<std::string> replies;
    // Collecting every result also waits for every call, so the rows and requests counted below
    // are final. Ten equal bodies leave one element in the set.
    for (auto& f : calls) replies.insert(f.get());
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(replies, (std::set<std::string>{PayXml("C-1", *rows[0]["id"], "10.00", "0", "OK")}));
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
}

// Behind a trusted proxy the entry's peer list decides by the address the
// proxy forwarded, read from every line of its header: a proxy that adds a
// line of its own, instead of appending to the client's, names the client
// last. A last value that is no address gives no address, which every peer
// list refuses, even one that names the proxy.
TEST_F(OsmpQiwi, PeerListReadsTheForwardedAddressFromEveryLine) {
    testenv::SetSetting("agent_trusted_proxies", "127.0.0.1");
    struct Case {
        std::string name;
        std::string headerLines;  // as sent, each ending in CRLF
        std::string allowed;      // "Allowed peer addresses"
        std::string client;       // as the log names it
        bool paid;
        std::string warning = "";  // the Warn on a value that is no address
    };
    // Both the proxy's and the client's address are allowed here, so in the cases that use it a
    // refusal can only come from the missing client address, not from falling back to either of
    // the two.
    const std::string proxyAndClient = "127.0.0.1, 127.0.0.2";
    const std::vector<Case> cases = {
        {"X-Forwarded-For on two lines, the proxy's last",
         "X-Forwarded-For: 127.0.0.2\r\nX-Forwarded-For: 127.0.0.3\r\n", "127.0.0.2", "127.0.0.3", false},
        {"X-Real-Ip on two lines, the proxy's last", "X-Real-Ip: 127.0.0.2\r\nX-Real-Ip: 127.0.0.3\r\n",
         "127.0.0.2", "127.0.0.3", false},
        {"X-Forwarded-For appended to by the proxy", "X-Forwarded-For: 127.0.0.3, 127.0.0.2\r\n", "127.0.0.2",
         "127.0.0.2", true},
        {"the proxy's X-Forwarded-For line after the client's",
         "X-Forwarded-For: 127.0.0.3\r\nX-Forwarded-For: 127.0.0.2\r\n", "127.0.0.2", "127.0.0.2", true},
        {"X-Real-Ip set once", "X-Real-Ip: 127.0.0.2\r\n", "127.0.0.2", "127.0.0.2", true},
        {"X-Forwarded-For ending in no address", "X-Forwarded-For: 127.0.0.2\r\nX-Forwarded-For: bogus\r\n",
         proxyAndClient, "unknown", false,
         "X-Forwarded-For from trusted proxy 127.0.0.1 ends in a value that is no address: 'bogus'; the request has "
         "no client address"},
        {"X-Real-Ip ending in no address", "X-Real-Ip: 127.0.0.2\r\nX-Real-Ip: \r\n", proxyAndClient, "unknown",
         false,
         "X-Real-Ip from trusted proxy 127.0.0.1 ends in a value that is no address: ''; the request has no client "
         "address"},
    };
    int txn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests({QiwiEntry("", "", {{"Allowed peer addresses", c.allowed}})});
        core.ClearRequests();
        // A new id for every case keeps a pay from being answered as a repeat of an earlier one,
        // and lets the query below find this case's order among those already paid.
        const std::string id = "F-" + std::to_string(++txn);
        osmptest::LogCapture log;
        // The raw client sends the header lines just as written, which is needed to repeat a
        // header on two lines.
        fakes::RawClient client(static_cast<unsigned short>(server.Port()));
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(fakes::RawGet(
            "/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=" + id + "&sum=10", c.headerLines)));
        const auto reply = client.Read();
        // The reply is dereferenced from here on, so the test must stop if none was read.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        auto rows = tdb.Query("SELECT id FROM payment_orders WHERE transaction_id = '" + id + "'");
        if (c.paid) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(reply->body, PayXml(id, *rows[0]["id"], "10.00", "0", "OK"));
            EXPECT_EQ(core.Requests(kPayments).size(), 1u);
        } else {
            EXPECT_EQ(reply->body, PayXml("", "", "", "2", "Access denied"));
            EXPECT_TRUE(rows.empty());
            EXPECT_TRUE(core.Requests(kPayments).empty());
        }
        EXPECT_TRUE(log.HasPrefix(logging::Level::Debug, "Request ip: " + c.client + ", method: GET, url: "))
            << log.All();
        // This line is expected once when a known address is not on the list. It is absent for a
        // paid request, and also when there is no client address, which is logged as an error of
        // its own below.
        EXPECT_EQ(log.CountPrefix("Agent request refused, address not allowed: '" + c.client + "'"),
                  !c.paid && c.warning.empty() ? 1u : 0u);
        if (!c.warning.empty()) {
            EXPECT_EQ(log.Count(logging::Level::Warn, c.warning), 1u) << log.All();
            EXPECT_TRUE(log.HasPrefix(logging::Level::Error, "Agent request refused, no client address"))
                << log.All();
        }
    }
    testenv::UnsetSetting("agent_trusted_proxies");
}

// A bad setting read on the agent's requests is named once per load of the
// settings, however many requests read it: an entry of agent_trusted_proxies
// that is no address when the settings are handed in, and the items of the
// payment-system entry when its list is loaded. The good entries still serve.
TEST_F(OsmpQiwi, BadSettingsAreNamedOncePerLoadNotPerRequest) {
    // The third line comes from the empty authorization type that QiwiEntry("", "", ...) passes;
    // requests are then matched by account id, which is why account=101 works below.
    const std::vector<osmptest::Line> named = {
        {logging::Level::Error, "Config param 'agent_trusted_proxies' holds an entry that is no address: 'bogus'"},
        {logging::Level::Error, "Param 'Allowed peer addresses' of QIWI holds an entry that is no address: 'nonsense'"},
        {logging::Level::Warn, "Authorization type not setted, will auth via Account ID"},
    };
    // Lives across both loads, so the counts add up: each line is expected once after the first
    // load and twice after the second, although three requests follow each load.
    osmptest::LogCapture log;
    int txn = 0;
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        // Setting the same value again still counts as a new load, so the bad entry is named
        // again. The good address after "bogus" must stay in force, or X-Real-Ip would be ignored
        // and the check refused.
        testenv::SetSetting("agent_trusted_proxies", "bogus 127.0.0.1");
        core::SetPaymentSystemsForTests({QiwiEntry("", "", {{"Allowed peer addresses", "nonsense 127.0.0.2"}})});
        for (int i = 0; i < 3; ++i) {
            const std::string id = std::to_string(++txn);
            fakes::RawClient client(static_cast<unsigned short>(server.Port()));
            ASSERT_TRUE(client.Connected());
            ASSERT_TRUE(client.Send(fakes::RawGet(
                "/customer_api/callbacks/osmp/qiwi?command=check&account=101&txn_id=" + id + "&sum=1",
                "X-Real-Ip: 127.0.0.2\r\n")));
            const auto reply = client.Read();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->body, CheckXml("0", "ok", id));  // the proxy believed, the client allowed
        }
        // Compared only after the three requests, so a message written per request would show up
        // as 3 instead of 1 in the first round.
        for (const auto& [level, text] : named)
            EXPECT_EQ(log.Count(level, text), static_cast<size_t>(load)) << text << "\n" << log.All();
    }
    testenv::UnsetSetting("agent_trusted_proxies");
}

}  // namespace
