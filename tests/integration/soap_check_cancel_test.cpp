// CheckTransaction and CancelTransaction through the main route table
// against MariaDB and a fake core: the states they report and set, the
// reversal payment, and that a credited order is reversed at most once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <set>

#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "fakes/soap_support.hpp"
#include "fakes/test_ledger.hpp"
#include "sys/wall_clock.hpp"

namespace {

using testenv::TestLedger;

using logging::Level;
using namespace soaptest;
using namespace std::chrono_literals;

// Adds seven stored orders to the base fixture, with fixed ids that the tests refer to, so the
// next order inserted gets id 8. Between them they cover the states 0 to 3 and NULL. Two orders
// share the transaction id A1 under different payment systems, which shows that a lookup depends
// on the path it came by.
class SoapCheckCancel : public SoapTest {
protected:
    void SetUp() override {
        // Must run first: the inserts that follow need the database that the base prepares.
        SoapTest::SetUp();
        // created 1700000000 = 2023-11-14T22:13:20Z
        tdb.Exec(
            "INSERT INTO payment_orders (id, created, payment_system_name, transaction_id, personal_account_id, "
            "amount, iso_currency_code, state) VALUES "
            "(1, 1700000000, 'Payme', 'Payme:A1', 42, 95, 860, 1),"
            "(2, 1700000000, 'Payme', 'Payme:W1', 42, 10, 860, 2),"
            "(3, 1700000000, 'Payme', 'Payme:C1', 42, 10, 860, 3),"
            "(4, 1700000000, 'Payme', 'Payme:E1', 42, 10, 860, 0),"
            "(5, 1700000000, 'Payme', 'Payme:N1', 42, 10, 860, NULL),"
            "(6, 1700000000, 'Uzpaynet', 'Uzpaynet:A1', 42, 7.5, 860, 1),"
            "(7, 1700000000, 'Shop1', 'S:1', 42, 3, 860, 1)");
        // W1's credit the core refused.
        tdb.Exec("INSERT INTO payment_orders_refused (order_id, refusal) VALUES (2, 'refused')");
    }
    // Reads the state straight from the table, independent of what the service replies. The order
    // must exist and its state must not be NULL, so order 5 cannot be asked for here.
    std::string State(int id) {
        return *tdb.Query("SELECT state FROM payment_orders WHERE id = " + std::to_string(id))[0]["state"];
    }
    // Builds the request body expected at the core. The date is written as a bare T, the form that
    // WithoutDate() leaves in a body that was sent. The amount is passed as text including its
    // minus sign.
    static std::string Reversal(const std::string& account, const std::string& amount, const std::string& name) {
        return "{\"account_id\":" + account + ",\"payment_incurrency\":" + amount +
               ",\"currency_id\":860,\"actual_date\":T,\"burn_time\":0,\"method\":3,\"admin_comment\":\"\","
               "\"comment\":\"Canceled payment from " + name +
               "\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":0}";
    }
};

TEST_F(SoapCheckCancel, CheckReportsTheOrder) {
    const std::string stamp = "2023-11-14T22:13:20Z";
    struct Case {
        std::string path, txn, reply;
    };
    // Only state 3 is reported as "2", Canceled; the states 1, 2, 0 and NULL all come back as "1".
    // The path selects the payment system, so A1 is order 1 for /payme, order 6 for /uzpaynet and
    // unknown to /clickuz. In the same way S:1 belongs to Shop1 and is not found for Shop2.
    const std::vector<Case> cases = {
        {"/payme", "A1", CheckReply("0", "Success", stamp, "1", "1", "0", "Success")},
        {"/payme", "W1", CheckReply("0", "Success", stamp, "2", "1", "0", "Success")},
        {"/payme", "C1", CheckReply("0", "Success", stamp, "3", "2", "0", "Canceled")},
        {"/payme", "E1", CheckReply("0", "Success", stamp, "4", "1", "0", "Success")},
        {"/payme", "N1", CheckReply("0", "Success", stamp, "5", "1", "0", "Success")},
        {"/payme", "B1", CheckReply("303", "Transaction not found")},
        {"/payme", "", CheckReply("303", "Transaction not found")},
        {"/clickuz", "A1", CheckReply("303", "Transaction not found")},
        {"/uzpaynet", "A1", CheckReply("0", "Success", stamp, "6", "1", "0", "Success")},
        {"/universal_uzpaynet/Shop1", "S:1", CheckReply("0", "Success", stamp, "7", "1", "0", "Success")},
        {"/universal_uzpaynet/Shop2", "S:1", CheckReply("303", "Transaction not found")},
    };
    osmptest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.txn);
        EXPECT_EQ(Call(c.path, Check(c.txn)), c.reply);
    }
    EXPECT_TRUE(log.Has(Level::Info, "Check transaction"));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order with transaction_id not found: B1"));
    EXPECT_TRUE(log.Has(Level::Error, "sql: no rows in result set"));
    // A check is answered from the database alone and must not cause a request to the core.
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(SoapCheckCancel, CancelByState) {
    // W2's credit has no outcome recorded (under way, or held back).
    tdb.Exec("INSERT INTO payment_orders (id, created, payment_system_name, transaction_id, personal_account_id, "
             "amount, iso_currency_code, state) VALUES (8, 1700000000, 'Payme', 'Payme:W2', 42, 10, 860, 2)");
    struct Case {
        std::string txn, reply;
        int order;
        std::string stateAfter;
    };
    // The cases run in order on the same rows, so the second A1 meets the state 3 left by the
    // first. W1 has a recorded refusal, so no money moved and setting the state is enough. W2 is
    // also in state 2 but has no recorded outcome, so it is refused and stays as it is.
    const std::vector<Case> cases = {
        {"A1", CancelReply("0", "Success", "2"), 1, "3"},
        {"A1", CancelReply("202", "Transaction already canceled", "2"), 1, "3"},
        {"W1", CancelReply("0", "Ok", "2"), 2, "3"},
        {"W2", CancelReply("102", "Internal error"), 8, "2"},
        {"C1", CancelReply("202", "Transaction already canceled", "2"), 3, "3"},
        {"E1", CancelReply("102", "Internal error"), 4, "0"},
        {"B1", CancelReply("303", "Transaction not exists"), 0, ""},
    };
    osmptest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.txn);
        EXPECT_EQ(Call("/payme", Cancel(c.txn)), c.reply);
        // Order 0 marks the case for which no row exists.
        if (c.order) { EXPECT_EQ(State(c.order), c.stateAfter); }
    }
    auto sent = CorePayments();
    // Of the seven calls only the first A1 may reach the core, with the order's amount of 95
    // turned into -95.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(WithoutDate(sent[0].body), Reversal("42", "-95", "Payme"));
    EXPECT_TRUE(log.Has(Level::Info, "Canceled payment from Payme with transaction_id: A1"));
    EXPECT_TRUE(log.Has(Level::Error, "Transaction already canceled: C1"));
    EXPECT_TRUE(log.Has(Level::Error, "Transaction exists but not sended to core, just set canceled state without "
                                      "make request to core : W1"));
    EXPECT_TRUE(log.Has(Level::Error, "Error while processing cancel payment from Payme"));
    EXPECT_TRUE(log.Has(Level::Error, "Transaction not exists: B1"));
    EXPECT_TRUE(log.Has(Level::Error, "Cancel payment refused, its credit's outcome is not recorded, order id: 8, "
                                      "transaction_id: W2"));
    // CheckTransaction must agree with the cancellation: order 1 is now reported as "2", Canceled,
    // still with its creation time.
    EXPECT_EQ(Call("/payme", Check("A1")), CheckReply("0", "Success", "2023-11-14T22:13:20Z", "1", "2", "0", "Canceled"));
}

TEST_F(SoapCheckCancel, MembersNameTheirReversals) {
    EXPECT_EQ(Call("/uzpaynet", Cancel("A1")), CancelReply("0", "Success", "2"));
    // The trailing slash is deliberate: the member's name must come out as Shop1 without it, as
    // the comment of the second reversal shows.
    EXPECT_EQ(Call("/universal_uzpaynet/Shop1/", Cancel("S:1")), CancelReply("0", "Success", "2"));
    EXPECT_EQ(Call("/clickuz", Cancel("A1")), CancelReply("303", "Transaction not exists"));
    auto sent = CorePayments();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(WithoutDate(sent[0].body), Reversal("42", "-7.5", "uzpaynet"));
    EXPECT_EQ(WithoutDate(sent[1].body), Reversal("42", "-3", "Shop1"));
    // Payme's order has the same transaction id, A1, and must be untouched by the cancellations
    // sent through the other two paths.
    EXPECT_EQ(State(1), "1");
}

TEST_F(SoapCheckCancel, RefusedReversalMayBeRepeatedUnansweredOneNever) {
    // With 422 the core has answered and declined, so it is certain that nothing was reversed. The
    // order stays in state 1 and may be cancelled again.
    core.Script("POST", kPayments, {422, "{\"error\":\"no\"}", {}});
    osmptest::LogCapture log;
    EXPECT_EQ(Call("/payme", Cancel("A1")), CancelReply("102", "Internal error"));
    EXPECT_TRUE(log.Has(Level::Error, "Error while sending to core cancel payment request"));
    EXPECT_EQ(State(1), "1");
    core.Script("POST", kPayments, {200, "{}", {}});
    EXPECT_EQ(Call("/payme", Cancel("A1")), CancelReply("0", "Success", "2"));
    // One request for the declined attempt and one for the repeated, successful attempt.
    EXPECT_EQ(CorePayments().size(), 2u);
    EXPECT_EQ(State(1), "3");

    // A reversal the core took without answering is never posted again.
    core.ClearRequests();
    // The last field makes the fake core close the connection without a reply. The request has
    // arrived, so whether the reversal took effect is unknown.
    core.Script("POST", kPayments, {200, "", {}, 0ms, true});
    EXPECT_EQ(Call("/uzpaynet", Cancel("A1")), CancelReply("102", "Internal error"));
    // The core would accept again from here on, so the second refusal comes from the remembered
    // attempt and not from a core that is still failing.
    core.Script("POST", kPayments, {200, "{}", {}});
    EXPECT_EQ(Call("/uzpaynet", Cancel("A1")), CancelReply("102", "Internal error"));
    // Counted since ClearRequests(): the first attempt was posted, the second was stopped before
    // it reached the core.
    EXPECT_EQ(CorePayments().size(), 1u);
    EXPECT_EQ(State(6), "1");
    EXPECT_TRUE(log.Has(Level::Error, "Cancel payment refused, its reversal was sent to core without a reply and must "
                                      "be settled by hand, order id: 6, transaction_id: A1"));
}

TEST_F(SoapCheckCancel, ConcurrentCancellationsReverseOnce) {
    // The delay of 300 ms keeps the first reversal under way while the other five calls arrive.
    // Without it they might simply run one after another and prove nothing about overlap.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(std::async(std::launch::async, [this] { return Call("/payme", Cancel("A1")); }));
    // Which call wins is not predictable, so the replies are counted regardless of order. One
    // success and five "already canceled" account for all six.
    std::multiset<std::string> replies;
    for (auto& f : calls) replies.insert(f.get());
    EXPECT_EQ(replies.count(CancelReply("0", "Success", "2")), 1u);
    EXPECT_EQ(replies.count(CancelReply("202", "Transaction already canceled", "2")), 5u);
    EXPECT_EQ(CorePayments().size(), 1u);
}

}  // namespace

namespace {

// A waiting order may still carry money. A credit that reached the core
// without a reply is never cancelled without a reversal (it waits for the
// operator), also after a restart; a credit the core took whose state was not
// written is reversed like a paid one.
TEST_F(SoapCheckCancel, AWaitingOrderThatMayCarryMoneyIsNotCancelledBlindly) {
    // The process id and the time keep parallel or repeated runs from sharing the file. A leftover
    // of the same name is removed as well, because its entries would be loaded.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("soap-holds-" + std::to_string(::getpid()) + "-" + std::to_string(sys::UnixSeconds())))
                                 .string();
    std::filesystem::remove(path);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    core.Script("POST", kPayments, {200, "", {}, 0ms, true});  // closes without a reply
    // The caller is told "Success" although the core did not answer. The order gets id 8 and waits
    // in state 2 with its credit unsettled.
    EXPECT_EQ(Call("/payme", Perform("U1", "100", "101")), PerformReply("0", "Success", "8"));
    EXPECT_EQ(State(8), "2");

    // Loading from the same path again means that the hold on order 8 has to come back from the
    // file.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));  // the restart
    core.ClearRequests();
    // The core would now accept a reversal, so the empty request list below shows that the service
    // itself held back.
    core.Script("POST", kPayments, {200, "{}", {}});
    osmptest::LogCapture log;
    EXPECT_EQ(Call("/payme", Cancel("U1")), CancelReply("102", "Internal error"));
    EXPECT_EQ(State(8), "2");
    EXPECT_TRUE(CorePayments().empty());
    EXPECT_TRUE(log.Has(Level::Error, "Cancel payment refused, its credit was sent to core without a reply and must be "
                                      "settled by hand, order id: 8, transaction_id: U1"))
        << log.All();

    // Order 2 waits, but the core took its credit.
    ledger::SetHold(TestLedger(), ledger::HoldKind::CreditedUnwritten, 2);
    EXPECT_EQ(Call("/payme", Cancel("W1")), CancelReply("0", "Success", "2"));
    ASSERT_EQ(CorePayments().size(), 1u);
    EXPECT_NE(CorePayments()[0].body.find("\"payment_incurrency\":-10,"), std::string::npos);
    EXPECT_EQ(State(2), "3");
    // The hold is cleared once the reversal has succeeded and state 3 is written, so it does not
    // linger on a settled order.
    EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditedUnwritten, 2));
    // The ledger is loaded anew before the file is deleted, so the file goes only after its last
    // use in this test.
    ledger::Load(TestLedger(), "", nullptr);
    std::filesystem::remove(path);
}

}  // namespace
