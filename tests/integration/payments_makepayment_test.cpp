// The payment start through the real route table: validation, the choice of
// the payment system, and Sberbank's create step against a fake bank.

#include <gtest/gtest.h>

#include <ctime>

#include "fakes/db_outage.hpp"
#include "fakes/gone_customer.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "payments_support.hpp"
#include "sys/wall_clock.hpp"

namespace {

using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::SberbankItems;
using paytest::With;

constexpr const char* kRegister = "/payment/rest/register.do";
constexpr const char* kBankOrderId = "70906e55-7114-41d6-8332-4609dc6590f4";

class MakePayment : public paytest::PaymentsPortal {
protected:
    // The two banks answer with different order ids, so a test can tell from the stored
    // transaction_id which of them was asked. The &, < and > in the payment page address are there
    // to show how the reply escapes them.
    void ScriptRegistration() {
        bank->Script("GET", kRegister,
                     Answer(200, std::string(R"({"orderId":")") + kBankOrderId +
                                     R"(","formUrl":"https://bank.example/pay.html?mdOrder=70906e55&x=<1>"})"));
        prodBank->Script("GET", kRegister, Answer(200, R"({"orderId":"prod-1","formUrl":"https://bank.example/p"})"));
    }
};

TEST_F(MakePayment, SberbankWritesAnOrderRegistersItAndAnswersThePaymentPage) {
    ScriptRegistration();
    LogCapture log;
    // Taken before the request, as the lower bound for the order's created time.
    const int64_t before = sys::UnixSeconds();
    auto res = Pay(R"({"amount":100.5,"account":101,"payment_system":"Sberbank","is_recurrent":false})");
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.response.body, std::string(R"({"amount":100.5,"orderId":")") + kBankOrderId +
                                     R"(","formUrl":"https://bank.example/pay.html?mdOrder=70906e55\u0026x=\u003c1\u003e","formData":""})"
                                     "\n");

    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    auto& o = orders[0];
    EXPECT_EQ(o["payment_system_type"], "11");
    EXPECT_EQ(o["payment_system_name"], "sberbank");
    EXPECT_EQ(o["personal_account_id"], "101");
    EXPECT_EQ(o["amount"], "100.5");
    EXPECT_EQ(o["iso_currency_code"], "643");
    // Registration alone does not make the order paid: it stays in state 2, waiting, but now
    // carries the bank's id by which it can be asked about.
    EXPECT_EQ(o["state"], "2");
    EXPECT_EQ(o["transaction_id"], kBankOrderId);
    EXPECT_GE(std::stoll(o["created"].value()), before);

    auto reqs = bank->Requests(kRegister);
    ASSERT_EQ(reqs.size(), 1u);
    // 100.5 goes out as 10050 hundredths, and orderNumber is the id of the row just written, so
    // the row has to exist before the bank is called. The credentials are form-encoded (a blank
    // becomes +, & becomes %26), while returnUrl goes in as it is.
    EXPECT_EQ(reqs[0].target, std::string(kRegister) +
                                  "?userName=merchant-api&password=p%40ss+word%26x&amount=10050&currency=643"
                                  "&language=ru&orderNumber=" + o["id"].value() +
                                  "&returnUrl=https://api.example/customer_api/callbacks/checkpayment"
                                  "&pageView=DESKTOP");
    EXPECT_TRUE(prodBank->Requests().empty());
    EXPECT_TRUE(log.Has(Level::Info, "Making Sberbank request: " + bank->BaseUrl() + kRegister)) << log.All();
    // The log line carries the address only up to the path. The search is for the encoded form of
    // the password, as that is how it would appear if the whole query were logged.
    EXPECT_EQ(log.All().find("p%40ss"), std::string::npos) << log.All();
}

TEST_F(MakePayment, AnAccountOfAnotherCustomerIsAccepted) {
    ScriptRegistration();
    auto res = Pay(R"({"amount":10,"account":201,"payment_system":"Sberbank"})");
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 200) << res.response.body;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    // The check before a payment is that the account has an owner, not that the owner is the one
    // paying: account 301, which has none, is refused in the table of refusals below.
    EXPECT_EQ(orders[0]["personal_account_id"], "201");
}

// A payment is started only for a customer who is still live: a session
// opened before the customer was deleted, or for one who is not there, gets
// the refusal of an account not found; nothing is written, the bank is not
// asked, and a Warn line names the user.
TEST_F(MakePayment, AGoneCustomersSessionStartsNoPayment) {
    ScriptRegistration();
    for (const testenv::GoneCustomerCase& c : testenv::GoneCustomerCases(1)) {
        SCOPED_TRACE(c.name);
        db::User user;
        user.ID = c.user;
        user.Login = "ann";
        user.Groups = {3};
        // The cookie is made before the customer's record is changed, so the session itself stays
        // valid and only the look-up of the user can refuse the payment.
        cookie = testenv::SessionCookie(user);
        if (!c.change.empty()) tdb.Exec(c.change);
        // Counted anew for each case, because a case whose customer is still live adds an order
        // and a bank request that remain for the cases after it.
        const size_t orders = Orders().size();
        const size_t registered = bank->Requests(kRegister).size();
        LogCapture log;
        auto res = Pay(R"({"amount":100,"account":101,"payment_system":"Sberbank"})");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(Orders().size(), orders + (c.gone ? 0 : 1));
        EXPECT_EQ(bank->Requests(kRegister).size(), registered + (c.gone ? 0 : 1));
        if (!c.gone) {
            EXPECT_EQ(res.response.status, 200) << res.response.body;
        } else {
            EXPECT_EQ(res.response.status, 400);
            EXPECT_EQ(res.response.body, "{\"error\":\"Payment failed\"}\n");
            // A customer known to be gone is logged as a warning. A look-up that fails is logged
            // as an error and gets another reply, which the test with the database down covers.
            EXPECT_TRUE(log.Has(Level::Warn, "POST /customer_api/auth/makepayment refused, user " +
                                                 std::to_string(c.user) + " is not a live user"))
                << log.All();
        }
        // Puts the customer back, so the next case starts from a live record and shows only its
        // own change.
        if (!c.undo.empty()) tdb.Exec(c.undo);
    }
}

TEST_F(MakePayment, RefusalsGiveTheirRepliesAndWriteNothing) {
    // The bank is ready to accept, so a payment that slipped through would succeed and leave an
    // order and a request behind, where a silent bank could hide it.
    ScriptRegistration();
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    const std::string notFound = "{\"error\":\"Payment system not enabled or found\"}\n";
    const core::PaymentSystems standard{Entry(11, 0, "Sberbank", SberbankItems())};
    struct Case {
        std::string what;
        core::PaymentSystems list;
        std::string body;
        int status;
        std::string reply;
        Level level;
        std::string logged;  // "" when the line is the decoder's own text
    };
    // The system name and the value of Enabled are matched exactly: "sberbank" and "Yes" both
    // count as not found. An enabled entry is not enough either, as QIWI has no create step. A
    // body that cannot be decoded gets status 200 and an empty reply, not an error.
    std::vector<Case> cases{
        {"amount 0", standard, R"({"amount":0,"account":101,"payment_system":"Sberbank"})", 400, failed, Level::Error,
         "Payment amount not correct: 0"},
        {"negative amount", standard, R"({"amount":-5.5,"account":101,"payment_system":"Sberbank"})", 400, failed,
         Level::Error, "Payment amount not correct: -5.5"},
        {"account without owner", standard, R"({"amount":10,"account":301,"payment_system":"Sberbank"})", 400,
         failed, Level::Error, "Account not found: 301"},
        {"no such account", standard, R"({"amount":10,"account":999,"payment_system":"Sberbank"})", 400, failed,
         Level::Error, "Account not found: 999"},
        {"name in lower case", standard, R"({"amount":10,"account":101,"payment_system":"sberbank"})", 400, notFound,
         Level::Error, "Payment system not enabled or found: sberbank"},
        {"enabled agent entry", {Entry(12, 0, "QIWI", {{"Enabled", "yes"}})},
         R"({"amount":10,"account":101,"payment_system":"QIWI"})", 400, notFound, Level::Error,
         "Payment system not enabled or found: QIWI"},
        {"entry of another group", {Entry(11, 4, "Sberbank", SberbankItems())},
         R"({"amount":10,"account":101,"payment_system":"Sberbank"})", 400, notFound, Level::Error,
         "Payment system not enabled or found: Sberbank"},
        {"Enabled is Yes", {Entry(11, 0, "Sberbank", With(SberbankItems(), "Enabled", "Yes"))},
         R"({"amount":10,"account":101,"payment_system":"Sberbank"})", 400, notFound, Level::Error,
         "Payment system not enabled or found: Sberbank"},
        {"no settings at all", {}, R"({"amount":10,"account":101,"payment_system":"Sberbank"})", 400, notFound,
         Level::Error, "Payment system not enabled or found: Sberbank"},
        {"body not JSON", standard, "amount=10", 200, "", Level::Error, ""},
        {"amount as text", standard, R"({"amount":"10","account":101,"payment_system":"Sberbank"})", 200, "",
         Level::Error, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests(c.list);
        LogCapture log;
        auto res = Pay(c.body);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, c.reply);
        // For the two undecodable bodies the text belongs to the decoder, so the test asks only
        // that some error was logged.
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(c.level, c.logged)) << log.All();
        } else {
            EXPECT_NE(log.All().find("error: "), std::string::npos) << log.All();
        }
        // Nothing is cleared between the rows, so an order written by one row would make the later
        // ones fail too.
        EXPECT_TRUE(Orders().empty());
        EXPECT_TRUE(bank->Requests().empty());
    }
    // The same entry in the customer's own group serves the payment.
    core::SetPaymentSystemsForTests({Entry(11, 4, "Sberbank", SberbankItems()), Entry(13, 3, "Sberbank", SberbankItems())});
    auto res = Pay(R"({"amount":10,"account":101,"payment_system":"Sberbank"})");
    EXPECT_EQ(res.response.status, 200);
    ASSERT_EQ(Orders().size(), 1u);
    // Both entries are named Sberbank, but 11 belongs to group 4 and 13 to the customer's group 3.
    // Type 13 on the order shows that the group decides, and not the first entry with a matching
    // name.
    EXPECT_EQ(Orders()[0]["payment_system_type"], "13");
}

// A database that cannot say whether the account has an owner: the customer
// is told of an internal error, never that the account does not exist.
TEST_F(MakePayment, DatabaseDownIsAnInternalErrorNotAMissingAccount) {
    ScriptRegistration();
    testenv::DatabaseOutage outage(tdb);
    outage.Cut();
    {
        LogCapture log;
        auto res = Pay(R"({"amount":10,"account":101,"payment_system":"Sberbank"})");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 400);
        EXPECT_EQ(res.response.body, "{\"error\":\"Internal error\"}\n");
        // The first look-up is whether the customer is still live.
        EXPECT_TRUE(log.HasPrefix(Level::Error,
                                  "POST /customer_api/auth/makepayment refused, the record of user 1 could not be "
                                  "looked up: "))
            << log.All();
        EXPECT_FALSE(log.Has(Level::Error, "Account not found: 101")) << log.All();
        // The warning is kept for customers known to be gone. Logging it here would claim
        // something that the database never said.
        EXPECT_FALSE(log.HasPrefix(Level::Warn, "POST /customer_api/auth/makepayment refused")) << log.All();
    }
    // The connection has to be back before the next check, since Orders() reads the same database.
    outage.Restore();
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(bank->Requests().empty());

    // The same request with the same session now goes through, so nothing of the failed look-up is
    // remembered against the customer.
    auto res = Pay(R"({"amount":10,"account":101,"payment_system":"Sberbank"})");
    EXPECT_EQ(res.response.status, 200) << res.response.body;
    EXPECT_EQ(Orders().size(), 1u);
}

TEST_F(MakePayment, WithoutASessionNothingHappens) {
    ScriptRegistration();
    // Built by hand because Pay would send the session's cookie along.
    http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/customer_api/auth/makepayment";
    req.body = R"({"amount":10,"account":101,"payment_system":"Sberbank"})";
    auto res = http::Do(req);
    EXPECT_EQ(res.response.status, 401);
    // The bank was scripted to accept, so the empty table comes from the refusal and not from a
    // failed registration.
    EXPECT_TRUE(Orders().empty());
}

TEST_F(MakePayment, RegistrationQueryFollowsTheEntry) {
    ScriptRegistration();
    struct Case {
        std::string what;
        paytest::Items items;
        std::string amount;
        bool production;
        std::string query;  // after "?"; ORDER stands for the order's id
    };
    const std::string tail = "&orderNumber=ORDER&returnUrl=https://api.example/customer_api/callbacks/checkpayment"
                             "&pageView=DESKTOP";
    const std::string creds = "userName=merchant-api&password=p%40ss+word%26x";
    // Starts from the plain entry and adds what a receipt needs. The measure is left empty on
    // purpose, so that the default "pieces" shows. In the service name {{AccountID}} becomes 101
    // and each blank becomes an underscore, so the two blanks before "month" give two underscores.
    auto receiptItems = [] {
        auto items = With(SberbankItems(), "Receipt enabled", "yes");
        items = With(items, "Receipt service name", "Internet {{AccountID}} for  month");
        items = With(items, "Receipt measure", "");
        items = With(items, "Receipt tax", "vat20");
        return With(items, "Receipt taxation", "1");
    };
    // Only an exact "no" in the test mode setting selects the production bank; "No" still goes to
    // the test one. A token replaces both userName and password in the query. The receipt is added
    // only for an exact "yes", with its item price in the same hundredths as the amount: 9.99
    // gives 999 in all three places.
    std::vector<Case> cases{
        {"token wins over user and password", With(SberbankItems(), "Token", "t+k/="), "10", false,
         "token=t%2Bk%2F%3D&amount=1000&currency=643&language=ru" + tail},
        {"test mode no: production", With(SberbankItems(), "Test mode(yes,no)", "no"), "10", true,
         creds + "&amount=1000&currency=643&language=ru" + tail},
        {"test mode No: test", With(SberbankItems(), "Test mode(yes,no)", "No"), "10", false,
         creds + "&amount=1000&currency=643&language=ru" + tail},
        {"test mode yes: test", With(SberbankItems(), "Test mode(yes,no)", "yes"), "10", false,
         creds + "&amount=1000&currency=643&language=ru" + tail},
        {"hundredths of 9.99", SberbankItems(), "9.99", false, creds + "&amount=999&currency=643&language=ru" + tail},
        {"receipt", receiptItems(), "9.99", false,
         creds + "&amount=999&currency=643&language=ru" + tail +
             R"(&orderBundle={"cartItems":{"items":[{"positionId":"1","name":"Internet_101_for__month",)"
             R"("quantity":{"value":1,"measure":"pieces"},"itemAmount":"999","itemCode":"1",)"
             R"("tax":{"taxType":"vat20"},"itemPrice":"999"}]}}&taxSystem=1)"},
        {"receipt with its measure", With(receiptItems(), "Receipt measure", "month"), "10", false,
         creds + "&amount=1000&currency=643&language=ru" + tail +
             R"(&orderBundle={"cartItems":{"items":[{"positionId":"1","name":"Internet_101_for__month",)"
             R"("quantity":{"value":1,"measure":"month"},"itemAmount":"1000","itemCode":"1",)"
             R"("tax":{"taxType":"vat20"},"itemPrice":"1000"}]}}&taxSystem=1)"},
        {"receipt enabled Yes: none", With(receiptItems(), "Receipt enabled", "Yes"), "10", false,
         creds + "&amount=1000&currency=643&language=ru" + tail},
        {"language and page view encoded", With(With(SberbankItems(), "Language", "r u"), "Page view", "A&B"), "10",
         false, creds + "&amount=1000&currency=643&language=r+u&orderNumber=ORDER&returnUrl=https://api.example/"
                        "customer_api/callbacks/checkpayment&pageView=A%26B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");  // the bank answers each with one order id
        core::SetPaymentSystemsForTests({Entry(11, 0, "Sberbank", c.items)});
        // The fakes keep their requests across rows, so both are emptied for the counts of one and
        // none below to hold.
        bank->ClearRequests();
        prodBank->ClearRequests();
        auto res = Pay(R"({"amount":)" + c.amount + R"(,"account":101,"payment_system":"Sberbank"})");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200) << res.response.body;
        // The production flag picks the bank that must be asked; the other one must stay
        // untouched.
        auto& used = c.production ? prodBank : bank;
        auto& other = c.production ? bank : prodBank;
        auto reqs = used->Requests(kRegister);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_TRUE(other->Requests().empty());
        std::string query = c.query;
        // The id is known only after the payment, so it is filled in here. The search is
        // case-sensitive and so passes over the lower-case "order" in orderNumber and hits the
        // placeholder.
        query.replace(query.find("ORDER"), 5, Orders().back()["id"].value());
        EXPECT_EQ(reqs[0].query, query);
        // Each bank hands out its own order id, so this also proves that the stored id came from
        // the bank that was asked.
        EXPECT_EQ(Orders().back()["transaction_id"], c.production ? "prod-1" : kBankOrderId);
    }
}

TEST_F(MakePayment, FailedRegistrations) {
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    const std::string body = R"({"amount":10,"account":101,"payment_system":"Sberbank"})";
    // An address on this machine at a port picked as free, so the connection fails without any
    // outside network.
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string bankReply;
        std::string reply;
        std::string logged;  // an Error line
        size_t orders;       // written, all left in wait without transaction id
    };
    // The missing address is found before the order is written, hence 0 orders; the other failures
    // come after the insert and leave one. A refusal is recognised with errorCode as text or as a
    // number, but only one with a message gives the customer the bank's words. An orderId that is
    // a number makes the reply undecodable.
    std::vector<Case> cases{
        {"test address not set", [] { testenv::UnsetSetting("sberbank_test_api_url"); }, "", failed,
         "Config param 'sberbank_test_api_url' is not assigned", 0},
        {"bank unreachable", [&] { testenv::SetSetting("sberbank_test_api_url", closed); }, "", failed,
         "Sberbank request failed", 1},
        {"reply not JSON", [] {}, "<html>busy</html>", failed, "", 1},
        {"orderId of another type", [] {}, R"({"orderId":12,"formUrl":"x"})", failed, "", 1},
        {"bank refusal", [] {}, R"({"errorCode":"1","errorMessage":"Order number already used <1>"})",
         "{\"error\":\"Order number already used \\u003c1\\u003e\"}\n", "Sberbank request failed", 1},
        {"refusal without a message", [] {}, R"({"errorCode":5})", failed, "Sberbank request failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        // Has to come before arrange: the first two rows remove or redirect this setting, and
        // without the reset the later rows would never reach the fake bank.
        testenv::SetSetting("sberbank_test_api_url", bank->BaseUrl());
        c.arrange();
        bank->Script("GET", kRegister, Answer(200, c.bankReply));
        LogCapture log;
        auto res = Pay(body);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 400);
        EXPECT_EQ(res.response.body, c.reply);
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
        // Rows with an empty text leave the log unchecked; there the reply and the state of the
        // order are the whole test.
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        }
        auto orders = Orders();
        ASSERT_EQ(orders.size(), c.orders);
        for (auto& o : orders) {
            // Even a plain refusal by the bank does not fail the order: it stays in state 2 with a
            // null transaction id.
            EXPECT_EQ(o["state"], "2");
            EXPECT_EQ(o["transaction_id"], std::nullopt);
        }
    }
}

TEST_F(MakePayment, AnOrderThatCannotBeStoredIsNeverSentToTheBank) {
    ScriptRegistration();
    // With the table renamed the insert fails while the rest of the database keeps working, so the
    // look-ups of the user and the account pass and the payment gets as far as storing its order.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    LogCapture log;
    auto res = Pay(R"({"amount":10,"account":101,"payment_system":"Sberbank"})");
    // Renamed back straight after the request, as Orders() below needs the table under its own
    // name.
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, "{\"error\":\"Payment failed\"}\n");
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Sberbank payment order not stored")) << log.All();
    // The order number sent to the bank is the id of the stored row, so without a row there is
    // nothing to register.
    EXPECT_TRUE(bank->Requests().empty());
    EXPECT_TRUE(Orders().empty());
}

TEST_F(MakePayment, AnOrderWhoseBankIdCannotBeStoredDoesNotGoToThePaymentPage) {
    ScriptRegistration();
    // Only updates fail: the order is inserted and the bank registers it, but the bank's id cannot
    // be written back.
    FailOrderUpdates(true);
    LogCapture log;
    auto res = Pay(R"({"amount":10,"account":101,"payment_system":"Sberbank"})");
    // The bank has already given a payment page by now, yet its address is withheld, because the
    // order does not carry the id that would tie a payment made there to it.
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, "{\"error\":\"Payment failed\"}\n");
    auto orders = Orders();
    // The order stays in the table, and the log line names it by its own id, so it can still be
    // found.
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_TRUE(log.Has(Level::Error, "Sberbank order id not stored on payment order " + orders[0]["id"].value()))
        << log.All();
}

}  // namespace
