// Tinkoff acquiring through the real route table against a fake bank: the
// payment start (with the recurrent subscription), the state query with its
// crediting, the customer's return and the bank's notification.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "fakes/db_outage.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"
#include "payments/paymentsystems/tinkoff.hpp"
#include "payments_tinkoff_support.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::Sha256Hex;
using paytest::TinkoffItems;
using paytest::With;

// The path called on the portal under test. kCallbacks below is the public address that the portal
// is expected to hand to the bank, built from a setting and not from the test server's own
// address.
constexpr const char* kNotify = "/customer_api/callbacks/tinkoff_notification";
constexpr const char* kCallbacks = "https://api.example/customer_api/callbacks/tinkoff";

// A JSON member list in the order written; values are JSON texts.
using Members = std::vector<std::pair<std::string, std::string>>;

// The notification as the bank signs it: the token over the top-level values
// that are no objects or lists (texts without their quotes), with the
// password, in the order of the names.
std::string Signed(const Members& members, const std::string& password = "s3cr&t pw") {
    // The password is put in as if it were a member, and the map then sorts it among the names.
    // With OrderId "5" and Success true the hashed text is "5", the password, then "true".
    std::map<std::string, std::string> values{{"Password", password}};
    std::string body = "{";
    for (const auto& [name, raw] : members) {
        // A value must not be empty, as its first character decides how it is signed. Texts lose
        // their quotes but are not unescaped, so the values used here are free of escapes.
        if (raw[0] == '"') {
            values[name] = raw.substr(1, raw.size() - 2);
        } else if (raw[0] != '{' && raw[0] != '[') {
            values[name] = raw;
        }
        // The comma after each member is right even for the last, because the token follows it.
        body += "\"" + name + "\":" + raw + ",";
    }
    std::string text;
    for (const auto& [name, value] : values) text += value;
    return body + "\"Token\":\"" + Sha256Hex(text) + "\"}";
}

// The payment and rebill arguments are JSON as written: 7001 gives a number, while a text needs
// its own quotes inside the argument. The amount of 20000 fits the 200 that InsertTinkoff uses by
// default. Data is an object and so stays out of the token.
Members Notice(int64_t order, const std::string& payment = "7001", const std::string& rebill = "145919") {
    Members m{{"TerminalKey", "\"TinkoffBankTest\""},
              {"OrderId", "\"" + std::to_string(order) + "\""},
              {"Success", "true"},
              {"Status", "\"CONFIRMED\""},
              {"PaymentId", payment},
              {"ErrorCode", "\"0\""},
              {"Amount", "20000"},
              {"CardId", "8807"},
              {"Pan", "\"430000******0777\""},
              {"ExpDate", "\"1122\""},
              {"Data", R"({"Phone":"+7"})"}};
    // An empty rebill leaves the member out altogether, which is not the same as sending a
    // RebillId of 0.
    if (!rebill.empty()) m.push_back({"RebillId", rebill});
    return m;
}

// Works on its own copy and compares names exactly. A name that is absent is appended, so
// replacing "orderid" leaves OrderId in place and adds a second member that differs in case alone.
Members Replace(Members m, const std::string& name, const std::string& raw) {
    for (auto& [k, v] : m)
        if (k == name) {
            v = raw;
            return m;
        }
    m.push_back({name, raw});
    return m;
}

// Sends payments and notifications over HTTP to the portal's routes, so that routing, session and
// response headers are tested along with the module.
class Tinkoff : public paytest::TinkoffPortal {
protected:
    // The amount is JSON text and goes into the body unchanged, so a test can send exactly 9.99 or
    // 0.125.
    http::ClientResult PayTinkoff(const std::string& amount = "100.5", bool recurrent = false) {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"Tinkoff","is_recurrent":)" +
                   (recurrent ? "true" : "false") + "}");
    }

    http::ClientResult Notify(const std::string& body) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = base + kNotify;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body;
        return http::Do(req);
    }

    // A failed ASSERT here leaves this helper but not the test that called it, which goes on with
    // its own checks.
    void ExpectOK(const http::ClientResult& res) {
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.body, "OK");
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    }

    // The five signed values in the order of their names: Amount, Description, OrderId, Password,
    // TerminalKey. The order id is the one sent to the bank, with the entry's prefix if there is
    // one.
    static std::string InitToken(const std::string& amount, const std::string& description, const std::string& orderId,
                                 const std::string& password = "s3cr&t pw",
                                 const std::string& terminal = "TinkoffBankTest") {
        return Sha256Hex(amount + description + orderId + password + terminal);
    }

    // Always writes customer 1, also for an account that is another's, and leaves the charge day
    // and the next charge date to the table's defaults. An empty key stands for a subscription
    // whose card is not known yet.
    void Subscribe(const std::string& key, int64_t account = 101, const std::string& name = "Tinkoff") {
        tdb.Exec("INSERT INTO customer_recurrent_payments (customer_id, account_id, amount, charge_policy, "
                 "charge_min_balance, payment_system_type, payment_system_name, service_key) VALUES (1, " +
                 std::to_string(account) + ", 500, 2, 100, 31, '" + name + "', '" + key + "')");
    }
};

// Checks one plain payment at each of its ends: the reply to the customer, the stored order, the
// request to the bank and the log.
TEST_F(Tinkoff, CreateStartsThePaymentAndAnswersTheBanksPage) {
    LogCapture log;
    auto res = PayTinkoff();
    ASSERT_TRUE(res.ok) << res.error;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    auto& o = orders[0];
    const std::string id = o["id"].value();
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    // The orderId is the portal's own order id and the formUrl is the PaymentURL from the bank's
    // reply, which holds the bank's id 7001.
    EXPECT_EQ(res.response.body, R"({"amount":100.5,"orderId":")" + id +
                                     R"(","formUrl":"https://securepay.example/new/7001","formData":""})"
                                     "\n");
    EXPECT_EQ(o["payment_system_type"], "31");
    EXPECT_EQ(o["payment_system_name"], "tinkoff");
    EXPECT_EQ(o["personal_account_id"], "101");
    EXPECT_EQ(o["amount"], "100.5");
    EXPECT_EQ(o["iso_currency_code"], "643");
    EXPECT_EQ(o["state"], "2");
    // The bank's id is stored before the customer is sent to pay, as later state queries and
    // notifications find the payment by it. The transaction time stays 0 while the order waits.
    EXPECT_EQ(o["transaction_id"], "Tinkoff:7001");
    EXPECT_EQ(o["transaction_time"], "0");

    auto reqs = bank->Requests(kInit);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
    const std::string back = std::string(kCallbacks) + "?OrderId=" + id;
    // 100.5 goes out as 10050 hundredths. Recurrent is "N" and the CustomerKey is the account's
    // number, and neither of them is part of the token.
    EXPECT_EQ(reqs[0].body, R"({"TerminalKey":"TinkoffBankTest","Amount":10050,"OrderId":")" + id +
                                R"(","Description":"Internet \u003c\u0026\u003e TV","Token":")" +
                                InitToken("10050", "Internet <&> TV", id) +
                                R"(","Language":"ru","NotificationURL":")" + kCallbacks + R"(_notification","SuccessURL":")" +
                                back + R"(","FailURL":")" + back + R"(","Recurrent":"N","CustomerKey":"101"})");
    EXPECT_TRUE(prodBank->Requests().empty());
    EXPECT_TRUE(Subscriptions().empty());
    EXPECT_TRUE(log.Has(Level::Info, "Making Tinkoff request: " + bank->BaseUrl() + kInit)) << log.All();
    // The password and the token stay out of the log.
    EXPECT_EQ(log.All().find("s3cr&t"), std::string::npos) << log.All();
    // The token is looked for as well as the password, as the log line of the request might
    // otherwise carry the body.
    EXPECT_EQ(log.All().find(InitToken("10050", "Internet <&> TV", id)), std::string::npos) << log.All();
}

// Each case changes one setting or one part of the request and then compares the whole Init body,
// so a member that is added, lost or moved shows up too.
TEST_F(Tinkoff, CreateFollowsTheEntryAndTheRequest) {
    struct Case {
        std::string what;
        paytest::Items items;
        std::string amount;
        bool recurrent;
        bool production;
        std::string amountSent;
        std::string orderId;  // ID stands for the order's id
        std::string receipt;  // the Receipt member's JSON, "" for none
        // Serves as two expectations at once: whether a subscription is written at all, and which
        // limit it gets if so.
        std::optional<std::string> limit;  // of the subscription written
    };
    // The amounts are fixed at 1000, so this receipt fits the cases that pay 10.
    const auto receiptWith = [](const std::string& object) {
        return R"({"Email":"ann@example.com","Taxation":"osn","Items":[{"Name":"Internet access","Quantity":1,)"
               R"("Amount":1000,"Price":1000,"Tax":"vat20","PaymentObject":")" +
               object + R"("}]})";
    };
    // The switches are compared exactly: just "no" leads to production and just "yes" adds a
    // receipt, while "No" and "Yes" count as anything else. A limit that is empty or not a number
    // becomes 100. An amount of 0.125 is 12.5 hundredths, a true tie, and goes to the even 12. An
    // empty payment object is sent as "service".
    std::vector<Case> cases{
        {"recurrent, empty limit", TinkoffItems(), "10", true, false, "1000", "ID", "", "100"},
        {"recurrent, limit 250.5", With(TinkoffItems(), "Balance limit for recurring payment", "250.5"), "10", true,
         false, "1000", "ID", "", "250.5"},
        {"recurrent, limit not a number", With(TinkoffItems(), "Balance limit for recurring payment", "lots"), "10",
         true, false, "1000", "ID", "", "100"},
        {"recurrent whatever the entry says", With(TinkoffItems(), "Is recurrent available", "no"), "10", true, false,
         "1000", "ID", "", "100"},
        {"prefix", With(TinkoffItems(), "Order number prefix", "ORV-"), "10", false, false, "1000", "ORV-ID", "",
         std::nullopt},
        {"test mode no: production", With(TinkoffItems(), "Test mode(yes,no)", "no"), "10", false, true, "1000",
         "ID", "", std::nullopt},
        {"test mode No: test", With(TinkoffItems(), "Test mode(yes,no)", "No"), "10", false, false, "1000", "ID", "",
         std::nullopt},
        {"hundredths of 9.99", TinkoffItems(), "9.99", false, false, "999", "ID", "", std::nullopt},
        {"a half to the even one", TinkoffItems(), "0.125", false, false, "12", "ID", "", std::nullopt},
        {"receipt, empty payment object", With(TinkoffItems(), "Receipt enabled", "yes"), "10", false, false, "1000",
         "ID", receiptWith("service"), std::nullopt},
        {"receipt, payment object", With(With(TinkoffItems(), "Receipt enabled", "yes"), "Payment object", "payment"),
         "10", false, false, "1000", "ID", receiptWith("payment"), std::nullopt},
        {"receipt only with yes", With(TinkoffItems(), "Receipt enabled", "Yes"), "10", false, false, "1000", "ID",
         "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM customer_recurrent_payments");
        core::SetPaymentSystemsForTests({Entry(31, 0, "Tinkoff", c.items)});
        bank->ClearRequests();
        prodBank->ClearRequests();
        LogCapture log;
        auto res = PayTinkoff(c.amount, c.recurrent);
        ASSERT_TRUE(res.ok) << res.error;
        ASSERT_EQ(res.response.status, 200) << res.response.body;
        // Orders of earlier cases are kept, so the newest one is this case's.
        const std::string id = Orders().back()["id"].value();
        auto reqs = (c.production ? prodBank : bank)->Requests(kInit);
        ASSERT_EQ(reqs.size(), 1u);
        // The other bank must have seen no request at all, whatever its path.
        EXPECT_TRUE((c.production ? bank : prodBank)->Requests().empty());
        std::string orderId = c.orderId;
        // With the prefix, an order with id 17 is "ORV-17" for the bank, in the body as well as in
        // the token. The return addresses below carry the bare 17.
        orderId.replace(orderId.find("ID"), 2, id);
        const std::string back = std::string(kCallbacks) + "?OrderId=" + id;
        std::string expected = R"({"TerminalKey":"TinkoffBankTest","Amount":)" + c.amountSent + R"(,"OrderId":")" +
                               orderId + R"(","Description":"Internet \u003c\u0026\u003e TV","Token":")" +
                               InitToken(c.amountSent, "Internet <&> TV", orderId) +
                               R"(","Language":"ru","NotificationURL":")" + kCallbacks +
                               R"(_notification","SuccessURL":")" + back + R"(","FailURL":")" + back +
                               R"(","Recurrent":")" + (c.recurrent ? "Y" : "N") + R"(","CustomerKey":"101")";
        // The receipt comes last in the body and is not covered by the token.
        if (!c.receipt.empty()) expected += R"(,"Receipt":)" + c.receipt;
        EXPECT_EQ(reqs[0].body, expected + "}");

        auto subs = Subscriptions();
        ASSERT_EQ(subs.size(), c.limit ? 1u : 0u);
        if (c.limit) {
            auto& s = subs[0];
            EXPECT_EQ(s["customer_id"], "1");
            EXPECT_EQ(s["account_id"], "101");
            EXPECT_EQ(s["amount"], c.amount);
            EXPECT_EQ(s["charge_policy"], "2");
            EXPECT_EQ(s["charge_day"], "1");
            EXPECT_EQ(s["next_charge_date"], "1");
            EXPECT_EQ(s["charge_min_balance"], *c.limit);
            EXPECT_EQ(s["payment_system_type"], "31");
            EXPECT_EQ(s["payment_system_name"], "Tinkoff");
            // The card is unknown at this point. The bank names it later, in its notification.
            EXPECT_EQ(s["service_key"], "");
            EXPECT_EQ(s["service_client_id"], "");
        }
        // Compares both ways: the line must appear in the one case with a limit that is no number,
        // and must be absent in the others, including those with an empty limit.
        EXPECT_EQ(log.Has(Level::Error, "Format of field 'Balance limit for recurring payment' incorrect: lots"),
                  c.what == "recurrent, limit not a number")
            << log.All();
    }
}

TEST_F(Tinkoff, TheInitTokenCoversAmountDescriptionOrderTerminalAndPasswordOnly) {
    // Each case changes one thing; the token changes exactly when a signed value does.
    struct Case {
        std::string what;
        paytest::Items items;
        bool changes;
    };
    std::vector<Case> cases{
        {"language", With(TinkoffItems(), "Language", "en"), false},
        {"callback address", TinkoffItems(), false},
        {"description", With(TinkoffItems(), "Payment description", "Other"), true},
        {"terminal", With(TinkoffItems(), "Terminal key", "Other"), true},
        {"password", With(TinkoffItems(), "Password", "other"), true},
        {"prefix", With(TinkoffItems(), "Order number prefix", "X"), true},
    };
    // Returns an empty text when the body has no Token, so a missing token would count as equal on
    // both sides and fail the cases that expect a change.
    auto tokenOf = [](const std::string& body) {
        json::Value v;
        EXPECT_TRUE(json::Unmarshal(body, v, json::Mode::Strict)) << body;
        return v.Find("Token") ? v.Find("Token")->string : std::string();
    };
    // The order id changes with every payment: the same order is started again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests({Entry(31, 0, "Tinkoff", TinkoffItems())});
        // Cleared once for each case, so the first payment's request is number 0 and the second's
        // is number 1.
        bank->ClearRequests();
        ASSERT_EQ(PayTinkoff().response.status, 200);
        const std::string id = Orders().back()["id"].value();
        const std::string before = tokenOf(bank->Requests(kInit).at(0).body);
        // Same order id again: rewind the counter so the next order reuses it.
        tdb.Exec("DELETE FROM payment_orders WHERE id = " + id);
        // The counter cannot be set below an id that is still in the table, so the order is
        // deleted first. With id 17 deleted and the counter at 17, the next order is 17 again.
        tdb.Exec("ALTER TABLE payment_orders AUTO_INCREMENT = " + id);
        core::SetPaymentSystemsForTests({Entry(31, 0, "Tinkoff", c.items)});
        // The address is changed for the second payment alone and put back straight after it, so
        // the next case starts from the usual one.
        if (c.what == "callback address") testenv::SetSetting("web_customer_portal_api_url", "https://other.example/api");
        ASSERT_EQ(PayTinkoff().response.status, 200);
        testenv::SetSetting("web_customer_portal_api_url", "https://api.example/customer_api/");
        // The order id is a signed value. If it were not the same here, the tokens would differ
        // for that reason and the case would prove nothing.
        ASSERT_EQ(Orders().back()["id"].value(), id);
        EXPECT_EQ(tokenOf(bank->Requests(kInit).at(1).body) != before, c.changes);
    }
}

TEST_F(Tinkoff, ARecurrentPaymentReplacesTheAccountsSubscription) {
    // The account's old subscription belongs to another payment system, which shows that it is the
    // account that decides what is replaced. The second row, of account 201, must survive.
    Subscribe("old-card", 101, "Sberbank");
    Subscribe("other-account", 201);
    // A payment that is not recurrent leaves the subscriptions alone.
    ASSERT_EQ(PayTinkoff("10", false).response.status, 200);
    ASSERT_EQ(Subscriptions().size(), 2u);
    // A refused recurrent payment writes none.
    InitReply(Answer(200, R"({"Success":false,"ErrorCode":"9999"})"));
    // The refusal comes before the subscription is touched, so the account keeps its old card when
    // a new payment does not start.
    EXPECT_EQ(PayTinkoff("10", true).response.status, 400);
    ASSERT_EQ(Subscriptions().size(), 2u);

    InitReply(std::nullopt);
    ASSERT_EQ(PayTinkoff("10", true).response.status, 200);
    auto subs = Subscriptions();
    // The count is the same, but the rows are not: the old one of account 101 was deleted and a
    // new one inserted. Sorted by id, the new row comes after that of account 201.
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0]["account_id"], "201");
    EXPECT_EQ(subs[0]["service_key"], "other-account");
    EXPECT_EQ(subs[1]["account_id"], "101");
    EXPECT_EQ(subs[1]["payment_system_name"], "Tinkoff");
    EXPECT_EQ(subs[1]["service_key"], "");
}

TEST_F(Tinkoff, ARecurrentPaymentOnlyIntoTheCustomersOwnAccount) {
    // bob's automatic top-up of his account 201.
    tdb.Exec("INSERT INTO customer_recurrent_payments (customer_id, account_id, amount, charge_policy, "
             "charge_min_balance, payment_system_type, payment_system_name, service_key) VALUES "
             "(2, 201, 500, 2, 100, 31, 'Tinkoff', 'BOB-CARD-REBILL');"
             "INSERT INTO accounts (id, is_deleted) VALUES (105, 1);"
             "INSERT INTO users_accounts (uid, account_id) VALUES (1, 105)");
    // A full copy of the rows, so the later comparisons would notice a change in each column and
    // not just in the number of rows.
    const auto bobs = Subscriptions();
    for (int64_t account : {201, 105}) {  // bob's; ann's deleted one
        SCOPED_TRACE(account);
        LogCapture log;
        auto res = Pay(R"({"amount":1,"account":)" + std::to_string(account) +
                       R"(,"payment_system":"Tinkoff","is_recurrent":true})");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 400);
        EXPECT_EQ(res.response.body, "{\"error\":\"Payment failed\"}\n");
        EXPECT_TRUE(log.Has(Level::Warn, "Recurrent payment refused, account " + std::to_string(account) +
                                             " is not an account of user 1"))
            << log.All();
        // The owner is checked before the order is written and before the bank is asked, so a
        // refusal leaves no trace but the log line.
        EXPECT_TRUE(Orders().empty());
        EXPECT_TRUE(bank->Requests(kInit).empty());
        EXPECT_EQ(Subscriptions(), bobs);
    }
    // A one-off payment into bob's account is still taken, and changes no subscription.
    auto res = Pay(R"({"amount":1,"account":201,"payment_system":"Tinkoff","is_recurrent":false})");
    EXPECT_EQ(res.response.status, 200);
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_EQ(Orders()[0]["personal_account_id"], "201");
    EXPECT_EQ(Subscriptions(), bobs);
}

// An owner the database cannot tell is an internal error, never a refusal.
TEST_F(Tinkoff, ARecurrentPaymentWhoseOwnerCannotBeToldIsAnInternalError) {
    // With the table out of the way the query for the owner fails, which is different from a query
    // that finds no owner.
    tdb.Exec("RENAME TABLE accounts TO accounts_away");
    LogCapture log;
    auto res = Pay(R"({"amount":1,"account":101,"payment_system":"Tinkoff","is_recurrent":true})");
    // The table comes back before the first assertion, since the checks below and the tests that
    // follow need it even when one of them fails.
    tdb.Exec("RENAME TABLE accounts_away TO accounts");
    ASSERT_TRUE(res.ok) << res.error;
    // The status is the same 400 as for a refusal; the body tells the two apart. A customer must
    // not read "Payment failed" for a fault of the database.
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, "{\"error\":\"Internal error\"}\n");
    // Compared by its beginning, as the database's own error text follows the colon.
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Recurrent payment refused, the owner of account 101 could not be looked up: "))
        << log.All();
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(bank->Requests(kInit).empty());
}

TEST_F(Tinkoff, FailedStarts) {
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    // Nothing listens on a port that was just found free, so the connection is refused at once and
    // the test does not have to wait for a timeout.
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::optional<std::string> bankReply;
        int status;
        std::string reply;
        std::string logged;  // an Error line; "" when it is the decoder's own
        size_t orders;       // written, all left in wait without transaction id
    };
    // Three groups can be seen. A missing address is found before the order is written, so no
    // order exists. A reply that cannot be decoded, such as a PaymentId sent as a number, gives
    // the customer an empty reply with status 200. A reply that decodes but lacks success or the
    // payment page gives 400.
    std::vector<Case> cases{
        {"test address not set", [] { testenv::UnsetSetting("tinkoff_test_api_url"); }, std::nullopt, 400, failed,
         "Config param 'tinkoff_test_api_url' is not assigned", 0},
        {"bank unreachable", [&] { testenv::SetSetting("tinkoff_test_api_url", closed); }, std::nullopt, 400, failed,
         "Tinkoff request failed", 1},
        {"reply not JSON", [] {}, "<html>busy</html>", 200, "", "", 1},
        {"PaymentId a number", [] {},
         R"({"Success":true,"PaymentId":7001,"PaymentURL":"https://securepay.example/x"})", 200, "", "", 1},
        {"Success false", [] {}, R"({"Success":false,"ErrorCode":"9999","Message":"Bad terminal"})", 400, failed,
         "Tinkoff request failed", 1},
        {"Success missing", [] {}, R"({"PaymentId":"7001","PaymentURL":"https://securepay.example/x"})", 400, failed,
         "Tinkoff request failed", 1},
        {"no payment page", [] {}, R"({"Success":true,"PaymentId":"7001"})", 400, failed, "Tinkoff request failed",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("tinkoff_test_api_url", bank->BaseUrl());
        c.arrange();
        // Without a scripted reply the bank would answer well, so those cases must fail through
        // what arrange() did to its address.
        InitReply(c.bankReply ? std::optional(Answer(200, *c.bankReply)) : std::nullopt);
        LogCapture log;
        // The payment is recurrent so that a subscription written too early would be found by the
        // last check of the loop.
        auto res = PayTinkoff("10", true);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, c.reply);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        } else {
            // An empty prefix fits each Error line, so this asks that there be one, without fixing
            // the decoder's wording.
            EXPECT_TRUE(log.HasPrefix(Level::Error, "")) << log.All();
        }
        auto orders = Orders();
        ASSERT_EQ(orders.size(), c.orders);
        for (auto& o : orders) {
            EXPECT_EQ(o["state"], "2");
            EXPECT_EQ(o["transaction_id"], std::nullopt);
        }
        EXPECT_TRUE(Subscriptions().empty());
    }
}

TEST_F(Tinkoff, CreateStepRefusesWhatItCannotRecord) {
    LogCapture log;
    // A session whose login no longer finds a user (the user himself still
    // live: a gone one is refused before the payment start): an empty reply,
    // no order.
    db::User ghost;
    // The id is that of a live user but the login is not, so the session passes the portal's first
    // check and fails at the payment start's own search by login.
    ghost.ID = 1;
    ghost.Login = "ghost";
    cookie = testenv::SessionCookie(ghost);
    auto res = Pay(R"({"amount":10,"account":101,"payment_system":"Tinkoff"})");
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.body, "");
    EXPECT_TRUE(log.Has(Level::Error, "User not found")) << log.All();
    EXPECT_TRUE(Orders().empty());
    // Without this the last payment of the test would still go out in the ghost's session and fail
    // before it reached the bank.
    cookie.clear();

    // A body that is not a payment request: an empty reply and no order.
    http::Request req;
    auto ann = std::make_shared<db::User>();
    ann->ID = 1;
    ann->Login = "ann";
    // The function is called directly here, without the route in front of it, so the session that
    // the portal would put into the context is placed there by hand.
    req.context["session"] = std::shared_ptr<const db::User>(ann);
    http::Response resp;
    paymentsystems::Tinkoff(testenv::TestLedger(), req, resp, "amount=10");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");
    EXPECT_TRUE(Orders().empty());

    // The bank's payment id cannot be stored: the customer is not sent to pay.
    FailOrderUpdates(true);
    // The order itself can still be inserted; it is the later update with the bank's id that
    // fails. Had the customer been sent to pay, his payment could not have been matched to the
    // order.
    res = PayTinkoff();
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, "{\"error\":\"Payment failed\"}\n");
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_TRUE(log.Has(Level::Error, "Tinkoff payment id not stored on payment order " + Orders()[0]["id"].value()))
        << log.All();
}

TEST_F(Tinkoff, StatusTable) {
    struct Case {
        std::string reply;
        std::string state;  // after one checker pass
    };
    // CONFIRMED pays the order, four states fail it, and whatever else comes leaves it waiting to
    // be asked about again. Member names match without regard to case but the status value does
    // not, so "confirmed" still waits. A member of the wrong type spoils the whole reply, even
    // beside a good Status.
    std::vector<Case> cases{
        {R"({"Success":true,"Status":"CONFIRMED"})", "1"},
        {R"({"Success":false,"Status":"CONFIRMED"})", "1"},  // Success is not looked at
        {R"({"Success":true,"Status":"DEADLINE_EXPIRED"})", "0"},
        {R"({"Success":true,"Status":"CANCELED"})", "0"},
        {R"({"Success":true,"Status":"REJECTED"})", "0"},
        {R"({"Success":true,"Status":"REFUNDED"})", "0"},
        {R"({"Success":true,"Status":"AUTHORIZED"})", "2"},
        {R"({"Success":true,"Status":"NEW"})", "2"},
        {R"({"Success":true,"Status":"confirmed"})", "2"},  // compared exactly
        {R"({"Success":true})", "2"},
        {R"({"success":true,"status":"REJECTED"})", "0"},  // names match without regard to case
        {R"({"Success":true,"Status":5})", "2"},           // another type: undecodable
        {R"({"Success":"yes","Status":"CONFIRMED"})", "2"},
        {"<html>maintenance</html>", "2"},
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string payment = std::to_string(9000 + i);
        // Each case gets a payment and an account of its own, 9000 and 1000 for the first, 9001
        // and 1001 for the second. The one pass can thus settle them all, and each credit can be
        // traced to its case.
        ids.push_back(InsertTinkoff("Tinkoff:" + payment, 1000 + static_cast<int64_t>(i)));
        BankState(payment, cases[i].reply);
    }
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        EXPECT_EQ(Order(ids[i])["state"], cases[i].state);
    }
    auto credits = Credits();
    // Sorted so that the test does not depend on the order in which the pass takes up the orders.
    std::sort(credits.begin(), credits.end());
    // Just the two confirmed orders are credited, each with 200 less the fee of 2.5 percent.
    EXPECT_EQ(credits, (std::vector<std::string>{Credit(1000, "195"), Credit(1001, "195")}));
    // The state query names the bank's payment id, signed.
    auto reqs = bank->Requests(kGetState);
    ASSERT_EQ(reqs.size(), cases.size());
    // The request is found by its payment id and not by position, again because the order of the
    // queries is not fixed.
    auto first = std::find_if(reqs.begin(), reqs.end(),
                              [](const auto& r) { return r.body.find("\"9000\"") != std::string::npos; });
    ASSERT_NE(first, reqs.end());
    // The token covers the password, the payment id and the terminal, in the order of their names.
    EXPECT_EQ(first->body, R"({"TerminalKey":"TinkoffBankTest","PaymentId":"9000","Token":")" +
                               Sha256Hex(std::string(kPassword) + "9000" + kTerminal) + "\"}");
}

// A confirmed state credits the order only when the payment it names is the
// order's own: its terminal, its OrderId, the payment id and the amount Init
// sent (100700 for 1007.00). Through the checker and through the bank's
// notification alike.
TEST_F(Tinkoff, AConfirmedStateOfAnotherPaymentCreditsNothing) {
    struct Case {
        std::string what;
        std::string members;  // ID: the order's id, PAY: its payment id
        std::string differs;  // "" when the order is credited
    };
    // The third case differs in two values and both must be named. The amount cases cover a wholly
    // different sum and a slip of units, where 1007 is the right number but counted in hundredths.
    // A PaymentId may come as a text or as a number.
    std::vector<Case> cases{
        {"the genuine answer", R"("TerminalKey":"TinkoffBankTest","OrderId":"ID","PaymentId":"PAY","Amount":100700)",
         ""},
        {"the payment id as a number",
         R"("TerminalKey":"TinkoffBankTest","OrderId":"ID","PaymentId":PAY,"Amount":100700)", ""},
        {"another order and payment",
         R"("TerminalKey":"TinkoffBankTest","OrderId":"7777","PaymentId":"1313","Amount":100700)",
         R"(OrderId "7777" (this order's "ID"), PaymentId "1313" (this order's "PAY"))"},
        {"amount 1.00", R"("TerminalKey":"TinkoffBankTest","OrderId":"ID","PaymentId":"PAY","Amount":100)",
         R"(Amount "100" (this order's "100700"))"},
        {"amount 1007 hundredths", R"("TerminalKey":"TinkoffBankTest","OrderId":"ID","PaymentId":"PAY","Amount":1007)",
         R"(Amount "1007" (this order's "100700"))"},
        {"another terminal", R"("TerminalKey":"OtherShop","OrderId":"ID","PaymentId":"PAY","Amount":100700)",
         R"(TerminalKey "OtherShop" (this order's "TinkoffBankTest"))"},
    };
    // Without a fee the credit equals the order's amount, 1007, so a wrong unit would be plain to
    // see.
    core::SetPaymentSystemsForTests({Entry(31, 0, "Tinkoff", With(TinkoffItems(), "Payment fees(Percent)", "0"))});
    for (bool notified : {false, true}) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(c.what + (notified ? ", notified" : ", checked"));
            tdb.Exec("DELETE FROM payment_orders");
            coreFake.ClearRequests();
            // The ids are used again in the second round, which works because the orders of the
            // first have been deleted by then.
            const std::string payment = std::to_string(9100 + i);
            const int64_t id = InsertTinkoff("Tinkoff:" + payment, 101, 1007);
            BankState(payment, R"({"Success":true,"Status":"CONFIRMED",)" + Filled(c.members, id, payment) + "}");
            LogCapture log;
            if (notified) {
                // The notification gives the amount 20000 while the order was started with 100700,
                // and the genuine case is credited all the same. What is compared is the bank's
                // reply to the state query, not the notification.
                ExpectOK(Notify(Signed(Notice(id, payment, ""))));
            } else {
                ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
            }
            // An empty text tells the helper that the order is to be credited; otherwise it is the
            // difference that the log must name.
            ExpectPaidAnswerTaken(log, id, "Tinkoff", Filled(c.differs, id, payment), Credit(101, "1007"));
        }
    }
}

TEST_F(Tinkoff, StatusQueryTakesThePaymentIdFromTheTransactionId) {
    struct Case {
        std::string txid;
        std::string payment;  // asked about
    };
    // The payment id is what stands between the first colon and the next one. Without a colon the
    // whole text is taken, so an order stored as plain "12345" can still be asked about.
    std::vector<Case> cases{
        {"Tinkoff:12345", "12345"},
        {"12345", "12345"},
        {"Tinkoff:12345:extra", "12345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.txid);
        bank->ClearRequests();
        tdb.Exec("DELETE FROM payment_orders");
        InsertTinkoff(c.txid);
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        auto reqs = bank->Requests(kGetState);
        ASSERT_EQ(reqs.size(), 1u);
        json::Value body;
        ASSERT_TRUE(json::Unmarshal(reqs[0].body, body, json::Mode::Strict));
        EXPECT_EQ(body.Find("PaymentId")->string, c.payment);
    }
}

TEST_F(Tinkoff, ConfirmedButRefusedByTheCoreIsCreditedAtALaterCheck) {
    const int64_t id = InsertTinkoff("Tinkoff:5005");
    BankState("5005", R"({"Success":true,"Status":"CONFIRMED"})");
    coreFake.Script("POST", kPayments, Answer(500, "{}"));
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    // The bank's answer was final, but the order is not marked paid until the core has taken the
    // money. Otherwise the credit would be lost.
    EXPECT_EQ(Order(id)["state"], "2");
    coreFake.Script("POST", kPayments, Answer(200, "{}"));
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(id)["state"], "1");
    // Both attempts are listed, as the fake core records a post even when it refuses it. Each is
    // 200 less 5.
    EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(101, "195"), Credit(101, "195")}));
}

TEST_F(Tinkoff, TheReturnSettlesTheOrderAndRedirects) {
    ASSERT_EQ(PayTinkoff("200").response.status, 200);
    const std::string id = Orders().at(0)["id"].value();
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");
    // An order of another payment system with the same number in its transaction id. The return
    // must not settle it, although its OrderId exists.
    const int64_t other = Insert({.name = "alfabank", .txid = "7001", .type = 21});

    struct Case {
        std::string query;
        std::string logged;  // the line for this return
        std::string state;   // of the Tinkoff order afterwards
    };
    // The order of the cases matters. The first two must leave the order waiting, the third
    // settles it, and the fourth, the same address again, finds it settled.
    std::vector<Case> cases{
        {"", "Url Param 'OrderId' is missing", "2"},
        {"?OrderId=" + std::to_string(other), "Payment order " + std::to_string(other) +
                                                   " is not an order of tinkoff, nothing to check", "2"},
        {"?OrderId=" + id, "Payment order success: " + id, "1"},
        {"?OrderId=" + id, "Payment order in Error or OK state", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        LogCapture log;
        http::ClientRequest req;
        req.url = base + "/customer_api/callbacks/tinkoff" + c.query;
        auto res = http::Do(req);
        ASSERT_TRUE(res.ok) << res.error;
        // The customer is sent back to the portal whatever became of the order, even when the
        // OrderId is missing.
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(res.response.headers.Get("Location"), "https://portal.example/");
        // The table mixes refusals, logged as errors, with successes, logged as information, so
        // either level will do.
        EXPECT_TRUE(log.Has(Level::Error, c.logged) || log.Has(Level::Info, c.logged)) << log.All();
        EXPECT_EQ(Order(std::stoll(id))["state"], c.state);
    }
    EXPECT_EQ(Order(other)["state"], "2");
    // Of the four returns just one asked the bank: two named no Tinkoff order and the last found
    // the order already settled.
    EXPECT_EQ(bank->Requests(kGetState).size(), 1u);
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "195")});
}

TEST_F(Tinkoff, Notifications) {
    struct Case {
        std::string what;
        // The body is made by a function because the order's id is not known until the loop has
        // inserted the order.
        std::function<std::string(int64_t id)> body;
        std::string bankState;    // GetState's Status for payment 7001
        std::string state;        // of the order afterwards
        std::string serviceKey;   // of the account's subscription afterwards
        std::string logged;       // an Error or Info line, ID for the order's id
    };
    const std::string confirmed = "CONFIRMED";
    // The subscription starts with the card "stored", so that value afterwards means the
    // notification's card was not taken. A valid token is enough to store the card, even while the
    // bank still answers NEW or REJECTED; the order's state follows the bank alone. A repeated
    // name that differs in case is refused although its token is correct.
    std::vector<Case> cases{
        {"valid: card kept, order settled", [](int64_t id) { return Signed(Notice(id)); }, confirmed, "1", "145919",
         "Payment order success: ID"},
        {"the bank's state decides, not the notification's",
         [](int64_t id) { return Signed(Replace(Notice(id), "Status", "\"CONFIRMED\"")); }, "NEW", "2", "145919",
         "Payment order wait: ID"},
        {"bank says rejected", [](int64_t id) { return Signed(Replace(Notice(id), "Status", "\"CONFIRMED\"")); },
         "REJECTED", "0", "145919", "Payment order error: ID"},
        {"wrong password", [](int64_t id) { return Signed(Notice(id), "guess"); }, confirmed, "2", "stored",
         "Tinkoff notification token mismatch, payment order ID: nothing changed"},
        {"a signed value changed",
         [](int64_t id) {
             std::string body = Signed(Notice(id));
             // RebillId stands before the token in the body, so the first match is the signed
             // value. The token still belongs to the old number and no longer fits.
             body.replace(body.find("145919"), 6, "999999");
             return body;
         },
         confirmed, "2", "stored", "Tinkoff notification token mismatch, payment order ID: nothing changed"},
        {"an object member is not signed",
         [](int64_t id) {
             std::string body = Signed(Notice(id));
             // Changes the phone inside the Data object. Objects do not enter the token, so the
             // notification stays valid.
             body.replace(body.find("\"+7\""), 4, "\"+8\"");
             return body;
         },
         confirmed, "1", "145919", "Payment order success: ID"},
        {"token missing",
         [](int64_t id) {
             std::string body = Signed(Notice(id));
             // Cuts the body at the comma before the token and closes the object again, so that it
             // is still good JSON and fails for the missing token alone.
             return body.substr(0, body.find(",\"Token\"")) + "}";
         },
         confirmed, "2", "stored", "Tinkoff notification token mismatch, payment order ID: nothing changed"},
        {"token in upper case",
         [](int64_t id) {
             std::string body = Signed(Notice(id));
             // Nine is the length of the member's name with its quotes, the colon and the opening
             // quote, so the change starts at the first digit of the token and leaves the name as
             // it was.
             const size_t at = body.find("\"Token\":\"") + 9;
             std::transform(body.begin() + at, body.end(), body.begin() + at, ::toupper);
             return body;
         },
         confirmed, "2", "stored", "Tinkoff notification token mismatch, payment order ID: nothing changed"},
        {"another terminal", [](int64_t id) { return Signed(Replace(Notice(id), "TerminalKey", "\"Other\"")); },
         confirmed, "2", "stored", "Tinkoff notification token mismatch, payment order ID: nothing changed"},
        {"a name twice but for case",
         [](int64_t id) { return Signed(Replace(Notice(id), "orderid", "\"" + std::to_string(id) + "\"")); },
         confirmed, "2", "stored", "Tinkoff notification token mismatch, payment order ID: nothing changed"},
        {"no rebill id keeps the stored card", [](int64_t id) { return Signed(Notice(id, "7001", "")); }, confirmed,
         "1", "stored", "Payment order success: ID"},
        {"rebill id 0 keeps the stored card", [](int64_t id) { return Signed(Notice(id, "7001", "0")); }, confirmed,
         "1", "stored", "Payment order success: ID"},
        {"PaymentId as text: undecodable", [](int64_t id) { return Signed(Notice(id, "\"7001\"")); }, confirmed, "2",
         "stored", ""},
        {"not JSON", [](int64_t) { return std::string("OrderId=1"); }, confirmed, "2", "stored", ""},
        {"no such order", [](int64_t id) { return Signed(Notice(id + 1000, "8888")); }, confirmed, "2", "stored",
         "sql: no rows in result set"},
        {"OrderId not an order id", [](int64_t) { return Signed(Replace(Notice(0, "8888"), "OrderId", "\"12abc\"")); },
         confirmed, "2", "stored", "Tinkoff notification for no known payment order, OrderId: \"12abc\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders; DELETE FROM customer_recurrent_payments");
        coreFake.ClearRequests();
        Subscribe("stored");
        const int64_t id = InsertTinkoff("Tinkoff:7001");
        BankState("7001", R"({"Success":true,"Status":")" + c.bankState + "\"}");
        LogCapture log;
        // The bank is told "OK" even when the notification is refused, since sending the same one
        // again would not change the result.
        ExpectOK(Notify(c.body(id)));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_EQ(Subscriptions().at(0)["service_key"], c.serviceKey);
        // A credit goes with state 1 and with no other, so a rejected or waiting order must not
        // have reached the core.
        EXPECT_EQ(Credits().size(), c.state == "1" ? 1u : 0u);
        std::string line = c.logged;
        if (auto at = line.find("ID"); at != std::string::npos) line.replace(at, 2, std::to_string(id));
        // Two bodies cannot be decoded and log the decoder's own message, whose wording is left
        // open.
        if (line.empty()) {
            EXPECT_TRUE(log.HasPrefix(Level::Error, "")) << log.All();
        } else {
            EXPECT_TRUE(log.Has(Level::Error, line) || log.Has(Level::Info, line)) << log.All();
        }
        EXPECT_EQ(log.All().find("s3cr&t"), std::string::npos) << log.All();
    }
}

TEST_F(Tinkoff, RepeatedNotificationsChangeNothingOnceSettled) {
    // The subscription starts without a card, so the first notification can be seen to fill it in.
    Subscribe("");
    const int64_t id = InsertTinkoff("Tinkoff:7001");
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");
    ExpectOK(Notify(Signed(Notice(id))));
    EXPECT_EQ(Order(id)["state"], "1");
    EXPECT_EQ(Subscriptions().at(0)["service_key"], "145919");

    // The same and a later notification with another card: nothing changes.
    for (const char* rebill : {"145919", "222222"}) {
        SCOPED_TRACE(rebill);
        LogCapture log;
        // The second round brings a new card under a valid token. The order is settled and the
        // subscription has a card, so neither is touched.
        ExpectOK(Notify(Signed(Notice(id, "7001", rebill))));
        EXPECT_TRUE(log.Has(Level::Error, "Payment order in Error or OK state")) << log.All();
        EXPECT_EQ(Subscriptions().at(0)["service_key"], "145919");
    }
    // A settled order is not asked about again: one state query and one credit for three
    // notifications.
    EXPECT_EQ(bank->Requests(kGetState).size(), 1u);
    EXPECT_EQ(Credits().size(), 1u);

    // Of an order that failed: the same.
    const int64_t failed = InsertTinkoff("Tinkoff:7002");
    // A failed order is final as well. The bank has no confirmed state scripted for 7002, but the
    // notification says CONFIRMED and must still not bring the order back.
    tdb.Exec("UPDATE payment_orders SET state = 0 WHERE id = " + std::to_string(failed));
    ExpectOK(Notify(Signed(Notice(failed, "7002", "333333"))));
    EXPECT_EQ(Order(failed)["state"], "0");
    EXPECT_EQ(Subscriptions().at(0)["service_key"], "145919");
}

TEST_F(Tinkoff, TheNotificationFindsOnlyTheOrderItsOrderIdWasMadeFrom) {
    // A prefix that is itself a digit makes the bank's order numbers look like other orders' ids,
    // which is what this test is about.
    core::SetPaymentSystemsForTests({Entry(31, 0, "Tinkoff", With(TinkoffItems(), "Order number prefix", "1"))});
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");
    BankState("7002", R"({"Success":true,"Status":"CONFIRMED"})");
    // Orders 2 and 12: with the prefix "1", order 2 is known to the bank as "12".
    tdb.Exec("ALTER TABLE payment_orders AUTO_INCREMENT = 2");
    const int64_t two = InsertTinkoff("Tinkoff:7001");
    // Moves the counter ahead, so that the two orders get the ids 2 and 12 without ten others
    // between them.
    tdb.Exec("ALTER TABLE payment_orders AUTO_INCREMENT = 12");
    const int64_t twelve = InsertTinkoff("Tinkoff:7002");
    // The texts below depend on these exact ids, so the test does not go on with others.
    ASSERT_EQ(two, 2);
    ASSERT_EQ(twelve, 12);

    // By its payment id: order 2, although an order 12 exists.
    ExpectOK(Notify(Signed(Replace(Notice(0, "7001"), "OrderId", "\"12\""))));
    EXPECT_EQ(Order(two)["state"], "1");
    EXPECT_EQ(Order(twelve)["state"], "2");

    // A payment id that no order has: the OrderId "12" is not order 12's
    // ("112" would be), so nothing is settled.
    LogCapture log;
    ExpectOK(Notify(Signed(Replace(Notice(0, "7999"), "OrderId", "\"12\""))));
    EXPECT_EQ(Order(twelve)["state"], "2");
    // With no order for payment 7999, the OrderId is tried as an order's id, which gives order 12.
    // Its number for the bank would be "1" + "12" = "112", not "12", so the notification is turned
    // away.
    EXPECT_TRUE(log.Has(Level::Error, "Tinkoff notification OrderId \"12\" was not made from payment order 12"))
        << log.All();

    // Nor is an OrderId read as the id behind a prefix: a payment id that
    // no order has settles nothing.
    ExpectOK(Notify(Signed(Replace(Notice(0, "7999"), "OrderId", "\"112\""))));
    EXPECT_EQ(Order(twelve)["state"], "2");

    // Order 12's own payment: "112".
    ExpectOK(Notify(Signed(Replace(Notice(0, "7002"), "OrderId", "\"112\""))));
    // Payment 7002 is order 12's and "112" is the number made from it, so this notification is
    // taken.
    EXPECT_EQ(Order(twelve)["state"], "1");
}

TEST_F(Tinkoff, TheNotificationSettlesUnderTheSettlementLockAndAnswersAfterIt) {
    const int64_t id = InsertTinkoff("Tinkoff:7001");
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");
    http::ClientResult res;
    // Held in an optional so that it can be let go in the middle of the test, while the
    // notification is waiting for it.
    std::optional<payments::OrderLock> lock(std::in_place, testenv::TestLedger(), id);
    // The request does not return while the lock is held, so it needs a thread of its own; sent
    // from here it would block the test for good.
    std::thread notifier([&] { res = Notify(Signed(Notice(id))); });
    // Gives the notification time to arrive and reach the lock. The two checks after it show that
    // it waits before it asks the bank and before it changes the order.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(bank->Requests(kGetState).empty());
    EXPECT_EQ(Order(id)["state"], "2");
    lock.reset();
    // The thread writes the result, so it must have ended before the result is read.
    notifier.join();
    ExpectOK(res);
    EXPECT_EQ(Order(id)["state"], "1");
}

// A notification that could not store what it brought (the order's
// settlement, the card's RebillId) is answered so that the bank sends it
// again, with an Error line naming the order; the repeat stores the card, even
// once the order has been settled meanwhile by the checker.
TEST_F(Tinkoff, ANotificationThatCouldNotStoreItsCardIsSentAgain) {
    testenv::DatabaseOutage outage(tdb, 2s);
    struct Case {
        std::string what;
        // The second function undoes the first. It runs right after the notification, as the
        // checks need the tables themselves.
        std::function<void()> fail, mend;
        std::string notStored;  // the Error line, ID for the order's id, up to its reason
        std::string state;      // of the order after the failed notification
    };
    // Expected when the order cannot be found: neither its settlement nor the card is stored, and
    // the line names the payment because the order is unknown.
    const std::string lookedUp = "Tinkoff notification of the payment order of payment Tinkoff:7001 (OrderId \"ID\"): "
                                 "its settlement and the card's RebillId 145919 not stored (the order could not be "
                                 "looked up: ";
    // Expected when the order is settled but the card cannot be stored. The ending, "read: " or
    // "written: ", is added by each case.
    const std::string card = "Tinkoff notification of payment order ID: the card's RebillId 145919 not stored (the "
                             "recurrent payment of account 101 could not be ";
    // The failures come at two points. In the first two cases the order cannot be looked up and
    // stays at "2". In the last two the order is already credited, state "1", before the
    // subscription fails.
    const std::vector<Case> cases{
        {"payment_orders renamed away", [this] { tdb.Exec("RENAME TABLE payment_orders TO away"); },
         [this] { tdb.Exec("RENAME TABLE away TO payment_orders"); }, lookedUp, "2"},
        {"no answer", [&] { outage.Stall(); }, [&] { outage.Resume(); }, lookedUp, "2"},
        {"customer_recurrent_payments renamed away",
         [this] { tdb.Exec("RENAME TABLE customer_recurrent_payments TO away"); },
         [this] { tdb.Exec("RENAME TABLE away TO customer_recurrent_payments"); }, card + "read: ", "1"},
        {"the subscription's write failing",
         [this] {
             // The trigger refuses updates but lets the row be read, so the failure comes at the
             // write. SQLSTATE 45000 is the one MySQL sets aside for errors raised by users.
             tdb.Exec("CREATE TRIGGER subscription_fail BEFORE UPDATE ON customer_recurrent_payments FOR EACH ROW "
                      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'subscription updates switched off'");
         },
         [this] { tdb.Exec("DROP TRIGGER subscription_fail"); }, card + "written: ", "1"},
    };
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders; DELETE FROM customer_recurrent_payments");
        coreFake.ClearRequests();
        Subscribe("");
        const int64_t id = InsertTinkoff("Tinkoff:7001");
        LogCapture log;
        c.fail();
        auto res = Notify(Signed(Notice(id)));
        // Runs before the assertions, because a failed ASSERT would otherwise leave the table
        // renamed or the trigger in place for the tests that follow.
        c.mend();
        ASSERT_TRUE(res.ok) << res.error;
        // Neither the status nor the body may look like an acceptance, or the bank would take the
        // notification as delivered and the card would be lost.
        EXPECT_EQ(res.response.status, 500);
        EXPECT_NE(res.response.body, "OK");
        std::string line = c.notStored;
        line.replace(line.find("ID"), 2, std::to_string(id));
        // The beginning and the end of the line are fixed; between them stands the database's own
        // error text, which the test leaves open.
        EXPECT_TRUE(log.HasLike(Level::Error, line, "); answered so that the bank sends it again")) << log.All();
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_EQ(Subscriptions().at(0)["service_key"], "");

        // The checker settles the order before the bank sends it again.
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], "1");
        ExpectOK(Notify(Signed(Notice(id))));
        EXPECT_EQ(Subscriptions().at(0)["service_key"], "145919");
        EXPECT_EQ(Order(id)["state"], "1");
        // One credit in all, although the failed notification, the checker and the repeat each
        // dealt with the same payment.
        EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "195")});
    }
}

// The repeat of a paid order's notification takes no card but the one of the
// order's own payment, and only into a subscription that has none.
TEST_F(Tinkoff, ARepeatOfAPaidOrdersNotificationFillsOnlyAnEmptyCard) {
    struct Case {
        std::string what;
        std::string stored;   // the subscription's card before
        std::string payment;  // of the notification
        std::string after;
    };
    // In the third case the token is valid and the OrderId is this order's, but the payment is
    // 7002 while the order's own is 7001. The card of another payment is not taken, even though
    // the subscription has none.
    const std::vector<Case> cases{
        {"its own payment, no card yet", "", "7001", "145919"},
        {"its own payment, a card stored", "111111", "7001", "111111"},
        {"another payment", "", "7002", ""},
    };
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders; DELETE FROM customer_recurrent_payments");
        Subscribe(c.stored);
        const int64_t id = InsertTinkoff("Tinkoff:7001");
        // The order is marked paid by hand, without a credit. The empty list of credits at the end
        // then shows that no repeat credited it.
        tdb.Exec("UPDATE payment_orders SET state = 1 WHERE id = " + std::to_string(id));
        ExpectOK(Notify(Signed(Notice(id, c.payment))));
        EXPECT_EQ(Subscriptions().at(0)["service_key"], c.after);
        EXPECT_EQ(Order(id)["state"], "1");
    }
    EXPECT_TRUE(Credits().empty());
}

TEST_F(Tinkoff, ANotificationCreditsNoPaymentAnotherOrderHoldsCredited) {
    // The bank handed one payment id to two orders; the later one is
    // credited. The notification finds the order by the payment id: the
    // earlier one, still waiting.
    const int64_t second = InsertTinkoff("Tinkoff:7001", 601);
    const int64_t credited = InsertTinkoff("Tinkoff:7001", 501);
    tdb.Exec("UPDATE payment_orders SET state = 1 WHERE id = " + std::to_string(credited));
    const int64_t own = InsertTinkoff("Tinkoff:7002", 701);
    BankState("7001", R"({"Success":true,"Status":"CONFIRMED"})");
    BankState("7002", R"({"Success":true,"Status":"CONFIRMED"})");
    LogCapture log;
    ExpectOK(Notify(Signed(Notice(second, "7001", ""))));
    // The payment has already been credited once, to account 501. This order must not credit it to
    // 601 as well and stays waiting.
    EXPECT_EQ(Order(second)["state"], "2");
    EXPECT_TRUE(Credits().empty());
    EXPECT_TRUE(log.Has(Level::Error, "tinkoff transaction \"Tinkoff:7001\" already belongs to payment order " +
                                          std::to_string(credited) + ", payment order " + std::to_string(second) +
                                          " not credited"))
        << log.All();

    // The notification of an order's own payment still credits it.
    ExpectOK(Notify(Signed(Notice(own, "7002", ""))));
    EXPECT_EQ(Order(own)["state"], "1");
    // Shows that the rule looks at the single payment: the order with an id of its own is
    // credited, 200 less the fee.
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(701, "195")});
}

}  // namespace
