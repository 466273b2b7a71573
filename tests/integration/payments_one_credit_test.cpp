// One provider payment credits one order, for every provider that stores its
// payment's id on the order: two waiting orders that carry the same id (a
// bank that handed one id out twice) are credited once, whichever way they
// are settled and however many settle at once, and the create step stores no
// id that another order holds, of its own entry or of another entry that
// reaches the same provider. One fake bank serves every provider's paths
// and says every payment it is asked about is paid.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "orders_read_pause.hpp"
#include "payments/paymentsystems/paypal.hpp"
#include "payments_tinkoff_support.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;

constexpr const char* kBSPBDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A provider as these tests drive it.
struct Provider {
    std::string entry;      // its settings entry: payment_system of a request
    std::string orderName;  // payment_system_name of its orders
    int64_t type;           // its entry's id
    std::string txid;       // a transaction id of the form it stores
    std::string returnPath; // its return endpoint, "" when it has none
};

const std::vector<Provider>& Providers() {
    static const std::vector<Provider> providers{
        {"Sberbank", "sberbank", 11, "sb-7f3a", ""},
        {"Tinkoff", "tinkoff", 31, "Tinkoff:7001", "/customer_api/callbacks/tinkoff"},
        {"BSPB", "BSPB", 61, "123,ABC", "/customer_api/callbacks/bspb"},
        {"PayPal", "paypal", 41, "5O190127TN", ""},
        {"Yandex", "yandex", 71, "2c5-ya", "/customer_api/callbacks/yandex"},
        {"YooKassaV3", "YooKassaV3", 72, "2c5-yk", "/customer_api/callbacks/yookassav3"},
        {"PayKeeper", "PayKeeper", 51, "20240101-7", ""},
    };
    return providers;
}

paytest::Items Common(paytest::Items items) {
    for (auto kv : paytest::Items{{"Enabled", "yes"},
                                  {"Internal currency ID", "643"},
                                  {"Payment fees(Percent)", "2.5"},
                                  {"Payment method ID", "7"},
                                  {"Turn on inet after payment(1,0)", "1"}})
        items.push_back(kv);
    return items;
}

class OneCredit : public paytest::AlfabankPortal {
protected:
    void SetUp() override {
        AlfabankPortal::SetUp();
        const auto& certs = fakes::MakeTestCerts();
        for (const char* key : {"tinkoff_test_api_url", "bspb_test_api_url", "paypal_test_api_url", "yookassa_api_url"})
            testenv::SetSetting(key, bank->BaseUrl());
        testenv::SetSetting("yandex_api_url", bank->BaseUrl() + "/");
        testenv::SetSetting("web_customer_portal_api_url", "https://api.example/customer_api");
        paymentsystems::SetPayPalTokenForTests("A21AAtok-1");
        const paytest::Items yandex{{"Shop Key", "shop-1"}, {"API Key", "key"}, {"Return URL", "https://api.example/"}};
        core::SetPaymentSystemsForTests({
            Entry(11, 0, "Sberbank", paytest::SberbankItems()),
            Entry(31, 0, "Tinkoff", paytest::TinkoffItems()),
            Entry(61, 0, "BSPB",
                  Common({{"Merchant code", "POS_1"},
                          {"Language", "RU"},
                          {"Currency for BSPB", "643"},
                          {"Certificate file path", certs.client_cert},
                          {"Certificate private key file path", certs.client_key}})),
            Entry(41, 0, "PayPal", Common({{"Client ID", "client-1"}, {"Secret", "pp"}, {"Currency for PayPal", "USD"}})),
            Entry(71, 0, "Yandex", Common(paytest::With(yandex, "Currency for Yandex", "RUB"))),
            Entry(72, 0, "YooKassaV3", Common(paytest::With(yandex, "Currency for YooKassa", "RUB"))),
            Entry(51, 0, "PayKeeper",
                  Common({{"Username", "pk"}, {"Password", "pw"}, {"Payment URL", bank->BaseUrl() + "/pk/"}})),
        });
        bank->SetHandler([this](const fakes::FakeServer::Recorded& rec) { return BankAnswer(rec); });
    }

    void TearDown() override {
        paymentsystems::SetPayPalTokenForTests("");
        for (const char* key : {"tinkoff_test_api_url", "bspb_test_api_url", "paypal_test_api_url", "yookassa_api_url",
                                "yandex_api_url", "web_customer_portal_api_url"})
            testenv::UnsetSetting(key);
        AlfabankPortal::TearDown();
        bank.reset();  // its handler reads this fixture
    }

    // Every status query is answered paid; every payment started gets the id
    // `created`. While `gate` is set, a status query is answered only once a
    // second one has come (or after two seconds).
    fakes::FakeServer::Reply BankAnswer(const fakes::FakeServer::Recorded& rec) {
        const std::string& p = rec.path;
        std::string created;
        {
            std::lock_guard<std::mutex> lock(mu);
            created = createdID;
        }
        if (p == "/payment/rest/register.do")
            return Answer(200, R"({"orderId":")" + created + R"(","formUrl":"https://bank.example/pay"})");
        if (p == "/v2/Init")
            return Answer(200, R"({"Success":true,"ErrorCode":"0","PaymentId":")" + created.substr(8) +
                                   R"(","PaymentURL":"https://securepay.example/new"})");
        if (rec.method == "POST" && (p == "/v3/payments" || p == "/api/v3/payments"))
            return Answer(200, R"({"id":")" + created +
                                   R"(","status":"pending","confirmation":{"type":"redirect","confirmation_url":"https://pay.example/c"}})");
        if (p == "/pk/info/settings/token/") return Answer(200, R"({"token":"tk-1"})");
        if (p == "/pk/change/invoice/preview")
            return Answer(200, R"({"invoice_id":")" + created + R"(","invoice_url":"https://pk.example/bill"})");
        PassGate();
        if (p == "/payment/rest/getOrderStatus.do") return Answer(200, R"({"ErrorCode":"0","OrderStatus":2})");
        if (p == "/v2/GetState") return Answer(200, R"({"Success":true,"Status":"CONFIRMED"})");
        if (p == "/Exec")
            return Answer(200, std::string(kBSPBDecl) +
                                   "<TKKPG><Response><Operation>GetOrderStatus</Operation><Status>00</Status><Order>"
                                   "<OrderID>123</OrderID><OrderStatus>APPROVED</OrderStatus></Order></Response></TKKPG>");
        if (p.rfind("/v2/checkout/orders/", 0) == 0) return Answer(200, R"({"status":"COMPLETED"})");
        if (p.rfind("/api/v3/payments/", 0) == 0 || p.rfind("/v3/payments/", 0) == 0)
            return Answer(200, R"({"status":"succeeded"})");
        if (p == "/pk/info/invoice/byid") return Answer(200, R"({"status":"paid"})");
        return Answer(404, "");
    }

    void PassGate() {
        std::unique_lock<std::mutex> lock(mu);
        if (!gate) return;
        ++arrived;
        gateCv.notify_all();
        gateCv.wait_for(lock, 2s, [this] { return arrived >= 2; });
    }

    int64_t InsertFor(const Provider& p, const std::string& txid, int64_t account, int state = 2) {
        return Insert({.name = p.orderName, .txid = txid, .state = state, .type = p.type, .account = account});
    }

    // The accounts the core was sent credits for, in order.
    std::vector<int64_t> CreditedAccounts() {
        std::vector<int64_t> out;
        const std::regex account("\"account_id\":(\\d+),");
        for (const auto& body : Credits()) {
            std::smatch m;
            if (std::regex_search(body, m, account)) out.push_back(std::stoll(m[1]));
        }
        return out;
    }

    static std::string Belongs(const Provider& p, const std::string& txid, int64_t holder, int64_t refused,
                               const std::string& outcome = "not credited") {
        return p.orderName + " transaction \"" + txid + "\" already belongs to payment order " +
               std::to_string(holder) + ", payment order " + std::to_string(refused) + " " + outcome;
    }

    void Reset() {
        tdb.Exec("DELETE FROM payment_orders");
        coreFake.ClearRequests();
        bank->ClearRequests();
    }

    // Another connection's transaction that holds one order's row: the
    // server's write of its state waits for it until Commit.
    struct RowHeld {
        std::shared_ptr<db::Database> db;
        std::unique_ptr<db::Tx> tx;
        void Commit() {
            std::string error;
            if (!tx) return;
            EXPECT_TRUE(tx->Commit(&error)) << error;
            tx.reset();
        }
    };
    void HoldRow(RowHeld& held, int64_t id) {
        std::string error;
        held.db = db::Database::Open(testenv::PoolOptions(tdb), &error);
        ASSERT_TRUE(held.db) << error;
        held.tx = held.db->Begin(&error);
        ASSERT_TRUE(held.tx) << error;
        db::Rows rows;
        ASSERT_TRUE(held.tx->Query("SELECT id FROM payment_orders WHERE id = " + std::to_string(id) + " FOR UPDATE",
                                   {}, rows, &error))
            << error;
    }
    // Whether a write of an order's state runs in this database now (one
    // held by a row lock waits there).
    bool AWriteWaits() {
        return tdb.Query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                         "INFO LIKE 'UPDATE payment_orders%'")[0]["n"] != "0";
    }

    std::string createdID;
    bool gate = false;
    int arrived = 0;
    std::condition_variable gateCv;
};

TEST_F(OneCredit, ACheckerPassCreditsAPaymentTwoOrdersCarryOnce) {
    for (const auto& p : Providers()) {
        SCOPED_TRACE(p.entry);
        Reset();
        const int64_t first = InsertFor(p, p.txid, 501);
        const int64_t second = InsertFor(p, p.txid, 601);
        // An order with a payment of its own, paid as well.
        const int64_t own = InsertFor(p, p.entry == "BSPB" ? "123,OWN" : p.txid + "-own", 701);
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        const std::string a = Order(first)["state"].value_or(""), b = Order(second)["state"].value_or("");
        EXPECT_EQ(std::multiset<std::string>({a, b}), std::multiset<std::string>({"1", "2"}));
        const int64_t credited = a == "1" ? first : second, refused = a == "1" ? second : first;
        EXPECT_EQ(Order(own)["state"], "1");
        const std::vector<int64_t> accounts = CreditedAccounts();
        EXPECT_EQ(accounts.size(), 2u);
        EXPECT_EQ(std::multiset<int64_t>(accounts.begin(), accounts.end()),
                  std::multiset<int64_t>({credited == first ? 501 : 601, 701}));
        EXPECT_TRUE(log.Has(Level::Error, Belongs(p, p.txid, credited, refused))) << log.All();

        // The next pass credits it no more: it stays waiting.
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(refused)["state"], "2");
        EXPECT_EQ(CreditedAccounts().size(), 2u);
    }
}

TEST_F(OneCredit, NoSettlementPathCreditsAPaymentAnotherOrderHolds) {
    // A return for the second order of a payment already credited: refused;
    // a return for an order with its own payment: credited.
    for (const auto& p : Providers()) {
        if (p.returnPath.empty()) continue;
        SCOPED_TRACE(p.entry);
        Reset();
        const int64_t credited = InsertFor(p, p.txid, 501, 1);
        const int64_t second = InsertFor(p, p.txid, 601);
        const int64_t own = InsertFor(p, p.entry == "BSPB" ? "123,OWN" : p.txid + "-own", 701);
        LogCapture log;
        auto res = Get(p.returnPath + "?OrderId=" + std::to_string(second));
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(Order(second)["state"], "2");
        EXPECT_TRUE(CreditedAccounts().empty());
        EXPECT_TRUE(log.Has(Level::Error, Belongs(p, p.txid, credited, second))) << log.All();
        EXPECT_TRUE(log.Has(Level::Info, "Payment order wait: " + std::to_string(second))) << log.All();

        EXPECT_EQ(Get(p.returnPath + "?OrderId=" + std::to_string(own)).response.status, 303);
        EXPECT_EQ(Order(own)["state"], "1");
        EXPECT_EQ(CreditedAccounts(), std::vector<int64_t>{701});
    }

    // The immediate check finds the order by the bank's id: the credited one.
    Reset();
    const Provider& sberbank = Providers().front();
    const int64_t credited = InsertFor(sberbank, sberbank.txid, 501, 1);
    const int64_t second = InsertFor(sberbank, sberbank.txid, 601);
    EXPECT_EQ(Get("/customer_api/callbacks/checkpayment?orderId=" + sberbank.txid).response.status, 303);
    EXPECT_EQ(Order(credited)["state"], "1");
    EXPECT_EQ(Order(second)["state"], "2");
    EXPECT_TRUE(CreditedAccounts().empty());
}

TEST_F(OneCredit, AnOrderWhoseCreditIsUnderWayOrHeldBarsItsPaymentsOtherOrders) {
    // The first order's credit reached the core without a reply: its outcome
    // unknown, it stays waiting, held. The second order of its payment is not
    // credited meanwhile.
    const Provider& p = Providers()[4];  // Yandex
    const int64_t first = InsertFor(p, p.txid, 501);
    coreFake.Script("POST", "/api/tariffing/payments", [] {
        fakes::FakeServer::Reply r;
        r.close_without_reply = true;
        return r;
    }());
    ASSERT_TRUE(Get(p.returnPath + "?OrderId=" + std::to_string(first)).ok);
    ASSERT_EQ(Order(first)["state"], "2");
    ASSERT_EQ(CreditedAccounts().size(), 1u);

    coreFake.Script("POST", "/api/tariffing/payments", Answer(200, "{}"));
    const int64_t second = InsertFor(p, p.txid, 601);
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(second)["state"], "2");
    EXPECT_EQ(CreditedAccounts().size(), 1u);
    EXPECT_TRUE(log.Has(Level::Error, Belongs(p, p.txid, first, second) + ": the credit of payment order " +
                                          std::to_string(first) + " is under way or held"))
        << log.All();
}

TEST_F(OneCredit, TwoChecksOfOnePaymentAtOnceCreditOnce) {
    for (const auto& p : Providers()) {
        if (p.returnPath.empty()) continue;
        SCOPED_TRACE(p.entry);
        Reset();
        {
            std::lock_guard<std::mutex> lock(mu);
            gate = true;
            arrived = 0;
        }
        const int64_t first = InsertFor(p, p.txid, 501);
        const int64_t second = InsertFor(p, p.txid, 601);
        std::vector<std::thread> returns;
        for (int64_t id : {first, second})
            returns.emplace_back([this, &p, id] { Get(p.returnPath + "?OrderId=" + std::to_string(id)); });
        for (auto& t : returns) t.join();
        {
            std::lock_guard<std::mutex> lock(mu);
            gate = false;
        }
        EXPECT_EQ(CreditedAccounts().size(), 1u);
        const std::string a = Order(first)["state"].value_or(""), b = Order(second)["state"].value_or("");
        EXPECT_EQ(std::multiset<std::string>({a, b}), std::multiset<std::string>({"1", "2"}));

        // Settled later, the other one is refused: still one credit.
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        const int64_t credited = a == "1" ? first : second, refused = a == "1" ? second : first;
        EXPECT_EQ(Order(refused)["state"], "2");
        EXPECT_EQ(CreditedAccounts().size(), 1u);
        EXPECT_TRUE(log.Has(Level::Error, Belongs(p, p.txid, credited, refused))) << log.All();
    }
}

TEST_F(OneCredit, TheCreateStepStoresNoIdAnotherOrderHolds) {
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    for (const auto& p : Providers()) {
        if (p.entry == "BSPB" || p.entry == "PayPal") continue;  // their starts are covered by the flow's own test
        SCOPED_TRACE(p.entry);
        Reset();
        const int64_t holder = InsertFor(p, p.txid, 501, 1);
        {
            std::lock_guard<std::mutex> lock(mu);
            createdID = p.txid;
        }
        LogCapture log;
        auto res = Pay(R"({"amount":100,"account":101,"payment_system":")" + p.entry + R"("})");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 400);
        EXPECT_EQ(res.response.body, failed);
        auto orders = Orders();
        ASSERT_EQ(orders.size(), 2u);
        const int64_t made = std::stoll(orders[1]["id"].value());
        EXPECT_EQ(orders[1]["state"], "2");
        EXPECT_EQ(orders[1]["transaction_id"], std::nullopt);
        EXPECT_TRUE(log.Has(Level::Error, Belongs(p, p.txid, holder, made, "not stored"))) << log.All();

        // A payment of its own is stored and started.
        {
            std::lock_guard<std::mutex> lock(mu);
            createdID = p.entry == "Tinkoff" ? "Tinkoff:7002" : p.txid + "-new";
        }
        res = Pay(R"({"amount":100,"account":101,"payment_system":")" + p.entry + R"("})");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200) << res.response.body;
        EXPECT_EQ(Orders().back()["transaction_id"], createdID);
    }
}

// Yandex and YooKassaV3 reach one provider: an id on an order of either is
// one payment of that provider, whichever entry's order carries it.
TEST_F(OneCredit, TheEntriesOfOneProviderShareItsPaymentIds) {
    const Provider& yandex = Providers()[4];
    const Provider& yookassa = Providers()[5];
    ASSERT_EQ(yandex.entry, "Yandex");
    ASSERT_EQ(yookassa.entry, "YooKassaV3");
    struct Held {
        const Provider* p;
        std::string txid;
        int state;
    };
    struct Case {
        const char* what;
        Held other;
        bool otherDeleted;
        Held settled;
        bool byReturn;
        std::vector<int64_t> credited;
    };
    // The other order (account 501), whether it is deleted, the order settled
    // (account 601), by its return or a checker pass, the accounts credited.
    const std::vector<Case> cases{
        {"YooKassaV3, yandex credited", {&yandex, "2c5-ya", 1}, false, {&yookassa, "2c5-ya", 2}, false, {}},
        {"YooKassaV3 return, yandex credited", {&yandex, "2c5-ya", 1}, false, {&yookassa, "2c5-ya", 2}, true, {}},
        {"yandex return, YooKassaV3 credited", {&yookassa, "2c5-yk", 1}, false, {&yandex, "2c5-yk", 2}, true, {}},
        {"yandex credited, deleted, other case", {&yandex, "2c5-ya", 1}, true, {&yookassa, "2C5-YA", 2}, false, {}},
        {"ids of their own", {&yandex, "2c5-ya", 2}, false, {&yookassa, "2c5-yk", 2}, false, {501, 601}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const int64_t other = InsertFor(*c.other.p, c.other.txid, 501, c.other.state);
        if (c.otherDeleted) tdb.Exec("UPDATE payment_orders SET deleted = 1 WHERE id = " + std::to_string(other));
        const int64_t settled = InsertFor(*c.settled.p, c.settled.txid, 601, c.settled.state);
        LogCapture log;
        if (c.byReturn) {
            auto res = Get(c.settled.p->returnPath + "?OrderId=" + std::to_string(settled));
            ASSERT_TRUE(res.ok) << res.error;
            EXPECT_EQ(res.response.status, 303);
        } else {
            ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        }
        const std::vector<int64_t> accounts = CreditedAccounts();
        EXPECT_EQ(std::multiset<int64_t>(accounts.begin(), accounts.end()),
                  std::multiset<int64_t>(c.credited.begin(), c.credited.end()));
        const bool settledCredited = std::count(c.credited.begin(), c.credited.end(), 601) > 0;
        EXPECT_EQ(Order(settled)["state"], settledCredited ? "1" : "2");
        if (!settledCredited) {
            EXPECT_TRUE(log.Has(Level::Error, Belongs(*c.settled.p, c.settled.txid, other, settled))) << log.All();
        }
    }

    // Two waiting orders, one of each entry, with one id: one pass credits one.
    Reset();
    const int64_t first = InsertFor(yandex, "2c5-ya", 501);
    const int64_t second = InsertFor(yookassa, "2c5-ya", 601);
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    const std::string a = Order(first)["state"].value_or(""), b = Order(second)["state"].value_or("");
    EXPECT_EQ(std::multiset<std::string>({a, b}), std::multiset<std::string>({"1", "2"}));
    EXPECT_EQ(CreditedAccounts().size(), 1u);
    const bool firstCredited = a == "1";
    EXPECT_TRUE(log.Has(Level::Error, Belongs(firstCredited ? yookassa : yandex, "2c5-ya",
                                              firstCredited ? first : second, firstCredited ? second : first)))
        << log.All();

    // Nor does one entry's create step store an id the other's order holds.
    for (const auto& [starting, holding] : {std::pair{&yandex, &yookassa}, std::pair{&yookassa, &yandex}}) {
        SCOPED_TRACE(starting->entry);
        Reset();
        const int64_t holder = InsertFor(*holding, "2c5-new", 501, 1);
        {
            std::lock_guard<std::mutex> lock(mu);
            createdID = "2c5-new";
        }
        LogCapture created;
        auto res = Pay(R"({"amount":100,"account":101,"payment_system":")" + starting->entry + R"("})");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 400);
        auto orders = Orders();
        ASSERT_EQ(orders.size(), 2u);
        EXPECT_EQ(orders[1]["transaction_id"], std::nullopt);
        EXPECT_TRUE(created.Has(
            Level::Error, Belongs(*starting, "2c5-new", holder, std::stoll(orders[1]["id"].value()), "not stored")))
            << created.All();
    }
}

// The look for the other orders of a payment against a writer of one of
// them that writes its state and then ends its credit's record: the other
// order's return reads the database while the first order is still `wait`
// and decides only once the first order's writer has finished. Forced every
// time: the first order's state write waits on a row lock (a settlement's,
// whose transaction lock ended when the credit left), or its state is held
// unwritten and the held-orders writer writes it; the second order's look
// is held at its pause point between its reads. The second order is not
// credited; an order with a payment of its own is credited in the same
// window.
TEST_F(OneCredit, AWriterBetweenTheLooksReadsCreditsNoSecondOrder) {
    const std::string dir = testenv::ScratchDir("one_credit_writer_between");
    std::string error;
    ASSERT_TRUE(ledger::LoadOrderHolds(testenv::TestLedger(), dir + "holds", &error)) << error;
    const Provider& yandex = Providers()[4];
    const Provider& yookassa = Providers()[5];
    const Provider& tinkoff = Providers()[1];
    ASSERT_EQ(yookassa.entry, "YooKassaV3");
    ASSERT_EQ(tinkoff.entry, "Tinkoff");
    struct Case {
        const char* what;
        const Provider* first;   // settled first (account 501)
        const Provider* second;  // the other order of its payment (account 601)
        bool heldWriter;         // the first order's state held unwritten, written by the held-orders writer
    };
    const std::vector<Case> cases{
        {"two returns of yandex", &yandex, &yandex, false},
        {"two returns of Tinkoff", &tinkoff, &tinkoff, false},
        {"yandex, then YooKassaV3", &yandex, &yookassa, false},
        {"the held-orders writer, yandex", &yandex, &yandex, true},
        {"the held-orders writer, YooKassaV3 then yandex", &yookassa, &yandex, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const std::string txid = c.first->txid;
        const int64_t first = InsertFor(*c.first, txid, 501);
        const int64_t second = InsertFor(*c.second, txid, 601);
        const int64_t own = InsertFor(*c.first, txid + "-own", 701);
        const std::string firstReturn = c.first->returnPath + "?OrderId=" + std::to_string(first);

        RowHeld row;
        std::thread firstSettled;
        if (c.heldWriter) {
            FailOrderUpdates(true);
            EXPECT_EQ(Get(firstReturn).response.status, 303);
            FailOrderUpdates(false);
            ASSERT_TRUE(ledger::HasHold(testenv::TestLedger(), ledger::HoldKind::CreditedUnwritten, first));
        } else {
            HoldRow(row, first);
            firstSettled = std::thread([this, firstReturn] { EXPECT_EQ(Get(firstReturn).response.status, 303); });
            // Credited, its transaction's lock let go, its state's write waiting.
            for (int i = 0; i < 2000 && !AWriteWaits(); ++i) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(AWriteWaits()) << tdb.Query("SELECT GROUP_CONCAT(CONCAT(DB, ': ', INFO) SEPARATOR ' | ') AS s "
                                                    "FROM information_schema.PROCESSLIST")[0]["s"].value_or("");
        }
        ASSERT_EQ(CreditedAccounts(), std::vector<int64_t>{501});

        LogCapture log;
        {
            paytest::OrdersReadPause pause(second);
            std::thread secondSettled([this, &c, second] {
                EXPECT_EQ(Get(c.second->returnPath + "?OrderId=" + std::to_string(second)).response.status, 303);
            });
            const bool reached = pause.Reached();
            EXPECT_TRUE(reached);
            if (reached) {
                // In the same window a payment of its own is credited.
                EXPECT_EQ(Get(c.first->returnPath + "?OrderId=" + std::to_string(own)).response.status, 303);
                EXPECT_EQ(Order(own)["state"], "1");
                // The first order's writer writes its state and ends its record.
                if (c.heldWriter) {
                    EXPECT_TRUE(ledger::SettleHeldOrders(testenv::TestLedger()));
                } else {
                    row.Commit();
                    firstSettled.join();
                }
                EXPECT_EQ(Order(first)["state"], "1");
            }
            pause.Release();
            secondSettled.join();
        }
        row.Commit();
        if (firstSettled.joinable()) firstSettled.join();
        EXPECT_EQ(Order(second)["state"], "2");
        const std::vector<int64_t> accounts = CreditedAccounts();
        EXPECT_EQ(std::multiset<int64_t>(accounts.begin(), accounts.end()), std::multiset<int64_t>({501, 701}));
        EXPECT_TRUE(log.Has(Level::Error, Belongs(*c.second, txid, first, second) + ": the credit of payment order " +
                                              std::to_string(first) + " is under way or held"))
            << log.All();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
