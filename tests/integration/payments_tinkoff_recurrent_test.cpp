// Recurrent charges of stored Tinkoff cards, through passes of the recurrent
// checker against a fake bank and a fake core.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <thread>

#include "db/begun_moves.hpp"
#include "fakes/settings.hpp"
#include "ledger/testing.hpp"
#include "fakes/test_ledger.hpp"
#include "ledger/driver.hpp"
#include "payments/paymentsystems/tinkoff.hpp"
#include "payments_tinkoff_support.hpp"
#include "sys/wall_clock.hpp"

namespace {

using testenv::TestLedger;

using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::Sha256Hex;
using paytest::TinkoffItems;
using paytest::With;

// The portal address the fixture sets, with "callbacks/tinkoff" added. The expected Init bodies
// build the notification address from it with "_notification" and both return addresses with
// "?OrderId=" and the order's id.
constexpr const char* kCallbacks = "https://api.example/customer_api/callbacks/tinkoff";

// Drops the connection after the request has come in, so the caller cannot tell whether the bank
// or the core acted on it. That differs from Answer(500, ...), which is a definite refusal, and
// the outcome table needs both.
fakes::FakeServer::Reply NoReply() {
    fakes::FakeServer::Reply r;
    r.close_without_reply = true;
    return r;
}

// Writes subscriptions and account balances straight into the database, so that a pass finds a due
// account without a customer's payment having gone before. What the bank and the core answer is
// scripted through the base fixture.
class TinkoffRecurrent : public paytest::TinkoffPortal {
protected:
    // Ann's subscription of account 101: 500 whenever balance plus credit is
    // at or below 100, with the card 145919.
    void Subscribe(const std::string& key = "145919", int64_t policy = 2, const std::string& name = "Tinkoff",
                   int64_t type = 31, int64_t customer = 1) {
        // The texts go into the statement unescaped, so a key or name with a quote in it would
        // break the SQL. The row is inserted whatever it names: tests rely on that to set up a
        // customer 999 or a payment system type 999 that does not exist.
        tdb.Exec("INSERT INTO customer_recurrent_payments (customer_id, account_id, amount, charge_policy, "
                 "charge_day, next_charge_date, charge_min_balance, payment_system_type, payment_system_name, "
                 "service_key) VALUES (" +
                 std::to_string(customer) + ", 101, 500, " + std::to_string(policy) + ", 1, 1, 100, " +
                 std::to_string(type) + ", '" + name + "', '" + key + "')");
    }

    // The amounts are passed as text and reach the SQL as written, which keeps 100.01 exactly one
    // hundredth above the limit. Credit and the deleted flag are written by each call too, so
    // Account("0") also undoes an earlier credit or deletion.
    void Account(const std::string& balance, const std::string& credit = "0", int deleted = 0) {
        tdb.Exec("UPDATE accounts SET balance = " + balance + ", credit = " + credit +
                 ", is_deleted = " + std::to_string(deleted) + " WHERE id = 101");
    }

    // The token hashes the values in the order of their names: Password, PaymentId, RebillId,
    // TerminalKey. For payment 7001 and card 145919 the text is the password followed by
    // "7001145919TinkoffBankTest". An empty rebill adds nothing to that text, but its member still
    // stands in the body as "".
    static std::string ChargeBody(const std::string& payment, const std::string& rebill) {
        return R"({"TerminalKey":"TinkoffBankTest","PaymentId":")" + payment + R"(","RebillId":")" + rebill +
               R"(","Token":")" + Sha256Hex(std::string(kPassword) + payment + rebill + kTerminal) + "\"}";
    }
};

// Follows one charge through each place it leaves a trace: the order row, the Init request, the
// Charge request, the post to the core and the log. It runs once without and once with a receipt,
// as the receipt must change the Init body and nothing else.
TEST_F(TinkoffRecurrent, ADueSubscriptionIsChargedAndCreditedInFull) {
    Subscribe();
    // Amounts are in hundredths, so 500 becomes 50000. The entry sets its payment object to "x",
    // yet no PaymentObject is expected here; the receipt of a payment that the customer starts
    // himself does carry one.
    const std::string receipt =
        R"(,"Receipt":{"Email":"ann@example.com","Taxation":"osn","Items":[{"Name":"Internet access","Quantity":1,)"
        R"("Amount":50000,"Price":50000,"Tax":"vat20"}]})";
    struct Case {
        std::string what;
        paytest::Items items;
        std::string receipt;  // the Receipt member expected, "" for none
    };
    std::vector<Case> cases{
        {"no receipt", TinkoffItems(), ""},
        {"receipt without payment object", With(With(TinkoffItems(), "Receipt enabled", "yes"), "Payment object", "x"),
         receipt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The subscription and the balance stay as they are between the cases. The fake core
        // records a credit without raising the account's balance, so the account is still due in
        // the second case.
        tdb.Exec("DELETE FROM payment_orders");
        coreFake.ClearRequests();
        bank->ClearRequests();
        core::SetPaymentSystemsForTests({Entry(31, 0, "Tinkoff", c.items)});
        LogCapture log;
        // Taken before the pass, so it is a lower bound for the time the order gets. An order
        // whose transaction_time was left at 0 would fail the comparison below.
        const int64_t before = sys::UnixSeconds();
        payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());

        auto orders = Orders();
        ASSERT_EQ(orders.size(), 1u);
        auto& o = orders[0];
        const std::string id = o["id"].value();
        // Cuts off the eight characters of "Tinkoff:", and the next check puts them back to prove
        // that they were there. The id is read from the order and not fixed, because the fake bank
        // goes on counting: 7001 in the first case, 7002 in the second.
        const std::string payment = o["transaction_id"].value().substr(8);
        EXPECT_EQ(o["transaction_id"], "Tinkoff:" + payment);
        EXPECT_EQ(o["payment_system_name"], "tinkoff");
        EXPECT_EQ(o["payment_system_type"], "31");
        EXPECT_EQ(o["personal_account_id"], "101");
        EXPECT_EQ(o["amount"], "500");
        EXPECT_EQ(o["iso_currency_code"], "643");
        // State 1 is paid, 0 is failed and 2 is waiting for an outcome. The tests read these as
        // text, as the query returns each column that way.
        EXPECT_EQ(o["state"], "1");
        EXPECT_GE(std::stoll(o["transaction_time"].value()), before);

        auto inits = bank->Requests(kInit);
        ASSERT_EQ(inits.size(), 1u);
        const std::string back = std::string(kCallbacks) + "?OrderId=" + id;
        EXPECT_EQ(inits[0].body, R"({"TerminalKey":"TinkoffBankTest","Amount":50000,"OrderId":")" + id +
                                     R"(","Description":"Internet \u003c\u0026\u003e TV","Token":")" +
                                     Sha256Hex("50000Internet <&> TV" + id + kPassword + kTerminal) +
                                     R"(","Language":"ru","NotificationURL":")" + kCallbacks +
                                     R"(_notification","SuccessURL":")" + back + R"(","FailURL":")" + back + "\"" +
                                     c.receipt + "}");
        auto charges = bank->Requests(kCharge);
        ASSERT_EQ(charges.size(), 1u);
        EXPECT_EQ(charges[0].headers.Get("Content-Type"), "application/json");
        // The PaymentId must be the one that Init returned and the order stored, and the RebillId
        // the subscription's service_key. This ties the three steps of the charge together.
        EXPECT_EQ(charges[0].body, ChargeBody(payment, "145919"));
        // The full amount, whatever the fee.
        EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "500")});
        EXPECT_TRUE(log.Has(Level::Info, "Processing recurrent payment for account: 101, payment system: Tinkoff"))
            << log.All();
        EXPECT_TRUE(log.Has(Level::Info, "Making tinkoff recurrent payment")) << log.All();
        EXPECT_TRUE(log.Has(Level::Info, "Success recurrent payment")) << log.All();
        // Looking for a part of the password is enough, since a line holding the whole of it would
        // hold the part as well.
        EXPECT_EQ(log.All().find("s3cr&t"), std::string::npos) << log.All();
    }
}

// The instance lock taken by another server while a charge is being started
// (the fence raised during the bank's Init): this server charges no card.
// The order waits with its payment, so the next holder holds the account's
// charges back until it is settled.
TEST_F(TinkoffRecurrent, AServerThatLostTheInstanceLockChargesNoCard) {
    Subscribe();
    // The fence is raised first and its generation read back afterwards, so this process begins as
    // the current holder. Read before the raise, the generation would already be out of date and
    // the pass would not show the lock being lost in the middle of a charge.
    tdb.Exec(db::RaiseFenceStatement("'this server'"));
    db::SetFenceGeneration(std::stoll(tdb.Query("SELECT generation FROM payment_orders_fence")[0]["generation"].value()));
    // The raise happens while the bank is answering Init: the order is already written, but the
    // card has not been charged. The generation set above is then behind the one in the table when
    // the charge's begin is to be recorded.
    bank->SetHandler([this](const fakes::FakeServer::Recorded& rec) {
        if (rec.path == kInit) tdb.Exec(db::RaiseFenceStatement("'another server'"));
        return BankAnswer(rec);
    });
    LogCapture log;
    payments::RecurrentPaymentsCheckerPass(TestLedger());
    // The generation is process-wide, so it is put back before the first assertion. An ASSERT that
    // fails leaves the test at once, and a value set back later would then stay behind for the
    // tests that follow.
    db::SetFenceGeneration(0);
    EXPECT_TRUE(bank->Requests(kCharge).empty());
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Tinkoff recurrent payment order " + orders[0]["id"].value() +
                                          " not charged, its begin could not be recorded in the database: " +
                                          db::kErrFenced + "; card not charged"))
        << log.All();

    // The next holder: the account's charge waits for that order.
    bank->SetHandler([this](const fakes::FakeServer::Recorded& rec) { return BankAnswer(rec); });
    // The account is still due and the bank would confirm a charge, so what stops this pass is the
    // waiting order. The counts therefore stay at no charge and one order.
    payments::RecurrentPaymentsCheckerPass(TestLedger());
    EXPECT_TRUE(bank->Requests(kCharge).empty());
    EXPECT_EQ(Orders().size(), 1u);
}

TEST_F(TinkoffRecurrent, OnlyDueSubscriptionsAreCharged) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        bool charged;
    };
    // An account is due when balance plus credit is at most 100. So -20 + 120 = 100 is charged,
    // while 50 + 60 = 110 and 100.01 + 0 are not. The name is compared exactly: "tinkoff" finds no
    // charge function where "Tinkoff" does.
    std::vector<Case> cases{
        {"below the limit", [&] { Account("50"); }, true},
        {"at the limit", [&] { Account("100"); }, true},
        {"negative balance, credit keeps it at the limit", [&] { Account("-20", "120"); }, true},
        {"above the limit", [&] { Account("100.01"); }, false},
        {"credit lifts it above", [&] { Account("50", "60"); }, false},
        {"account deleted", [&] { Account("0", "0", 1); }, false},
        {"another charge policy", [&] { Subscribe("145919", 1); }, false},
        {"a name without a charge function", [&] { Subscribe("145919", 2, "tinkoff"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders; DELETE FROM customer_recurrent_payments");
        // Makes the account due by default. A case that expects no charge thus fails to charge for
        // the one thing it changes, not because of a balance left by the case before.
        Account("0");
        bank->ClearRequests();
        c.arrange();
        // Two cases insert a subscription of their own. Adding the default one beside it would
        // charge the account after all and hide what the case tests.
        if (Subscriptions().empty()) Subscribe();
        payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
        EXPECT_EQ(bank->Requests(kCharge).size(), c.charged ? 1u : 0u);
        // A subscription that is passed over leaves no order row either, not merely no request at
        // the bank.
        EXPECT_EQ(Orders().size(), c.charged ? 1u : 0u);
    }
}

// Runs two passes for each case: the first gets the scripted outcome, the second finds bank and
// core in order again. The second shows whether the first order holds back the account's further
// charges.
TEST_F(TinkoffRecurrent, ChargeOutcomesAndTheNextPass) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string state;              // of the order after the first pass
        bool txid;                      // the order names the bank's payment
        // Counts the posts that reached the fake core, including those it refused or left without
        // reply. A credit of 1 together with state 2 is therefore no contradiction.
        size_t credits;                 // posted to the core
        std::string logged;             // an Error line of the first pass ("" none looked for)
        bool chargedAgain;              // the next pass makes a new charge
    };
    // The account is held back exactly where the order is waiting and names a payment at the bank,
    // state "2" with txid true: such a charge may still turn out paid. A failed start also leaves
    // state "2", but without a payment id, and so the next pass may charge. A refusal is final
    // even without a Status, while a reply that cannot be decoded leaves the outcome unknown.
    std::vector<Case> cases{
        {"confirmed and credited", [] {}, "1", true, 1, "", true},
        {"confirmed, the core refuses", [&] { coreFake.Script("POST", kPayments, Answer(500, "{}")); }, "2", true, 1,
         "Payment order not credited by the core, left waiting: ID", false},
        {"confirmed, the core does not answer", [&] { coreFake.Script("POST", kPayments, NoReply()); }, "2", true, 1,
         "", false},
        {"rejected", [&] { ChargeReply(R"({"Success":false,"Status":"REJECTED"})"); }, "0", true, 0, "", true},
        {"refused without a status", [&] { ChargeReply(R"({"Success":false,"ErrorCode":"10","Message":"x"})"); }, "0",
         true, 0, "", true},
        {"authorised only", [&] { ChargeReply(R"({"Success":true,"Status":"AUTHORIZED"})"); }, "2", true, 0,
         "Tinkoff charge not final (AUTHORIZED), payment order ID left waiting for its status", false},
        {"no reply to the charge", [&] { ChargeReply(NoReply()); }, "2", true, 0,
         "Tinkoff charge outcome unknown, payment order ID left waiting for its status", false},
        {"charge reply not JSON", [&] { ChargeReply("<html>busy</html>"); }, "2", true, 0,
         "Tinkoff charge outcome unknown, payment order ID left waiting for its status", false},
        {"charge status of another type", [&] { ChargeReply(R"({"Success":true,"Status":1})"); }, "2", true, 0,
         "Tinkoff charge outcome unknown, payment order ID left waiting for its status", false},
        {"start refused", [&] { InitReply(Answer(200, R"({"Success":false,"ErrorCode":"9999"})")); }, "2", false, 0,
         "Tinkoff request failed", true},
        {"no reply to the start", [&] { InitReply(NoReply()); }, "2", false, 0, "Tinkoff request failed", true},
        {"start reply not JSON", [&] { InitReply(Answer(200, "<html/>")); }, "2", false, 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders; DELETE FROM customer_recurrent_payments");
        ledger::LoadOrderHolds(TestLedger(), "", nullptr);
        // Scripted replies stay in force until they are replaced, so the good ones are set again
        // for each case. This must come before arrange(), which overrides one of them.
        coreFake.Script("POST", kPayments, Answer(200, "{}"));
        coreFake.ClearRequests();
        bank->ClearRequests();
        InitReply(std::nullopt);
        ChargeReply(R"({"Success":true,"Status":"CONFIRMED"})");
        Subscribe();
        c.arrange();

        LogCapture log;
        payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
        auto orders = Orders();
        ASSERT_EQ(orders.size(), 1u);
        const std::string id = orders[0]["id"].value();
        EXPECT_EQ(orders[0]["state"], c.state);
        EXPECT_EQ(orders[0]["transaction_id"].has_value(), c.txid);
        // A transaction time goes with a payment id, even when the charge is then refused or left
        // open. An order whose start failed keeps "0".
        EXPECT_EQ(orders[0]["transaction_time"] != "0", c.txid);
        EXPECT_EQ(Credits().size(), c.credits);
        // A waiting order is logged as failed too: the success line is reserved for state 1, where
        // the core has taken the credit.
        EXPECT_TRUE(log.Has(Level::Info, c.state == "1" ? "Success recurrent payment" : "Failed recurrent payment"))
            << log.All();
        if (!c.logged.empty()) {
            std::string line = c.logged;
            // The order's id is not known until the pass has run, so the table writes ID for it.
            // The first ID found is the one replaced, so an expected line must not have those
            // capitals in front of its placeholder.
            if (auto at = line.find("ID"); at != std::string::npos) line.replace(at, 2, id);
            EXPECT_TRUE(log.Has(Level::Error, line)) << log.All();
        }

        // The next pass, the bank and the core now answering well.
        InitReply(std::nullopt);
        ChargeReply(R"({"Success":true,"Status":"CONFIRMED"})");
        coreFake.Script("POST", kPayments, Answer(200, "{}"));
        // Without this, a line from the first pass could satisfy the check for the held-back
        // message below.
        log.Clear();
        // The first pass reached the Charge call in some cases and not in others, so the second is
        // measured by the difference. After a refused start the count goes from 0 to 1, after a
        // rejection from 1 to 2, and after AUTHORIZED it stays at 1.
        const size_t charges = bank->Requests(kCharge).size();
        payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
        EXPECT_EQ(Orders().size(), c.chargedAgain ? 2u : 1u);
        EXPECT_EQ(bank->Requests(kCharge).size(), charges + (c.chargedAgain ? 1 : 0));
        if (!c.chargedAgain) {
            EXPECT_TRUE(log.Has(Level::Error, "Tinkoff recurrent payment for account 101 held back: the charge of "
                                              "payment order " + id + " is not settled yet"))
                << log.All();
        }
    }
}

// A confirmed charge is credited at once only when the reply names the
// charge's own payment: the terminal, the order's OrderId, the payment id
// that Init gave and the amount it was started with (50000 for 500). Else the
// order is left waiting for its state.
TEST_F(TinkoffRecurrent, AConfirmedChargeOfAnotherPaymentIsNotCredited) {
    struct Case {
        std::string what;
        std::string members;  // ID: the order's id, PAY: its payment id
        std::string differs;  // "" when the charge is credited
    };
    // Each case after the first alters a single value of the genuine reply, so the expected text
    // names just that value with the order's own beside it.
    std::vector<Case> cases{
        {"the genuine reply", R"("TerminalKey":"TinkoffBankTest","OrderId":"ID","PaymentId":"PAY","Amount":50000)", ""},
        {"another payment", R"("TerminalKey":"TinkoffBankTest","OrderId":"ID","PaymentId":"1","Amount":50000)",
         R"(PaymentId "1" (this order's "PAY"))"},
        {"another order", R"("TerminalKey":"TinkoffBankTest","OrderId":"7777","PaymentId":"PAY","Amount":50000)",
         R"(OrderId "7777" (this order's "ID"))"},
        {"amount 1.00", R"("TerminalKey":"TinkoffBankTest","OrderId":"ID","PaymentId":"PAY","Amount":100)",
         R"(Amount "100" (this order's "50000"))"},
        {"another terminal", R"("TerminalKey":"Other","OrderId":"ID","PaymentId":"PAY","Amount":50000)",
         R"(TerminalKey "Other" (this order's "TinkoffBankTest"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM customer_recurrent_payments");
        // The ids the charge will get: the next order's and the next payment's.
        const int64_t id = Insert({}) + 1;
        // DELETE leaves the table's AUTO_INCREMENT counter where it was. If the probe row got id
        // 41, the order written by the pass gets 42, the number computed above.
        tdb.Exec("DELETE FROM payment_orders");
        std::string payment;
        {
            // BankAnswer hands out this number under the same mutex. It is read here without being
            // advanced, so the coming Init returns this very id.
            std::lock_guard<std::mutex> lock(bankMu);
            payment = std::to_string(nextPayment);
        }
        coreFake.ClearRequests();
        Subscribe();
        // The reply has to be complete before the pass starts, as the bank sends it from within
        // the pass. That is why both ids are worked out beforehand.
        ChargeReply(R"({"Success":true,"Status":"CONFIRMED",)" + Filled(c.members, id, payment) + "}");
        LogCapture log;
        payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
        auto orders = Orders();
        ASSERT_EQ(orders.size(), 1u);
        // The scripted reply was filled with this id. With a wrong guess each case would look like
        // a reply about another order, so the test stops here instead.
        ASSERT_EQ(orders[0]["id"], std::to_string(id));
        EXPECT_EQ(orders[0]["transaction_id"], "Tinkoff:" + payment);
        ExpectPaidAnswerTaken(log, id, "Tinkoff", Filled(c.differs, id, payment), Credit(101, "500"));
        // A reply about another payment is handled like an unreadable one: the order keeps waiting
        // and is settled by a later state query, not marked as failed.
        if (!c.differs.empty()) {
            EXPECT_TRUE(log.Has(Level::Error, "Tinkoff charge outcome unknown, payment order " + std::to_string(id) +
                                                  " left waiting for its status"))
                << log.All();
        }
    }
}

TEST_F(TinkoffRecurrent, AHeldChargeIsSettledByItsStatusAndChargingResumes) {
    Subscribe();
    // The bank confirms but the core refuses the credit, which leaves a paid charge in an order
    // still waiting.
    coreFake.Script("POST", kPayments, Answer(500, "{}"));
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    const int64_t held = std::stoll(Orders().at(0)["id"].value());
    EXPECT_EQ(Order(held)["state"], "2");

    // The order checker asks the bank about it and credits it less the fee.
    coreFake.Script("POST", kPayments, Answer(200, "{}"));
    // A fixture is built anew for each test, so the first payment started here has the id 7001.
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(held)["state"], "1");
    // The first entry is the post of the charge itself, which the core refused. The second comes
    // from the checker, which takes off the 2.5 percent fee: 500 - 12.5 = 487.5.
    EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(101, "500"), Credit(101, "487.5")}));

    // Settled: the account, still at or below its limit, is charged again.
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    ASSERT_EQ(Orders().size(), 2u);
    EXPECT_EQ(Orders()[1]["state"], "1");
    EXPECT_EQ(bank->Requests(kCharge).size(), 2u);
}

// The order checker settles an earlier charge (the core's credit raises the
// balance, then the order's state is written) while the recurrent check of the
// account is between its two reads: the card is not charged a second time,
// wherever in the check the settlement lands.
TEST_F(TinkoffRecurrent, AChargeSettledDuringTheCheckIsNeverChargedAgain) {
    Subscribe();
    Account("0");
    coreFake.Script("POST", kPayments, Answer(500, "{}"));
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    ASSERT_EQ(Orders().size(), 1u);
    const int64_t held = std::stoll(Orders().at(0)["id"].value());
    ASSERT_EQ(Order(held)["state"], "2");
    coreFake.Script("POST", kPayments, Answer(200, "{}"));
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");

    // Once, between the check's reads: the checker settles the held charge
    // (credited 487.5, the amount less the fee) and the core's balance shows it.
    bool settled = false;
    // The hook may run again in later checks, so the flag lets the settlement happen once. It
    // works on variables of this test by reference and therefore has to be removed before the test
    // ends.
    paymentsystems::SetRecurrentCheckBetweenReadsForTests([&] {
        if (settled) return;
        settled = true;
        // The settlement runs on a thread of its own, as the order checker would. Joining it makes
        // sure the order is settled and credited before the recurrent check goes on to its second
        // read.
        std::thread checker([] { payments::CheckerPass(testenv::TestLedger(), 24); });
        checker.join();
        // The fake core does not change balances, so the effect of the credit is written by hand.
        // It raises the account from 0 to 487.5, well above the limit of 100.
        Account("487.5");
    });
    LogCapture log;
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    paymentsystems::SetRecurrentCheckBetweenReadsForTests(nullptr);

    EXPECT_TRUE(settled);
    EXPECT_EQ(Order(held)["state"], "1");
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(bank->Requests(kCharge).size(), 1u) << log.All();
    EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(101, "500"), Credit(101, "487.5")}));
    // The order is settled by now, yet the message says it is not: the check had read the orders
    // before the settlement. With the balance read first, it would have seen 0, then no open
    // order, and charged the card again.
    EXPECT_TRUE(log.Has(Level::Error, "Tinkoff recurrent payment for account 101 held back: the charge of payment "
                                      "order " + std::to_string(held) + " is not settled yet"))
        << log.All();

    // The next pass sees the settled charge in the balance.
    log.Clear();
    // Now 487.5 is above the limit of 100, so the account is not due and the counts stay as they
    // were.
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    EXPECT_EQ(bank->Requests(kCharge).size(), 1u) << log.All();
    EXPECT_EQ(Orders().size(), 1u);
}

// A subscription has an empty service_key until a notification brings the card. The pass still
// starts the payment and sends the charge, and leaves the refusal to the bank. A refused order
// does not hold the account, so each of the two passes makes an order.
TEST_F(TinkoffRecurrent, ASubscriptionWithoutACardIsChargedWithAnEmptyRebillId) {
    Subscribe("");
    ChargeReply(R"({"Success":false,"ErrorCode":"8","Status":"REJECTED"})");
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 2u);
    for (auto& o : orders) EXPECT_EQ(o["state"], "0");
    auto charges = bank->Requests(kCharge);
    ASSERT_EQ(charges.size(), 2u);
    EXPECT_EQ(charges[0].body, ChargeBody("7001", ""));
    EXPECT_TRUE(Credits().empty());
}

// Each of these lacks something that is looked up before the order is written, so neither an order
// nor a request to the bank may appear. Once that point is passed, a failure does leave an order,
// as the refused start in the outcome table shows.
TEST_F(TinkoffRecurrent, NothingIsChargedWithoutItsSettingsOrCustomer) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string logged;
    };
    std::vector<Case> cases{
        {"no settings entry", [&] { Subscribe("145919", 2, "Tinkoff", 999); }, "Payment system with id: 999 not found"},
        {"no customer", [&] { Subscribe("145919", 2, "Tinkoff", 31, 999); }, "User not found"},
        {"bank address not set", [&] {
             Subscribe();
             testenv::UnsetSetting("tinkoff_test_api_url");
         },
         "Config param 'tinkoff_test_api_url' is not assigned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM customer_recurrent_payments");
        // Undoes what the bank address case removes, so that each case fails for its own reason
        // whatever the order of the table.
        testenv::SetSetting("tinkoff_test_api_url", bank->BaseUrl());
        c.arrange();
        LogCapture log;
        payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
        EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        EXPECT_TRUE(log.Has(Level::Info, "Failed recurrent payment")) << log.All();
        EXPECT_TRUE(Orders().empty());
        EXPECT_TRUE(bank->Requests().empty());
    }
}

TEST_F(TinkoffRecurrent, TheCardOfARecurrentPaymentIsChargedLater) {
    // The customer pays with is_recurrent; the bank's notification names the card.
    auto paid = Pay(R"({"amount":300,"account":101,"payment_system":"Tinkoff","is_recurrent":true})");
    ASSERT_EQ(paid.response.status, 200) << paid.response.body;
    const std::string id = Orders().at(0)["id"].value();
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");
    // The map sorts by name, which gives the order in which the token is hashed: OrderId,
    // Password, PaymentId, RebillId, Status, Success, TerminalKey. The password is among the
    // values but not in the body.
    std::map<std::string, std::string> values{{"TerminalKey", kTerminal}, {"OrderId", id},      {"Success", "true"},
                                              {"Status", "CONFIRMED"},   {"PaymentId", "7001"}, {"RebillId", "5550001"},
                                              {"Password", kPassword}};
    std::string text;
    for (const auto& [k, v] : values) text += v;
    http::ClientRequest note;
    note.method = "POST";
    note.url = base + "/customer_api/callbacks/tinkoff_notification";
    // PaymentId and RebillId are sent as JSON numbers and Success as a boolean. The token uses
    // their plain text, so the map above holds them as "7001", "5550001" and "true".
    note.body = R"({"TerminalKey":"TinkoffBankTest","OrderId":")" + id +
                R"(","Success":true,"Status":"CONFIRMED","PaymentId":7001,"RebillId":5550001,"Token":")" +
                Sha256Hex(text) + "\"}";
    auto res = http::Do(note);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.body, "OK");
    EXPECT_EQ(Orders().at(0)["state"], "1");
    ASSERT_EQ(Subscriptions().size(), 1u);
    // The payment start wrote the subscription without a card, and the notification filled in its
    // RebillId.
    EXPECT_EQ(Subscriptions()[0]["service_key"], "5550001");

    // The account is at or below the default limit of 100: the card is charged.
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    auto charges = bank->Requests(kCharge);
    ASSERT_EQ(charges.size(), 1u);
    // The customer's own payment took 7001, so the recurrent charge is payment 7002, made with the
    // card the notification named.
    EXPECT_EQ(charges[0].body, ChargeBody("7002", "5550001"));
    EXPECT_EQ(Orders().size(), 2u);
    EXPECT_EQ(Orders()[1]["state"], "1");
    // The customer's payment is credited less the fee, 300 - 7.5 = 292.5, and the recurrent charge
    // in full.
    EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(101, "292.5"), Credit(101, "300")}));
}

TEST_F(TinkoffRecurrent, APaymentIdAnotherOrderHoldsIsNeitherChargedNorCredited) {
    // The bank starts the charge under a payment id another order holds.
    const int64_t holder = InsertTinkoff("Tinkoff:7001", 501);
    // The other order is already paid, so its payment id stands for money that was credited to
    // account 501.
    tdb.Exec("UPDATE payment_orders SET state = 1 WHERE id = " + std::to_string(holder));
    Subscribe();
    LogCapture log;
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 2u);
    const std::string id = orders[1]["id"].value();
    EXPECT_EQ(orders[1]["state"], "2");
    // The id is refused for this order, so the order stays without one. That also keeps it from
    // holding the account back, which is why the next pass can charge.
    EXPECT_EQ(orders[1]["transaction_id"], std::nullopt);
    EXPECT_TRUE(bank->Requests(kCharge).empty());
    EXPECT_TRUE(Credits().empty());
    // Two lines are expected: this one tells which order holds the id, the next one that the card
    // was therefore left alone.
    EXPECT_TRUE(log.Has(Level::Error, "tinkoff transaction \"Tinkoff:7001\" already belongs to payment order " +
                                          std::to_string(holder) + ", payment order " + id + " not stored"))
        << log.All();
    EXPECT_TRUE(log.Has(Level::Error, "Tinkoff recurrent payment order " + id +
                                          " not stored before its charge; card not charged"))
        << log.All();

    // The next pass, under a payment id of its own, charges and credits.
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    orders = Orders();
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_EQ(orders[2]["transaction_id"], "Tinkoff:7002");
    EXPECT_EQ(orders[2]["state"], "1");
    EXPECT_EQ(bank->Requests(kCharge).size(), 1u);
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "500")});
}

}  // namespace
