// PayKeeper acquiring against a fake PayKeeper server: token, invoice
// preview and the order it writes, and the invoice status through the
// checker with its crediting.

#include <gtest/gtest.h>

#include <functional>

#include "fakes/process.hpp"
#include "payments/paymentsystems/paykeeper.hpp"
#include "payments_support.hpp"

namespace {

using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

// Paths as the fake server records them. The leading "/pk/" comes from the Payment URL that
// Items() sets, so the two must change together. The handler compares whole strings, so the
// trailing slash of the token path counts.
constexpr const char* kToken = "/pk/info/settings/token/";
constexpr const char* kPreview = "/pk/change/invoice/preview";
constexpr const char* kInvoiceStatus = "/pk/info/invoice/byid";
// Base64 of the Username and Password values in Items(); change one of those and this header value
// must follow.
constexpr const char* kAuth = "Basic cGstdXNlcjpzM2NyZXQ=";  // pk-user:s3cret

// The fake server answers an invoice status by the id it names (BankSays);
// an id it was not told about gets "expired".
class PayKeeper : public paytest::AlfabankPortal {
protected:
    // Gives each test one PayKeeper entry and a server on which creating a payment succeeds. Tests
    // script single paths on top of this to make one step go wrong.
    void SetUp() override {
        AlfabankPortal::SetUp();
        SetEntry(Items());
        // Token and preview are matched by path; whatever else arrives is treated as a status
        // question and looked up by its "id" query parameter.
        bank->SetHandler([this](const fakes::FakeServer::Recorded& rec) {
            if (rec.path == kToken) return Answer(200, R"({"token":"tk-secret-1"})");
            if (rec.path == kPreview)
                return Answer(200, R"({"invoice_id":"20240101-7","invoice_url":"https://pk.example/bill/7"})");
            // The handler shares `statuses` with the test that fills it, so the lookup and the
            // copy of the reply both happen under `mu`.
            std::lock_guard<std::mutex> lock(mu);
            auto it = statuses.find(http::FirstValue(http::ParseQuery(rec.query), "id"));
            return it == statuses.end() ? Answer(200, R"({"status":"expired"})") : it->second;
        });
    }

    // Built on each call because the bank's address is only known at run time. The "&" and the
    // spaces in the service name exercise form encoding, and the 2.5 percent fee turns an order of
    // 200 into a credit of 195.
    paytest::Items Items() {
        return {
            {"Enabled", "yes"},
            {"Username", "pk-user"},
            {"Password", "s3cret"},
            {"Payment URL", bank->BaseUrl() + "/pk/"},
            {"Service name", "Internet & TV"},
            {"Internal currency ID", "643"},
            {"Payment fees(Percent)", "2.5"},
            {"Payment method ID", "7"},
            {"Turn on inet after payment(1,0)", "1"},
        };
    }

    // An empty sequence takes back what an earlier case scripted for that path, so the handler
    // from SetUp answers again.
    void ClearScripts() {
        bank->ScriptSequence("GET", kToken, {});
        bank->ScriptSequence("POST", kPreview, {});
    }

    // Replaces the whole list of payment systems with one entry, 51. That id is also the default
    // order type in InsertPK, while an order of type 999 finds no entry.
    void SetEntry(const paytest::Items& items) { core::SetPaymentSystemsForTests({Entry(51, 0, "PayKeeper", items)}); }

    // The amount is pasted into the JSON as it stands, so it must be written as a JSON number.
    http::ClientResult PayPK(const std::string& amount = "100") {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"PayKeeper"})");
    }

    // Puts a waiting order straight into the table, so status tests need neither a token nor an
    // invoice. The amount is fixed at 200.
    int64_t InsertPK(const std::string& txid, int64_t type = 51, int64_t account = 101) {
        return Insert({.name = "PayKeeper", .txid = txid, .amount = 200, .type = type, .account = account});
    }
};

TEST_F(PayKeeper, CreateTakesATokenAndAnInvoice) {
    // A user of its own, because id and address are sent on to PayKeeper. The "+" in the address
    // must go out as %2B, since a bare plus in form data is read as a space.
    db::User ann;
    ann.ID = 1;
    ann.Login = "ann";
    ann.Email = "ann+pay@example.com";
    ann.Groups = {3};
    cookie = testenv::SessionCookie(ann);
    LogCapture log;
    auto res = PayPK("12.5");
    ASSERT_TRUE(res.ok) << res.error;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    // The generated order id has to turn up both in the answer to the customer and in the preview
    // form, so it is read from the table first.
    const std::string id = orders[0]["id"].value();
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.response.body,
              R"({"amount":12.5,"orderId":")" + id + R"(","formUrl":"https://pk.example/bill/7","formData":""})" "\n");
    EXPECT_EQ(orders[0]["payment_system_type"], "51");
    EXPECT_EQ(orders[0]["payment_system_name"], "PayKeeper");
    EXPECT_EQ(orders[0]["amount"], "12.5");
    // State 2 is waiting: an invoice is not yet a payment, and the order leaves this state through
    // the checker, to 1 when paid or 0 when failed.
    EXPECT_EQ(orders[0]["state"], "2");
    EXPECT_EQ(orders[0]["transaction_id"], "20240101-7");

    auto token = bank->Requests(kToken);
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].method, "GET");
    EXPECT_EQ(token[0].headers.Get("Authorization"), kAuth);
    auto preview = bank->Requests(kPreview);
    ASSERT_EQ(preview.size(), 1u);
    EXPECT_EQ(preview[0].method, "POST");
    EXPECT_EQ(preview[0].headers.Get("Authorization"), kAuth);
    EXPECT_EQ(preview[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(preview[0].headers.Get("Content-Length"), std::to_string(preview[0].body.size()));
    // The whole body is compared, so field order matters: names are sorted alphabetically. The
    // amount 12.5 is sent with two decimals as 12.50, while the answer to the customer keeps 12.5.
    EXPECT_EQ(preview[0].body, "client_email=ann%2Bpay%40example.com&clientid=1&order_id=" + id +
                                   "&pay_amount=12.50&service_name=Internet+%26+TV&token=tk-secret-1");
    EXPECT_TRUE(log.Has(Level::Info, "Making PayKeeper request")) << log.All();
    EXPECT_TRUE(log.Has(Level::Debug, "PayKeeper token request: " + bank->BaseUrl() + kToken)) << log.All();
    // Request URLs are logged, but neither the token from the reply nor the password may appear at
    // any captured level.
    EXPECT_EQ(log.All().find("tk-secret-1"), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find("s3cret"), std::string::npos) << log.All();
}

TEST_F(PayKeeper, FailedCreates) {
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    // Nothing is expected to listen on this port, so the connection itself fails and no reply is
    // ever read.
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort()) + "/pk/";
    struct Case {
        std::string what;
        std::function<void()> arrange;
        int status;
        std::string body;
        std::string logged;  // an Error line (prefix)
        size_t orders;       // written, each left in wait without transaction id
    };
    // The order count shows how far the create step got. A token failure comes before the order is
    // written and leaves 0 rows; a preview failure comes after it and leaves 1. An empty log
    // prefix accepts any Error line.
    std::vector<Case> cases{
        {"server unreachable", [&] { SetEntry(With(Items(), "Payment URL", closed)); }, 400, failed,
         "Get token request failed: ", 0},
        {"token reply not JSON", [&] { bank->Script("GET", kToken, Answer(200, "<html/>")); }, 400, failed,
         "Decode request data failed: ", 0},
        {"preview reply not JSON", [&] { bank->Script("POST", kPreview, Answer(500, "<html/>")); }, 400, failed, "",
         1},
        {"preview without invoice id", [&] { bank->Script("POST", kPreview, Answer(200, R"({"invoice_url":"u"})")); },
         400, failed, "PayKeeper invoice without id for payment order ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows, entry and scripts outlast a case, so they are reset first; arrange() must run
        // after that or its change would be undone.
        tdb.Exec("DELETE FROM payment_orders");
        SetEntry(Items());
        ClearScripts();
        c.arrange();
        LogCapture log;
        auto res = PayPK();
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, c.body);
        EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
        auto orders = Orders();
        ASSERT_EQ(orders.size(), c.orders);
        for (auto& o : orders) {
            EXPECT_EQ(o["state"], "2");
            // The column stays NULL, which is not the same as an empty string.
            EXPECT_EQ(o["transaction_id"], std::nullopt);
        }
    }

    // A preview without a whole reply: an empty reply, the order left waiting.
    struct Broken {
        std::string what;
        bool noReply;  // else the body breaks off
        std::string logged;
    };
    for (const Broken& b : {Broken{"no reply", true, "Pay request failed: "}, Broken{"body cut", false, ""}}) {
        SCOPED_TRACE(b.what);
        tdb.Exec("DELETE FROM payment_orders");
        ClearScripts();
        // The reply text itself is good, so a missing transaction id can only come from the broken
        // delivery.
        fakes::FakeServer::Reply broken = Answer(200, R"({"invoice_id":"1","invoice_url":"https://pk.example/1"})");
        // One flag is set per case: either the connection closes before any reply, or the reply
        // starts and its body ends early.
        broken.close_without_reply = b.noReply;
        broken.break_body = !b.noReply;
        bank->Script("POST", kPreview, broken);
        LogCapture log;
        auto res = PayPK();
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.body, "");
        EXPECT_TRUE(log.HasPrefix(Level::Error, b.logged)) << log.All();
        // The response line is logged for a whole reply only, so neither case may produce it.
        EXPECT_FALSE(log.HasPrefix(Level::Info, "PayKeeper response: ")) << log.All();
        ASSERT_EQ(Orders().size(), 1u);
        EXPECT_EQ(Orders()[0]["transaction_id"], std::nullopt);
    }

    // A token reply without a token: the preview goes out with an empty one.
    tdb.Exec("DELETE FROM payment_orders");
    // The loop above left a cut preview scripted; without this the request below would meet it
    // again.
    ClearScripts();
    bank->ClearRequests();
    bank->Script("GET", kToken, Answer(200, R"({"result":"ok"})"));
    EXPECT_EQ(PayPK().response.status, 200);
    ASSERT_EQ(bank->Requests(kPreview).size(), 1u);
    // The token is the last form field, so ending in "&token=" proves that its value is empty.
    EXPECT_TRUE(bank->Requests(kPreview)[0].body.ends_with("&token=")) << bank->Requests(kPreview)[0].body;

    // A body that is not a payment request: 400 and nothing asked.
    bank->ClearRequests();
    http::Request req;
    http::Response resp;
    // Calls the create step directly, without the route, with JSON that breaks off after its first
    // character.
    paymentsystems::PayKeeper(testenv::TestLedger(), req, resp, "{");
    EXPECT_EQ(resp.status, 400);
    EXPECT_TRUE(bank->Requests().empty());
}

TEST_F(PayKeeper, StatusTable) {
    struct Case {
        std::string reply;
        std::string state;  // after one checker pass
    };
    // Only the exact word "paid" settles an order; "Paid" fails it. An empty or missing status
    // also fails it, while a reply that cannot be decoded, such as a number for the status, says
    // nothing and leaves it waiting.
    std::vector<Case> cases{
        {R"({"status":"paid","id":"x"})", "1"},
        {R"({"status":"created"})", "2"},
        {R"({"status":"sent"})", "2"},
        {R"({"status":"Paid"})", "0"},
        {R"({"status":"expired"})", "0"},
        {R"({"status":""})", "0"},
        {R"({})", "0"},
        {R"({"status":5})", "2"},
        {"<html>error</html>", "2"},
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each order gets its own invoice id and account, 1000 plus its index, so one pass covers
        // the table and a credit can be traced to its row.
        ids.push_back(InsertPK("INV-" + std::to_string(i), 51, 1000 + static_cast<int64_t>(i)));
        BankSays("INV-" + std::to_string(i), cases[i].reply);
    }
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        EXPECT_EQ(Order(ids[i])["state"], cases[i].state);
    }
    // Exactly one credit, for row 0: 200 less 2.5 percent is 195.
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(1000, "195")});
    auto reqs = bank->Requests(kInvoiceStatus);
    // One question for each order, so an undecodable reply is not asked again within the pass.
    ASSERT_EQ(reqs.size(), cases.size());
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].query, "id=INV-0");
    EXPECT_EQ(reqs[0].headers.Get("Authorization"), kAuth);
    EXPECT_TRUE(log.HasPrefix(Level::Error, "CheckPay failed, can't parse response: ")) << log.All();
}

TEST_F(PayKeeper, StatusCheckFailures) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        int64_t type;
        std::string state;
        std::string logged;
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort()) + "/pk/";
    // An order whose settings entry is gone is failed, but an unreachable server or a refusing
    // core leaves it waiting, because neither shows that the customer did not pay.
    std::vector<Case> cases{
        {"no settings entry", [] {}, 999, "0", "Payment system with id: 999 not found"},
        {"server unreachable", [&] { SetEntry(With(Items(), "Payment URL", closed)); }, 51, "2",
         "CheckPay request failed: "},
        {"core refuses the credit", [&] { coreFake.Script("POST", kPayments, Answer(500, "{}")); }, 51, "2",
         "Payment order not credited by the core, left waiting: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        // Restores the entry a case may have replaced. What a case scripts on the core is not
        // taken back here, which matters when adding cases after that one.
        SetEntry(Items());
        c.arrange();
        const int64_t id = InsertPK("INV-F", c.type);
        // The bank says "paid" in every case, so any other outcome is due to the arranged failure.
        BankSays("INV-F", R"({"status":"paid"})");
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
    }
}

}  // namespace
