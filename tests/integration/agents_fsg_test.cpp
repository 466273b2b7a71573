// The FSG agent protocol through the main route table and on an agent port,
// against MariaDB and a fake core: byte-exact replies with the OSMP codes,
// Basic credentials, the prefixed transaction key, repeats, a refusing or
// silent core and concurrent identical payments.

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
using osmptest::CheckXml;
using osmptest::kCorePayments;
using osmptest::kUtf8Declaration;
using osmptest::PayXml;
using Creds = std::optional<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The path is the same on both listeners: the fixture asks for it in the main route table, and the
// last test asks for it on the agent's own port.
constexpr const char* kPath = "/customer_api/callbacks/osmp/fsg";
// These match the Login and Password that FsgEntry puts into the settings, so a call that names no
// credentials is an authorised one.
const Creds kAgent = std::make_pair(std::string("fsg"), std::string("pa55"));

// Builds the one FSG entry these tests work with. The parameter is taken by value, so putting the
// login and password in front changes only this copy, and the caller's items follow them.
core::PaymentSystem FsgEntry(osmptest::Items extra = {}) {
    extra.insert(extra.begin(), {{"Login", "fsg"}, {"Password", "pa55"}});
    return AgentEntry(31, "FSG", extra);
}

class OsmpFsg : public osmptest::AgentRoutes {
protected:
    // The base fixture goes first; the list set after it holds one plain FSG entry, and tests that
    // need other settings replace the whole list again.
    void SetUp() override {
        AgentRoutes::SetUp();
        core::SetPaymentSystemsForTests({FsgEntry()});
    }
    // Sends the query with the agent's credentials unless told otherwise. Passing std::nullopt
    // makes a request with no credentials at all, which is not the same case as a wrong password.
    http::ClientResponse Call(const std::string& query, const Creds& creds = kAgent) {
        return Get(kPath, query, creds);
    }
};

// Walks a table of requests that must all end without a payment. Successful checks belong here
// too, but a row whose pay succeeds would break the two checks after the loop.
TEST_F(OsmpFsg, Replies) {
    const std::string authFailed = CheckXml("8", "Basic auth failed");
    const auto entryWith = [](osmptest::Items extra) { return std::vector<core::PaymentSystem>{FsgEntry(extra)}; };
    // One row: the full settings list to install, the query, the credentials and the exact body
    // expected. An empty list means that no payment system is configured.
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string query;
        Creds creds;
        std::string reply;
    };
    // The error codes depend on the command. A check answers 4 for a missing account, 300 for a
    // missing txn_id and 5 for an unknown account, while a pay answers 2 for all of these and 8
    // only for failed credentials. Values are decoded before use and escaped on output:
    // a%3Cb%26c%27 is read as a<b&c' and returned with entities. A sum of 1%2C5 is 1,5 and is not
    // accepted as a number. A 100 percent fee on a sum of 1 leaves 0 to credit, so that pay is
    // refused as well.
    const std::vector<Case> cases = {
        // The entry first, then the command, then (in the steps) the credentials.
        {"entry missing", {}, "command=check&account=101&txn_id=1", kAgent, CheckXml("8", "Payment system disabled")},
        {"entry missing, no command", {}, "account=101", kAgent, CheckXml("8", "Payment system disabled")},
        {"entry of another group", {osmptest::Entry(31, "FSG", {{"Enabled", "yes"}}, 5)}, "command=check", kAgent,
         CheckXml("8", "Payment system disabled")},
        {"peer not allowed", entryWith({{"Allowed peer addresses", "10.0.0.1"}}), "command=check&account=101&txn_id=1",
         kAgent, CheckXml("8", "Access denied")},
        {"no command, wrong credentials", {FsgEntry()}, "account=101", std::nullopt, kUtf8Declaration},
        {"empty first command", {FsgEntry()}, "command=&command=check&account=101&txn_id=1", kAgent,
         kUtf8Declaration},
        {"command in other case, wrong credentials", {FsgEntry()}, "command=Check&account=101&txn_id=1", std::nullopt,
         CheckXml("2", "Command is invalid")},
        {"check without credentials", {FsgEntry()}, "command=check&account=101&txn_id=1", std::nullopt, authFailed},
        {"check, wrong password", {FsgEntry()}, "command=check&account=101&txn_id=1", Creds{{"fsg", "pa56"}},
         authFailed},
        {"check, user in other case", {FsgEntry()}, "command=check&account=101&txn_id=1", Creds{{"FSG", "pa55"}},
         authFailed},
        {"pay without credentials", {FsgEntry()}, "command=pay&account=101&txn_id=1&sum=1", std::nullopt,
         PayXml("", "", "", "8", "Basic auth failed")},
        {"password not set: served without credentials", {AgentEntry(31, "FSG", {{"Login", "fsg"}})},
         "command=check&account=101&txn_id=7", std::nullopt, CheckXml("0", "ok", "7")},
        {"check without sum", {FsgEntry()}, "command=check&account=101&txn_id=7", kAgent, CheckXml("0", "ok", "7")},
        {"check, txn_id escaped", {FsgEntry()}, "command=check&account=101&txn_id=a%3Cb%26c%27", kAgent,
         CheckXml("0", "ok", "a&lt;b&amp;c&#39;")},
        {"check by login", entryWith({{"Authorization type", "Login"}}), "command=check&account=ivanov&txn_id=7",
         kAgent, CheckXml("0", "ok", "7")},
        {"check without account", {FsgEntry()}, "command=check&txn_id=7", kAgent,
         CheckXml("4", "Url Param &#39;account&#39; is missing")},
        {"check without txn_id", {FsgEntry()}, "command=check&account=101", kAgent,
         CheckXml("300", "Url Param &#39;txn_id&#39; is missing")},
        {"check, no such account", {FsgEntry()}, "command=check&account=999&txn_id=7", kAgent,
         CheckXml("5", "User not found")},
        {"check, account not a number", {FsgEntry()}, "command=check&account=1.5&txn_id=7", kAgent,
         CheckXml("4", "Account ID have invalid format")},
        {"check, unsupported authorization", entryWith({{"Authorization type", "account id"}}),
         "command=check&account=101&txn_id=7", kAgent, CheckXml("8", "Internal error")},
        {"pay without txn_id", {FsgEntry()}, "command=pay&account=101&sum=1", kAgent,
         PayXml("", "", "", "2", "Url Param &#39;txn_id&#39; is missing")},
        {"pay without sum", {FsgEntry()}, "command=pay&account=101&txn_id=7", kAgent,
         PayXml("", "", "", "2", "Url Param &#39;sum&#39; is missing")},
        {"pay, sum not a number", {FsgEntry()}, "command=pay&account=101&txn_id=7&sum=1%2C5", kAgent,
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, sum zero", {FsgEntry()}, "command=pay&account=101&txn_id=7&sum=0", kAgent,
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, method unreadable",
         {osmptest::Entry(31, "FSG", {{"Enabled", "yes"}, {"Internal currency ID", "810"}, {"Payment method ID", "x"},
                                      {"Turn on inet after payment(1,0)", "1"}})},
         "command=pay&account=101&txn_id=7&sum=1", std::nullopt, PayXml("", "", "", "2", "Internal error")},
        {"pay without account", {FsgEntry()}, "command=pay&txn_id=7&sum=1", kAgent,
         PayXml("", "", "", "2", "Url Param &#39;account&#39; is missing")},
        {"pay, no such account", {FsgEntry()}, "command=pay&account=301&txn_id=7&sum=1", kAgent,
         PayXml("", "", "", "2", "User not found")},
        {"pay, account not a number", {FsgEntry()}, "command=pay&account=abc&txn_id=7&sum=1", kAgent,
         PayXml("", "", "", "2", "Account ID have invalid format")},
        {"pay, unsupported authorization", entryWith({{"Authorization type", "Phone"}}),
         "command=pay&account=101&txn_id=7&sum=1", kAgent, PayXml("", "", "", "2", "Internal error")},
        {"pay, fee that leaves nothing", entryWith({{"Payment fees(Percent)", "100"}}),
         "command=pay&account=101&txn_id=7&sum=1", kAgent, PayXml("", "", "", "2", "Internal error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is replaced for each row, so no row depends on the settings of the one before
        // it.
        core::SetPaymentSystemsForTests(c.settings);
        auto reply = Call(c.query, c.creds);
        // The type is the same for each row, even where the body is nothing but the XML
        // declaration.
        EXPECT_EQ(reply.headers.Get("Content-Type"), "application/xml");
        EXPECT_EQ(reply.body, c.reply);
    }
    // Checked once for the whole table: neither the refusals nor the successful checks may write
    // an order or contact the core.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

// Follows one payment from the reply to the order row and the core request, then repeats it. The
// key is stored with the FSG: prefix, while replies and log lines show the id as the agent sent
// it.
TEST_F(OsmpFsg, PaysOnceUnderThePrefixedKey) {
    // Another protocol's order with the bare id, or with the prefixed one, does not count.
    tdb.Exec("INSERT INTO payment_orders (payment_system_name, transaction_id, personal_account_id, amount, state) "
             "VALUES ('qiwi_push', 'T-1', 101, 5, 1), ('qiwi_push', 'FSG:T-1', 101, 5, 1)");
    // The fee is 2.5 percent, so a sum of 100 loses 2.5 and 97.5 is credited. The order and the
    // core request carry 97.5; the reply still states 100.00.
    core::SetPaymentSystemsForTests({FsgEntry({{"Payment fees(Percent)", "2.5"}})});
    osmptest::LogCapture log;
    auto first = Call("command=pay&account=102&txn_id=T-1&sum=100");
    auto rows = Orders();
    // Two rows were inserted by hand, so the new order is the third. The check has to stop the
    // test on failure, because rows[2] is read next.
    ASSERT_EQ(rows.size(), 3u);
    const std::string id = *rows[2]["id"];
    EXPECT_EQ(first.body, PayXml("T-1", id, "100.00", "0", "OK"));
    // The whole row is compared, so the prefixed key, the amount after the fee and state 1,
    // reached once the core has accepted, are all fixed here.
    EXPECT_EQ(rows[2], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "FSG"},
                                                   {"transaction_id", "FSG:T-1"}, {"personal_account_id", "102"},
                                                   {"amount", "97.5"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    auto sent = core.Requests(kCorePayments);
    ASSERT_EQ(sent.size(), 1u);
    // The date differs from run to run. Its digits are replaced with T, which lets the rest of the
    // body be compared byte for byte, field order included.
    EXPECT_EQ(std::regex_replace(sent[0].body, std::regex("\"actual_date\":\\d+"), "\"actual_date\":T"),
              "{\"account_id\":102,\"payment_incurrency\":97.5,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from FSG\","
              "\"comment\":\"Payment from FSG\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
              "\"turn_on_inet\":1}");
    EXPECT_TRUE(log.Has(Level::Info, "Got FSG request"));
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: T-1, to account: 102, amount: 97.50"));

    // A repeat, also in other letter case (the database's comparison), answers the first order.
    EXPECT_EQ(Call("command=pay&account=101&txn_id=T-1&sum=3").body, PayXml("T-1", id, "3.00", "0", "OK"));
    EXPECT_TRUE(log.Has(Level::Info, "Payment with transaction_id: T-1, already exists"));
    // The reply echoes t-1 as it was sent, although the order it found was stored under T-1.
    EXPECT_EQ(Call("command=pay&account=101&txn_id=t-1&sum=3").body, PayXml("t-1", id, "3.00", "0", "OK"));
    // Still the two inserted rows and one FSG order, and still the single core request of the
    // first call.
    EXPECT_EQ(Orders().size(), 3u);
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
    // The capture began before the first call, so this covers the payment and both repeats.
    EXPECT_EQ(log.All().find("pa55"), std::string::npos);
}

// A failed or unanswered core call leaves the order in state 2, yet the agent is told 0 and OK. A
// repeat must then return the same reply from the stored order, without a second request that
// might credit the account twice.
TEST_F(OsmpFsg, CoreRefusalOrSilenceIsNeverResent) {
    struct Case {
        fakes::FakeServer::Reply answer;
        std::string logged;  // the Error line, before the order id
    };
    const std::vector<Case> cases = {
        {{422, "{\"error\":\"refused\"}", {}}, "Payment created but not sent to core, try after delay"},
        // The connection closes without a reply: the outcome is unknown.
        {{200, "", {}, 0ms, true}, "Payment sent to core without a reply, its outcome is unknown"},
    };
    // Numbers the transactions and also gives the expected order count, since orders pile up over
    // the loop: R-1 leaves one row, R-2 leaves two.
    int n = 0;
    for (const auto& [answer, logged] : cases) {
        const std::string txn = "R-" + std::to_string(++n);
        SCOPED_TRACE(txn);
        // Requests are cleared for each case, so the count at the end of the body concerns this
        // transaction alone.
        core.ClearRequests();
        core.Script("POST", kCorePayments, answer);
        osmptest::LogCapture log;
        auto first = Call("command=pay&account=101&txn_id=" + txn + "&sum=10");
        auto rows = Orders();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n));
        const std::string id = *rows.back()["id"];
        EXPECT_EQ(first.body, PayXml(txn, id, "10.00", "0", "OK"));
        EXPECT_EQ(*rows.back()["state"], "2");
        EXPECT_TRUE(log.Has(Level::Error, logged + ", order id: " + id));
        // From here the core would accept a payment, so a resend would succeed and show up as a
        // second request.
        core.Script("POST", kCorePayments, {200, "{}", {}});
        EXPECT_EQ(Call("command=pay&account=101&txn_id=" + txn + "&sum=10").body, first.body);
        EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
    }
}

// With the table renamed away, the search for an earlier order fails. That must not be taken for
// "no such order": the pay ends with an error before anything reaches the core.
TEST_F(OsmpFsg, FailedDuplicateLookupSendsNothing) {
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    EXPECT_EQ(Call("command=pay&account=101&txn_id=D-1&sum=10").body, PayXml("", "", "", "2", "Internal error"));
    EXPECT_TRUE(core.Requests().empty());
}

// Eight equal payments arrive together. One may create the order and pay; the others must find
// that order and give the same answer.
TEST_F(OsmpFsg, ConcurrentIdenticalPaysCreditOnce) {
    // The delay of 300 ms keeps the first payment unfinished while the others come in, which makes
    // them overlap.
    core.Script("POST", kCorePayments, {200, "{}", {}, 300ms});
    std::vector<std::future<std::string>> calls;
    // std::launch::async gives each call its own thread; a deferred call would only run at get(),
    // one after another, and nothing would overlap.
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async,
                                   [this] { return Call("command=pay&account=101&txn_id=C-1&sum=10").body; }));
    std::set<std::string> replies;
    for (auto& f : calls) replies.insert(f.get());
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // A set with one element means that all eight replies were identical, down to the order id.
    EXPECT_EQ(replies, (std::set<std::string>{PayXml("C-1", *rows[0]["id"], "10.00", "0", "OK")}));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpFsg, ServedOnItsAgentPort) {
    testenv::SetSetting("api_port", "18080");
    const unsigned short port = testenv::FreePort();
    // OSMPFLAG and Port are what this entry has beyond the plain one; the port is a free one
    // picked just before.
    const core::PaymentSystems list = {FsgEntry({{"OSMPFLAG", "1"}, {"Port", std::to_string(port)}})};
    core::SetPaymentSystemsForTests(list);
    // The same list goes to both places: the settings that requests are answered from, and the
    // agent servers that are to be opened.
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), list);
    // The server may need a moment before it accepts connections, so the request waits for the
    // port, for up to five seconds.
    ASSERT_TRUE(testenv::WaitForPort(port, 5s));
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + kPath + "?command=check&account=101&txn_id=P-1";
    req.basic_auth = kAgent;
    auto res = http::Do(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.body, CheckXml("0", "ok", "P-1"));
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {});
}

}  // namespace
