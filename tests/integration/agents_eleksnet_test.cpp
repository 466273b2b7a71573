// The Eleksnet v3.5 protocol through the main route table and an agent
// server, against MariaDB and a fake core: the exact replies and their
// content types, the order and payment of a new transaction, repeats,
// concurrency, a core that refuses or stays silent and a database that fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <set>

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

// The default route of this protocol, used under the main listener's base and, in the last test,
// on an agent port too.
constexpr const char* kPath = "/customer_api/callbacks/osmp/eleksnet";
constexpr const char* kCreds = "username=agent&password=s3cret";
// The content type of replies given before the request body is looked at: a missing or disabled
// entry, a peer not allowed, unreadable settings.
constexpr const char* kSniffed = "text/plain; charset=utf-8";
// The content type of replies given once the body is being handled, success or refusal. It is
// compared byte for byte.
constexpr const char* kPlain = "plain/text";
// The reply to a new payment. It carries no order id, which is what sets it apart from
// Duplicate().
const std::string kPaid = "ans_code=00&message=Платёж разрешён/успешная операция";

// The entry "Eleksnet v3.5" with the agent's credentials, then the extra items.
core::PaymentSystem Eleksnet(Items extra = {}) {
    // Only the credentials are set here. The currency 810, method 4 and turn-on flag that the
    // payment tests expect come from AgentEntry, so a case that needs one of them missing has to
    // build its entry with osmptest::Entry.
    Items items = {{"Login", "agent"}, {"Password", "s3cret"}};
    items.insert(items.end(), extra.begin(), extra.end());
    return osmptest::AgentEntry("Eleksnet v3.5", items);
}

// A refusal has the code and the message only, with neither nsid nor ansid. The message is put in
// as it stands, without escaping.
std::string Refusal(const std::string& code, const std::string& message) {
    return "ans_code=" + code + "&message=" + message;
}

// Same code and message as kPaid plus the id of the stored order, so the body alone tells a test
// whether a payment was taken as new or as a repeat.
std::string Duplicate(const std::string& orderID) {
    return "ans_code=00&ansid=" + orderID + "&message=Платёж разрешён/успешная операция";
}

// The body of a payment to account 101. The tail has to begin with "&", since it is joined on
// directly after reqid.
std::string Pay(const std::string& tail) { return std::string(kCreds) + "&type=11&reqid=101" + tail; }

class OsmpEleksnet : public osmptest::MainListenerAgentTest {
protected:
    // The base fixture is set up first, then the entries are replaced by a single plain one. Tests
    // that need fees, ports or another authorization type replace the list again.
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        core::SetPaymentSystemsForTests({Eleksnet()});
    }
    // Sends one request and hands back the reply. A base, when given, is the whole URL with its
    // path; otherwise the main listener and kPath are used. The status is expected to be 200 even
    // for refusals, because this protocol reports errors in the body. The checks are EXPECT, as
    // ASSERT cannot be used in a function that returns a value.
    http::ClientResponse Post(const std::string& body, const std::string& base = {}) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = (base.empty() ? portal.Base() + kPath : base);
        req.body = body;
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        return res.response;
    }
};

TEST_F(OsmpEleksnet, Replies) {
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        // A row that names no content type expects kPlain, so only the rows refused before the
        // body is handled have to say kSniffed.
        std::string body, reply, contentType = kPlain;
        std::optional<osmptest::Line> log = std::nullopt;
    };
    const auto plain = Eleksnet();
    // Code 45 goes with the state of the system or its settings, 48 with an unknown customer and
    // 49 with what the request itself carries.
    const std::string disabled = Refusal("45", "Платежная система отключена");
    const std::string badSettings = Refusal("45", "Недопустимые настройки платежной системы");
    const std::string badCreds = Refusal("49", "Неверная связка login, password");
    const std::string notFound = Refusal("48", "Пользователь не найден");
    const std::string badType = Refusal("49", "Недопустимое значение параметра type");
    // Ends right after "reqid=", so each case appends the account it asks for.
    const std::string check = std::string(kCreds) + "&type=1&reqid=";
    // Builds an entry from exactly the given items, with nothing filled in, so that a single
    // setting can be left out or spoiled.
    auto entry = [](Items items) { return osmptest::Entry(9, "Eleksnet v3.5", items); };
    // The rows follow the order of the checks, and a request with several faults gets the reply of
    // the first. An empty body with a bad currency is answered with the settings error, and type=2
    // for account 999 with "not found", as the account is looked up before the type is judged. An
    // empty login in the request does not match an entry that has none. A summa of 1e999 overflows
    // and counts as no number, while 0 and -500 are numbers with a refused value. A fee of 100
    // percent leaves nothing of 500 to credit.
    const std::vector<Case> cases = {
        {"no entry", {}, check + "101", disabled, kSniffed,
         osmptest::Line{Level::Error, "Settings with group_id: 0 not found"}},
        {"disabled entry", {entry({{"Enabled", "no"}, {"Login", "agent"}})}, check + "101", disabled, kSniffed},
        {"entry of another group only", {osmptest::Entry(9, "Eleksnet v3.5", {{"Enabled", "yes"}}, 3)},
         check + "101", disabled, kSniffed},
        {"entry of another name", {osmptest::AgentEntry("Eleksnet", {{"Login", "agent"}, {"Password", "s3cret"}})},
         check + "101", disabled, kSniffed},
        {"peer not allowed", {Eleksnet({{"Allowed peer addresses", "10.0.0.1"}})}, check + "101",
         Refusal("49", "Access denied"), kSniffed},
        {"currency not an integer, empty body",
         {entry({{"Enabled", "yes"}, {"Internal currency ID", "810.0"}})}, "", badSettings, kSniffed,
         osmptest::Line{Level::Error, "Error while fetching 'Internal currency ID'"}},
        {"method id empty",
         {entry({{"Enabled", "yes"}, {"Internal currency ID", "810"}, {"Payment method ID", ""},
                 {"Turn on inet after payment(1,0)", "1"}})},
         check + "101", badSettings, kSniffed, osmptest::Line{Level::Error, "Error while fetching 'Payment method ID'"}},
        {"turn-on missing",
         {entry({{"Enabled", "yes"}, {"Internal currency ID", "810"}, {"Payment method ID", "4"}})}, check + "101",
         badSettings, kSniffed,
         osmptest::Line{Level::Error, "Error while fetching 'Turn on inet after payment(1,0)'"}},
        {"empty body", {plain}, "", Refusal("49", "Пустое тело запроса"), kPlain,
         osmptest::Line{Level::Error, "Bad request, body is empty"}},
        {"no username", {plain}, "password=s3cret&type=1&reqid=101", Refusal("49", "Param 'username' not found"),
         kPlain, osmptest::Line{Level::Error, "Not found 'username' in request body"}},
        {"no password", {plain}, "username=agent&type=1&reqid=101", Refusal("49", "Param 'password' not found")},
        {"password taken only at an &", {plain}, "username=agent;password=s3cret&type=1&reqid=101",
         Refusal("49", "Param 'password' not found")},
        {"wrong password", {plain}, "username=agent&password=s3creT&type=1&reqid=101", badCreds, kPlain,
         osmptest::Line{Level::Error, "Login or password is incorrect"}},
        {"username in other case", {plain}, "username=Agent&password=s3cret&type=1&reqid=101", badCreds},
        {"password percent-encoded", {plain}, "username=agent&password=s3c%72et&type=1&reqid=101", badCreds},
        {"entry without login", {osmptest::AgentEntry("Eleksnet v3.5", {{"Password", "s3cret"}})},
         "username=&password=s3cret&type=1&reqid=101", badCreds},
        {"entry without password", {osmptest::AgentEntry("Eleksnet v3.5", {{"Login", "agent"}})}, "x=1", badCreds},
        {"no type", {plain}, std::string(kCreds) + "&reqid=101", Refusal("49", "Параметр 'type' не найден")},
        {"no reqid", {plain}, std::string(kCreds) + "&type=1", Refusal("49", "Параметр 'reqid' не найден")},
        {"reqid not a number", {plain}, check + "10a", Refusal("49", "Параметр 'reqid' не число")},
        {"no such account", {plain}, check + "999", notFound},
        {"account without owner", {plain}, check + "301", notFound},
        {"unsupported authorization type", {Eleksnet({{"Authorization type", "Phone"}})}, check + "101",
         Refusal("45", "Internal error")},
        {"check", {plain}, check + "102", "ans_code=00&nsid=102&message=Успешно", kPlain,
         osmptest::Line{Level::Info, "User found, sendind success response"}},
        {"check, names in upper case", {plain}, "USERNAME=agent&Password=s3cret&TYPE=1&REQID=102",
         "ans_code=00&nsid=102&message=Успешно"},
        {"check by login", {Eleksnet({{"Authorization type", "Login"}})}, check + "ivanov",
         "ans_code=00&nsid=ivanov&message=Успешно"},
        {"check by external id", {Eleksnet({{"Authorization type", "External ID"}})}, check + "EXT-102",
         "ans_code=00&nsid=EXT-102&message=Успешно"},
        {"login not found", {Eleksnet({{"Authorization type", "Login"}})}, check + "petrov", notFound},
        {"type 01", {plain}, std::string(kCreds) + "&type=01&reqid=101", badType, kPlain,
         osmptest::Line{Level::Error, "Param 'type' is invalid: 01"}},
        {"type empty", {plain}, std::string(kCreds) + "&type=&reqid=101", badType},
        {"type 2 for no customer", {plain}, std::string(kCreds) + "&type=2&reqid=999", notFound},
        {"pay without termid", {plain}, Pay("&reqno=1&reqdt=2&summa=100"), Refusal("49", "Параметр 'termid' не найден")},
        {"pay without reqno", {plain}, Pay("&termid=1&reqdt=2&summa=100"), Refusal("49", "Параметр 'reqno' не найден")},
        {"pay without reqdt", {plain}, Pay("&termid=1&reqno=2&summa=100"), Refusal("49", "Параметр 'reqdt' не найден")},
        {"pay without summa", {plain}, Pay("&termid=1&reqno=2&reqdt=3"), Refusal("49", "Параметр 'summa' не найден")},
        {"summa not a number", {plain}, Pay("&termid=1&reqno=2&reqdt=3&summa=1,5"),
         Refusal("49", "Параметр 'summa' не число")},
        {"summa infinite", {plain}, Pay("&termid=1&reqno=2&reqdt=3&summa=inf"),
         Refusal("49", "Параметр 'summa' не число")},
        {"summa beyond range", {plain}, Pay("&termid=1&reqno=2&reqdt=3&summa=1e999"),
         Refusal("49", "Параметр 'summa' не число")},
        {"summa zero", {plain}, Pay("&termid=1&reqno=2&reqdt=3&summa=0"),
         Refusal("49", "Недопустимое значение параметра summa")},
        {"summa negative", {plain}, Pay("&termid=1&reqno=2&reqdt=3&summa=-500"),
         Refusal("49", "Недопустимое значение параметра summa")},
        {"fee takes everything", {Eleksnet({{"Payment fees(Percent)", "100"}})},
         Pay("&termid=1&reqno=2&reqdt=3&summa=500"), badSettings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests(c.settings);
        // Made anew for each case, so a line logged for one case cannot satisfy the check of
        // another.
        osmptest::LogCapture log;
        auto reply = Post(c.body);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.headers.Get("Content-Type"), c.contentType);
        // Expected in every case, also where no entry exists: the request is logged before it is
        // judged.
        EXPECT_TRUE(log.Has(Level::Info, "Got Eleksnet request"));
        if (c.log) {
            EXPECT_TRUE(log.Has(c.log->first, c.log->second)) << log.All();
        }
        EXPECT_EQ(log.All().find("s3cret"), std::string::npos) << log.All();
    }
    // Checked once for the whole table: no refusal and no type 1 check may leave an order or reach
    // the core, so customers are looked up without asking it.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpEleksnet, PaysOnceAndAnswersRepeatsWithTheOrder) {
    core::SetPaymentSystemsForTests({Eleksnet({{"Payment fees(Percent)", "2"}})});
    osmptest::LogCapture log;
    // summa is in hundredths of the currency: 15050 is 150.50, and the 2 percent fee of 3.01
    // leaves 147.49. The transaction id is termid, reqno and reqdt joined: T5, 881 and 0115 give
    // T58810115.
    EXPECT_EQ(Post(Pay("&termid=T5&reqno=881&reqdt=0115&summa=15050")).body, kPaid);
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: T58810115, to account: 101, amount: 147.49"))
        << log.All();
    // The body is logged as it came, in the order of its parameters, with only the password's
    // value masked.
    EXPECT_TRUE(log.Has(Level::Info, "Data: username=agent&password=***&type=11&reqid=101&termid=T5&reqno=881&"
                                     "reqdt=0115&summa=15050"))
        << log.All();
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // The id is known only at run time, so it is read from the row and then used in the expected
    // row and in the expected replies to repeats.
    const std::string id = *rows[0]["id"];
    // The whole row is compared. The amount is the one after the fee, and state 1 is what an order
    // has once the core has accepted it; the next test shows 2 for one it has not.
    EXPECT_EQ(rows[0], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "Eleksnet v3.5"},
                                                   {"transaction_id", "T58810115"}, {"personal_account_id", "101"},
                                                   {"amount", "147.49"}, {"iso_currency_code", "810"},
                                                   {"state", "1"}}));
    auto sent = CorePayments();
    ASSERT_EQ(sent.size(), 1u);
    // The payment date changes with each run, so it is replaced by T before the comparison. The
    // other fields must match exactly, including their order.
    EXPECT_EQ(WithoutDate(sent[0].body),
              "{\"account_id\":101,\"payment_incurrency\":147.49,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from Eleksnet v3.5\",\"comment\":\"Payment "
              "from Eleksnet v3.5\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":1}");

    // A repeat of the key names the first order whatever its sum or account,
    // also without a sum; the three parts join without a separator.
    for (const std::string tail : {"&termid=T5&reqno=881&reqdt=0115&summa=15050",
                                   "&termid=T58&reqno=8&reqdt=10115&summa=1",
                                   "&termid=T5&reqno=881&reqdt=0115"}) {
        SCOPED_TRACE(tail);
        // The second tail splits differently but joins to the same key: T58, 8 and 10115. The
        // third has no summa and is still a repeat, so the key must be looked up before the sum is
        // demanded.
        EXPECT_EQ(Post(Pay(tail)).body, Duplicate(id));
    }
    // Written out because Pay() fixes the account at 101. Account 102 with the same key still gets
    // the order made for 101, and its sum of 9 is ignored.
    EXPECT_EQ(Post(std::string(kCreds) + "&type=11&reqid=102&termid=T5&reqno=881&reqdt=0115&summa=9").body,
              Duplicate(id));
    EXPECT_TRUE(log.Has(Level::Info, "Payment with transaction_id: T58810115, already exists, sending success "
                                     "response without real payment"));
    // Equal rows mean that the repeats neither added an order nor changed the first one.
    EXPECT_EQ(Orders(), rows);
    EXPECT_EQ(CorePayments().size(), 1u);

    // Values are taken as sent: an escape stays in the key; empty parts are a key too.
    EXPECT_EQ(Post(Pay("&termid=A%20&reqno=&reqdt=x+y&summa=100")).body, kPaid);
    // The three parameters are present with empty values, which is not the same as missing: the
    // "not found" refusals do not apply and the key is the empty string.
    EXPECT_EQ(Post(Pay("&termid=&reqno=&reqdt=&summa=100")).body, kPaid);
    rows = Orders();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(*rows[1]["transaction_id"], "A%20x+y");
    // 100 is 1.00, less the 2 percent fee.
    EXPECT_EQ(*rows[1]["amount"], "0.98");
    EXPECT_EQ(*rows[2]["transaction_id"], "");
    EXPECT_EQ(log.All().find("s3cret"), std::string::npos);
}

// Once an order is stored the agent is told of success whatever the core does, and a repeat is
// answered from the order. Sending it again could credit the customer twice when the core did take
// the payment but its reply was lost.
TEST_F(OsmpEleksnet, CoreRefusalOrSilenceIsNeverResent) {
    const std::vector<fakes::FakeServer::Reply> cores = {
        {422, "{\"error\":\"refused\"}", {}},
        {200, "", {}, 0ms, true},  // the connection closes without a reply
    };
    int n = 0;
    for (const auto& answer : cores) {
        // A new reqno for each round gives the keys 1R12 and 1R22, so the second round is not
        // taken for a repeat of the first.
        const std::string reqno = "R" + std::to_string(++n);
        SCOPED_TRACE(reqno);
        // The core's requests are cleared and count from zero in each round, while the orders
        // stay, hence n rows below.
        core.ClearRequests();
        core.Script("POST", kPayments, answer);
        osmptest::LogCapture log;
        const std::string body = Pay("&termid=1&reqno=" + reqno + "&reqdt=2&summa=1000");
        EXPECT_EQ(Post(body).body, kPaid);
        auto rows = Orders();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n));
        // State 2 marks an order that the core has not confirmed, for a refusal and for silence
        // alike.
        EXPECT_EQ(*rows.back()["state"], "2");
        EXPECT_TRUE(log.HasLike(Level::Error, "", "order id: " + *rows.back()["id"])) << log.All();
        // From here on the core would accept, so a second attempt would show up both in the number
        // of requests and in the order's state.
        core.Script("POST", kPayments, {200, "{}", {}});
        EXPECT_EQ(Post(body).body, Duplicate(*rows.back()["id"]));
        EXPECT_EQ(CorePayments().size(), 1u);
        EXPECT_EQ(*Orders().back()["state"], "2");
    }
}

TEST_F(OsmpEleksnet, ConcurrentIdenticalPaysCreditOnce) {
    // The core takes 300 ms to answer, which keeps the first payment under way while the other
    // calls arrive.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    const std::string body = Pay("&termid=C&reqno=1&reqdt=2&summa=1000");
    std::vector<std::future<std::string>> calls;
    // std::launch::async gives each call its own thread; with the default policy the calls could
    // be deferred and run one after another in get().
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return Post(body).body; }));
    // A multiset keeps equal replies apart, so that exactly one new payment and seven repeats can
    // be counted.
    std::multiset<std::string> replies;
    for (auto& f : calls) replies.insert(f.get());
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_EQ(replies.count(kPaid), 1u);
    EXPECT_EQ(replies.count(Duplicate(*Orders()[0]["id"])), 7u);
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpEleksnet, FailingDatabaseSendsNothing) {
    // Only the orders table is taken away, so the account is still found and the failure comes
    // from the order's own queries.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    const std::string body = Pay("&termid=D&reqno=1&reqdt=2&summa=1000");
    // The failure must not be read as "no such order yet": without a stored order nothing would
    // stop a repeat from paying twice, so the core is not called.
    EXPECT_EQ(Post(body).body, Refusal("45", "Internal error"));
    EXPECT_TRUE(core.Requests().empty());
    // Once the database is back the same payment goes through.
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    // The reply is that of a new payment, not of a repeat, so the failed attempt has left no trace
    // of its key.
    EXPECT_EQ(Post(body).body, kPaid);
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpEleksnet, AgentServerServesTheEntry) {
    testenv::SetSetting("api_port", "18080");
    const unsigned short plainPort = testenv::FreePort(), customPort = testenv::FreePort();
    // Turns an entry into one served on its own port. It works on a copy, and an item is written
    // as id, entry id, value and then name. The added items are numbered from id * 100 + 51: 951
    // and 952 for entry 9, 1051 to 1053 for entry 10.
    auto onPort = [](core::PaymentSystem ps, int64_t id, unsigned short port, Items extra = {}) {
        ps.ID = id;
        extra.insert(extra.begin(), {{"OSMPFLAG", "1"}, {"Port", std::to_string(port)}});
        int64_t itemID = id * 100 + 50;
        for (const auto& [n, v] : extra) ps.Data.push_back({++itemID, id, v, n, ""});
        return ps;
    };
    // Two entries of that name: group 0 on one port, another group on the
    // other with its own path; requests on either are served by group 0's.
    auto other = Eleksnet();
    other.GroupID = 4;
    const core::PaymentSystems list = {onPort(Eleksnet(), 9, plainPort),
                                       onPort(other, 10, customPort, {{"Custom URL", "/eleksnet/pay"}})};
    // Closes the agent servers on every way out of the test, including an ASSERT that returns
    // early. It is declared before they are started for that reason.
    struct CloseServers {
        ~CloseServers() { osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {}); }
    } closeServers;
    // The same list goes to two places: the settings that requests are answered from, and the
    // agent servers, which open a port for each entry.
    core::SetPaymentSystemsForTests(list);
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), list);
    // Waits for up to five seconds for each port to accept connections, as requests sent sooner
    // could fail.
    ASSERT_TRUE(testenv::WaitForPort(plainPort, 5s));
    ASSERT_TRUE(testenv::WaitForPort(customPort, 5s));

    const std::string check = std::string(kCreds) + "&type=1&reqid=101";
    const std::string plainBase = "http://127.0.0.1:" + std::to_string(plainPort);
    const std::string customBase = "http://127.0.0.1:" + std::to_string(customPort);
    EXPECT_EQ(Post(check, plainBase + kPath).body, "ans_code=00&nsid=101&message=Успешно");
    EXPECT_EQ(Post(check, customBase + "/eleksnet/pay").body, "ans_code=00&nsid=101&message=Успешно");
    // A custom URL takes the place of the default path on that port. An unserved path gives status
    // 200, which Post checks, with an empty body.
    EXPECT_EQ(Post(check, customBase + kPath).body, "");
    EXPECT_EQ(Post(Pay("&termid=P&reqno=1&reqdt=2&summa=300"), customBase + "/eleksnet/pay").body, kPaid);
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_EQ(*Orders()[0]["transaction_id"], "P12");

    // Post() fixes the method, so this request is made by hand. On the served path anything but a
    // POST gets the empty reply as well.
    http::ClientRequest get;
    get.url = plainBase + kPath;
    auto res = http::Do(get);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.body, "");
}

}  // namespace
