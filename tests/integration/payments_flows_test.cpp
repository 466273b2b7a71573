// The two flows every acquiring provider goes through, driven by a stub
// provider: what the create flow writes and answers for each outcome of the
// provider's own steps, and what the status-check flow makes of each answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ledger/driver.hpp"
#include "payments/create.hpp"
#include "payments/status.hpp"
#include "payments_support.hpp"
#include "fakes/test_ledger.hpp"
#include "ledger/testing.hpp"

namespace {

using testenv::TestLedger;

using logging::Level;
using payments::Asked;
using payments::Refusal;
using payments::Step;
using payments::Verdict;
using paytest::Entry;
using paytest::LogCapture;

constexpr const char* kPayments = "/api/tariffing/payments";
// The id of the entry that SetUp installs. The hand-written order in the transaction id test
// repeats it as the literal 31, so the two must change together.
constexpr int64_t kStubEntry = 31;

// The two names differ only in case and serve different ends: "Stub" finds the settings entry and
// opens the log lines, "stub" is stored as payment_system_name on the order. "payment id" is the
// wording used when the provider's id cannot be stored.
const payments::AcquirerTraits kStub{"Stub", "stub", "payment id", Refusal::Nothing, Refusal::PaymentFailed};
// The order is written only after Start has returned, so Start sees order id 0 and cannot pass an
// order number to the provider.
const payments::AcquirerTraits kStubOrderAfterStart{.entryName = "Stub",
                                                    .orderName = "stub",
                                                    .idName = "payment id",
                                                    .undecodable = Refusal::Nothing,
                                                    .failed = Refusal::PaymentFailed,
                                                    .orderAfterStart = true};
// A null orderName is what tells the create flow to write no order at all; the id wording is then
// left empty.
const payments::AcquirerTraits kStubWithoutOrder{"Stub", nullptr, "", Refusal::Nothing, Refusal::PaymentFailed};

// What the stub's steps do.
struct Script {
    // The defaults describe a payment that starts well, so an empty {} in a table row means
    // success and a row spells out only the step that departs from it.
    Step prepare = Step::Go();
    Step start = Step::Go();
    std::optional<std::string> txid = "stub-1";
};

class StubStart : public payments::Acquirer {
public:
    StubStart(const payments::AcquirerTraits& traits, Script s) : Acquirer(traits), script(std::move(s)) {}

    Step Prepare(payments::NewPayment&) override { return script.prepare; }
    // The call is counted and the order id noted before the script is looked at, so rows in which
    // the provider refuses can check both. A refusal leaves the transaction id and the answer
    // untouched, which is why those rows expect a null transaction_id.
    Step Start(payments::NewPayment& p) override {
        ++starts;
        orderAtStart = p.order.ID;
        if (!script.start.GoesOn()) return script.start;
        p.transactionID = script.txid;
        p.answer.FormURL = "https://pay.example/page";
        return script.start;
    }
    // Counted apart from Start because the flow gets here only once the transaction id is stored:
    // when storing fails, or another order holds the id, starts is 1 and started stays 0.
    void Started(payments::NewPayment&) override { ++started; }

    Script script;
    int starts = 0;
    int started = 0;
    // -1 means that Start never ran, which keeps that apart from 0, the id seen when no order has
    // been written yet.
    int64_t orderAtStart = -1;
};

// Answers Ask and Judge from two lists, the last entry repeated.
class StubCheck : public payments::StatusCheck {
public:
    // Both lists need at least one entry, since pick takes the last one by subtracting 1 from an
    // unsigned size.
    StubCheck(std::vector<Asked> asks, std::vector<Verdict> verdicts)
        : StatusCheck(kStub), asks_(std::move(asks)), verdicts_(std::move(verdicts)) {}

    Asked Ask(const payments::Inquiry&) override { return pick(asks_, asked++); }
    Verdict Judge(const payments::Inquiry&) override { return pick(verdicts_, judged++); }

    int asked = 0;
    int judged = 0;

private:
    template <class T>
    static T pick(const std::vector<T>& list, int i) {
        // The call number is capped at the last index. With {AskAgain, Paid}, call 0 gives
        // AskAgain and calls 1, 2 and later give Paid; a list of one entry gives the same answer
        // for ever.
        return list[std::min<size_t>(static_cast<size_t>(i), list.size() - 1)];
    }
    std::vector<Asked> asks_;
    std::vector<Verdict> verdicts_;
};

class PaymentFlows : public paytest::PaymentsPortal {
protected:
    void SetUp() override {
        PaymentsPortal::SetUp();
        // The fee of 2.5 percent is what the status test relies on: it turns an order of 200 into
        // a credit of 195.
        core::SetPaymentSystemsForTests({Entry(kStubEntry, 0, "Stub",
                                               {{"Enabled", "yes"},
                                                {"Internal currency ID", "643"},
                                                {"Payment fees(Percent)", "2.5"},
                                                {"Payment method ID", "7"},
                                                {"Turn on inet after payment(1,0)", "1"}})});
    }
    void TearDown() override {
        ledger::LoadOrderHolds(TestLedger(), "", nullptr);
        PaymentsPortal::TearDown();
    }
};

TEST_F(PaymentFlows, CreateFlowWritesAndAnswersByTheProvidersSteps) {
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    struct Case {
        std::string what;
        const payments::AcquirerTraits& traits;
        Script script;
        // Makes updates of payment_orders fail while inserts still pass. The order is therefore
        // written, but the provider's id cannot be put on it.
        bool failUpdates;
        int status;
        std::string reply;  // "<id>" stands for the order's id
        size_t orders;
        std::optional<std::string> state, txid;
        int starts, started;
        std::string logged;  // an Error line, "<id>" as above
    };
    // State "0" is a failed order and "2" one that waits. Only the step marked FailingOrder moves
    // the order to "0"; the other refusals after the insert leave it at "2". An empty optional is
    // expected as a null column.
    const std::vector<Case> cases{
        {"prepare refuses: no order, the provider never asked", kStub, {Step::Stop(Refusal::InternalError)}, false,
         400, "{\"error\":\"Internal error\"}\n", 0, {}, {}, 0, 0, ""},
        {"refused for good: the order fails", kStub, {Step::Go(), Step::Stop(Refusal::PaymentFailed).FailingOrder()},
         false, 400, failed, 1, "0", std::nullopt, 1, 0, ""},
        {"refused in the provider's words", kStub, {Step::Go(), Step::StopSaying("Card declined")}, false, 400,
         "{\"error\":\"Card declined\"}\n", 1, "2", std::nullopt, 1, 0,
         "Stub refused payment order <id>: Card declined"},
        {"reply unreadable: nothing answered, the order waits", kStub, {Step::Go(), Step::Stop(Refusal::Nothing)},
         false, 200, "", 1, "2", std::nullopt, 1, 0, ""},
        {"started", kStub, {}, false, 200,
         "{\"amount\":10,\"orderId\":\"<id>\",\"formUrl\":\"https://pay.example/page\",\"formData\":\"\"}\n", 1, "2",
         "stub-1", 1, 1, ""},
        {"transaction id not stored: the customer is not sent to pay", kStub, {}, true, 400, failed, 1, "2",
         std::nullopt, 1, 0, "Stub payment id not stored on payment order <id>"},
        // The answer is the provider's own then: the stub names no orderId.
        {"order written once the provider answered", kStubOrderAfterStart, {}, false, 200,
         "{\"amount\":10,\"orderId\":\"\",\"formUrl\":\"https://pay.example/page\",\"formData\":\"\"}\n", 1, "2",
         "stub-1", 1, 1, ""},
        {"a provider that writes no order", kStubWithoutOrder, {}, false, 200,
         "{\"amount\":10,\"orderId\":\"\",\"formUrl\":\"https://pay.example/page\",\"formData\":\"\"}\n", 0, {}, {},
         1, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from an empty table, so orders[0] can only be the order this row wrote.
        tdb.Exec("DELETE FROM payment_orders");
        FailOrderUpdates(c.failUpdates);
        StubStart stub(c.traits, c.script);
        http::Request req;
        http::Response resp;
        LogCapture log;
        payments::StartPayment(testenv::TestLedger(), stub, req, resp, R"({"amount":10,"account":101,"payment_system":"Stub"})");
        // Switched off again before the order is read and the next row runs, so the failure covers
        // the create flow alone.
        FailOrderUpdates(false);

        auto orders = Orders();
        ASSERT_EQ(orders.size(), c.orders);
        const std::string id = orders.empty() ? "" : orders[0]["id"].value();
        // The id is given by the database, so the table holds a placeholder that is filled in here
        // once the id is known. Only the first "<id>" of a text is replaced, and 4 is its length.
        auto withID = [&id](std::string text) {
            if (auto at = text.find("<id>"); at != std::string::npos) text.replace(at, 4, id);
            return text;
        };
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, withID(c.reply));
        // Holds for the row with an empty body and status 200 too: the content type does not
        // depend on there being an answer.
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
        if (!orders.empty()) {
            EXPECT_EQ(orders[0]["payment_system_name"], "stub");
            EXPECT_EQ(orders[0]["state"], c.state);
            EXPECT_EQ(orders[0]["transaction_id"], c.txid);
        }
        EXPECT_EQ(stub.starts, c.starts);
        EXPECT_EQ(stub.started, c.started);
        // The provider's request is made for a stored order, or (written
        // after it) for none yet.
        if (c.starts > 0) {
            EXPECT_EQ(stub.orderAtStart,
                      c.traits.orderAfterStart || c.orders == 0 ? 0 : std::stoll(orders.at(0)["id"].value()));
        }
        // An empty text means that the row makes no claim about the log, not that nothing may be
        // logged.
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(Level::Error, withID(c.logged))) << log.All();
        }
    }
}

TEST_F(PaymentFlows, CreateFlowStoresNoTransactionIDAnotherOrderHolds) {
    // The provider hands out an id that another order of its name holds (its
    // idempotence key used again after a restore, say): the id is compared
    // as the database compares it, deleted orders count, another provider's
    // orders do not.
    struct Case {
        std::string what;
        std::string name, txid;
        int deleted;
        bool refused;
    };
    // The stub hands out "stub-1" in every row, and only the order already in the table changes.
    // "STUB-1 " with its trailing blank must count as the same id, so a plain comparison of
    // strings in the code would not satisfy the second row.
    const std::vector<Case> cases{
        {"held by another order", "stub", "stub-1", 0, true},
        {"held in another letter case, with a trailing blank", "stub", "STUB-1 ", 0, true},
        {"held by a deleted order", "stub", "stub-1", 1, true},
        {"the same id at another provider", "other", "stub-1", 0, false},
        {"another id", "stub", "stub-2", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        tdb.Exec("INSERT INTO payment_orders (payment_system_type, payment_system_name, transaction_id, "
                 "personal_account_id, amount, state, deleted) VALUES (31, '" + c.name + "', '" + c.txid +
                 "', 501, 10, 1, " + std::to_string(c.deleted) + ")");
        // Read while the holder is still the only order, as its id is needed for the expected log
        // line.
        const std::string holder = Orders().at(0)["id"].value();
        StubStart stub(kStub, {});
        http::Request req;
        http::Response resp;
        LogCapture log;
        payments::StartPayment(testenv::TestLedger(), stub, req, resp, R"({"amount":10,"account":101,"payment_system":"Stub"})");
        auto orders = Orders();
        ASSERT_EQ(orders.size(), 2u);
        const std::string id = orders[1]["id"].value();
        // Expected in both outcomes. The new order is written before the provider is asked, so a
        // refused id leaves it waiting, without a transaction id, instead of removing it.
        EXPECT_EQ(orders[1]["state"], "2");
        if (c.refused) {
            EXPECT_EQ(resp.status, 400);
            EXPECT_EQ(resp.body, "{\"error\":\"Payment failed\"}\n");
            EXPECT_EQ(orders[1]["transaction_id"], std::nullopt);
            EXPECT_EQ(stub.started, 0);
            // The quoted id is the one the provider has just handed out, even where the holder has
            // it stored in another spelling, and the line names both orders.
            EXPECT_TRUE(log.Has(Level::Error, "stub transaction \"stub-1\" already belongs to payment order " + holder +
                                                  ", payment order " + id + " not stored"))
                << log.All();
        } else {
            EXPECT_EQ(resp.status, 200);
            EXPECT_EQ(orders[1]["transaction_id"], "stub-1");
            EXPECT_EQ(stub.started, 1);
        }
    }
}

TEST_F(PaymentFlows, StatusFlowCreditsOnlyWhatItsProviderReportsPaid) {
    struct Case {
        std::string what;
        int64_t entry;
        std::vector<Asked> asks;
        std::vector<Verdict> verdicts;
        // 0 is failed, 1 is paid and 2 is still waiting.
        int result;
        int asked;
        size_t credits;
    };
    // A verdict of AskAgain sends the flow back to Ask. One AskAgain followed by Paid makes two
    // questions and a single credit; AskAgain without end stops after three questions and leaves
    // the order waiting. When the provider gives no answer or cannot be asked, the scripted Paid
    // must not be acted on.
    const std::vector<Case> cases{
        {"settings entry gone: failed, nobody asked", 999, {Asked::Answered}, {Verdict::Paid}, 0, 0, 0},
        {"no answer: waiting", kStubEntry, {Asked::NoAnswer}, {Verdict::Paid}, 2, 1, 0},
        {"cannot be asked about: failed", kStubEntry, {Asked::Unaskable}, {Verdict::Paid}, 0, 1, 0},
        {"paid: credited less the fee", kStubEntry, {Asked::Answered}, {Verdict::Paid}, 1, 1, 1},
        {"waiting", kStubEntry, {Asked::Answered}, {Verdict::Waiting}, 2, 1, 0},
        {"failed", kStubEntry, {Asked::Answered}, {Verdict::Failed}, 0, 1, 0},
        {"moved on, then paid: credited once", kStubEntry, {Asked::Answered},
         {Verdict::AskAgain, Verdict::Paid}, 1, 2, 1},
        {"moved on without end: waiting after a few rounds", kStubEntry, {Asked::Answered}, {Verdict::AskAgain}, 2,
         3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake core keeps the requests it has received, so without this a credit of an earlier
        // row would be counted again.
        coreFake.ClearRequests();
        db::PaymentOrder order;
        // Gives each row an order id of its own, 7000 for the first, 7001 for the second and so
        // on, so no two rows credit under the same order. The subtraction works only because c is
        // a reference into the vector, not a copy.
        order.ID = 7000 + (&c - &cases[0]);
        order.PaymentSystemType = c.entry;
        order.PaymentSystemName = "stub";
        order.TransactionID = "stub-1";
        order.PersonalAccountID = 101;
        order.Amount = 200;
        order.IsoCurrencyCode = 643;
        order.State = 2;
        StubCheck check(c.asks, c.verdicts);
        // The transfer is tied to the id of this order, so it can be made only after the order has
        // its id.
        ledger::Transfer credit(testenv::TestLedger(), ledger::Move::Credit, order.ID);
        EXPECT_EQ(payments::CheckPaymentStatus(order, check, credit), c.result);
        EXPECT_EQ(check.asked, c.asked);
        const auto credits = coreFake.Requests(kPayments);
        ASSERT_EQ(credits.size(), c.credits);
        if (!credits.empty()) {
            // 2.5 percent of 200 is 5, which leaves 195. The comma at the end of the searched text
            // is part of the check: without it, 195.5 or 1950 would match too.
            EXPECT_NE(credits[0].body.find("\"account_id\":101,\"payment_incurrency\":195,"), std::string::npos)
                << credits[0].body;
        }
    }
}

}  // namespace
