// Yandex and YooKassa acquiring: the create steps through the real route
// table against fake payment APIs, the status checks through the checker,
// and the return endpoints.

#include <gtest/gtest.h>

#include <functional>

#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "payments/paymentsystems/yandex.hpp"
#include "payments_support.hpp"

namespace {

using logging::Level;
using paytest::Answer;
using paytest::Checked;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

constexpr int64_t kYandexEntry = 31;
constexpr int64_t kYooKassaEntry = 32;

paytest::Items YandexItems(const std::string& currencyKey) {
    return {
        {"Enabled", "yes"},
        {"Shop Key", "shop-1"},
        {"API Key", "live_s3cret key"},
        {currencyKey, "RUB"},
        {"Return URL", "https://api.example/"},
        {"Internal currency ID", "643"},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// What tells the two modules apart in the tests.
struct Flavor {
    std::string what;
    std::string entry;       // payment_system of the request
    std::string orderName;   // payment_system_name of its orders
    int64_t type;            // its settings entry's id
    std::string create;      // the API's create path
    std::string returnPath;  // our return endpoint
    std::string making;      // "Making ... request: "
    std::string response;    // "... response: "
};

const std::vector<Flavor>& Flavors() {
    static const std::vector<Flavor> flavors{
        {"yandex", "Yandex", "yandex", kYandexEntry, "/api/v3/payments", "/customer_api/callbacks/yandex",
         "Making yandex request: ", "Yandex response: "},
        {"yookassa", "YooKassaV3", "YooKassaV3", kYooKassaEntry, "/v3/payments",
         "/customer_api/callbacks/yookassav3", "Making YooKassaV3 request: ", "YooKassaV3 response: "},
    };
    return flavors;
}

// The Yandex API is served by `bank`, the YooKassa API by `prodBank`. Each
// answers a status query by the payment id it names (BankSays); an id it
// does not know gets a reply without a status.
class YandexAcquiring : public paytest::AlfabankPortal {
protected:
    void SetUp() override {
        AlfabankPortal::SetUp();
        testenv::SetSetting("yandex_api_url", (bank->BaseUrl() + "/"));
        testenv::SetSetting("yookassa_api_url", prodBank->BaseUrl());
        SetEntries(YandexItems("Currency for Yandex"), YandexItems("Currency for YooKassa"));
        auto byPaymentId = [this](const fakes::FakeServer::Recorded& rec) {
            std::lock_guard<std::mutex> lock(mu);
            const std::string path = rec.target.substr(0, rec.target.find('?'));
            auto it = statuses.find(path.substr(path.rfind('/') + 1));
            return it == statuses.end() ? Answer(404, R"({"type":"error","code":"not_found"})") : it->second;
        };
        bank->SetHandler(byPaymentId);
        prodBank->SetHandler(byPaymentId);
    }

    void TearDown() override {
        testenv::UnsetSetting("yandex_api_url");
        testenv::UnsetSetting("yookassa_api_url");
        AlfabankPortal::TearDown();
    }

    void SetEntries(const paytest::Items& yandex, const paytest::Items& yookassa) {
        core::SetPaymentSystemsForTests(
            {Entry(kYandexEntry, 0, "Yandex", yandex), Entry(kYooKassaEntry, 0, "YooKassaV3", yookassa)});
    }

    fakes::FakeServer& Api(const Flavor& f) { return f.entry == "Yandex" ? *bank : *prodBank; }

    http::ClientResult PayWith(const Flavor& f, const std::string& amount = "100.5") {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":")" + f.entry + R"("})");
    }

    int64_t InsertFor(const Flavor& f, const std::string& txid, int64_t account = 101) {
        return Insert({.name = f.orderName, .txid = txid, .type = f.type, .account = account});
    }

    http::ClientResult Return(const std::string& path, const std::string& query) {
        http::ClientRequest req;
        req.url = base + path + query;
        return http::Do(req);
    }
};

TEST_F(YandexAcquiring, CreateWritesTheOrderCreatesThePaymentAndAnswersThePaymentPage) {
    for (const auto& f : Flavors()) {
        SCOPED_TRACE(f.what);
        tdb.Exec("DELETE FROM payment_orders");
        Api(f).Script("POST", f.create,
                      Answer(200, R"({"id":"2c5-)" + f.what + R"(","status":"pending","confirmation":)"
                                  R"({"type":"redirect","confirmation_url":"https://pay.example/c?orderId=2c5&a=<1>"}})"));
        LogCapture log;
        auto res = PayWith(f);
        ASSERT_TRUE(res.ok) << res.error;
        auto orders = Orders();
        ASSERT_EQ(orders.size(), 1u);
        auto& o = orders[0];
        const std::string id = o["id"].value();
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
        EXPECT_EQ(res.response.body, R"({"amount":100.5,"orderId":"2c5-)" + f.what +
                                         R"(","formUrl":"https://pay.example/c?orderId=2c5\u0026a=\u003c1\u003e",)"
                                         R"("formData":""})"
                                         "\n");
        EXPECT_EQ(o["payment_system_type"], std::to_string(f.type));
        EXPECT_EQ(o["payment_system_name"], f.orderName);
        EXPECT_EQ(o["personal_account_id"], "101");
        EXPECT_EQ(o["amount"], "100.5");
        EXPECT_EQ(o["iso_currency_code"], "643");
        EXPECT_EQ(o["state"], "2");
        EXPECT_EQ(o["transaction_id"], "2c5-" + f.what);

        auto reqs = Api(f).Requests(f.create);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].body, R"({"amount":{"value":"100.50","currency":"RUB"},"capture":true,)"
                                R"("confirmation":{"type":"redirect","return_url":"https://api.example/)" +
                                    f.returnPath.substr(1) + "?OrderId=" + id + R"("},"description":""})");
        EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
        EXPECT_EQ(reqs[0].headers.Get("Idempotence-Key"), id);
        // "shop-1:live_s3cret key"
        EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Basic c2hvcC0xOmxpdmVfczNjcmV0IGtleQ==");
        EXPECT_TRUE(log.Has(Level::Info, f.making + Api(f).BaseUrl() + f.create)) << log.All();
        EXPECT_TRUE(log.Has(Level::Info, "Body: " + reqs[0].body)) << log.All();
        EXPECT_TRUE(log.HasPrefix(Level::Info, f.response + R"({"id":"2c5-)")) << log.All();
        EXPECT_EQ(log.All().find("s3cret"), std::string::npos) << log.All();
        EXPECT_EQ(log.All().find("c2hvcC0x"), std::string::npos) << log.All();
    }
}

TEST_F(YandexAcquiring, CreateFollowsTheRequestAndTheReply) {
    const Flavor& f = Flavors()[0];
    struct Case {
        std::string what;
        std::string amount;
        std::string returnURL;
        std::string reply;
        std::string value;      // sent
        std::string returnTo;   // sent; ID stands for the order's id
        std::string txid;       // stored
        std::string answer;     // orderId and formUrl answered
    };
    const std::string page = R"(,"confirmation":{"type":"redirect","confirmation_url":"https://p.example/"}})";
    std::vector<Case> cases{
        {"whole amount", "100", "https://api.example/", R"({"id":"a")" + page, "100.00",
         "https://api.example/customer_api/callbacks/yandex?OrderId=ID", "a",
         R"("orderId":"a","formUrl":"https://p.example/")"},
        {"half", "0.5", "https://api.example/", R"({"id":"a")" + page, "0.50",
         "https://api.example/customer_api/callbacks/yandex?OrderId=ID", "a",
         R"("orderId":"a","formUrl":"https://p.example/")"},
        {"return url without a slash", "1", "https://api.example", R"({"id":"a")" + page, "1.00",
         "https://api.examplecustomer_api/callbacks/yandex?OrderId=ID", "a",
         R"("orderId":"a","formUrl":"https://p.example/")"},
        {"no confirmation", "1", "https://api.example/", R"({"id":"b","status":"pending"})", "1.00",
         "https://api.example/customer_api/callbacks/yandex?OrderId=ID", "b", R"("orderId":"b","formUrl":"")"},
        {"an error reply decodes too", "1", "https://api.example/",
         R"({"type":"error","code":"invalid_credentials"})", "1.00",
         "https://api.example/customer_api/callbacks/yandex?OrderId=ID", "", R"("orderId":"","formUrl":"")"},
        {"member names in any case", "1", "https://api.example/",
         R"({"ID":"c","Confirmation":{"Confirmation_URL":"https://p.example/"}})", "1.00",
         "https://api.example/customer_api/callbacks/yandex?OrderId=ID", "c",
         R"("orderId":"c","formUrl":"https://p.example/")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");  // a payment id may come again in the next case
        SetEntries(With(YandexItems("Currency for Yandex"), "Return URL", c.returnURL),
                   YandexItems("Currency for YooKassa"));
        bank->ClearRequests();
        bank->Script("POST", f.create, Answer(c.what == "an error reply decodes too" ? 401 : 200, c.reply));
        auto res = PayWith(f, c.amount);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        auto order = Orders().back();
        EXPECT_EQ(order["transaction_id"], c.txid);
        EXPECT_EQ(order["state"], "2");
        EXPECT_EQ(res.response.body, R"({"amount":)" + c.amount + "," + c.answer + R"(,"formData":""})" + "\n");
        auto reqs = bank->Requests(f.create);
        ASSERT_EQ(reqs.size(), 1u);
        std::string returnTo = c.returnTo;
        returnTo.replace(returnTo.find("ID"), 2, order["id"].value());
        EXPECT_EQ(reqs[0].body, R"({"amount":{"value":")" + c.value + R"(","currency":"RUB"},"capture":true,)"
                                R"("confirmation":{"type":"redirect","return_url":")" +
                                    returnTo + R"("},"description":""})");
    }
}

TEST_F(YandexAcquiring, FailedCreates) {
    const Flavor& f = Flavors()[1];
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string reply;
        int status;
        std::string body;
        std::string logged;  // an Error line; "" when it is the decoder's or the client's own
        size_t orders;       // written, all left in wait without a payment id
    };
    std::vector<Case> cases{
        {"address not set", [] { testenv::UnsetSetting("yookassa_api_url"); }, "", 400, "{\"error\":\"Payment failed\"}\n",
         "Config param 'yookassa_api_url' is not assigned", 0},
        {"api unreachable", [&] { testenv::SetSetting("yookassa_api_url", closed); }, "", 200, "", "", 1},
        {"reply not JSON", [] {}, "<html>busy</html>", 200, "", "", 1},
        {"id of another type", [] {}, R"({"id":7})", 200, "", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("yookassa_api_url", prodBank->BaseUrl());
        c.arrange();
        prodBank->Script("POST", f.create, Answer(200, c.reply));
        LogCapture log;
        auto res = PayWith(f);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
        EXPECT_EQ(res.response.body, c.body);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        } else {
            EXPECT_TRUE(log.HasPrefix(Level::Error, "")) << log.All();
        }
        auto orders = Orders();
        ASSERT_EQ(orders.size(), c.orders);
        for (auto& o : orders) {
            EXPECT_EQ(o["state"], "2");
            EXPECT_EQ(o["transaction_id"], std::nullopt);
        }
    }
}

TEST_F(YandexAcquiring, CreateStepRefusesWhatItCannotRecord) {
    const Flavor& f = Flavors()[0];
    bank->Script("POST", f.create, Answer(200, R"({"id":"a"})"));
    // A body that is not a payment request: an empty reply and no order.
    http::Request req;
    http::Response resp;
    LogCapture log;
    paymentsystems::Yandex(testenv::TestLedger(), req, resp, "amount=10");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");
    EXPECT_TRUE(Orders().empty());

    // No order table: the provider is never asked (the order's id is the
    // idempotence key and part of the return address).
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    auto res = PayWith(f);
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    EXPECT_EQ(res.response.status, 400);
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Yandex payment order not stored")) << log.All();
    EXPECT_TRUE(bank->Requests().empty());

    // The payment id cannot be stored: the customer is not sent to pay.
    FailOrderUpdates(true);
    res = PayWith(f);
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, "{\"error\":\"Payment failed\"}\n");
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Yandex payment id not stored on payment order " + Orders()[0]["id"].value()))
        << log.All();
}

TEST_F(YandexAcquiring, StatusTable) {
    struct Case {
        std::string reply;
        std::string state;  // after one checker pass
    };
    std::vector<Case> cases{
        {R"({"id":"x","status":"succeeded","paid":true})", "1"},
        {R"({"STATUS":"succeeded"})", "1"},  // names match without regard to case
        {R"({"status":"pending"})", "2"},
        {R"({"status":"waiting_for_capture"})", "2"},
        {R"({"status":"canceled"})", "0"},
        {R"({"status":"Succeeded"})", "0"},
        {R"({"status":""})", "0"},
        {R"({"type":"error","code":"not_found"})", "0"},  // no status
        {R"({"status":1})", "2"},                          // another type: undecodable
        {"<html>maintenance</html>", "2"},
        {"", "2"},
    };
    for (const auto& f : Flavors()) {
        SCOPED_TRACE(f.what);
        tdb.Exec("DELETE FROM payment_orders");
        coreFake.ClearRequests();
        Api(f).ClearRequests();
        std::vector<int64_t> ids;
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string txid = f.what + "-" + std::to_string(i);
            ids.push_back(InsertFor(f, txid, 1000 + static_cast<int64_t>(i)));
            BankSays(txid, cases[i].reply);
        }
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].reply);
            auto o = Order(ids[i]);
            EXPECT_EQ(o["state"], cases[i].state);
            EXPECT_EQ(o["modified"] == "0", cases[i].state == "2");
        }
        EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(1000, "195"), Credit(1001, "195")}));
        auto reqs = Api(f).Requests();
        ASSERT_EQ(reqs.size(), cases.size());
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].path, f.create + "/" + f.what + "-0");
        EXPECT_EQ(reqs[0].body, "");
        EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Basic c2hvcC0xOmxpdmVfczNjcmV0IGtleQ==");
        EXPECT_TRUE(log.Has(Level::Info, f.making + Api(f).BaseUrl() + f.create + "/" + f.what + "-0")) << log.All();
    }
}

TEST_F(YandexAcquiring, StatusCheckEdges) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        int64_t type;
        std::optional<std::string> txid;
        std::string state;
        std::vector<std::string> credits;
        std::string logged;  // a line at the level below
        Level level;
        size_t apiRequests;
    };
    std::vector<Case> cases{
        {"fee not a number", [this] { SetEntries(With(YandexItems("Currency for Yandex"), "Payment fees(Percent)", "abc"),
                                                 YandexItems("Currency for YooKassa")); },
         kYandexEntry, "tx", "1", {Credit(101, "200")}, "Payment fee not setted", Level::Info, 1},
        {"no fee item", [this] { SetEntries(paytest::Without(YandexItems("Currency for Yandex"), "Payment fees(Percent)"),
                                            YandexItems("Currency for YooKassa")); },
         kYandexEntry, "tx", "1", {Credit(101, "200")}, "Payment fee not setted", Level::Info, 1},
        {"core refuses the credit", [this] { coreFake.Script("POST", kPayments, Answer(500, "{}")); }, kYandexEntry,
         "tx", "2", {Credit(101, "195")}, "Payment order not credited by the core, left waiting: ID", Level::Error, 1},
        {"no settings entry", [] {}, 999, "tx", "0", {}, "Payment system with id: 999 not found", Level::Error, 0},
        {"api unreachable", [&] { testenv::SetSetting("yandex_api_url", closed); }, kYandexEntry, "tx", "2", {}, "",
         Level::Error, 0},
        {"address not set", [] { testenv::UnsetSetting("yandex_api_url"); }, kYandexEntry, "tx", "2", {},
         "Config param 'yandex_api_url' is not assigned", Level::Error, 0},
        {"payment id with a path in it", [] {}, kYandexEntry, "../tx", "0", {}, "Payment order error: ID", Level::Info,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("yandex_api_url", bank->BaseUrl());
        SetEntries(YandexItems("Currency for Yandex"), YandexItems("Currency for YooKassa"));
        coreFake.Script("POST", kPayments, Answer(200, "{}"));
        coreFake.ClearRequests();
        bank->ClearRequests();
        c.arrange();
        int64_t id = Insert({.name = "yandex", .txid = c.txid, .type = c.type});
        BankSays("tx", R"({"status":"succeeded"})");
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_EQ(Credits(), c.credits);
        EXPECT_EQ(bank->Requests().size(), c.apiRequests);
        std::string line = c.logged;
        if (auto at = line.find("ID"); at != std::string::npos) line.replace(at, 2, std::to_string(id));
        if (line.empty()) {
            EXPECT_TRUE(log.HasPrefix(c.level, "")) << log.All();
        } else {
            EXPECT_TRUE(log.Has(c.level, line)) << log.All();
        }
        if (c.what == "payment id with a path in it") {
            // The id stays one path segment: it never reaches another resource.
            EXPECT_EQ(bank->Requests()[0].target, "/api/v3/payments/..%2Ftx");
        }
    }
}

TEST_F(YandexAcquiring, YooKassaCheckReadsTheOrderAfresh) {
    // Stored success: the stored state comes back, the API is not asked.
    int64_t paid = Insert({.name = "YooKassaV3", .txid = "yk", .state = 1, .type = kYooKassaEntry});
    BankSays("yk", R"({"status":"canceled"})");
    db::PaymentOrder stale;
    std::string error;
    ASSERT_TRUE(db::SelectPaymentOrder(std::to_string(paid), stale, &error)) << error;
    stale.State = 2;
    LogCapture log;
    EXPECT_EQ(Checked(paymentsystems::YooKassaV3CheckPay, stale), 1);
    EXPECT_TRUE(log.Has(Level::Error, "Payment order not in wait state")) << log.All();
    EXPECT_TRUE(prodBank->Requests().empty());

    // The fresh record's payment id, account and amount are used, not the copy's.
    int64_t open = Insert({.name = "YooKassaV3", .txid = "yk-2", .amount = 100, .type = kYooKassaEntry});
    BankSays("yk-2", R"({"status":"succeeded"})");
    db::PaymentOrder copy;
    ASSERT_TRUE(db::SelectPaymentOrder(std::to_string(open), copy, &error)) << error;
    copy.TransactionID = "yk";
    copy.Amount = 5000;
    copy.PersonalAccountID = 201;
    EXPECT_EQ(Checked(paymentsystems::YooKassaV3CheckPay, copy), 1);
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "97.5")});

    // An order that is gone cannot be read again: the check fails it.
    copy.ID = 987654;
    EXPECT_EQ(Checked(paymentsystems::YooKassaV3CheckPay, copy), 0);
    // One the database could not read is not failed: it waits.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    log.Clear();
    copy.ID = open;
    EXPECT_EQ(Checked(paymentsystems::YooKassaV3CheckPay, copy), 2);
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Payment order " + std::to_string(open) + " could not be read: ")) << log.All();
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
}

TEST_F(YandexAcquiring, TheReturnEndpointsSettleTheirOwnOrders) {
    struct Case {
        std::string what;
        const Flavor& endpoint;
        const Flavor& order;
        std::string status;
        std::string state;   // afterwards
        size_t apiRequests;
    };
    const Flavor& yandex = Flavors()[0];
    const Flavor& yookassa = Flavors()[1];
    std::vector<Case> cases{
        {"yandex paid", yandex, yandex, "succeeded", "1", 1},
        {"yandex pending", yandex, yandex, "pending", "2", 1},
        {"yandex canceled", yandex, yandex, "canceled", "0", 1},
        {"yookassa paid", yookassa, yookassa, "succeeded", "1", 1},
        {"yookassa canceled", yookassa, yookassa, "canceled", "0", 1},
        {"yookassa waiting", yookassa, yookassa, "waiting_for_capture", "2", 1},
        {"a yookassa order at the yandex return", yandex, yookassa, "canceled", "2", 0},
        {"a yandex order at the yookassa return", yookassa, yandex, "canceled", "2", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bank->ClearRequests();
        prodBank->ClearRequests();
        const std::string txid = "ret-" + std::to_string(Orders().size());
        int64_t id = InsertFor(c.order, txid);
        BankSays(txid, R"({"status":")" + c.status + R"("})");
        auto res = Return(c.endpoint.returnPath, "?OrderId=" + std::to_string(id));
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(res.response.headers.Get("Location"), "https://portal.example/");
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_EQ(bank->Requests().size() + prodBank->Requests().size(), c.apiRequests);
    }
    // The customer comes back once more: nothing is asked again.
    int64_t id = std::stoll(Orders()[0]["id"].value());
    bank->ClearRequests();
    auto res = Return(yandex.returnPath, "?OrderId=" + std::to_string(id));
    EXPECT_EQ(res.response.status, 303);
    EXPECT_TRUE(bank->Requests().empty());
    EXPECT_EQ(Credits().size(), 2u);
}

TEST_F(YandexAcquiring, ThePaymentPageLeadsBackToTheReturnEndpoint) {
    for (const auto& f : Flavors()) {
        SCOPED_TRACE(f.what);
        Api(f).Script("POST", f.create, Answer(200, R"({"id":"full-)" + f.what + R"("})"));
        auto paid = PayWith(f, "200");
        ASSERT_EQ(paid.response.status, 200) << paid.response.body;
        const std::string id = Orders().back()["id"].value();
        BankSays("full-" + f.what, R"({"status":"succeeded"})");
        auto res = Return(f.returnPath, "?OrderId=" + id);
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(Order(std::stoll(id))["state"], "1");
    }
    EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(101, "195"), Credit(101, "195")}));
}

}  // namespace
