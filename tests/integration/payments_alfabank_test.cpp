// Alfabank acquiring: the create step through the real route table against a
// fake bank, and the status check with its crediting, through the checker.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "payments/paymentsystems/alfabank.hpp"
#include "payments_support.hpp"
#include "sys/wall_clock.hpp"

namespace {

using logging::Level;
using paytest::AlfabankItems;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

// Drives card payments through a fake test bank and a fake production bank, and compares the
// stored order rows, the requests each bank received, the log and the credits posted to the fake
// core. The create tests post a payment and read back the order it left. The status tests insert
// open orders, tell the bank what to answer with BankSays, and run one CheckerPass over them.
// State "2" is an order still waiting, "1" a paid one and "0" a failed one. Tests that loop over
// cases reset orders, settings and recorded requests before each case, because the fixture's fakes
// are shared by the whole loop.
constexpr const char* kFormUrl = "https://alfa.example/pay?mdOrder=4f1e&x=<1>";

// Adds to the shared portal fixture only what creating an Alfabank order needs; the status tests
// rely on the inherited helpers alone.
class Alfabank : public paytest::AlfabankPortal {
protected:
    // Both banks are scripted, with different order ids, so the transaction id stored on the order
    // shows which of them served the request: "4f1e-77" for test, "prod-1" for production.
    void ScriptRegistration() {
        const std::string reply = std::string(R"({"orderId":"4f1e-77","formUrl":")") + kFormUrl + "\"}";
        bank->Script("POST", kRegister, Answer(200, reply));
        prodBank->Script("POST", kProdRegister, Answer(200, R"({"orderId":"prod-1","formUrl":"https://alfa.example/p"})"));
    }

    // The amount is a string pasted unquoted into the JSON, so the portal gets the number with
    // exactly the digits of the test, such as 0.125, and not a reformatted double.
    http::ClientResult PayAlfa(const std::string& amount = "100.5") {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"Alfabank","is_recurrent":false})");
    }
};

// Follows one successful payment through all its traces: the reply to the customer, the order row,
// the one request to the bank and the log.
TEST_F(Alfabank, CreateWritesTheOrderRegistersItAndAnswersTheOrdersOwnId) {
    ScriptRegistration();
    LogCapture log;
    // Taken before the payment, so that the order's creation time can be checked as a lower bound
    // without knowing the exact second.
    const int64_t before = sys::UnixSeconds();
    auto res = PayAlfa();
    ASSERT_TRUE(res.ok) << res.error;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    auto& o = orders[0];
    // The id comes from the database row. The reply has to carry this one, while the bank's own
    // "4f1e-77" goes only into the transaction id.
    const std::string id = o["id"].value();
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.response.body, R"({"amount":100.5,"orderId":")" + id +
                                     R"(","formUrl":"https://alfa.example/pay?mdOrder=4f1e\u0026x=\u003c1\u003e","formData":""})"
                                     "\n");
    EXPECT_EQ(o["payment_system_type"], "21");
    EXPECT_EQ(o["payment_system_name"], "alfabank");
    EXPECT_EQ(o["personal_account_id"], "101");
    EXPECT_EQ(o["amount"], "100.5");
    // This is the entry's internal currency, and it is separate from the currency code sent to the
    // bank, which is 810 in the query below.
    EXPECT_EQ(o["iso_currency_code"], "643");
    EXPECT_EQ(o["state"], "2");
    EXPECT_EQ(o["transaction_id"], "4f1e-77");
    EXPECT_GE(std::stoll(o["created"].value()), before);

    auto reqs = bank->Requests(kRegister);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
    // The return address travels as one encoded value, in returnUrl and failUrl alike.
    const std::string back = "https%3A%2F%2Fapi.example%2Fcustomer_api%2Fcallbacks%2Falfabank%3FOrderId%3D" + id;
    // The whole query is compared as raw text, so the order of the parameters and their encoding
    // count too: a space becomes +, and & becomes %26. The amount goes in hundredths, 100.5 as
    // 10050.
    EXPECT_EQ(reqs[0].query, "userName=alfa-api&password=p%40ss+word%26x&orderNumber=" + id +
                                 "&amount=10050&returnUrl=" + back + "&pageView=DESKTOP&failUrl=" + back +
                                 "&currency=810&language=ru&description=Internet+%26+TV");
    EXPECT_TRUE(prodBank->Requests().empty());
    EXPECT_TRUE(log.Has(Level::Info, "Making Alfabank request: " + bank->BaseUrl() + kRegister)) << log.All();
    EXPECT_TRUE(log.Has(Level::Info, "Body: null")) << log.All();
    // The credentials travel in the query, so the logged address must stop before it. Logging the
    // full URL would fail here.
    EXPECT_EQ(log.All().find("p%40ss"), std::string::npos) << log.All();
}

// Each case changes one setting or the amount and checks which bank is asked, under what order
// number and for how many hundredths.
TEST_F(Alfabank, RegistrationFollowsTheEntry) {
    ScriptRegistration();
    struct Case {
        std::string what;
        paytest::Items items;
        std::string amount;
        bool production;
        std::string orderNumber;  // ID stands for the order's id
        std::string amountSent;
    };
    // Only the exact "no" leads to production; "No" with a capital still goes to the test bank.
    // 0.125 is 12.5 hundredths, and the half goes to the even neighbour, 12, where rounding up
    // would give 13. A currency that is not a number doesn't stop the payment.
    std::vector<Case> cases{
        {"prefix", With(AlfabankItems(), "Order number prefix", "ORV-"), "10", false, "ORV-ID", "1000"},
        {"prefix encoded", With(AlfabankItems(), "Order number prefix", "a b/"), "10", false, "a+b%2FID", "1000"},
        {"test mode no: production", With(AlfabankItems(), "Test mode(yes,no)", "no"), "10", true, "ID", "1000"},
        {"test mode No: test", With(AlfabankItems(), "Test mode(yes,no)", "No"), "10", false, "ID", "1000"},
        {"test mode yes: test", With(AlfabankItems(), "Test mode(yes,no)", "yes"), "10", false, "ID", "1000"},
        {"hundredths of 9.99", AlfabankItems(), "9.99", false, "ID", "999"},
        {"a half to the even one", AlfabankItems(), "0.125", false, "ID", "12"},
        {"currency not a number", With(AlfabankItems(), "Internal currency ID", "RUB"), "10", false, "ID", "1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");  // the bank answers each with one order id
        core::SetPaymentSystemsForTests({Entry(21, 0, "Alfabank", c.items)});
        // Both banks start each case with no recorded requests, since the checks below count
        // exactly one at the expected bank and none at the other.
        bank->ClearRequests();
        prodBank->ClearRequests();
        auto res = PayAlfa(c.amount);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200) << res.response.body;
        auto order = Orders().back();
        // Bank and path are chosen together, because production registers under a path constant of
        // its own.
        auto reqs = (c.production ? prodBank : bank)->Requests(c.production ? kProdRegister : kRegister);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_TRUE((c.production ? bank : prodBank)->Requests().empty());
        auto query = http::ParseQuery(reqs[0].query);
        std::string number = c.orderNumber;
        // Puts the real id in place of the letters ID, so "ORV-ID" becomes "ORV-15" for order 15.
        // A new row has to contain ID: without it find gives npos and replace throws.
        number.replace(number.find("ID"), 2, order["id"].value());
        // The raw query is searched because parsing would undo the encoding that the "a b/" case
        // is about. The & on both sides makes the match cover the whole value, so number 1 isn't
        // found inside 15.
        EXPECT_NE(reqs[0].query.find("&orderNumber=" + number + "&"), std::string::npos) << reqs[0].query;
        EXPECT_EQ(http::FirstValue(query, "amount"), c.amountSent);
        EXPECT_EQ(order["transaction_id"], c.production ? "prod-1" : "4f1e-77");
        // "RUB" can't be read as a number and is stored as 0, yet the order is still registered
        // with the bank.
        EXPECT_EQ(order["iso_currency_code"], c.what == "currency not a number" ? "0" : "643");
    }
}

// Separates three outcomes: a reply that can't be decoded gives status 200 with an empty body, a
// refusal gives 400 with the bank's message, and the other failures give 400 with the general
// text.
TEST_F(Alfabank, FailedRegistrations) {
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    // An address on a port just picked as free, where the connection is expected to be refused.
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string bankReply;
        int status;
        std::string reply;
        std::string logged;  // an Error line; "" when it is the decoder's own
        size_t orders;       // written, all left in wait without transaction id
    };
    // A missing address is noticed before the order is written, hence 0 orders; the later failures
    // leave one behind. Any errorCode in a decodable reply counts as a refusal, even "0" beside an
    // order id and a form address, since a successful registration carries none. A numeric
    // errorCode makes the whole reply undecodable.
    std::vector<Case> cases{
        {"test address not set", [] { testenv::UnsetSetting("alfabank_test_api_url"); }, "", 400, failed,
         "Config param 'alfabank_test_api_url' is not assigned", 0},
        {"bank unreachable", [&] { testenv::SetSetting("alfabank_test_api_url", closed); }, "", 400, failed,
         "Alfabank request failed", 1},
        {"reply not JSON", [] {}, "<html>busy</html>", 200, "", "", 1},
        {"errorCode of another type", [] {}, R"({"errorCode":5,"orderId":"x","formUrl":"y"})", 200, "", "", 1},
        {"refusal", [] {}, R"({"errorCode":"1","errorMessage":"Order number is already used <1>"})", 400,
         "{\"error\":\"Order number is already used \\u003c1\\u003e\"}\n", "Alfabank request failed", 1},
        {"errorCode 0 is a refusal too", [] {},
         R"({"errorCode":"0","errorMessage":"Success?","orderId":"x","formUrl":"y"})", 400,
         "{\"error\":\"Success?\"}\n", "Alfabank request failed", 1},
        {"refusal without a message", [] {}, R"({"errorCode":"5"})", 400, failed, "Alfabank request failed", 1},
        {"no bank order id", [] {}, R"({"formUrl":"https://alfa.example/p"})", 400, failed,
         "Alfabank request failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        // The address is restored before arrange runs, because two of the cases remove or replace
        // it. The other way round would undo what the case has just set up.
        testenv::SetSetting("alfabank_test_api_url", bank->BaseUrl());
        c.arrange();
        bank->Script("POST", kRegister, Answer(200, c.bankReply));
        LogCapture log;
        auto res = PayAlfa();
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, c.reply);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        } else {
            // An empty prefix matches any text, so this asks only for some Error line, without
            // tying the test to the decoder's wording.
            EXPECT_TRUE(log.HasPrefix(Level::Error, "")) << log.All();
        }
        auto orders = Orders();
        ASSERT_EQ(orders.size(), c.orders);
        for (auto& o : orders) {
            EXPECT_EQ(o["state"], "2");
            // No failure may leave a transaction id, not even the refusal whose reply did contain
            // an orderId.
            EXPECT_EQ(o["transaction_id"], std::nullopt);
        }
    }
}

// Three points at which the create step must stop: before an order exists, when the order can't be
// written, and when the bank's id can't be saved on it.
TEST_F(Alfabank, CreateStepRefusesWhatItCannotRecord) {
    ScriptRegistration();
    // A body that is not a payment request: an empty reply and no order.
    http::Request req;
    http::Response resp;
    LogCapture log;
    // The handler is called directly, without the route table, with a form-style body where JSON
    // is expected.
    paymentsystems::Alfabank(testenv::TestLedger(), req, resp, "amount=10");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");
    EXPECT_TRUE(Orders().empty());

    // No order table: the bank is never asked.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    auto res = PayAlfa();
    // The table is put back straight after the payment, since the next part writes an order again
    // and reads the table through Orders().
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    EXPECT_EQ(res.response.status, 400);
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Alfabank payment order not stored")) << log.All();
    EXPECT_TRUE(bank->Requests().empty());

    // The bank's id cannot be stored: the customer is not sent to pay.
    FailOrderUpdates(true);
    // Here the insert succeeds and only the later update fails. The bank has already registered
    // the order and returned a form address, but the reply must not pass that address on.
    res = PayAlfa();
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, "{\"error\":\"Payment failed\"}\n");
    // The one row belongs to this last attempt, as the two before it stored nothing. Its id is
    // then expected in the log line.
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_TRUE(log.Has(Level::Error, "Alfabank order id not stored on payment order " + Orders()[0]["id"].value()))
        << log.All();
}

// Puts one order per bank answer into the database and checks them all in a single pass, so an
// undecodable answer must not keep the other orders from being handled.
TEST_F(Alfabank, StatusTable) {
    struct Case {
        std::string reply;
        std::string state;  // after one checker pass
    };
    // An order is paid only with the string code "0" and the number 2 together. Statuses 3, 4 and
    // 6 fail it, and the other numbers, 7 included, keep it waiting. A missing code fails the
    // order, while an answer that can't be decoded leaves it waiting.
    std::vector<Case> cases{
        {R"({"errorCode":"0","orderStatus":2})", "1"},
        {R"({"errorCode":"0","orderStatus":0})", "2"},
        {R"({"errorCode":"0","orderStatus":1})", "2"},
        {R"({"errorCode":"0","orderStatus":5})", "2"},
        {R"({"errorCode":"0","orderStatus":7})", "2"},
        {R"({"errorCode":"0","orderStatus":3})", "0"},
        {R"({"errorCode":"0","orderStatus":4})", "0"},
        {R"({"errorCode":"0","orderStatus":6})", "0"},
        {R"({"errorCode":"0"})", "2"},                            // no status: 0, still waiting
        {R"({"errorCode":"2","orderStatus":2})", "0"},            // any other code fails it
        {R"({"errorCode":"","orderStatus":2})", "0"},
        {R"({"orderStatus":2})", "0"},                            // no code at all
        {R"({"ERRORCODE":"0","OrderStatus":5})", "2"},            // names match without regard to case
        {R"({"errorCode":0,"orderStatus":2})", "2"},              // another type: undecodable
        {R"({"errorCode":"0","orderStatus":"2"})", "2"},
        {"<html>maintenance</html>", "2"},
        {"", "2"},
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each order gets an account of its own, 1000 plus the row's index, so a credit tells
        // which case it came from.
        ids.push_back(Insert({.account = 1000 + static_cast<int64_t>(i)}));
        BankSays(ids.back(), cases[i].reply);
    }
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        auto o = Order(ids[i]);
        EXPECT_EQ(o["state"], cases[i].state);
        // The modification time is still 0 exactly for the orders left waiting; a pass that
        // changes nothing must not touch it.
        EXPECT_EQ(o["modified"] == "0", cases[i].state == "2");
        const char* line = cases[i].state == "1"   ? "Payment order success: "
                           : cases[i].state == "0" ? "Payment order error: "
                                                   : "Payment order wait: ";
        EXPECT_TRUE(log.Has(Level::Info, line + std::to_string(ids[i]))) << log.All();
    }
    // Only the first row is paid, and its account is 1000. Comparing the full list also catches a
    // credit posted for any other row.
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(1000, "195")});
    // The status query names the order by its number, with the credentials.
    auto reqs = bank->Requests(kStatus);
    // One query per order: an undecodable answer isn't asked for again within the same pass.
    ASSERT_EQ(reqs.size(), cases.size());
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[0].query, "userName=alfa-api&password=p%40ss+word%26x&orderNumber=" + std::to_string(ids[0]));
}

// A paid answer credits the order only when the order it names, its amount
// (in hundredths) and its currency are this order's: 1007.00 registered in
// currency 810.
TEST_F(Alfabank, APaidAnswerAboutAnotherOrderCreditsNothing) {
    // The differs text is the end of the expected log line, which names each value that doesn't
    // match along with the order's own.
    struct Case {
        std::string what;
        std::string members;  // ID stands for the order's number
        std::string differs;  // "" when the order is credited
    };
    // 1007.00 is 100700 hundredths, so an answer of 1007 means 10.07 and is refused, and 100700.5
    // isn't rounded to fit. Number and string forms of a value count as equal. When several values
    // differ, one line lists them in the order number, amount, currency.
    std::vector<Case> cases{
        {"the genuine answer", R"("orderNumber":"ID","amount":100700,"currency":"810")", ""},
        {"members of other types", R"("orderNumber":"ID","amount":"100700","currency":810)", ""},
        {"another order", R"("orderNumber":"7777","amount":100700,"currency":"810")",
         R"(orderNumber "7777" (this order's "ID"))"},
        {"amount 1.00", R"("orderNumber":"ID","amount":100,"currency":"810")",
         R"(amount "100" (this order's "100700"))"},
        {"amount 1007 hundredths", R"("orderNumber":"ID","amount":1007,"currency":"810")",
         R"(amount "1007" (this order's "100700"))"},
        {"amount with a fraction of a hundredth", R"("orderNumber":"ID","amount":100700.5,"currency":"810")",
         R"(amount "100700.5" (this order's "100700"))"},
        {"another currency", R"("orderNumber":"ID","amount":100700,"currency":"840")",
         R"(currency "840" (this order's "810"))"},
        {"all three", R"("orderNumber":"9999","amount":1,"currency":"978")",
         R"(orderNumber "9999" (this order's "ID"), amount "1" (this order's "100700"), currency "978" (this order's "810"))"},
    };
    // Replaces each ID, as some texts may hold more than one. The search restarts from the
    // beginning every time and still ends, because the digits put in never form ID again.
    auto withID = [](std::string text, int64_t id) {
        for (size_t at; (at = text.find("ID")) != std::string::npos;) text.replace(at, 2, std::to_string(id));
        return text;
    };
    // With a fee of 0 the credit equals the order's amount, so 1007 can be expected unchanged
    // below.
    core::SetPaymentSystemsForTests({Entry(21, 0, "Alfabank", With(AlfabankItems(), "Payment fees(Percent)", "0"))});
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        ids.push_back(Insert({.txid = "alfa-paid-" + std::to_string(i), .amount = 1007, .account = 1000 + static_cast<int64_t>(i)}));
        BankSays(ids.back(), R"({"errorCode":"0","orderStatus":2,)" + withID(cases[i].members, ids.back()) + "}");
    }
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    std::vector<std::string> credited;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const int64_t id = ids[i];
        // The line is built for each case but compared only for refused answers; for credited ones
        // just its beginning is searched, to show that no refusal was logged.
        const std::string line =
            "Payment order " + std::to_string(id) +
            " not credited, Alfabank answered paid about another payment: " + withID(cases[i].differs, id);
        if (cases[i].differs.empty()) {
            EXPECT_EQ(Order(id)["state"], "1");
            // Expected credits are gathered in the order of insertion and compared as a whole
            // after the loop, so a credit for a refused answer shows up as an extra element.
            credited.push_back(Credit(1000 + static_cast<int64_t>(i), "1007"));
            EXPECT_FALSE(log.HasPrefix(Level::Error, "Payment order " + std::to_string(id) + " not credited"))
                << log.All();
        } else {
            // A mismatch neither pays nor fails the order: it stays waiting and unmodified, and
            // the Error line is what reports it.
            EXPECT_EQ(Order(id)["state"], "2");
            EXPECT_EQ(Order(id)["modified"], "0");
            EXPECT_TRUE(log.Has(Level::Error, line)) << log.All();
        }
    }
    EXPECT_EQ(Credits(), credited);
}

// With no currency sent, the bank's own default is not known: the currency
// of the answer is not compared.
TEST_F(Alfabank, NoCurrencySentLeavesTheAnswersCurrencyUncompared) {
    core::SetPaymentSystemsForTests(
        {Entry(21, 0, "Alfabank", With(AlfabankItems(), "Currency code for alfabank", ""))});
    const int64_t id = Insert({.amount = 1007});
    // With the usual entry, which sends 810, a 643 here would be refused as another currency.
    // Number and amount do match, so the currency is the only thing this answer tests.
    BankSays(id, R"({"errorCode":"0","orderStatus":2,"orderNumber":")" + std::to_string(id) +
                     R"(","amount":100700,"currency":"643"})");
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(id)["state"], "1");
}

// Checks that the status query builds the order number and chooses the bank from the entry in
// force at the time of the pass, not from the one the order was created with.
TEST_F(Alfabank, StatusQueryFollowsTheEntry) {
    struct Case {
        std::string what;
        paytest::Items items;
        std::string number;  // ID stands for the order's id
        bool production;
        std::string state;
    };
    std::vector<Case> cases{
        {"prefix", With(AlfabankItems(), "Order number prefix", "ORV-"), "ORV-ID", false, "1"},
        {"production", With(AlfabankItems(), "Test mode(yes,no)", "no"), "ID", true, "1"},
        // The prefix changed while the order was open: the bank does not know
        // the number it is asked about, and the order fails.
        {"prefix changed", With(AlfabankItems(), "Order number prefix", "NEW-"), "ORV-ID", false, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests({Entry(21, 0, "Alfabank", c.items)});
        bank->ClearRequests();
        prodBank->ClearRequests();
        // Each a payment of its own at the bank.
        int64_t id = Insert({.txid = "alfa-tx-" + std::to_string(&c - &cases[0])});
        // This is the number under which the bank knows the order. In the last case it differs
        // from the number the query will carry.
        std::string number = c.number;
        number.replace(number.find("ID"), 2, std::to_string(id));
        // The answer is filed under the prefixed number. For order 15 in the last case that is
        // "ORV-15", while the portal asks about "NEW-15" and so doesn't get the paid answer.
        BankSays(number, R"({"errorCode":"0","orderStatus":2})");
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        auto reqs = (c.production ? prodBank : bank)->Requests(c.production ? kProdStatus : kStatus);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_TRUE((c.production ? bank : prodBank)->Requests().empty());
        EXPECT_EQ(http::FirstValue(http::ParseQuery(reqs[0].query), "orderNumber"),
                  c.what == "prefix changed" ? "NEW-" + std::to_string(id) : number);
    }
}

// A payment system without an entry fails the order for good; an unreachable bank, a missing
// address or a refusing core leaves it waiting.
TEST_F(Alfabank, StatusCheckFailuresThatKeepOrFailTheOrder) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        int64_t type;
        std::string state;
        std::string logged;  // an Error line
        size_t bankRequests;
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    // The core's refusal stays last, because its scripted 500 isn't reset inside the loop and
    // would also meet the cases after it. Its logged text is empty since the expected line
    // contains the order's id, known only after the insert.
    std::vector<Case> cases{
        {"no settings entry", [] {}, 999, "0", "Payment system with id: 999 not found", 0},
        {"bank unreachable", [&] { testenv::SetSetting("alfabank_test_api_url", closed); }, 21, "2",
         "Alfabank request failed", 0},
        {"address not set", [] { testenv::UnsetSetting("alfabank_test_api_url"); }, 21, "2",
         "Config param 'alfabank_test_api_url' is not assigned", 0},
        {"core refuses the credit", [&] { coreFake.Script("POST", kPayments, Answer(500, "{}")); }, 21, "2", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("alfabank_test_api_url", bank->BaseUrl());
        bank->ClearRequests();
        c.arrange();
        int64_t id = Insert({.type = c.type});
        // The bank would answer paid in every case, so an order that doesn't reach state "1" was
        // stopped by the arranged failure and not by the bank.
        BankSays(id, R"({"errorCode":"0","orderStatus":2})");
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_EQ(bank->Requests().size(), c.bankRequests);
        const std::string line =
            c.logged.empty() ? "Payment order not credited by the core, left waiting: " + std::to_string(id) : c.logged;
        EXPECT_TRUE(log.Has(Level::Error, line)) << log.All();
    }
    EXPECT_EQ(Credits().size(), 1u);  // only the refused one was posted
}

}  // namespace
