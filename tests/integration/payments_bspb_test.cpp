// BSPB acquiring: TKKPG documents posted with the client certificate to a
// fake bank that demands one; the create step, the status check with its
// crediting, and the return endpoint.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "payments/paymentsystems/bspb.hpp"
#include "payments_support.hpp"

namespace {

using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

// Checks payments made by exchanging XML documents with a fake bank over HTTPS, from creating the
// order to crediting it. A create reply supplies an OrderID and a SessionID, which are stored
// together as the transaction id, and the later status query is built from the two. Status answers
// are found by the OrderID in the query, so BankSays must use the same one as the inserted order.
// The checker pass and the customer's return both lead to that query and, on approval, to a credit
// at the fake core. Order states are "2" waiting, "1" paid and "0" failed.
constexpr const char* kExec = "/Exec";
// Used for the bank's replies and also for the documents expected from the portal, so the line
// break at its end is part of the exact body comparisons.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A complete entry that works as it stands; tests change single items using With. The empty test
// mode selects the test bank, and the description holds &, < and > so that the XML escaping is
// exercised.
paytest::Items BSPBItems() {
    const auto& certs = fakes::MakeTestCerts();
    return {
        {"Enabled", "yes"},
        {"Test mode(yes,no)", ""},
        {"Internal currency ID", "643"},
        {"Language", "RU"},
        {"Merchant code", "POS_1"},
        {"Currency for BSPB", "643"},
        {"Payment description", "Internet & <TV>"},
        {"Certificate file path", certs.client_cert},
        {"Certificate private key file path", certs.client_key},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// A status reply about the bank's order orderID.
std::string StatusReply(const std::string& status, const std::string& orderStatus, const std::string& orderID) {
    // The values are pasted in without escaping, so callers should pass plain text with no markup
    // characters.
    return std::string(kDecl) + "<TKKPG><Response><Operation>GetOrderStatus</Operation><Status>" + status +
           "</Status><Order><OrderID>" + orderID + "</OrderID><OrderStatus>" + orderStatus +
           "</OrderStatus></Order></Response></TKKPG>";
}

// The Alfabank fixture's orders and credits, with the entry "BSPB" (id 61)
// and two fake banks that demand a client certificate of the tests' CA. A
// status query is answered by the bank's OrderID it names (BankSays).
class BSPB : public paytest::AlfabankPortal {
protected:
    // The base fixture is set up first, so that the addresses and the payment system entry
    // assigned here are the ones in force during the test.
    void SetUp() override {
        AlfabankPortal::SetUp();
        certBank = fakes::NewFakeProvider({.https = true, .demand_client_cert = true});
        certProdBank = fakes::NewFakeProvider({.https = true, .demand_client_cert = true});
        testenv::SetSetting("bspb_test_api_url", certBank->BaseUrl());
        testenv::SetSetting("bspb_api_url", certProdBank->BaseUrl());
        testenv::SetSetting("web_customer_portal_api_url", "https://api.example/customer_api");
        core::SetPaymentSystemsForTests({Entry(61, 0, "BSPB", BSPBItems())});
        // One handler serves both banks. It takes the OrderID out of the posted document and looks
        // up the prepared answer, so the answers don't depend on the order in which the checker
        // asks.
        auto byOrder = [this](const fakes::FakeServer::Recorded& rec) {
            std::smatch m;
            std::string orderID;
            if (std::regex_search(rec.body, m, std::regex("<OrderID>([^<]*)</OrderID>"))) orderID = m[1];
            // The table of answers is shared with the test, which fills it while the servers are
            // already running, so it is read under the mutex.
            std::lock_guard<std::mutex> lock(mu);
            auto it = statuses.find(orderID);
            // An OrderID without a prepared answer gets status 30, which the checker takes as a
            // failed order. A test that forgets BankSays therefore sees state "0", not a waiting
            // order.
            return it == statuses.end() ? Answer(200, StatusReply("30", "", orderID)) : it->second;
        };
        certBank->SetHandler(byOrder);
        certProdBank->SetHandler(byOrder);
    }

    void TearDown() override {
        // Settings outlive a single test, so those made in SetUp are removed here, before the base
        // fixture takes down its own part.
        for (const char* key : {"bspb_test_api_url", "bspb_api_url", "web_customer_portal_api_url"}) testenv::UnsetSetting(key);
        AlfabankPortal::TearDown();
    }

    // Any status other than the default comes with the same ids and address, so a refusal in a
    // test can be due to the status alone.
    void ScriptCreate(const std::string& status = "00") {
        certBank->Script("POST", kExec,
                         Answer(200, std::string(kDecl) + "<TKKPG><Response><Operation>CreateOrder</Operation><Status>" +
                                         status +
                                         "</Status><Order><OrderID>123</OrderID><SessionID>ABC</SessionID>"
                                         "<URL>https://bspb.example/pay</URL></Order></Response></TKKPG>"));
    }

    http::ClientResult PayBSPB(const std::string& amount = "100") {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"BSPB","is_recurrent":false})");
    }

    // The txid is the bank's OrderID and SessionID joined by a comma, as the create step stores
    // them; nullopt stands for an order the bank never answered about. Another type makes an order
    // whose settings entry can't be found.
    int64_t InsertBSPB(const std::optional<std::string>& txid, int64_t type = 61) {
        return Insert({.name = "BSPB", .txid = txid, .type = type});
    }

    std::unique_ptr<fakes::FakeServer> certBank, certProdBank;
};

// Checks the reply, the row, the client certificate and the whole posted document for one
// successful create.
TEST_F(BSPB, CreateRegistersTheOrderWithTheCertificate) {
    ScriptCreate();
    LogCapture log;
    auto res = PayBSPB("150.5");
    ASSERT_TRUE(res.ok) << res.error;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    auto& o = orders[0];
    const std::string id = o["id"].value();
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.body, R"({"amount":150.5,"orderId":")" + id +
                                     R"(","formUrl":"https://bspb.example/pay?ORDERID=123\u0026SESSIONID=ABC","formData":""})"
                                     "\n");
    EXPECT_EQ(o["payment_system_type"], "61");
    EXPECT_EQ(o["payment_system_name"], "BSPB");
    EXPECT_EQ(o["state"], "2");
    // Both ids are kept in the one column, because the status query has to name the session as
    // well as the order.
    EXPECT_EQ(o["transaction_id"], "123,ABC");

    auto reqs = certBank->Requests(kExec);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/xml");
    // rfind with position 0 tests only whether the subject starts with this name, so further parts
    // of the subject don't matter. It proves that the configured certificate was the one
    // presented.
    EXPECT_EQ(reqs[0].client_cert_subject.rfind("CN=portal-test-client", 0), 0u);
    const std::string back = "https://api.example/customer_api/callbacks/bspb?OrderId=" + id;
    // 150.5 is sent as 15050 hundredths, and the description appears with &amp;, &lt; and &gt;.
    // Approval, cancel and decline all return to the same address, so the result has to come from
    // a status query and not from the address used.
    EXPECT_EQ(reqs[0].body, std::string(kDecl) +
                                "<TKKPG><Request><Operation>CreateOrder</Operation><Language>RU</Language><Order>"
                                "<Merchant>POS_1</Merchant><OrderType>Purchase</OrderType><Amount>15050</Amount>"
                                "<Currency>643</Currency><Description>Internet &amp; &lt;TV&gt;</Description>"
                                "<ApproveURL>" + back + "</ApproveURL><CancelURL>" + back + "</CancelURL><DeclineURL>" +
                                back + "</DeclineURL></Order></Request></TKKPG>");
    EXPECT_TRUE(certProdBank->Requests().empty());
    EXPECT_TRUE(log.Has(Level::Info, "Making BSPB with cert request: " + certBank->BaseUrl() + kExec)) << log.All();
}

// Looks only at what is sent and to which bank; the replies to the customer are not examined.
TEST_F(BSPB, CreateAmountsAndEndpoint) {
    struct Case {
        std::string what;
        paytest::Items items;
        std::string amount;
        std::string sent;
        bool production;
    };
    // 0.29 times 100 is slightly below 29 in binary floating point, so cutting off the fraction
    // would send 28. 0.125 gives exactly 12.5, and the half goes to the even 12.
    std::vector<Case> cases{
        {"whole", BSPBItems(), "100", "10000", false},
        {"cents", BSPBItems(), "0.29", "29", false},
        {"a half to the even one", BSPBItems(), "0.125", "12", false},
        {"production", With(BSPBItems(), "Test mode(yes,no)", "no"), "1", "100", true},
    };
    ScriptCreate();
    // An empty reply is enough from production, as the request is already recorded by the time the
    // portal tries to read it.
    certProdBank->Script("POST", kExec, Answer(200, ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests({Entry(61, 0, "BSPB", c.items)});
        certBank->ClearRequests();
        certProdBank->ClearRequests();
        PayBSPB(c.amount);
        auto reqs = (c.production ? certProdBank : certBank)->Requests(kExec);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_TRUE((c.production ? certBank : certProdBank)->Requests().empty());
        EXPECT_NE(reqs[0].body.find("<Amount>" + c.sent + "</Amount>"), std::string::npos) << reqs[0].body;
    }
}

// What becomes of the order depends on how far the request got: a readable refusal fails it, while
// an unreadable reply or a request that never reached the bank leaves it waiting.
TEST_F(BSPB, CreateFailures) {
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    const std::string closed = "https://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string reply;
        int status;
        std::string body;
        std::string state;      // of the one order written
        std::string logged;     // an Error line; "" when it is the decoder's own
        size_t bankRequests;
    };
    // A reply with status 00 but no session id counts as a refusal, since the order could never be
    // asked about later. The certificate and key cases fail on the portal's side, so the bank
    // records 0 requests.
    std::vector<Case> cases{
        {"bank refuses", [] {}, "30", 400, failed, "0", "BSPB request failed", 1},
        {"created without session id", [] {},
         std::string(kDecl) + "<TKKPG><Response><Status>00</Status><Order><OrderID>1</OrderID></Order></Response></TKKPG>",
         400, failed, "0", "BSPB request failed", 1},
        {"reply not TKKPG", [] {}, "<html><body>busy</body></html>", 200, "", "2", "", 1},
        {"reply not XML", [] {}, "busy", 200, "", "2", "", 1},
        {"certificate missing",
         [] {
             core::SetPaymentSystemsForTests(
                 {Entry(61, 0, "BSPB", With(BSPBItems(), "Certificate file path", "/nonexistent/cert.pem"))});
         },
         "00", 400, failed, "2", "BSPB request failed", 0},
        {"key of another certificate",
         [] {
             // The key file itself exists but belongs to another certificate, so the pair doesn't
             // match and no request is made.
             core::SetPaymentSystemsForTests({Entry(
                 61, 0, "BSPB", With(BSPBItems(), "Certificate private key file path", fakes::MakeTestCerts().other_key))});
         },
         "00", 400, failed, "2", "BSPB request failed", 0},
        {"bank unreachable", [&] { testenv::SetSetting("bspb_test_api_url", closed); }, "00", 400, failed, "2",
         "BSPB request failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        // Address and entry are both restored before arrange, because the cases replace one or the
        // other and their changes would carry over into the next.
        testenv::SetSetting("bspb_test_api_url", certBank->BaseUrl());
        core::SetPaymentSystemsForTests({Entry(61, 0, "BSPB", BSPBItems())});
        certBank->ClearRequests();
        c.arrange();
        // A reply of at most two characters is a status code to be wrapped in a full document;
        // anything longer is the whole body. "30" is wrapped, "busy" is sent as it is, so a raw
        // body in a new case needs at least three characters.
        if (c.reply.size() <= 2) {
            ScriptCreate(c.reply);
        } else {
            certBank->Script("POST", kExec, Answer(200, c.reply));
        }
        LogCapture log;
        auto res = PayBSPB();
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, c.body);
        auto orders = Orders();
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0]["state"], c.state);
        // Even the reply with OrderID 1 leaves no transaction id: half of the pair is not stored.
        EXPECT_EQ(orders[0]["transaction_id"], std::nullopt);
        EXPECT_EQ(certBank->Requests().size(), c.bankRequests);
        // For the undecodable replies logged is empty, and an empty prefix is satisfied by any
        // Error line.
        EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
    }
}

// Gives each bank answer an order of its own and checks them all in one pass.
TEST_F(BSPB, StatusTable) {
    struct Case {
        // A function and not a text, because most replies must name the order they are about, and
        // that name is known only when the row's index is.
        std::function<std::string(const std::string& bankOrder)> reply;
        std::string state;
    };
    // Each reply is about the order asked about (B and its number).
    auto reply = [](const std::string& status, const std::string& orderStatus) {
        // The inner function is called after the arguments are gone, so it has to hold copies of
        // the strings; capturing by reference would leave it with dangling ones.
        return [=](const std::string& bankOrder) { return StatusReply(status, orderStatus, bankOrder); };
    };
    auto fixed = [](const std::string& text) { return [=](const std::string&) { return text; }; };
    // Only the exact "APPROVED" with status 00 pays: in lower case it just keeps the order
    // waiting. Any other status fails the order whatever the OrderStatus says, an empty one
    // included. Text that isn't a TKKPG document leaves it waiting.
    std::vector<Case> cases{
        {reply("00", "APPROVED"), "1"},
        {reply("00", "approved"), "2"},
        {reply("00", "CREATED"), "2"},
        {reply("00", "ON-PAYMENT"), "2"},
        {reply("00", "CANCELED"), "0"},
        {reply("00", "DECLINED"), "0"},
        {reply("00", "REFUNDED"), "0"},
        {reply("00", "ERROR"), "0"},
        {reply("30", "APPROVED"), "0"},
        {reply("", "APPROVED"), "0"},
        {fixed("<Other><Response><Status>00</Status></Response></Other>"), "2"},
        {fixed("busy"), "2"},
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string bankOrder = "B" + std::to_string(i);
        // The third part checks that anything after the session id is ignored: "B0,S0,extra" must
        // still yield order B0 and session S0 in the query below.
        ids.push_back(InsertBSPB(bankOrder + ",S" + std::to_string(i) + ",extra"));
        BankSays(bankOrder, cases[i].reply(bankOrder));
    }
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply("B" + std::to_string(i)));
        EXPECT_EQ(Order(ids[i])["state"], cases[i].state);
    }
    // The orders share account 101, so it is the length of the list, one element, that shows only
    // a single row was credited.
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "195")});

    auto reqs = certBank->Requests(kExec);
    ASSERT_EQ(reqs.size(), cases.size());
    EXPECT_EQ(reqs[0].client_cert_subject.rfind("CN=portal-test-client", 0), 0u);
    EXPECT_EQ(reqs[0].body, std::string(kDecl) +
                                "<TKKPG><Request><Operation>GetOrderStatus</Operation><Language>RU</Language>"
                                "<SessionID>S0</SessionID><Order><Merchant>POS_1</Merchant><OrderID>B0</OrderID>"
                                "</Order></Request></TKKPG>");
}

// An approved order credits the order only when it is the bank's order that
// the order's transaction id names.
TEST_F(BSPB, AnApprovalOfAnotherOrderCreditsNothing) {
    // The order member holds raw XML so that a case can leave the OrderID element out altogether,
    // which StatusReply can't do.
    struct Case {
        std::string what;
        std::string order;    // the Order element's content
        std::string differs;  // "" when the order is credited
    };
    // An answer without an OrderID is accepted, but an empty OrderID counts as a different one and
    // is refused. The comparison respects case, so "b5" is not "B5".
    std::vector<Case> cases{
        {"the genuine answer", "<OrderID>B5</OrderID><OrderStatus>APPROVED</OrderStatus>", ""},
        {"no OrderID in the answer", "<OrderStatus>APPROVED</OrderStatus>", ""},
        {"another order", "<OrderID>123</OrderID><OrderStatus>APPROVED</OrderStatus>",
         R"(OrderID "123" (this order's "B5"))"},
        {"another order in other case", "<OrderID>b5</OrderID><OrderStatus>APPROVED</OrderStatus>",
         R"(OrderID "b5" (this order's "B5"))"},
        {"an empty OrderID", "<OrderID></OrderID><OrderStatus>APPROVED</OrderStatus>",
         R"(OrderID "" (this order's "B5"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        // The core's recorded requests are cleared along with the orders, so that a credit from an
        // earlier case can't be taken for one of this case.
        coreFake.ClearRequests();
        const int64_t id = InsertBSPB("B5,S5");
        // The answer is filed under B5, the order the portal asks about, whatever OrderID the
        // document inside then claims.
        BankSays("B5", std::string(kDecl) +
                           "<TKKPG><Response><Operation>GetOrderStatus</Operation><Status>00</Status>"
                           "<Order>" +
                           c.order + "</Order></Response></TKKPG>");
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        ExpectPaidAnswerTaken(log, id, "BSPB", c.differs, Credit(101, "195"));
    }
}

// Separates orders that can never be checked, which fail, from those whose check or credit may
// still succeed later, which stay waiting.
TEST_F(BSPB, CheckFailures) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::optional<std::string> txid;
        int64_t type;
        std::string state;
        std::string logged;
        size_t bankRequests;
    };
    // Without a session id no status query can be built, so "B1" alone fails the order with 0 bank
    // requests. The refusing core comes last because its scripted 500 isn't withdrawn between
    // cases.
    std::vector<Case> cases{
        {"no settings entry", [] {}, "B1,S1", 999, "0", "Payment system with id: 999 not found", 0},
        {"transaction id without session", [] {}, "B1", 61, "0", "Payment order ", 0},
        {"certificate missing",
         [] {
             core::SetPaymentSystemsForTests(
                 {Entry(61, 0, "BSPB", With(BSPBItems(), "Certificate file path", "/nonexistent/cert.pem"))});
         },
         "B1,S1", 61, "2", "BSPB request failed", 0},
        {"core refuses the credit", [&] { coreFake.Script("POST", kPayments, Answer(500, "{}")); }, "B1,S1", 61, "2",
         "Payment order not credited by the core, left waiting: ", 1},
    };
    // The approval stands for the whole loop, so any order that isn't paid was held back by its
    // case's arrangement.
    BankSays("B1", StatusReply("00", "APPROVED", "B1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        core::SetPaymentSystemsForTests({Entry(61, 0, "BSPB", BSPBItems())});
        certBank->ClearRequests();
        c.arrange();
        int64_t id = InsertBSPB(c.txid, c.type);
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_EQ(certBank->Requests().size(), c.bankRequests);
        EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
    }
    // Credits counts what was posted to the core, refused or not: just the last case gets far
    // enough to post one.
    EXPECT_EQ(Credits().size(), 1u);
}

// The customer's return alone must settle the order: no checker pass is run here. An order without
// a transaction id fails, as there is nothing to ask the bank about.
TEST_F(BSPB, ReturnForAnOrderThatNeverReachedTheBankFailsIt) {
    int64_t lost = InsertBSPB(std::nullopt);
    int64_t paid = InsertBSPB("B7,S7");
    BankSays("B7", StatusReply("00", "APPROVED", "B7"));
    for (int64_t id : {lost, paid}) {
        auto res = Get("/customer_api/callbacks/bspb?OrderId=" + std::to_string(id));
        ASSERT_TRUE(res.ok) << res.error;
        // Both customers are sent on to the same portal page, so the redirect doesn't reveal
        // whether the payment succeeded.
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(res.response.headers.Get("Location"), "https://portal.example/");
    }
    EXPECT_EQ(Order(lost)["state"], "0");
    EXPECT_EQ(Order(paid)["state"], "1");
    // The single request is for the paid order; the lost one is failed without contacting the
    // bank.
    EXPECT_EQ(certBank->Requests().size(), 1u);
    EXPECT_EQ(Credits().size(), 1u);
}

}  // namespace
