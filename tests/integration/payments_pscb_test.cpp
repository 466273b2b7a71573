// PSCB acquiring: the create step (no provider call: a ready form for the
// payment page), the signed status check with its crediting, and the return
// endpoint on GET and POST.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "fakes/process.hpp"
#include "dictionary/dictionary.hpp"
#include "fakes/settings.hpp"
#include "json/json.hpp"
#include "payments/paymentsystems/pscb.hpp"
#include "payments_support.hpp"

namespace {

using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

constexpr const char* kCheckPath = "/merchantApi/checkPayment";

// Baseline entry, varied through With. Unlike PSBank's, the order prefix may be any text: "web-"
// with order 42 gives "web-42", without padding. Here too an empty test mode means the test
// provider.
paytest::Items PSCBItems() {
    return {
        {"Enabled", "yes"},
        {"Test mode(yes,no)", ""},
        {"Internal currency ID", "643"},
        {"Order number prefix", "web-"},
        {"Language", "ru"},
        {"Receipt enabled", "no"},
        {"Receipt service name", "Internet"},
        {"Receipt tax", "none"},
        {"Market place", "mp1"},
        {"Secret key", "s3cr&t"},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// EVP_EncodeBlock writes four characters for every started group of three bytes plus a terminating
// zero, and returns the length without that zero. For 5 bytes the buffer is 4 * 2 + 1 = 9 and the
// result 8 characters; empty input gives an empty string. The resize drops the terminator.
std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The Alfabank fixture's orders, credits and fake providers, with the entry
// "PSCB Acquiring" (id 51). Each provider answers a check by the orderId it
// names (BankSays); an unknown one gets STATUS_FAILURE.
class PSCB : public paytest::AlfabankPortal {
protected:
    // Runs after the base SetUp because it needs the addresses of the fake servers. The portal's
    // API address is set apart from the portal address: callbacks are built on the first, while
    // the customer is sent back to the second.
    void SetUp() override {
        AlfabankPortal::SetUp();
        testenv::SetSetting("pscb_test_api_url", bank->BaseUrl());
        testenv::SetSetting("pscb_api_url", prodBank->BaseUrl());
        testenv::SetSetting("web_customer_portal_api_url", "https://api.example/customer_api/");
        core::SetPaymentSystemsForTests({Entry(51, 0, "PSCB Acquiring", PSCBItems())});
        // Checks arrive as JSON, not as a form, so the order number is read from the body. If the
        // body does not parse or has no orderId, the lookup uses an empty string. The lock covers
        // only the map shared with the test.
        auto byOrder = [this](const fakes::FakeServer::Recorded& rec) {
            json::Value body;
            std::string orderId;
            if (json::Unmarshal(rec.body, body, json::Mode::Strict) && body.Find("orderId"))
                orderId = body.Find("orderId")->string;
            std::lock_guard<std::mutex> lock(mu);
            auto it = statuses.find(orderId);
            return it == statuses.end() ? Answer(200, R"({"status":"STATUS_FAILURE"})") : it->second;
        };
        bank->SetHandler(byOrder);
        prodBank->SetHandler(byOrder);
    }

    // Clears the three settings added in SetUp before the base fixture is taken down.
    void TearDown() override {
        for (const char* key : {"pscb_test_api_url", "pscb_api_url", "web_customer_portal_api_url"}) testenv::UnsetSetting(key);
        AlfabankPortal::TearDown();
    }

    // The amount goes into the JSON unquoted and must be the text of a number.
    http::ClientResult PayPSCB(const std::string& amount) {
        return Pay(R"({"amount":)" + amount +
                   R"(,"account":101,"payment_system":"PSCB Acquiring","is_recurrent":false})");
    }

    // With the transaction id the create step gives it: the order name, ":" and its own id.
    int64_t InsertPSCB(int64_t type = 51) {
        // Inserted with a placeholder and then rewritten, since the transaction id contains the
        // row's own id: row 42 gets "PSCB Acquiring:42".
        const int64_t id = Insert({.name = "PSCB Acquiring", .txid = "PSCB Acquiring:x", .type = type});
        tdb.Exec("UPDATE payment_orders SET transaction_id = CONCAT('PSCB Acquiring:', id) WHERE id = " +
                 std::to_string(id));
        return id;
    }
};

// The expected form is rebuilt from the stored order's id with the same message and signature
// functions, so the test pins what goes into them and how the parts are joined.
TEST_F(PSCB, CreateWritesTheOrderAndAnswersTheSignedForm) {
    struct Case {
        std::string what;
        paytest::Items items;
        std::string amount;
        bool production;
    };
    std::vector<Case> cases{
        {"test mode", PSCBItems(), "250", false},
        {"production, receipt", With(With(PSCBItems(), "Test mode(yes,no)", "no"), "Receipt enabled", "yes"), "100.5",
         true},
        {"empty prefix", With(PSCBItems(), "Order number prefix", ""), "7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests({Entry(51, 0, "PSCB Acquiring", c.items)});
        auto res = PayPSCB(c.amount);
        ASSERT_TRUE(res.ok) << res.error;
        // Orders from earlier cases remain in the table; the last one belongs to this case.
        auto o = Orders().back();
        const std::string id = o["id"].value();
        EXPECT_EQ(o["payment_system_type"], "51");
        EXPECT_EQ(o["payment_system_name"], "PSCB Acquiring");
        EXPECT_EQ(o["personal_account_id"], "101");
        EXPECT_EQ(o["amount"], c.amount);
        EXPECT_EQ(o["state"], "2");
        EXPECT_EQ(o["transaction_id"], "PSCB Acquiring:" + id);

        auto ps = Entry(51, 0, "PSCB Acquiring", c.items);
        // The return address uses the API address from SetUp and the bare id, while the prefix
        // goes only into the message's orderId.
        const std::string message = paymentsystems::PSCBPaymentMessage(
            ps, std::stoll(id), 101, std::stod(c.amount),
            "https://api.example/customer_api/callbacks/pscb?OrderId=" + id);
        EXPECT_NE(message.find(R"("orderId":")" + ps.Find("Order number prefix") + id + "\""), std::string::npos)
            << message;
        // The message has a "data" part only when the receipt is enabled. The case is recognised
        // by its title, so renaming it in the table means changing the text here as well.
        EXPECT_EQ(message.find(R"("data")") != std::string::npos, c.what == "production, receipt") << message;
        // The signature is taken over the plain message, not over its Base64 text, and the Base64
        // goes into the form without percent encoding.
        const std::string form = "marketPlace=mp1&message=" + Base64(message) +
                                 "&signature=" + paymentsystems::PSCBSignature(message, "s3cr&t");
        std::string expected;
        // The form's target is "/pay" on the test or production address, chosen by the mode.
        // Nothing is sent there by the create step; the address is only handed to the page.
        ASSERT_TRUE(json::Marshal(dictionary::AcquireResponse{std::stod(c.amount), id,
                                                              (c.production ? prodBank : bank)->BaseUrl() + "/pay",
                                                              form},
                                  expected));
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
        EXPECT_EQ(res.response.body, expected + "\n");
    }
    // The create step asks the provider nothing.
    EXPECT_TRUE(bank->Requests().empty());
    EXPECT_TRUE(prodBank->Requests().empty());
}

// A body that does not decode gets 200 with nothing in it, while a failure after decoding gets 400
// with a JSON error. The provider address is read before the order is written, which is why that
// case leaves no row.
TEST_F(PSCB, CreateRefusals) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string body;
        int status;
        std::string reply;
        size_t orders;
    };
    const std::string request = R"({"amount":10,"account":101,"payment_system":"PSCB Acquiring"})";
    std::vector<Case> cases{
        {"body not a payment request", [] {}, "amount=10", 200, "", 0},
        {"provider address not set", [] { testenv::UnsetSetting("pscb_test_api_url"); }, request, 400,
         "{\"error\":\"Payment failed\"}\n", 0},
        {"transaction id not stored", [this] { FailOrderUpdates(true); }, request, 400,
         "{\"error\":\"Payment failed\"}\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::SetSetting("pscb_test_api_url", bank->BaseUrl());
        c.arrange();
        auto res = Pay(c.body);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, c.reply);
        EXPECT_EQ(Orders().size(), c.orders);
    }
}

// Paid means the status STATUS_SUCCESS and the payment state "end" together. Field names match in
// any case, but values do not: "status_success" leaves the order waiting.
TEST_F(PSCB, StatusTable) {
    struct Case {
        std::string reply;
        std::string state;
    };
    std::vector<Case> cases{
        {R"({"status":"STATUS_SUCCESS","payment":{"state":"end"}})", "1"},
        {R"({"STATUS":"STATUS_SUCCESS","Payment":{"State":"end","amount":1}})", "1"},
        {R"({"status":"STATUS_SUCCESS","payment":{"state":"sent"}})", "2"},
        {R"({"status":"STATUS_SUCCESS","payment":{"state":"rej"}})", "2"},  // declined still waits
        {R"({"status":"STATUS_SUCCESS"})", "2"},
        {R"({"status":"status_success","payment":{"state":"end"}})", "2"},
        {R"({"status":"STATUS_FAILURE","payment":{"state":"end"}})", "2"},
        {R"({"status":"STATUS_SUCCESS","payment":{"state":1}})", "2"},  // another type: undecodable
        {"not json", "2"},
    };
    std::vector<int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(InsertPSCB());
        // The key is the prefix and the plain id, the same text the check sends as orderId.
        BankSays("web-" + std::to_string(ids.back()), c.reply);
    }
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        EXPECT_EQ(Order(ids[i])["state"], cases[i].state);
    }
    // The two paid rows give one credit each, 200 less 2.5 percent.
    EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(101, "195"), Credit(101, "195")}));

    auto reqs = bank->Requests(kCheckPath);
    ASSERT_EQ(reqs.size(), cases.size());
    // Built as exact text, field order included, because the signature is computed over these very
    // bytes.
    const std::string body = R"({"orderId":"web-)" + std::to_string(ids[0]) + R"(","marketPlace":"mp1"})";
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
    // The signature travels in a header and covers the whole body, keyed with the entry's "Secret
    // key".
    EXPECT_EQ(reqs[0].headers.Get("Signature"), paymentsystems::PSCBSignature(body, "s3cr&t"));
}

// Only a missing settings entry fails the order. An unreachable provider or a refusal by the core
// leaves it waiting in state "2".
TEST_F(PSCB, CheckFailures) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        int64_t type;
        std::string state;
        std::string logged;
    };
    std::vector<Case> cases{
        {"no settings entry", [] {}, 999, "0", "Payment system with id: 999 not found"},
        {"provider unreachable", [&] { testenv::SetSetting("pscb_test_api_url", closed); }, 51, "2",
         "PSCB Acquiring request failed"},
        {"core refuses the credit", [&] { coreFake.Script("POST", kPayments, Answer(500, "{}")); }, 51, "2",
         "Payment order not credited by the core, left waiting: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("pscb_test_api_url", bank->BaseUrl());
        // Comes after the address is restored, otherwise the unreachable address set by one case
        // would be overwritten or carried into the next.
        c.arrange();
        int64_t id = InsertPSCB(c.type);
        // The provider would confirm every payment, so an order that is not credited shows the
        // effect of the arranged failure.
        BankSays("web-" + std::to_string(id), R"({"status":"STATUS_SUCCESS","payment":{"state":"end"}})");
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
    }
    // The single posting is the one the core refused; the other two cases stop before crediting.
    EXPECT_EQ(Credits().size(), 1u);
}

// Both methods must settle the order named in the query and redirect to the portal.
TEST_F(PSCB, ReturnOnGetAndPost) {
    for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        // Each method needs a fresh order, since one that is already settled would not show that
        // the second method works.
        int64_t id = InsertPSCB();
        BankSays("web-" + std::to_string(id), R"({"status":"STATUS_SUCCESS","payment":{"state":"end"}})");
        http::ClientRequest req;
        req.method = method;
        req.url = base + "/customer_api/callbacks/pscb?OrderId=" + std::to_string(id);
        if (method == "POST") {
            req.body = "OrderId=999999";  // form fields are not read
            req.has_body = true;
            req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        }
        auto res = http::Do(req);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(res.response.headers.Get("Location"), "https://portal.example/");
        // For POST this also shows which id was used: the body names 999999, yet the order from
        // the query is the one settled.
        EXPECT_EQ(Order(id)["state"], "1");
    }
    EXPECT_EQ(Credits().size(), 2u);
}

}  // namespace
