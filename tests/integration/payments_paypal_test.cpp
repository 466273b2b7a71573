// PayPal acquiring: the token, the create step through the real route table
// and the status check (with its capture) through the checker, against a
// fake PayPal.

#include <gtest/gtest.h>

#include <functional>

#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "payments/paymentsystems/paypal.hpp"
#include "payments_support.hpp"

namespace {

using logging::Level;
using paytest::Answer;
using paytest::Checked;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

// Serves both as the id of the settings entry and as the type stored on orders; the checker finds
// the settings through that match.
constexpr int64_t kEntry = 41;
constexpr const char* kToken = "/v1/oauth2/token";
constexpr const char* kOrders = "/v2/checkout/orders";
// A full token reply, not just the token, because one test also checks how the reply is logged
// with the token blanked out.
constexpr const char* kTokenReply =
    R"({"scope":"https://uri.paypal.com/services/payments","access_token":"A21AAtok-1","token_type":"Bearer",)"
    R"("app_id":"APP-80W","expires_in":32400,"nonce":"2026-n"})";
// "client-1:pp secret"
constexpr const char* kBasic = "Basic Y2xpZW50LTE6cHAgc2VjcmV0";

// Two currencies are set on purpose: USD goes to PayPal, while 643 is stored on the payment order.
// A blank test mode selects the test endpoint. The 2.5 percent fee makes 195 of 200 and 97.5 of
// 100.
paytest::Items PayPalItems() {
    return {
        {"Enabled", "yes"},
        {"Client ID", "client-1"},
        {"Secret", "pp secret"},
        {"Test mode(yes,no)", ""},
        {"Currency for PayPal", "USD"},
        {"Internal currency ID", "643"},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// `links` is pasted between the brackets unchanged: Link() results joined by commas, or an empty
// string for no links.
std::string CreateReply(const std::string& id, const std::string& links) {
    return R"({"id":")" + id + R"(","status":"CREATED","links":[)" + links + "]}";
}

// Nothing is escaped, so neither argument may hold a quote or a backslash.
std::string Link(const std::string& rel, const std::string& href) {
    return R"({"href":")" + href + R"(","rel":")" + rel + R"(","method":"GET"})";
}

// PayPal's test endpoint is `bank`, its production endpoint `prodBank`.
class PayPalAcquiring : public paytest::AlfabankPortal {
protected:
    // Points both PayPal addresses at fakes and lets either hand out a token. The production
    // address ends in a slash and the test one does not, yet requests must arrive at the same
    // paths, so joining must not double the slash.
    void SetUp() override {
        AlfabankPortal::SetUp();
        testenv::SetSetting("paypal_test_api_url", bank->BaseUrl());
        testenv::SetSetting("paypal_api_url", (prodBank->BaseUrl() + "/"));
        core::SetPaymentSystemsForTests({Entry(kEntry, 0, "PayPal", PayPalItems())});
        // The token is kept outside the fixture between payments; one left by an earlier test
        // would make the token request disappear.
        paymentsystems::SetPayPalTokenForTests("");
        // A path that no test scripted answers 404 with JSON that has no status field, which the
        // status check reads as a failed order.
        bank->SetHandler([](const fakes::FakeServer::Recorded&) { return Answer(404, R"({"name":"NOT_FOUND"})"); });
        for (auto* api : {bank.get(), prodBank.get()}) api->Script("POST", kToken, Answer(200, kTokenReply));
    }

    // Token and settings outlive the fixture object, so they are taken back here for the tests
    // that follow.
    void TearDown() override {
        paymentsystems::SetPayPalTokenForTests("");
        testenv::UnsetSetting("paypal_test_api_url");
        testenv::UnsetSetting("paypal_api_url");
        AlfabankPortal::TearDown();
    }

    // The amount goes into the JSON unquoted and must therefore be a valid JSON number.
    http::ClientResult PayPal(const std::string& amount = "10.5") {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"PayPal"})");
    }

    // Skips the create step. The name is in lower case because that is how the create step stores
    // it, although the entry and the request say "PayPal".
    int64_t InsertPayPal(const std::string& txid, double amount = 200) {
        return Insert({.name = "paypal", .txid = txid, .amount = amount, .type = kEntry});
    }

    // Inserts the id without percent-encoding, so it suits only ids made of plain path characters.
    static std::string StatusPath(const std::string& txid) { return std::string(kOrders) + "/" + txid; }
};

TEST_F(PayPalAcquiring, CreateTakesATokenCreatesTheOrderAndAnswersTheApprovalLink) {
    // One "self" link and two "approve" links: the first kind is ignored, and of the approval
    // links the last one is answered.
    bank->Script("POST", kOrders,
                 Answer(201, CreateReply("5O190127", Link("self", "https://api.example/v2/checkout/orders/5O190127") +
                                                         "," + Link("approve", "https://pp.example/a?token=1") + "," +
                                                         Link("approve", "https://pp.example/b?token=5O&x=<y>"))));
    LogCapture log;
    auto res = PayPal();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.response.body,
              R"({"amount":10.5,"orderId":"5O190127","formUrl":"https://pp.example/b?token=5O\u0026x=\u003cy\u003e",)"
              R"("formData":""})"
              "\n");
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["payment_system_type"], std::to_string(kEntry));
    EXPECT_EQ(orders[0]["payment_system_name"], "paypal");
    EXPECT_EQ(orders[0]["personal_account_id"], "101");
    EXPECT_EQ(orders[0]["amount"], "10.5");
    // The internal currency from the entry, unlike the USD that the request to PayPal carries.
    EXPECT_EQ(orders[0]["iso_currency_code"], "643");
    EXPECT_EQ(orders[0]["state"], "2");
    EXPECT_EQ(orders[0]["transaction_id"], "5O190127");

    auto token = bank->Requests(kToken);
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].method, "POST");
    EXPECT_EQ(token[0].body, "grant_type=client_credentials");
    EXPECT_EQ(token[0].headers.Get("Authorization"), kBasic);
    EXPECT_EQ(token[0].headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(token[0].headers.Get("Accept-Language"), "en_US");
    auto create = bank->Requests(kOrders);
    ASSERT_EQ(create.size(), 1u);
    // The amount travels as a string with two decimals, so 10.5 becomes "10.50".
    EXPECT_EQ(create[0].body, R"({"intent":"CAPTURE","purchase_units":[{"amount":{"currency_code":"USD","value":"10.50"}}]})");
    EXPECT_EQ(create[0].headers.Get("Authorization"), "Bearer A21AAtok-1");
    EXPECT_EQ(create[0].headers.Get("Content-Type"), "application/json");
    // With test mode left blank, production must not be contacted at all, not even for a token.
    EXPECT_TRUE(prodBank->Requests().empty());

    EXPECT_TRUE(log.Has(Level::Info, "Init PayPal")) << log.All();
    EXPECT_TRUE(log.Has(Level::Info, "Making paypal request: " + bank->BaseUrl() + kToken)) << log.All();
    EXPECT_TRUE(log.Has(Level::Info, "Making paypal request: " + bank->BaseUrl() + kOrders)) << log.All();
    EXPECT_TRUE(log.HasPrefix(Level::Info, "paypal response: {\"id\":\"5O190127\"")) << log.All();
    // The token reply is logged without the token; no credential reaches the log.
    EXPECT_TRUE(log.HasPrefix(Level::Info, "paypal response: {\"access_token\":null,\"app_id\":\"APP-80W\""))
        << log.All();
    // The last string is the start of the encoded credentials in kBasic, so a logged Authorization
    // header would be caught as well as the plain secret.
    for (const char* secret : {"A21AAtok", "pp secret", "Y2xpZW50"})
        EXPECT_EQ(log.All().find(secret), std::string::npos) << secret << "\n" << log.All();
    EXPECT_EQ(paymentsystems::PayPalTokenForTests(), "A21AAtok-1");

    // The token is kept: the next payment (another PayPal order) asks for none.
    bank->Script("POST", kOrders, Answer(201, CreateReply("5O190128", Link("approve", "https://pp.example/c"))));
    // Scripts stay in force and only the recorded requests are dropped, so the counts below belong
    // to the second payment alone.
    bank->ClearRequests();
    ASSERT_EQ(PayPal("3").response.status, 200);
    EXPECT_TRUE(bank->Requests(kToken).empty());
    EXPECT_EQ(bank->Requests(kOrders).size(), 1u);
}

TEST_F(PayPalAcquiring, CreateFollowsTheEntryAndTheReply) {
    struct Case {
        std::string what;
        paytest::Items items;
        std::string amount;
        std::string reply;
        bool production;
        std::string value;    // sent
        std::string answer;   // orderId and formUrl answered
        std::string txid;     // stored
    };
    // Only "no" in lower case selects production; "No", "yes" and a blank value stay on the test
    // endpoint. A reply without an approval link or without an id still gives an answer and a
    // stored order, with those parts empty.
    std::vector<Case> cases{
        {"test mode no: production", With(PayPalItems(), "Test mode(yes,no)", "no"), "1",
         CreateReply("P1", Link("approve", "https://pp.example/p")), true, "1.00",
         R"("orderId":"P1","formUrl":"https://pp.example/p")", "P1"},
        {"test mode No: test", With(PayPalItems(), "Test mode(yes,no)", "No"), "1",
         CreateReply("T1", Link("approve", "https://pp.example/t")), false, "1.00",
         R"("orderId":"T1","formUrl":"https://pp.example/t")", "T1"},
        {"test mode yes: test", With(PayPalItems(), "Test mode(yes,no)", "yes"), "0.5",
         CreateReply("T2", Link("approve", "https://pp.example/t")), false, "0.50",
         R"("orderId":"T2","formUrl":"https://pp.example/t")", "T2"},
        {"no approve link", PayPalItems(), "100", CreateReply("T3", Link("self", "https://pp.example/s")), false,
         "100.00", R"("orderId":"T3","formUrl":"")", "T3"},
        {"an error reply without id", PayPalItems(), "100", R"({"name":"UNPROCESSABLE_ENTITY","links":[]})", false,
         "100.00", R"("orderId":"","formUrl":"")", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests({Entry(kEntry, 0, "PayPal", c.items)});
        // Without this the token of the previous case would be reused, and the server under test
        // would not see the one token request expected below.
        paymentsystems::SetPayPalTokenForTests("");
        bank->ClearRequests();
        prodBank->ClearRequests();
        (c.production ? prodBank : bank)->Script("POST", kOrders, Answer(201, c.reply));
        auto res = PayPal(c.amount);
        ASSERT_TRUE(res.ok) << res.error;
        // The amount is compared as text, so a case must write it as the answer prints it: "1",
        // not "1.00".
        EXPECT_EQ(res.response.body, R"({"amount":)" + c.amount + "," + c.answer + R"(,"formData":""})" + "\n");
        // Orders pile up over the cases, so the one just created is the last.
        EXPECT_EQ(Orders().back()["transaction_id"], c.txid);
        auto& api = c.production ? prodBank : bank;
        EXPECT_EQ(api->Requests(kToken).size(), 1u);
        auto reqs = api->Requests(kOrders);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_NE(reqs[0].body.find(R"("value":")" + c.value + "\""), std::string::npos) << reqs[0].body;
        // The other server must stay untouched, token request included; sending to both would
        // otherwise go unnoticed.
        EXPECT_TRUE((c.production ? bank : prodBank)->Requests().empty());
    }
}

TEST_F(PayPalAcquiring, AnInvalidTokenIsRenewedOnce) {
    const std::string ok = CreateReply("R1", Link("approve", "https://pp.example/r"));
    const std::string invalid = R"({"name":"invalid_token","message":"Token signature verification failed"})";
    struct Case {
        std::string what;
        std::vector<std::string> replies;  // to the create requests, the last repeating
        size_t orders;
        std::string body;
        size_t tokenRequests;
    };
    // Both cases make two create requests and one token request. With a single scripted reply the
    // refusal repeats, and the step gives up after the second try instead of looping.
    std::vector<Case> cases{
        {"renewed, then created", {invalid, ok}, 1,
         R"({"amount":10.5,"orderId":"R1","formUrl":"https://pp.example/r","formData":""})" "\n", 1},
        {"refused again", {invalid}, 0, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        // With a token already in place the first create request asks for none, so the one token
        // request counted below is the renewal.
        paymentsystems::SetPayPalTokenForTests("stale");
        bank->ClearRequests();
        std::vector<fakes::FakeServer::Reply> replies;
        // Even the good reply is sent with status 401: the error name in the body decides about a
        // renewal, not the HTTP status.
        for (const auto& r : c.replies) replies.push_back(Answer(401, r));
        bank->ScriptSequence("POST", kOrders, replies);
        LogCapture log;
        auto res = PayPal();
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        // When the renewed token is refused too, the customer gets status 200 with an empty body,
        // and no order is written.
        EXPECT_EQ(res.response.body, c.body);
        EXPECT_EQ(Orders().size(), c.orders);
        EXPECT_EQ(bank->Requests(kToken).size(), c.tokenRequests);
        auto creates = bank->Requests(kOrders);
        ASSERT_EQ(creates.size(), 2u);
        // The two headers prove the order of events: old token, renewal, then the same request
        // with the new token.
        EXPECT_EQ(creates[0].headers.Get("Authorization"), "Bearer stale");
        EXPECT_EQ(creates[1].headers.Get("Authorization"), "Bearer A21AAtok-1");
        EXPECT_EQ(log.Count(Level::Info, "PayPal token invalid, requesting new token"), 1u) << log.All();
    }
}

TEST_F(PayPalAcquiring, FailedCreates) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string logged;  // at the level below; "" for any Error line
        Level level;
        size_t createRequests;
    };
    // The request count separates failures before the create request (0) from those in reading its
    // reply (1). Missing credentials are logged at Info, the rest at Error. In the last case the
    // reply has an id, but links of the wrong type make all of it unusable.
    std::vector<Case> cases{
        {"no client id", [] { core::SetPaymentSystemsForTests({Entry(kEntry, 0, "PayPal", paytest::Without(PayPalItems(), "Client ID"))}); },
         "PayPal settings not found", Level::Info, 0},
        {"no secret", [] { core::SetPaymentSystemsForTests({Entry(kEntry, 0, "PayPal", With(PayPalItems(), "Secret", ""))}); },
         "PayPal settings not found", Level::Info, 0},
        {"token reply not JSON", [this] { bank->Script("POST", kToken, Answer(500, "<html>down</html>")); }, "",
         Level::Error, 0},
        {"token endpoint unreachable", [&] { testenv::SetSetting("paypal_test_api_url", closed); }, "", Level::Error,
         0},
        {"test address not set", [] { testenv::UnsetSetting("paypal_test_api_url"); },
         "Config param 'paypal_test_api_url' is not assigned", Level::Error, 0},
        {"create reply not JSON", [this] { bank->Script("POST", kOrders, Answer(502, "Bad gateway")); }, "",
         Level::Error, 1},
        {"links of another type", [this] { bank->Script("POST", kOrders, Answer(201, R"({"id":"x","links":"no"})")); },
         "", Level::Error, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back whatever an earlier case may have changed; arrange() has to come after these
        // lines.
        core::SetPaymentSystemsForTests({Entry(kEntry, 0, "PayPal", PayPalItems())});
        testenv::SetSetting("paypal_test_api_url", bank->BaseUrl());
        bank->Script("POST", kToken, Answer(200, kTokenReply));
        // This default would lead to a stored order, even without links, so an empty table
        // afterwards is due to the arranged failure.
        bank->Script("POST", kOrders, Answer(201, CreateReply("x", "")));
        // A kept token would bypass the token endpoint, and the cases that break it would then
        // succeed.
        paymentsystems::SetPayPalTokenForTests("");
        bank->ClearRequests();
        c.arrange();
        LogCapture log;
        auto res = PayPal();
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
        EXPECT_EQ(res.response.body, "");
        // The order is written only after PayPal's reply has been decoded, so none of these
        // failures leaves a row.
        EXPECT_TRUE(Orders().empty());
        EXPECT_EQ(bank->Requests(kOrders).size(), c.createRequests);
        if (c.logged.empty()) {
            // An empty prefix matches any line, so this only asks that something was logged at the
            // level.
            EXPECT_TRUE(log.HasPrefix(c.level, "")) << log.All();
        } else {
            EXPECT_TRUE(log.Has(c.level, c.logged)) << log.All();
        }
    }
}

TEST_F(PayPalAcquiring, CreateStepRefusesWhatItCannotRecord) {
    bank->Script("POST", kOrders, Answer(201, CreateReply("W1", Link("approve", "https://pp.example/w"))));
    LogCapture log;
    // No order table: PayPal's order exists, but the customer is not sent to pay it.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    auto res = PayPal();
    // Renamed back before the checks, because the rest of the test and the tests after it need the
    // table.
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, "{\"error\":\"Payment failed\"}\n");
    EXPECT_TRUE(log.HasPrefix(Level::Error, "PayPal payment order not stored")) << log.All();

    // PayPal's id cannot be stored: never settled, so not paid either.
    FailOrderUpdates(true);
    res = PayPal();
    EXPECT_EQ(res.response.status, 400);
    // Just one row: this payment's order was inserted, and the earlier payment left nothing
    // behind. The status check has nothing to ask about an order without PayPal's id.
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_TRUE(log.HasPrefix(Level::Error, "PayPal order id not stored on payment order " + Orders()[0]["id"].value()))
        << log.All();
}

TEST_F(PayPalAcquiring, StatusTable) {
    // A token in place from the start lets the test require below that the checks request none.
    paymentsystems::SetPayPalTokenForTests("A21AAtok-1");
    struct Case {
        std::string reply;
        std::string state;  // after one checker pass
    };
    // Field names match in any case, but values do not: "completed" fails the order. A missing
    // status fails it too, while SERVICE_UNAVAILABLE and undecodable replies leave it waiting.
    std::vector<Case> cases{
        {R"({"id":"S0","status":"COMPLETED"})", "1"},
        {R"({"Status":"COMPLETED"})", "1"},  // names match without regard to case
        {R"({"status":"CREATED"})", "2"},
        {R"({"status":"SERVICE_UNAVAILABLE"})", "2"},
        {R"({"status":"VOIDED"})", "0"},
        {R"({"status":"completed"})", "0"},
        {R"({"name":"RESOURCE_NOT_FOUND"})", "0"},
        {R"({"status":7})", "2"},  // another type: undecodable
        {"<html>maintenance</html>", "2"},
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string txid = "S" + std::to_string(i);
        // Ids S0, S1 and so on give each order its own status path, and accounts from 1000 up tell
        // the credits apart.
        ids.push_back(Insert({.name = "paypal", .txid = txid, .type = kEntry, .account = 1000 + static_cast<int64_t>(i)}));
        bank->Script("GET", StatusPath(txid), Answer(200, cases[i].reply));
    }
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        EXPECT_EQ(Order(ids[i])["state"], cases[i].state);
    }
    // Rows 0 and 1 are the completed ones; each credit is 200 less the 2.5 percent fee.
    EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(1000, "195"), Credit(1001, "195")}));
    auto reqs = bank->Requests(StatusPath("S0"));
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer A21AAtok-1");
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
    EXPECT_TRUE(bank->Requests(kToken).empty());
    // The decoded reply is logged, indented with tabs, rather than the raw text: fields that are
    // not read, such as the id, are absent, and a missing name shows as empty.
    EXPECT_TRUE(log.Has(Level::Info, "{\n\t\"status\": \"COMPLETED\",\n\t\"name\": \"\"\n}\n")) << log.All();
}

// A completed PayPal order credits the payment order only when it is the
// order the payment order names, of the value and currency it was created
// with (1007.00 USD).
TEST_F(PayPalAcquiring, ACompletedOrderOfAnotherPaymentCreditsNothing) {
    paymentsystems::SetPayPalTokenForTests("A21AAtok-1");
    // Without a fee the credit equals the order's amount, so 1007 can be compared directly.
    core::SetPaymentSystemsForTests({Entry(kEntry, 0, "PayPal", With(PayPalItems(), "Payment fees(Percent)", "0"))});
    // Builds one purchase unit; a case joins several with commas to form the array.
    auto unit = [](const std::string& currency, const std::string& value) {
        return R"({"reference_id":"default","amount":{"currency_code":")" + currency + R"(","value":")" + value +
               R"("}})";
    };
    struct Case {
        std::string what;
        std::string id;
        std::string units;
        std::string differs;  // "" when the order is credited
    };
    // Values are compared as numbers and not rounded: "1007" equals "1007.00", but "1007.001" does
    // not. Differences are reported together, separated by commas, so a second unit of 1.00 shows
    // up both as a wrong count and as a wrong value.
    std::vector<Case> cases{
        {"the genuine answer", "PP1", unit("USD", "1007.00"), ""},
        {"the value without decimals", "PP1", unit("USD", "1007"), ""},
        {"another PayPal order", "PP2", unit("USD", "1007.00"), R"(id "PP2" (this order's "PP1"))"},
        {"value 1.00", "PP1", unit("USD", "1.00"), R"(value "1.00" (this order's "1007.00"))"},
        {"value 1007.001", "PP1", unit("USD", "1007.001"), R"(value "1007.001" (this order's "1007.00"))"},
        {"currency EUR", "PP1", unit("EUR", "1007.00"), R"(currency_code "EUR" (this order's "USD"))"},
        {"a second unit", "PP1", unit("USD", "1007.00") + "," + unit("USD", "1.00"),
         R"(purchase_units "2" (this order's "1"), value "1.00" (this order's "1007.00"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        // Credits are counted from what the core received, so those of the previous case must go.
        coreFake.ClearRequests();
        // The payment order names PP1 in every case, and the path asked is the same; only the id
        // inside the reply varies.
        const int64_t id = InsertPayPal("PP1", 1007);
        bank->Script(
            "GET", StatusPath("PP1"),
            Answer(200, R"({"id":")" + c.id + R"(","intent":"CAPTURE","status":"COMPLETED","purchase_units":[)" +
                            c.units + "]}"));
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        ExpectPaidAnswerTaken(log, id, "PayPal", c.differs, Credit(101, "1007"));
    }
}

TEST_F(PayPalAcquiring, AnApprovedOrderIsCapturedOnce) {
    paymentsystems::SetPayPalTokenForTests("A21AAtok-1");
    struct Case {
        std::string what;
        std::vector<std::string> statuses;  // the status replies in turn, the last repeating
        std::string capture;                // the capture reply
        std::string state;
        size_t statusRequests;
    };
    // The capture's own reply does not settle anything: "not json" still ends as paid. After the
    // capture the status is asked a second time, and that answer decides, hence two status
    // requests in each case. An order still approved after that waits, with no second capture.
    std::vector<Case> cases{
        {"approved, then completed", {R"({"status":"APPROVED"})", R"({"status":"COMPLETED"})"},
         R"({"id":"C","status":"COMPLETED"})", "1", 2},
        {"saved, then completed", {R"({"status":"SAVED"})", R"({"status":"COMPLETED"})"}, "not json", "1", 2},
        {"still approved", {R"({"status":"APPROVED"})"}, R"({"name":"UNPROCESSABLE_ENTITY"})", "2", 2},
        {"approved, then voided", {R"({"status":"APPROVED"})", R"({"status":"VOIDED"})"}, "{}", "0", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        coreFake.ClearRequests();
        // The index comes from the address of `c`, which works only while the loop variable is a
        // reference into the vector. Distinct ids A-0 to A-3 give distinct paths, so requests need
        // no clearing between cases.
        const std::string txid = "A-" + std::to_string(&c - &cases[0]);
        int64_t id = InsertPayPal(txid, 100);
        std::vector<fakes::FakeServer::Reply> replies;
        for (const auto& s : c.statuses) replies.push_back(Answer(200, s));
        bank->ScriptSequence("GET", StatusPath(txid), replies);
        bank->Script("POST", StatusPath(txid) + "/capture", Answer(201, c.capture));
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_EQ(bank->Requests(StatusPath(txid)).size(), c.statusRequests);
        auto captures = bank->Requests(StatusPath(txid) + "/capture");
        ASSERT_EQ(captures.size(), 1u);
        // PayPal uses this header to recognise repeated requests. The payment order's id stays the
        // same over later passes, so a repeated capture counts as the same one.
        EXPECT_EQ(captures[0].headers.Get("PayPal-Request-Id"), std::to_string(id));
        EXPECT_EQ(captures[0].headers.Get("Authorization"), "Bearer A21AAtok-1");
        EXPECT_EQ(captures[0].body, "");
        EXPECT_EQ(Credits().size(), c.state == "1" ? 1u : 0u);
        if (c.state == "1") {
            // 100 less the 2.5 percent fee.
            EXPECT_EQ(Credits()[0], Credit(101, "97.5"));
        }
    }
}

TEST_F(PayPalAcquiring, ATokenFailureOfTheCheckRenewsTheTokenOnce) {
    struct Case {
        std::string what;
        std::vector<std::string> statuses;
        std::string token;  // reply of the token endpoint
        std::string state;
        size_t statusRequests;
        size_t tokenRequests;
    };
    // After a token error the check fetches a token and asks once more. A second refusal, or a
    // token reply that cannot be read, leaves the order waiting, since it tells nothing about the
    // payment. Without a new token the second question is not sent.
    std::vector<Case> cases{
        {"authentication failure, then completed",
         {R"({"name":"AUTHENTICATION_FAILURE"})", R"({"status":"COMPLETED"})"}, kTokenReply, "1", 2, 1},
        {"invalid token, then created", {R"({"name":"invalid_token"})", R"({"status":"CREATED"})"}, kTokenReply, "2",
         2, 1},
        {"refused again", {R"({"name":"AUTHENTICATION_FAILURE"})"}, kTokenReply, "2", 2, 1},
        {"no new token", {R"({"name":"AUTHENTICATION_FAILURE"})"}, "oops", "2", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        // Each case starts as after a program start, so the first question is bound to carry no
        // usable token.
        paymentsystems::SetPayPalTokenForTests("");
        bank->ClearRequests();
        bank->Script("POST", kToken, Answer(200, c.token));
        const std::string txid = "T-" + std::to_string(&c - &cases[0]);
        int64_t id = InsertPayPal(txid);
        std::vector<fakes::FakeServer::Reply> replies;
        for (const auto& s : c.statuses) replies.push_back(Answer(401, s));
        // Replies before the last have status 401 and the last has 200. Where only one is
        // scripted, the token error itself arrives with 200, so it must be recognised by its name
        // in the body.
        replies.back().status = 200;
        bank->ScriptSequence("GET", StatusPath(txid), replies);
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        auto reqs = bank->Requests(StatusPath(txid));
        ASSERT_EQ(reqs.size(), c.statusRequests);
        // After a start the check asks with an empty token first.
        EXPECT_EQ(reqs[0].headers.Get("Authorization").substr(0, 6), "Bearer");
        EXPECT_EQ(reqs[0].headers.Get("Authorization").find("A21"), std::string::npos);
        if (reqs.size() > 1) {
            EXPECT_EQ(reqs[1].headers.Get("Authorization"), "Bearer A21AAtok-1");
        }
        EXPECT_EQ(bank->Requests(kToken).size(), c.tokenRequests);
    }
}

TEST_F(PayPalAcquiring, StatusCheckEdges) {
    paymentsystems::SetPayPalTokenForTests("A21AAtok-1");
    // No PayPal id: nothing to ask.
    db::PaymentOrder order;
    order.ID = 5;
    order.PaymentSystemType = kEntry;
    // The check function is called directly on an order that has no row in the table. The results
    // are the order states: 2 is waiting, 0 is failed.
    EXPECT_EQ(Checked(paymentsystems::PayPalCheckPay, order), 2);
    // No settings entry: failed.
    order.TransactionID = "E1";
    order.PaymentSystemType = 999;
    EXPECT_EQ(Checked(paymentsystems::PayPalCheckPay, order), 0);
    // PayPal unreachable: still waiting.
    order.PaymentSystemType = kEntry;
    testenv::SetSetting("paypal_test_api_url", ("http://127.0.0.1:" + std::to_string(testenv::FreePort())));
    EXPECT_EQ(Checked(paymentsystems::PayPalCheckPay, order), 2);
    // The reachable address must be back before the next check, which has to arrive at the fake.
    testenv::SetSetting("paypal_test_api_url", bank->BaseUrl());
    // The id stays one path segment.
    order.TransactionID = "../x?y";
    // The fake has no script for this path and answers 404 without a status, which counts as
    // failed.
    EXPECT_EQ(Checked(paymentsystems::PayPalCheckPay, order), 0);
    auto reqs = bank->Requests();
    // Just one request in total, so the first three checks did not reach the fake.
    ASSERT_EQ(reqs.size(), 1u);
    // The target is the request line before decoding. "/" and "?" inside the id are sent as %2F
    // and %3F; unescaped, they would lead to another path and start a query.
    EXPECT_EQ(reqs[0].target, "/v2/checkout/orders/..%2Fx%3Fy");
    EXPECT_TRUE(bank->Requests(kToken).empty());

    // The core refuses the credit: the order stays waiting, an Error line names it.
    coreFake.Script("POST", kPayments, Answer(500, "{}"));
    int64_t id = InsertPayPal("E2");
    bank->Script("GET", StatusPath("E2"), Answer(200, R"({"status":"COMPLETED"})"));
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    // PayPal reports the order completed, but it becomes paid only once the core has accepted the
    // credit; marking it earlier would lose the customer's money.
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Payment order not credited by the core, left waiting: " + std::to_string(id)))
        << log.All();
}

}  // namespace
