// The Sberbank agent protocol through the main route table and on agent
// ports, against MariaDB and a fake core: byte-exact replies, the order, the
// payment sent, repeats and concurrency.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "fakes/osmp_routes.hpp"
#include "fakes/process.hpp"
#include "agents/osmp_server/server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"

namespace {

using logging::Level;
using osmptest::AgentEntry;
using osmptest::kCorePayments;
using osmptest::kUtf8Declaration;
using namespace std::chrono_literals;

// Stays without a question mark: Get() adds the query here, and the agent port test appends its
// own.
constexpr const char* kPath = "/customer_api/callbacks/osmp/sberbank";

// Has no place for a transaction id, as a check in this protocol needs none. The comment is
// inserted as given, so callers escape apostrophes themselves.
std::string CheckXml(const std::string& result, const std::string& comment) {
    return kUtf8Declaration + "<response><result>" + result + "</result><comment>" + comment +
           "</comment></response>";
}

// Result and comment come first as arguments because every reply has them, though they stand last
// in the XML. The other three default to empty, which is how a refusal looks: it doesn't even echo
// the txn_id that was sent.
std::string PayXml(const std::string& result, const std::string& comment, const std::string& txn = "",
                   const std::string& prv = "", const std::string& sum = "") {
    return kUtf8Declaration + "<response><osmp_txn_id>" + txn + "</osmp_txn_id><prv_txn>" + prv + "</prv_txn><sum>" +
           sum + "</sum><result>" + result + "</result><comment>" + comment + "</comment></response>";
}

// The protocol looks for the name "SberbankV2"; an entry named "Sberbank" is not accepted in its
// place, as two tests below show.
core::PaymentSystem SberEntry(osmptest::Items extra = {}) { return AgentEntry(11, "SberbankV2", extra); }

// Requests go through the main route table with Call(), except in the last test, which opens agent
// ports. Each test starts with one plain SberbankV2 entry and replaces the global list when it
// needs a fee, a peer list or no entry.
class OsmpSberbank : public osmptest::AgentRoutes {
protected:
    void SetUp() override {
        AgentRoutes::SetUp();
        core::SetPaymentSystemsForTests({SberEntry()});
    }
    http::ClientResponse Call(const std::string& query) { return Get(kPath, query); }
};

// Pins how check and pay refuse the same fault differently. Without an entry, check says 2
// "Payment system disabled", but pay says 1 "Internal error"; a peer that isn't allowed is 2 for
// check and 1 for pay. Within pay, code 1 is for settings and access and code 2 for what the
// request got wrong.
TEST_F(OsmpSberbank, RepliesOfTheProtocol) {
    const core::PaymentSystem plain = SberEntry();
    // A list of settings, because a case may need none or an entry under another name.
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string query, reply;
    };
    // A command that is missing, empty, unknown or in other letter case gives an empty body, not
    // an XML error. "command=&command=check" belongs here too, since the first value decides. In
    // pay the account comes before the other parameters: with account 999 and neither txn_id nor
    // sum the reply is "User not found".
    const std::vector<Case> cases = {
        {"no command", {plain}, "account=101", ""},
        {"empty command", {plain}, "command=&command=check&account=101", ""},
        {"command in other case", {plain}, "command=Check&account=101", ""},
        {"unknown command", {plain}, "command=cancel&account=101", ""},
        {"check, entry missing", {}, "command=check&account=101", CheckXml("2", "Payment system disabled")},
        {"check, only an entry named Sberbank", {AgentEntry(12, "Sberbank")}, "command=check&account=101",
         CheckXml("2", "Payment system disabled")},
        {"check, entry of another group", {osmptest::Entry(11, "SberbankV2", {{"Enabled", "yes"}}, 5)},
         "command=check&account=101", CheckXml("2", "Payment system disabled")},
        {"check without account", {plain}, "command=check", CheckXml("2", "Url Param &#39;account&#39; is missing")},
        {"check needs neither txn_id nor sum", {plain}, "command=check&account=101", CheckXml("0", "ok")},
        {"check by login", {SberEntry({{"Authorization type", "Login"}})}, "command=check&account=ivanov",
         CheckXml("0", "ok")},
        {"check by external id", {SberEntry({{"Authorization type", "External ID"}})},
         "command=check&account=EXT-102", CheckXml("0", "ok")},
        {"check, no such customer", {plain}, "command=check&account=301", CheckXml("2", "User not found")},
        {"check, account not a number", {plain}, "command=check&account=10.0",
         CheckXml("2", "Account ID have invalid format")},
        {"check, unsupported authorization", {SberEntry({{"Authorization type", "account id"}})},
         "command=check&account=101", CheckXml("2", "Internal error")},
        {"check from a peer not allowed", {SberEntry({{"Allowed peer addresses", "10.0.0.0/8"}})},
         "command=check&account=101", CheckXml("2", "Access denied")},
        {"pay, entry missing", {}, "command=pay&account=101&txn_id=1&sum=1", PayXml("1", "Internal error")},
        {"pay, currency missing",
         {osmptest::Entry(11, "SberbankV2", {{"Enabled", "yes"}, {"Payment method ID", "4"},
                                             {"Turn on inet after payment(1,0)", "1"}})},
         "command=pay&account=101&txn_id=1&sum=1", PayXml("1", "Internal error")},
        {"pay without account", {plain}, "command=pay&txn_id=1&sum=1",
         PayXml("2", "Url Param &#39;account&#39; is missing")},
        {"pay, the account is tested before txn_id", {plain}, "command=pay&account=999",
         PayXml("2", "User not found")},
        {"pay, account not a number", {plain}, "command=pay&account=+1a&txn_id=1&sum=1",
         PayXml("2", "Account ID have invalid format")},
        {"pay, unsupported authorization", {SberEntry({{"Authorization type", "Phone"}})},
         "command=pay&account=101&txn_id=1&sum=1", PayXml("1", "Internal error")},
        {"pay without txn_id", {plain}, "command=pay&account=101&sum=1",
         PayXml("2", "Url Param &#39;txn_id&#39; is missing")},
        {"pay without sum", {plain}, "command=pay&account=101&txn_id=1",
         PayXml("2", "Url Param &#39;sum&#39; is missing")},
        {"pay, sum with a comma", {plain}, "command=pay&account=101&txn_id=1&sum=1,5",
         PayXml("2", "Param &#39;sum&#39; not found")},
        {"pay, sum zero", {plain}, "command=pay&account=101&txn_id=1&sum=0",
         PayXml("2", "Param &#39;sum&#39; not found")},
        {"pay, sum negative", {plain}, "command=pay&account=101&txn_id=1&sum=-5",
         PayXml("2", "Param &#39;sum&#39; not found")},
        {"pay, sum not a number", {plain}, "command=pay&account=101&txn_id=1&sum=NaN",
         PayXml("2", "Param &#39;sum&#39; not found")},
        {"pay, fee of 100 percent", {SberEntry({{"Payment fees(Percent)", "100"}})},
         "command=pay&account=101&txn_id=1&sum=1", PayXml("1", "Internal error")},
        {"pay from a peer not allowed", {SberEntry({{"Allowed peer addresses", "192.0.2.1"}})},
         "command=pay&account=101&txn_id=1&sum=1", PayXml("1", "Access denied")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, so that none inherits the settings of the one before.
        core::SetPaymentSystemsForTests(c.settings);
        auto reply = Call(c.query);
        EXPECT_EQ(reply.body, c.reply);
        // An empty body has no content type either, so the expected header is derived from the
        // expected reply.
        EXPECT_EQ(reply.headers.Get("Content-Type"), c.reply.empty() ? "" : "application/xml");
    }
    // Looks at the sum of all cases: neither a refusal nor a successful check may store an order
    // or call the core.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpSberbank, PaysOnceWithTheFee) {
    // Of the 100 sent, 2.5 percent is kept as a fee: 97.5 goes into the order and to the core, and
    // the reply still says 100.00.
    core::SetPaymentSystemsForTests({SberEntry({{"Payment fees(Percent)", "2.5"}})});
    osmptest::LogCapture log;
    auto first = Call("command=pay&account=101&txn_id=S-1&sum=100");
    auto rows = Orders();
    // Stops the test when there is no row, since the next line reads the first one.
    ASSERT_EQ(rows.size(), 1u);
    const std::string id = *rows[0]["id"];
    EXPECT_EQ(first.body, PayXml("0", "payment successful", "S-1", id, "100.00"));
    // The full row is compared; state "1" means that the core took the payment.
    EXPECT_EQ(rows[0], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "SberbankV2"},
                                                   {"transaction_id", "S-1"}, {"personal_account_id", "101"},
                                                   {"amount", "97.5"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    auto sent = core.Requests(kCorePayments);
    ASSERT_EQ(sent.size(), 1u);
    // Replaces the digits of the date, the one part that differs between runs, so that the rest
    // can be compared byte for byte.
    EXPECT_EQ(std::regex_replace(sent[0].body, std::regex("\"actual_date\":\\d+"), "\"actual_date\":T"),
              "{\"account_id\":101,\"payment_incurrency\":97.5,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from SberbankV2\","
              "\"comment\":\"Payment from SberbankV2\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
              "\"turn_on_inet\":1}");
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: S-1, to account: 101, amount: 97.50"));

    // A repeat, even for another account and sum: the first order's id with
    // this request's sum, no second order, no second credit, no log line.
    log.Take();
    // The reply mixes two requests: the id belongs to the first order, while the sum is this
    // request's 7.5 printed as 7.50. The agent can't tell from the result code that nothing was
    // credited.
    EXPECT_EQ(Call("command=pay&account=102&txn_id=S-1&sum=7.5").body,
              PayXml("0", "payment successful", "S-1", id, "7.50"));
    // Holds only because the capture was emptied before the repeat; the first payment did log such
    // a line.
    EXPECT_EQ(log.CountPrefix("Making payment"), 0u);
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpSberbank, CoreRefusalAnswersSuccessAndLeavesTheOrderWaiting) {
    // Has to be in place before the payment, since the core is called while the request is served.
    core.Script("POST", kCorePayments, {400, "{\"error\":\"account locked\"}", {}});
    osmptest::LogCapture log;
    auto reply = Call("command=pay&account=101&txn_id=R-1&sum=10");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    const std::string id = *rows[0]["id"];
    // Success is answered despite the core's 400, because the order has already been stored; state
    // "2" and the error line record that the credit is outstanding.
    EXPECT_EQ(reply.body, PayXml("0", "payment successful", "R-1", id, "10.00"));
    EXPECT_EQ(*rows[0]["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Payment created but not sent to core, try after delay, order id: " + id));
    // From here the core would accept, so a resend caused by the repeat would succeed and be
    // counted below.
    core.Script("POST", kCorePayments, {200, "{}", {}});
    // Same id, same sum, same code: with equal parameters a repeat can't be told from the first
    // reply.
    EXPECT_EQ(Call("command=pay&account=101&txn_id=R-1&sum=10").body, reply.body);
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpSberbank, FailedDuplicateLookupSendsNothing) {
    // Lets the customer be found but makes the search for an earlier order fail.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    // Had the failure been read as "no such order", the payment would go on to the core without
    // any protection against repeats.
    EXPECT_EQ(Call("command=pay&account=101&txn_id=D-1&sum=10").body, PayXml("1", "Internal error"));
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpSberbank, ConcurrentIdenticalPaysCreditOnce) {
    // Keeps the first payment open for 300 ms, so that the other seven arrive before it is
    // finished.
    core.Script("POST", kCorePayments, {200, "{}", {}, 300ms});
    std::vector<std::future<std::string>> calls;
    // Each call gets a thread of its own at once, because the async policy rules out running it
    // later at get().
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async,
                                   [this] { return Call("command=pay&account=101&txn_id=C-1&sum=10").body; }));
    std::set<std::string> replies;
    for (auto& f : calls) replies.insert(f.get());
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // One element for eight calls: those that found the order answer exactly like the one that
    // made it. That only one of them paid is shown by the row and the request count.
    EXPECT_EQ(replies, (std::set<std::string>{PayXml("0", "payment successful", "C-1", *rows[0]["id"], "10.00")}));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

// The three dialects on one agent port; "Sberbank" and "SberbankV2" both
// open the protocol, which reads the entry "SberbankV2" whatever opened it.
TEST_F(OsmpSberbank, ServedOnAgentPortsByName) {
    testenv::SetSetting("api_port", "18080");
    const unsigned short port = testenv::FreePort();
    // All three entries name the same port, so one listener has to serve three dialects. The
    // requests below come from the local host, hence the two loopback addresses in the peer list.
    const osmptest::Items agent = {{"OSMPFLAG", "1"}, {"Port", std::to_string(port)},
                                   {"Allowed peer addresses", "127.0.0.1 ::1"}};
    const auto url = [port](const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + "/customer_api/callbacks/osmp" + path;
    };
    // A failed connection returns its error as text. An empty string would not do, since an empty
    // body is a regular reply of this protocol.
    const auto get = [](const std::string& url) {
        http::ClientRequest req;
        req.url = url;
        auto res = http::Do(req);
        return res.ok ? res.response.body : "failed: " + res.error;
    };
    const core::PaymentSystems withoutV2 = {AgentEntry(12, "Sberbank", agent), AgentEntry(13, "SberbankV1B", agent),
                                            AgentEntry(14, "SberbankV3", agent)};
    core::SetPaymentSystemsForTests(withoutV2);
    // The settings are handed over twice: the call before this one sets what the handlers read for
    // a request, this one which ports are opened.
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), withoutV2);
    // The port may need a moment to open, so the test waits up to 5 seconds and stops here if it
    // doesn't.
    ASSERT_TRUE(testenv::WaitForPort(port, 5s));
    // The entry "Sberbank" opened the path, but the handler finds no "SberbankV2" to read. The
    // reply is the protocol's own refusal, which shows that the route is there.
    EXPECT_EQ(get(url("/sberbank?command=check&account=101")), CheckXml("2", "Payment system disabled"));
    EXPECT_EQ(get(url("/sberbankv1b?command=check&account=101")), CheckXml("0", "ok"));
    // This dialect has upper-case parameter names and another reply form, so only its result code
    // is looked for.
    EXPECT_NE(get(url("/sberbankv3?ACTION=check&ACCOUNT=101")).find("<CODE>0</CODE>"), std::string::npos);

    core::PaymentSystems withV2 = withoutV2;
    withV2.push_back(SberEntry());
    // Only the handlers' settings change and the ports are not set again. That the same URL now
    // answers "ok" shows that the entry is looked up for each request, not when the port is
    // opened.
    core::SetPaymentSystemsForTests(withV2);
    EXPECT_EQ(get(url("/sberbank?command=check&account=101")), CheckXml("0", "ok"));

    // A second port, so that an answer on it can't come from the listener opened earlier.
    const unsigned short own = testenv::FreePort();
    // The other way round: "SberbankV2" alone opens the port, and the protocol is found under the
    // same path as before.
    const core::PaymentSystems v2Port = {AgentEntry(11, "SberbankV2", {{"OSMPFLAG", "1"}, {"Port", std::to_string(own)}})};
    core::SetPaymentSystemsForTests(v2Port);
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), v2Port);
    ASSERT_TRUE(testenv::WaitForPort(own, 5s));
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(own) + kPath + "?command=check&account=101"),
              CheckXml("0", "ok"));
    // Ends with an empty list, so that no entry asks for an agent port once the test is over.
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {});
}

}  // namespace
