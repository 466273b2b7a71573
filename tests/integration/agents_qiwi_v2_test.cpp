// The QIWI v2 agent protocol through the main route table, against MariaDB
// and a fake core: its result codes, the order and payment it makes, repeats,
// concurrency and a core that refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "fakes/osmp_fixture.hpp"
#include "runtime/cores.hpp"

namespace {

using osmptest::AgentEntry;
using osmptest::CheckXml;
using osmptest::PayXml;
using namespace std::chrono_literals;

// The trailing question mark lets Agent() append a bare query. Nothing is encoded on the way, so a
// test writes escapes itself: "account=%2042" below sends the account as a space followed by 42.
constexpr const char* kPath = "/customer_api/callbacks/osmp/qiwiv2?";

// Tests send a request with Agent(), then look at its three effects: the XML reply, the rows from
// Orders() and the calls from CorePayments(). The settings list is global and replaced as a whole,
// so a test that needs a fee, a peer list or no entry at all sets its own list before the request.
class OsmpQiwiV2 : public osmptest::MainListenerAgentTest {
protected:
    // The base set-up comes first, so that the single QIWIV2 entry set here is the one in force
    // when the test body starts.
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        core::SetPaymentSystemsForTests({AgentEntry("QIWIV2")});
    }
    http::ClientResponse Agent(const std::string& query) { return Get(kPath + query); }
};

// Pins which refusal wins and what each reply carries. A check echoes txn_id once the account has
// been looked at ("7" with codes 4 and 5), but not with code 8. Pay does the same with "8". An
// unreadable sum is 300 for check but 2 for pay.
TEST_F(OsmpQiwiV2, ResultCodes) {
    const auto plain = AgentEntry("QIWIV2");
    // The settings are a list and not one entry, because some cases need no entry at all or only
    // one of another name.
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string query, reply;
    };
    // The first value of a repeated parameter counts: "command=&command=pay" is answered as a
    // missing command and never reaches pay. Values are matched exactly, so "Check" is an invalid
    // command. The expected texts hold &#39; because the reply escapes apostrophes.
    const std::vector<Case> cases = {
        {"no command", {plain}, "account=101", CheckXml("300", "Url Param &#39;command&#39; is missing")},
        {"empty command", {plain}, "command=&command=pay", CheckXml("300", "Url Param &#39;command&#39; is missing")},
        {"command in other case", {plain}, "command=Check", CheckXml("2", "Command is invalid")},
        {"check, only a QIWI entry", {osmptest::QiwiEntry()}, "command=check&account=101&txn_id=1&sum=1",
         CheckXml("2", "Payment system disabled")},
        {"check without account", {plain}, "command=check&txn_id=1&sum=1",
         CheckXml("300", "Url Param &#39;account&#39; is missing")},
        {"check without txn_id", {plain}, "command=check&account=101&sum=1",
         CheckXml("300", "Url Param &#39;txn_id&#39; is missing")},
        {"check without sum", {plain}, "command=check&account=101&txn_id=1",
         CheckXml("300", "Url Param &#39;sum&#39; is missing")},
        {"check, sum not a number", {plain}, "command=check&account=101&txn_id=1&sum=abc",
         CheckXml("300", "Param &#39;sum&#39; not found")},
        {"check, account not a number", {plain}, "command=check&account=42.0&txn_id=7&sum=1",
         CheckXml("4", "Account ID have invalid format", "7")},
        {"check, no such customer", {plain}, "command=check&account=999&txn_id=7&sum=1",
         CheckXml("5", "User not found", "7")},
        {"check, unsupported authorization", {AgentEntry("QIWIV2", {{"Authorization type", "login"}})},
         "command=check&account=ivanov&txn_id=7&sum=1", CheckXml("8", "Internal error")},
        {"check by external id", {AgentEntry("QIWIV2", {{"Authorization type", "External ID"}})},
         "command=check&account=EXT-102&txn_id=7&sum=1", CheckXml("0", "ok", "7")},
        {"check from a peer not allowed", {AgentEntry("QIWIV2", {{"Allowed peer addresses", "192.0.2.1"}})},
         "command=check&account=101&txn_id=7&sum=1", CheckXml("2", "Access denied")},
        {"pay, entry missing", {}, "command=pay&account=101&txn_id=1&sum=1",
         PayXml("", "", "", "2", "Payment system disabled")},
        {"pay without txn_id", {plain}, "command=pay&account=101&sum=1",
         PayXml("", "", "", "300", "Url Param &#39;txn_id&#39; is missing")},
        {"pay without sum", {plain}, "command=pay&account=101&txn_id=1",
         PayXml("", "", "", "300", "Url Param &#39;sum&#39; is missing")},
        {"pay without account", {plain}, "command=pay&txn_id=1&sum=1",
         PayXml("", "", "", "300", "Url Param &#39;account&#39; is missing")},
        {"pay, sum not a number", {plain}, "command=pay&account=101&txn_id=1&sum=abc",
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, sum negative", {plain}, "command=pay&account=101&txn_id=1&sum=-5",
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, method id unreadable",
         {osmptest::Entry(9, "QIWIV2", {{"Enabled", "yes"}, {"Internal currency ID", "810"},
                                        {"Payment method ID", "4x"}, {"Turn on inet after payment(1,0)", "1"}})},
         "command=pay&account=101&txn_id=1&sum=1", PayXml("", "", "", "2", "Internal error")},
        {"pay, account not a number", {plain}, "command=pay&account=%2042&txn_id=8&sum=1",
         PayXml("8", "", "", "4", "Account ID have invalid format")},
        {"pay, no such customer", {plain}, "command=pay&account=301&txn_id=8&sum=1",
         PayXml("8", "", "", "5", "User not found")},
        {"pay, unsupported authorization", {AgentEntry("QIWIV2", {{"Authorization type", "Phone"}})},
         "command=pay&account=101&txn_id=8&sum=1", PayXml("", "", "", "8", "Internal error")},
        {"pay from a peer not allowed", {AgentEntry("QIWIV2", {{"Allowed peer addresses", "10.1.0.0/16"}})},
         "command=pay&account=101&txn_id=8&sum=1", PayXml("", "", "", "2", "Access denied")},
    };
    // Each pass replaces the settings, so no case depends on the one before it. Refusals also
    // answer HTTP 200 with XML; the agent learns of a failure from the result code in the body
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests(c.settings);
        auto reply = Agent(c.query);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.Get("Content-Type"), "application/xml");
        EXPECT_EQ(reply.body, c.reply);
    }
    // Tested once after the loop, which is enough because orders and core requests add up over the
    // cases: a single stray one from any case would show here.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpQiwiV2, PaysOnceUnderItsOwnName) {
    // A fee of 2.5 percent on 100 is 2.5, so 97.5 is stored and credited, while the reply gives
    // back the full 100.00 that the agent sent.
    core::SetPaymentSystemsForTests({AgentEntry("QIWIV2", {{"Payment fees(Percent)", "2.5"}})});
    osmptest::LogCapture log;
    auto first = Agent("command=pay&account=101&txn_id=T-1&sum=100");
    auto rows = Orders();
    // ASSERT and not EXPECT, since rows[0] is read next and would be out of range without a row.
    ASSERT_EQ(rows.size(), 1u);
    // The id is known only after the insert, so it is read from the row and then expected in the
    // reply and in the repeat.
    const std::string id = *rows[0]["id"];
    EXPECT_EQ(first.body, PayXml("T-1", id, "100.00", "0", "OK"));
    // The whole row is compared. State "1" is what an order has once the core has taken the
    // payment; the refusal test below finds "2".
    EXPECT_EQ(rows[0], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "QIWIV2"},
                                                   {"transaction_id", "T-1"}, {"personal_account_id", "101"},
                                                   {"amount", "97.5"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    auto sent = CorePayments();
    ASSERT_EQ(sent.size(), 1u);
    // The date changes from run to run, so WithoutDate puts T in its place and the rest of the
    // body can be compared byte for byte, order of keys included.
    EXPECT_EQ(WithoutDate(sent[0].body),
              "{\"account_id\":101,\"payment_incurrency\":97.5,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from QIWIV2\","
              "\"comment\":\"Payment from QIWIV2\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
              "\"turn_on_inet\":1}");
    EXPECT_TRUE(log.Has(logging::Level::Info, "Got QIWI V2 request"));
    EXPECT_TRUE(log.Has(logging::Level::Info,
                        "Making payment with transactionID: T-1, to account: 101, amount: 97.50"));

    // A repeat, also in other letter case (the database compares keys so):
    // the first order, this request's sum, no second credit.
    EXPECT_EQ(Agent("command=pay&account=101&txn_id=t-1&sum=5").body, PayXml("t-1", id, "5.00", "0", "OK"));
    // The log names the id as this request spelt it, t-1, although the stored order has T-1.
    EXPECT_TRUE(log.Has(logging::Level::Info, "Payment with transaction_id: t-1, already exists"));
    // The same transaction id through QIWI is another agent's payment.
    core::SetPaymentSystemsForTests({osmptest::QiwiEntry()});
    // Account, id and sum equal those of the first payment and only the payment system differs. A
    // duplicate search by transaction id alone would find the QIWIV2 order and credit nothing.
    auto qiwi = Get("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=T-1&sum=100");
    rows = Orders();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[1]["payment_system_name"], "qiwi_push");
    EXPECT_EQ(qiwi.body, PayXml("T-1", *rows[1]["id"], "100.00", "0", "OK"));
    // One credit from each payment system; the t-1 repeat in between added none.
    EXPECT_EQ(CorePayments().size(), 2u);
}

TEST_F(OsmpQiwiV2, CoreRefusalAnswersOkAndIsNeverResent) {
    osmptest::LogCapture log;
    // The fake core's answer has to be set before the payment, because the call to the core is
    // made while the request is being served.
    core.Script("POST", kPayments, {500, "{\"error\":\"down\"}", {}});
    auto first = Agent("command=pay&account=101&txn_id=R-9&sum=10");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // The agent gets result 0 although the core answered 500: the order exists by then, and its
    // state, not the reply, records that the credit is outstanding.
    EXPECT_EQ(first.body, PayXml("R-9", *rows[0]["id"], "10.00", "0", "OK"));
    EXPECT_EQ(*rows[0]["state"], "2");
    EXPECT_EQ(log.CountPrefix("Payment created but not sent to core, try after delay, order id: " + *rows[0]["id"]),
              1u);
    // The core is made to accept again before the repeat. Were it still refusing, a resend would
    // leave the state at "2" as well and only the request count could reveal it.
    core.Script("POST", kPayments, {200, "{}", {}});
    EXPECT_EQ(Agent("command=pay&account=101&txn_id=R-9&sum=10").body, first.body);
    EXPECT_EQ(*Orders()[0]["state"], "2");
    // The one request counted is the refused one.
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpQiwiV2, ConcurrentIdenticalPaysCreditOnce) {
    // The 300 ms delay keeps the first payment open while the others arrive. With an instant
    // answer the eight could run one after another and test no more than plain repeats.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    auto replies = Concurrently(8, std::string(kPath) + "command=pay&account=101&txn_id=C-2&sum=10");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // Equal bodies fall together in the set, so one element means that all callers got the same
    // order id and the same result, whether they made the order or found it.
    EXPECT_EQ(replies, (std::set<std::string>{PayXml("C-2", *rows[0]["id"], "10.00", "0", "OK")}));
    EXPECT_EQ(CorePayments().size(), 1u);
}

// The payments run on the I/O loops and make their call to the core on a
// worker: while they wait for a core that is slow to answer, every loop goes
// on serving. Twice as many payments as loops wait on the core, each on a
// connection of its own (every loop has some); checks and is_logged on further
// connections are all answered before any payment is.
TEST_F(OsmpQiwiV2, PaymentsWaitingOnTheCoreHoldNoLoop) {
    // The two seconds are the window in which every other request has to be answered, so they must
    // stay well above the time those requests take.
    core.Script("POST", kPayments, {200, "{}", {}, 2s});
    // Taken as the number of I/O loops. With 4 usable cores the test makes 8 payments and 8
    // further requests.
    const unsigned loops = runtime::UsableCores();
    const unsigned pays = 2 * loops;
    std::vector<std::future<std::string>> paid;
    for (unsigned i = 0; i < pays; ++i)
        paid.push_back(std::async(std::launch::async, [this, i] {
            // Each payment has its own txn_id; with a shared one all but the first would be
            // repeats and would not each make a call to the core.
            return Agent("command=pay&account=101&sum=10&txn_id=H-" + std::to_string(i)).body;
        }));
    // Waits until the core has received every payment, which it counts before its delay has
    // passed. The deadline keeps a blocked server from hanging the test.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (CorePayments().size() < pays && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    // If this stops the test, the destructors of the futures still wait for their threads, so none
    // of them uses the fixture after its end.
    ASSERT_EQ(CorePayments().size(), pays);

    std::vector<std::future<bool>> served;
    // Odd numbers ask for is_logged and even ones send a check. The checks can share one txn_id
    // because a check makes no order.
    for (unsigned i = 0; i < 2 * loops; ++i)
        served.push_back(std::async(std::launch::async, [this, i] {
            if (i % 2 == 1) return Get("/customer_api/is_logged").status == 200;
            return Agent("command=check&account=101&txn_id=K-1&sum=1").body == CheckXml("0", "ok", "K-1");
        }));
    // These results are collected first: the next line proves something only if all the other
    // requests have already been answered.
    for (auto& f : served) EXPECT_TRUE(f.get());
    // A zero wait that times out means that the payment is still running.
    for (auto& f : paid) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a payment ended first";

    // Each reply carries its own txn_id and order id, so here, unlike with identical payments, the
    // set must keep every one of them.
    std::set<std::string> replies;
    for (auto& f : paid) replies.insert(f.get());
    EXPECT_EQ(replies.size(), pays);
    for (const auto& body : replies)
        EXPECT_NE(body.find("<result>0</result><comment>OK</comment>"), std::string::npos) << body;
    EXPECT_EQ(Orders().size(), pays);
}

}  // namespace
