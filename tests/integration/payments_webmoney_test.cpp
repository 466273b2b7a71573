// Webmoney acquiring: the create step through the real route table against a
// fake merchant interface, the status check with its crediting through the
// checker, and the return endpoint.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "payments/paymentsystems/webmoney.hpp"
#include "payments_support.hpp"

namespace {

using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

constexpr const char* kSave = "/conf/xml/XMLTransSave.asp";
constexpr const char* kGet = "/conf/xml/XMLTransGet.asp";
constexpr const char* kReturn = "/customer_api/callbacks/webmoney";

paytest::Items WebmoneyItems() {
    return {
        {"Enabled", "yes"},
        {"WMID", "123456789012"},
        {"Purse", "R000001"},
        {"Secret key", "top-secret"},
        {"Payment description", "Internet & TV"},
        {"Return URL", "https://api.example/"},
        {"Internal currency ID", "643"},
        {"Payment fees(Percent)", "1"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

std::string Registered(const std::string& token) {
    return "<merchant.response><retval>0</retval><retdesc></retdesc><transtoken>" + token +
           "</transtoken><validityperiodinhours>1</validityperiodinhours></merchant.response>";
}

// The fake interface answers a query by the lmi_payment_no it names (Says);
// an order it was not told about gets retval 1.
class Webmoney : public paytest::AlfabankPortal {
protected:
    void SetUp() override {
        AlfabankPortal::SetUp();
        testenv::SetSetting("webmoney_api_url", bank->BaseUrl());
        testenv::SetSetting("webmoney_payment_url", "https://merchant.example/");
        core::SetPaymentSystemsForTests({Entry(31, 0, "Webmoney", WebmoneyItems())});
        bank->SetHandler([this](const fakes::FakeServer::Recorded& rec) {
            if (rec.path == kSave) return Answer(200, Registered("tok-77"));
            std::smatch m;
            std::lock_guard<std::mutex> lock(mu);
            if (std::regex_search(rec.body, m, std::regex("<lmi_payment_no>(\\d+)</lmi_payment_no>"))) {
                auto it = statuses.find(m[1]);
                if (it != statuses.end()) return it->second;
            }
            return Answer(200, "<merchant.response><retval>1</retval></merchant.response>");
        });
    }

    void TearDown() override {
        testenv::UnsetSetting("webmoney_api_url");
        testenv::UnsetSetting("webmoney_payment_url");
        AlfabankPortal::TearDown();
    }

    http::ClientResult PayWebmoney(const std::string& amount = "250") {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"Webmoney"})");
    }

    int64_t InsertWaiting(double amount = 300, int64_t type = 31) {
        return Insert({.name = "webmoney", .txid = "tok", .amount = amount, .type = type});
    }

    http::ClientResult Return(const std::string& query) {
        http::ClientRequest req;
        req.url = base + kReturn + query;
        return http::Do(req);
    }
};

TEST_F(Webmoney, CreateRegistersASignedPaymentAndStoresTheToken) {
    LogCapture log;
    auto res = PayWebmoney();
    ASSERT_TRUE(res.ok) << res.error;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    const std::string id = orders[0]["id"].value();
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.response.body, R"({"amount":250,"orderId":")" + id +
                                     R"(","formUrl":"https://merchant.example/lmi/payment.asp?gid=tok-77","formData":""})"
                                     "\n");
    EXPECT_EQ(orders[0]["payment_system_type"], "31");
    EXPECT_EQ(orders[0]["payment_system_name"], "webmoney");
    EXPECT_EQ(orders[0]["personal_account_id"], "101");
    EXPECT_EQ(orders[0]["amount"], "250");
    EXPECT_EQ(orders[0]["iso_currency_code"], "643");
    EXPECT_EQ(orders[0]["state"], "2");
    EXPECT_EQ(orders[0]["transaction_id"], "tok-77");

    auto reqs = bank->Requests(kSave);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/xml");
    const std::string back = "https://api.example/customer_api/callbacks/webmoney?OrderId=" + id;
    const std::string sign = paymentsystems::Sha256Hex("123456789012R000001" + id + "1top-secret");
    EXPECT_EQ(reqs[0].body,
              "<merchant.request><signtags><wmid>123456789012</wmid><validityperiodinhours>1"
              "</validityperiodinhours><sha256>" + sign + "</sha256><lang></lang></signtags><paymenttags>"
              "<LMI_PAYMENT_AMOUNT>250.00</LMI_PAYMENT_AMOUNT><LMI_PAYMENT_NO>" + id + "</LMI_PAYMENT_NO>"
              "<LMI_PAYEE_PURSE>R000001</LMI_PAYEE_PURSE><LMI_PAYMENT_DESC>Internet &amp; TV</LMI_PAYMENT_DESC>"
              "<LMI_RESULT_URL>" + back + "</LMI_RESULT_URL><LMI_SUCCESS_URL>" + back + "</LMI_SUCCESS_URL>"
              "<LMI_FAIL_URL>" + back + "</LMI_FAIL_URL><LMI_SUCCESS_METHOD>0</LMI_SUCCESS_METHOD>"
              "<LMI_FAIL_METHOD>0</LMI_FAIL_METHOD><LMI_HIDE_DISABLED>0</LMI_HIDE_DISABLED>"
              "<LMI_SIM_MODE>0</LMI_SIM_MODE></paymenttags></merchant.request>");
    EXPECT_TRUE(log.Has(Level::Info, "Making Webmoney request: " + bank->BaseUrl() + kSave)) << log.All();
    EXPECT_EQ(log.All().find("top-secret"), std::string::npos) << log.All();
}

TEST_F(Webmoney, FailedRegistrations) {
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string reply;  // of the interface
        int status;
        std::string body;
        std::string logged;  // an Error line; "" when it is the reader's own
        size_t orders;       // written, each left in wait without transaction id
    };
    std::vector<Case> cases{
        {"interface address not set", [] { testenv::UnsetSetting("webmoney_api_url"); }, "", 400, failed,
         "Config param 'webmoney_api_url' is not assigned", 0},
        {"payment page not set", [] { testenv::UnsetSetting("webmoney_payment_url"); }, "", 400, failed,
         "Config param 'webmoney_payment_url' is not assigned", 0},
        {"interface unreachable", [&] { testenv::SetSetting("webmoney_api_url", closed); }, "", 400, failed,
         "Webmoney request failed", 1},
        {"refused", [] {}, "<merchant.response><retval>1</retval><retdesc>bad</retdesc></merchant.response>", 400,
         failed, "Webmoney request failed", 1},
        {"no token", [] {}, "<merchant.response><retval>0</retval></merchant.response>", 400, failed,
         "Webmoney request failed", 1},
        {"another root", [] {}, "<response><retval>0</retval><transtoken>t</transtoken></response>", 200, "", "", 1},
        {"no retval", [] {}, "<merchant.response><transtoken>t</transtoken></merchant.response>", 200, "", "", 1},
        {"not XML", [] {}, "<html>busy", 200, "", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("webmoney_api_url", bank->BaseUrl());
        testenv::SetSetting("webmoney_payment_url", "https://merchant.example");
        c.arrange();
        bank->SetHandler(nullptr);
        bank->Script("POST", kSave, Answer(200, c.reply));
        LogCapture log;
        auto res = PayWebmoney();
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, c.body);
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
        if (c.logged.empty()) {
            EXPECT_TRUE(log.HasPrefix(Level::Error, "")) << log.All();
        } else {
            EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        }
        auto orders = Orders();
        ASSERT_EQ(orders.size(), c.orders);
        for (auto& o : orders) {
            EXPECT_EQ(o["state"], "2");
            EXPECT_EQ(o["transaction_id"], std::nullopt);
        }
    }
}

TEST_F(Webmoney, StatusTable) {
    struct Case {
        std::string reply;
        std::string state;  // after one checker pass
    };
    std::vector<Case> cases{
        {"<merchant.response><retval>0</retval><retdesc>paid</retdesc></merchant.response>", "1"},
        {"<merchant.response><retval>1</retval></merchant.response>", "2"},
        {"<merchant.response><retval>-8</retval></merchant.response>", "2"},  // never failed by an answer
        {"<merchant.response></merchant.response>", "2"},                      // no retval is no 0
        {"<response><retval>0</retval></response>", "2"},
        {"Service unavailable", "2"},
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        ids.push_back(Insert({.name = "webmoney", .txid = "tok", .amount = 300,
                              .type = 31, .account = 1000 + static_cast<int64_t>(i)}));
        BankSays(ids.back(), cases[i].reply);
    }
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        EXPECT_EQ(Order(ids[i])["state"], cases[i].state);
    }
    // Fee 1 % of 300.
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(1000, "297")});
    // The query names the order by its id, signed without the validity period.
    auto reqs = bank->Requests(kGet);
    ASSERT_EQ(reqs.size(), cases.size());
    const std::string id = std::to_string(ids[0]);
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/xml");
    EXPECT_EQ(reqs[0].body, "<merchant.request><wmid>123456789012</wmid><lmi_payee_purse>R000001</lmi_payee_purse>"
                            "<lmi_payment_no>" + id + "</lmi_payment_no><sha256>" +
                                paymentsystems::Sha256Hex("123456789012R000001" + id + "top-secret") +
                                "</sha256></merchant.request>");
}

// A payment found credits the order only when its operation's amount is
// the one registered (1007.00).
TEST_F(Webmoney, APaymentOfAnotherAmountCreditsNothing) {
    core::SetPaymentSystemsForTests({Entry(31, 0, "Webmoney", With(WebmoneyItems(), "Payment fees(Percent)", "0"))});
    struct Case {
        std::string what;
        std::string amount;   // the operation's amount element, "" for no operation
        std::string differs;  // "" when the order is credited
    };
    std::vector<Case> cases{
        {"the genuine answer", "<amount>1007.00</amount>", ""},
        {"the amount without decimals", "<amount> 1007 </amount>", ""},
        {"no operation in the answer", "", ""},
        {"amount 1.00", "<amount>1.00</amount>", R"(amount "1.00" (this order's "1007.00"))"},
        {"amount 100", "<amount>100</amount>", R"(amount "100" (this order's "1007.00"))"},
        {"amount not a number", "<amount>1007,00</amount>", R"(amount "1007,00" (this order's "1007.00"))"},
        {"an empty amount", "<amount></amount>", R"(amount "" (this order's "1007.00"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        coreFake.ClearRequests();
        const int64_t id = InsertWaiting(1007);
        const std::string operation =
            c.amount.empty() ? ""
                             : "<operation wmtransid=\"4012\" wminvoiceid=\"77\">" + c.amount +
                                   "<operdate>2026-12-17 10:00:00</operdate><pursefrom>R999</pursefrom></operation>";
        BankSays(id, "<merchant.response>" + operation + "<retval>0</retval><retdesc></retdesc></merchant.response>");
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        ExpectPaidAnswerTaken(log, id, "Webmoney", c.differs, Credit(101, "1007"));
    }
}

TEST_F(Webmoney, StatusCheckFailures) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        int64_t type;
        std::string state;
        std::string logged;  // an Error line
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    std::vector<Case> cases{
        {"no settings entry", [] {}, 999, "0", "Payment system with id: 999 not found"},
        {"interface unreachable", [&] { testenv::SetSetting("webmoney_api_url", closed); }, 31, "2",
         "Webmoney request failed"},
        {"core refuses the credit", [&] { coreFake.Script("POST", kPayments, Answer(500, "{}")); }, 31, "2",
         "Payment order not credited by the core, left waiting: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("webmoney_api_url", bank->BaseUrl());
        c.arrange();
        int64_t id = InsertWaiting(300, c.type);
        BankSays(id, "<merchant.response><retval>0</retval></merchant.response>");
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
    }
}

TEST_F(Webmoney, ReturnSettlesOnlyAWaitingWebmoneyOrder) {
    auto paid = PayWebmoney("300");
    ASSERT_EQ(paid.response.status, 200) << paid.response.body;
    const std::string id = Orders().at(0)["id"].value();
    BankSays(std::stoll(id), "<merchant.response><retval>0</retval></merchant.response>");

    LogCapture log;
    auto res = Return("?OrderId=" + id);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 303);
    EXPECT_EQ(res.response.headers.Get("Location"), "https://portal.example/");
    EXPECT_EQ(Order(std::stoll(id))["state"], "1");
    EXPECT_TRUE(log.Has(Level::Info, "Payment order success: " + id)) << log.All();

    // Webmoney calling again: already settled, nothing asked or credited.
    log.Clear();
    EXPECT_EQ(Return("?OrderId=" + id).response.status, 303);
    EXPECT_TRUE(log.Has(Level::Error, "Payment order in Error or OK state")) << log.All();
    EXPECT_EQ(bank->Requests(kGet).size(), 1u);
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "297")});

    // Without OrderId: Info, and nothing else happens.
    log.Clear();
    EXPECT_EQ(Return("").response.status, 303);
    EXPECT_TRUE(log.Has(Level::Info, "Url Param 'OrderId' is missing")) << log.All();
    EXPECT_FALSE(log.Has(Level::Error, "Url Param 'OrderId' is missing")) << log.All();

    // An order of another provider is not asked about.
    int64_t alfa = Insert({});
    BankSays(alfa, "<merchant.response><retval>0</retval></merchant.response>");
    log.Clear();
    EXPECT_EQ(Return("?OrderId=" + std::to_string(alfa)).response.status, 303);
    EXPECT_EQ(Order(alfa)["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Payment order " + std::to_string(alfa) +
                                          " is not an order of webmoney, nothing to check"))
        << log.All();
    EXPECT_EQ(bank->Requests(kGet).size(), 1u);
    EXPECT_EQ(Credits().size(), 1u);
}

}  // namespace
