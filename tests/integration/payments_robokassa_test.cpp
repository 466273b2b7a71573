// Robokassa acquiring: the signed payment address of the create step, and the
// result notification that credits the order, through the real route table.

#include <gtest/gtest.h>

#include <thread>

#include "text/md5.hpp"
#include "http/message.hpp"
#include "dictionary/dictionary.hpp"
#include "fakes/settings.hpp"
#include "json/json.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/paymentsystems/robokassa.hpp"
#include "payments_support.hpp"

namespace {

using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

constexpr const char* kPage = "https://pay.example/Merchant/Index.aspx?";

// Baseline settings entry that the tests vary one item at a time through With. The login holds a
// blank on purpose: the address carries it as "shop+1", while the signature is taken over the raw
// "shop 1". Empty "Shop item" and "Test mode(yes,no)" values leave Shp_item and IsTest out of the
// address.
paytest::Items RobokassaItems() {
    return {
        {"Enabled", "yes"},
        {"Login", "shop 1"},
        {"Password init payment", "init-pw"},
        {"Password check payment", "check-pw"},
        {"Shop item", ""},
        {"Test mode(yes,no)", ""},
        {"Receipt enabled", "no"},
        {"Receipt taxation", "osn"},
        {"Receipt service name", "Internet"},
        {"Receipt payment object", "service"},
        {"Receipt tax", "none"},
        {"Internal currency ID", "643"},
        {"Payment fees(Percent)", "2.5"},  // not applied: the order's whole amount is credited
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// Fixture that adds a Robokassa entry, type 31, next to the Alfabank one, type 21, so a test can
// hold waiting orders of both providers. The helpers either create an order through the payment
// route (PayRobokassa) or insert a row directly (InsertRobokassa), then send notifications for it.
class Robokassa : public paytest::AlfabankPortal {
protected:
    void SetUp() override {
        // The base set-up goes first, so the address setting and the two entries below are what
        // the test runs with.
        AlfabankPortal::SetUp();
        testenv::SetSetting("robokassa_url", "https://pay.example/");
        core::SetPaymentSystemsForTests({Entry(31, 0, "Robokassa", RobokassaItems()),
                                         Entry(21, 0, "Alfabank", paytest::AlfabankItems())});
    }
    void TearDown() override {
        // Removed again so that the test address does not outlive this test; the base is torn down
        // last, in the reverse order of SetUp.
        testenv::UnsetSetting("robokassa_url");
        AlfabankPortal::TearDown();
    }

    // The amount is pasted into the JSON unquoted, so it must be a valid JSON number: "99.5" gives
    // {"amount":99.5,...}. Account 101 is the one the credit checks look for later.
    http::ClientResult PayRobokassa(const std::string& amount) {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"Robokassa","is_recurrent":false})");
    }

    // Inserts a Robokassa order without a transaction id and returns its id. The default amount of
    // 200 matches the default "200,00" of NotifySigned; a change to one needs the other, since a
    // signed sum that differs from the order is refused.
    int64_t InsertRobokassa(double amount = 200) {
        return Insert({.name = "robokassa", .txid = std::nullopt, .amount = amount, .type = 31});
    }

    // Signature of a notification: the MD5 of sum, order id and password joined by colons, for
    // example "200,00:7:init-pw" for order 7. Unlike the signature of the payment address it has
    // no login in front. The sum is signed as text, so "200,00" and "200" give different
    // signatures.
    static std::string Sign(const std::string& outSum, const std::string& invId, const std::string& password) {
        return text::GetMD5Hash(outSum + ":" + invId + ":" + password);
    }

    // The query goes into the address as it is, so a caller must percent-encode what needs it, as
    // the table does with "200,00%20".
    http::ClientResult Notify(const std::string& query) { return Get("/customer_api/callbacks/robokassa?" + query); }

    // Signs and sends the same outSum text, so it suits only sums that need no encoding. With the
    // defaults it is a notification that pays an InsertRobokassa order in full.
    http::ClientResult NotifySigned(int64_t id, const std::string& outSum = "200,00",
                                    const std::string& password = "init-pw") {
        const std::string inv = std::to_string(id);
        return Notify("OutSum=" + outSum + "&InvId=" + inv + "&SignatureValue=" + Sign(outSum, inv, password));
    }
};

// The address contains the order's id as InvId and signs it, so the order must be stored before
// the address can be built. The expected address is therefore put together from the id read back
// from the table.
TEST_F(Robokassa, CreateWritesTheOrderAndAnswersTheSignedPaymentAddress) {
    LogCapture log;
    auto res = PayRobokassa("150");
    ASSERT_TRUE(res.ok) << res.error;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    auto& o = orders[0];
    const std::string id = o["id"].value();
    // The sum is written with a comma and two decimals, "150,00", in both the query and the signed
    // text, although the request said 150.
    const std::string url = std::string(kPage) + "MerchantLogin=shop+1&OutSum=150,00&InvId=" + id +
                            "&Description=payment&SignatureValue=" +
                            text::GetMD5Hash("shop 1:150,00:" + id + ":init-pw");
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    std::string quoted = url;
    for (size_t p; (p = quoted.find('&')) != std::string::npos;) quoted.replace(p, 1, "\\u0026");
    EXPECT_EQ(res.response.body,
              R"({"amount":150,"orderId":")" + id + R"(","formUrl":")" + quoted + R"(","formData":""})" "\n");
    EXPECT_EQ(o["payment_system_type"], "31");
    EXPECT_EQ(o["payment_system_name"], "robokassa");
    EXPECT_EQ(o["personal_account_id"], "101");
    EXPECT_EQ(o["amount"], "150");
    EXPECT_EQ(o["iso_currency_code"], "643");
    // State 2 is an order still waiting for its notification; a credit later moves it to 1.
    EXPECT_EQ(o["state"], "2");
    EXPECT_EQ(o["transaction_id"], std::nullopt);
    // The log gets the address with plain '&' characters, not the escaped form of the body.
    EXPECT_TRUE(log.Has(Level::Info, "Maked robokassa payment URL: " + url)) << log.All();
}

// Each case swaps in one changed entry, creates an order and compares the whole address. This
// fixes the order of the signed parts: login, sum, id, the receipt if enabled, password, then
// Shp_item if set. IsTest is sent but not signed.
TEST_F(Robokassa, PaymentAddressFollowsTheEntry) {
    // The receipt as the entry below writes it, for a sum (no decimals).
    auto receipt = [](const std::string& sum, const std::string& name = "Internet") {
        // Blanks and the tab are part of the expected text, because the signature covers the
        // receipt character by character. The name goes in as given, so a caller passes it already
        // escaped for JSON.
        return "{ \"sno\": \"osn\",  \"items\": [ { \"name\": \" " + name + "\",  \"quantity\": 1, \t\"sum\": " +
               sum + ",  \"payment_method\": \"full_payment\",  \"payment_object\": \"service\",  \"tax\": \"none\" }]}";
    };
    // With the receipt on, the same amount appears in two forms: for 150.5 OutSum is "150,50"
    // while the receipt's sum is 150, and for 151.5 they are "151,50" and 152. The signature takes
    // the receipt unencoded; the query carries it through Encode.
    const auto withReceipt = With(RobokassaItems(), "Receipt enabled", "yes");
    struct Case {
        std::string what;
        paytest::Items items;
        std::string amount;
        std::string signedText;  // ID stands for the order's id
        std::string query;       // after the page; ID as above, SIG for the signature
    };
    // Query shared by the cases that pay 150 without a receipt; Shp_item and IsTest are appended
    // after the signature, in that order.
    const std::string plain = "MerchantLogin=shop+1&OutSum=150,00&InvId=ID&Description=payment&SignatureValue=SIG";
    std::vector<Case> cases{
        {"99.5", RobokassaItems(), "99.5", "shop 1:99,50:ID:init-pw",
         "MerchantLogin=shop+1&OutSum=99,50&InvId=ID&Description=payment&SignatureValue=SIG"},
        {"shop item", With(RobokassaItems(), "Shop item", "tv"), "150", "shop 1:150,00:ID:init-pw:Shp_item=tv",
         plain + "&Shp_item=tv"},
        {"test mode yes", With(RobokassaItems(), "Test mode(yes,no)", "yes"), "150", "shop 1:150,00:ID:init-pw",
         plain + "&IsTest=1"},
        {"test mode Yes does not count", With(RobokassaItems(), "Test mode(yes,no)", "Yes"), "150",
         "shop 1:150,00:ID:init-pw", plain},
        {"shop item and test mode", With(With(RobokassaItems(), "Shop item", "tv"), "Test mode(yes,no)", "yes"),
         "150", "shop 1:150,00:ID:init-pw:Shp_item=tv", plain + "&Shp_item=tv&IsTest=1"},
        {"receipt, a half down to even", withReceipt, "150.5",
         "shop 1:150,50:ID:" + receipt("150") + ":init-pw",
         "MerchantLogin=shop+1&OutSum=150,50&InvId=ID&Description=payment&Receipt=" +
             paymentsystems::Encode(receipt("150")) + "&SignatureValue=SIG"},
        {"receipt, a half up to even", withReceipt, "151.5", "shop 1:151,50:ID:" + receipt("152") + ":init-pw",
         "MerchantLogin=shop+1&OutSum=151,50&InvId=ID&Description=payment&Receipt=" +
             paymentsystems::Encode(receipt("152")) + "&SignatureValue=SIG"},
        {"receipt value with a quotation mark stays JSON", With(withReceipt, "Receipt service name", "TV \"Max\""),
         "10", "shop 1:10,00:ID:" + receipt("10", "TV \\\"Max\\\"") + ":init-pw",
         "MerchantLogin=shop+1&OutSum=10,00&InvId=ID&Description=payment&Receipt=" +
             paymentsystems::Encode(receipt("10", "TV \\\"Max\\\"")) + "&SignatureValue=SIG"},
        {"receipt disabled by Yes", With(RobokassaItems(), "Receipt enabled", "Yes"), "150",
         "shop 1:150,00:ID:init-pw", plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list is replaced for each case, while the orders of earlier cases stay in the table.
        // That is why the id is taken from the last order below and checked against the answer.
        core::SetPaymentSystemsForTests({Entry(31, 0, "Robokassa", c.items)});
        auto res = PayRobokassa(c.amount);
        ASSERT_TRUE(res.ok) << res.error;
        ASSERT_EQ(res.response.status, 200) << res.response.body;
        dictionary::AcquireResponse answer;
        ASSERT_TRUE(json::Unmarshal(res.response.body, answer, json::Mode::Strict));
        const std::string id = Orders().back()["id"].value();
        EXPECT_EQ(answer.OrderID, id);
        auto fill = [&](std::string text) {
            // Replaces each "ID" placeholder. The search is case-sensitive, so the parameter name
            // "InvId" is left alone, and the digits put in cannot match again.
            for (size_t p; (p = text.find("ID")) != std::string::npos;) text.replace(p, 2, id);
            return text;
        };
        std::string query = fill(c.query);
        // The id has to be filled into the signed text before hashing, since the signature depends
        // on it; only then can SIG be replaced.
        query.replace(query.find("SIG"), 3, text::GetMD5Hash(fill(c.signedText)));
        EXPECT_EQ(answer.FormURL, kPage + query);
    }
}

TEST_F(Robokassa, PaymentPageAddressAndUnstoredOrders) {
    // Without the setting the address falls back to the public Robokassa page. Only its beginning
    // is compared, as the rest is covered by the tests above.
    testenv::UnsetSetting("robokassa_url");
    auto res = PayRobokassa("10");
    dictionary::AcquireResponse answer;
    ASSERT_TRUE(json::Unmarshal(res.response.body, answer, json::Mode::Strict)) << res.response.body;
    EXPECT_EQ(answer.FormURL.rfind("https://auth.robokassa.ru/Merchant/Index.aspx?MerchantLogin=", 0), 0u)
        << answer.FormURL;

    // A body that is not a payment request: an empty reply and no order.
    http::Request req;
    http::Response resp;
    // Calls the handler directly instead of through the route table, with a body that is not JSON.
    // The one order counted afterwards is from the payment above.
    paymentsystems::Robokassa(testenv::TestLedger(), req, resp, "amount=10");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");
    EXPECT_EQ(Orders().size(), 1u);

    // No order can be stored: the customer gets no payment address.
    LogCapture log;
    // With the table renamed the order cannot be stored. The name is restored before the checks,
    // so the table is back in place whatever they find.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    res = PayRobokassa("10");
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, "{\"error\":\"Payment failed\"}\n");
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Robokassa payment order not stored")) << log.All();
    // The capture began after the first payment of this test, so that payment's own address line
    // is not counted here.
    EXPECT_EQ(log.CountPrefix("Maked robokassa payment URL: "), 0u);
}

// Runs each notification against a fresh waiting order of 200 and a fresh Alfabank order, then
// checks reply, state, log line and credits together. A refused notification still gets status
// 200; what tells it apart is the empty body.
TEST_F(Robokassa, NotificationTable) {
    struct Case {
        std::string what;
        // A function rather than a string, because the ids, and so the signatures, exist only once
        // the loop has inserted the orders.
        std::function<std::string(int64_t id, int64_t otherId)> query;  // the id of a waiting order, of an Alfabank one
        std::string reply;          // ID stands for the order's id
        std::string state;          // of the waiting order after the request
        Level level;
        std::string logged;         // ID as above
    };
    auto sig = [](const std::string& sum, int64_t id, const std::string& pw) { return Sign(sum, std::to_string(id), pw); };
    auto q = [](const std::string& sum, const std::string& inv, const std::string& s) {
        return "OutSum=" + sum + "&InvId=" + inv + "&SignatureValue=" + s;
    };
    auto upper = [](std::string s) {
        // The cast to unsigned char is needed because std::toupper is undefined for negative char
        // values.
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // OutSum signed as received with a password, for the waiting order of 200;
    // sent as written in the query when that differs (encoded).
    auto signedSum = [&](const std::string& sum, const std::string& pw, const std::string& sent = "") {
        // Captures by copy, since the returned function is called in the loop below, long after
        // the string parameters of this call are gone.
        return [=](int64_t id, int64_t) { return q(sent.empty() ? sum : sent, std::to_string(id), sig(sum, id, pw)); };
    };
    // A signed notification that credits the order, and one refused as badly signed.
    auto credits = [&](const std::string& what, const std::string& sum, const std::string& pw) {
        return Case{what, signedSum(sum, pw), "OKID", "1", Level::Info, "Payment order success: ID"};
    };
    // Apart from the wrong password, these cases carry a signature that does match the OutSum
    // received. "200.000001" signed with init-pw is refused because it is not exactly 200, and the
    // log line is the same as for a bad signature.
    auto refused = [&](const std::string& what, const std::string& sum, const std::string& pw,
                       const std::string& sent = "") {
        return Case{what, signedSum(sum, pw, sent), "", "2", Level::Error, "Payment order failed, signature invalid"};
    };
    std::vector<Case> cases{
        credits("signed with the init password", "200,00", "init-pw"),
        {"signed with the check password, upper case", [&](int64_t id, int64_t) {
             // Either of the two passwords is accepted, and the hex digits of the signature may be
             // in upper case.
             return q("200,00", std::to_string(id), upper(sig("200,00", id, "check-pw"))); },
         "OKID", "1", Level::Info, "Payment order success: ID"},
        credits("six decimals, init password", "200.000000", "init-pw"),
        credits("six decimals, check password", "200.000000", "check-pw"),
        credits("no decimals", "200", "check-pw"),
        {"signature of another sum", [&](int64_t id, int64_t) { return q("200,00", std::to_string(id), sig("2,00", id, "init-pw")); },
         "", "2", Level::Error, "Payment order failed, signature invalid"},
        refused("signed with another password", "200,00", "guess"),
        // Signed, but not the order's amount to the cent, or not a decimal
        // number: nothing was paid for the order.
        refused("signed sum less than the order", "1,00", "check-pw"),
        refused("signed sum a cent more", "200,01", "init-pw"),
        refused("signed sum with a digit past the cents", "200.000001", "init-pw"),
        // The payment address's own signature: MD5 of "shop 1:200,00:ID:init-pw".
        refused("login and sum as OutSum", "shop 1:200,00", "init-pw", "shop%201:200,00"),
        refused("two separators", "200,00.00", "init-pw"),
        refused("no digits after the separator", "200.", "init-pw"),
        refused("no digits before the separator", ",200", "init-pw"),
        refused("a sign", "+200,00", "init-pw"),
        refused("an exponent", "2e2", "init-pw"),
        refused("a trailing blank", "200,00 ", "init-pw", "200,00%20"),
        refused("more digits than a sum has", "20000000000000000000000,00", "init-pw"),
        {"no OutSum", [&](int64_t id, int64_t) { return "InvId=" + std::to_string(id) + "&SignatureValue=" + sig("", id, "init-pw"); },
         "", "2", Level::Info, "Url Param 'OutSum' is missing"},
        {"empty InvId", [&](int64_t id, int64_t) { return q("1,00", "", sig("1,00", id, "init-pw")); },
         "", "2", Level::Info, "Url Param 'InvId' is missing"},
        {"no SignatureValue", [&](int64_t id, int64_t) { return "OutSum=1,00&InvId=" + std::to_string(id); },
         "", "2", Level::Error, "Url Param 'SignatureValue' is missing"},
        {"another provider's order", [&](int64_t, int64_t other) {
             // The order exists and the signature fits its id, but it belongs to Alfabank, so it
             // is reported as not found.
             return q("1,00", std::to_string(other), sig("1,00", other, "init-pw")); },
         "", "2", Level::Error, "Payment order not found: OTHER"},
        {"no such order", [&](int64_t, int64_t) { return q("1,00", "999999", sig("1,00", 999999, "init-pw")); },
         "", "2", Level::Error, "Payment order not found: 999999"},
        {"id with a tail", [&](int64_t id, int64_t) {
             // The tail is signed along with the id, so a mismatched signature cannot be the cause
             // of the refusal. It also shows that "12abc" is not read as order 12.
             const std::string inv = std::to_string(id) + "abc";
             return q("1,00", inv, Sign("1,00", inv, "init-pw")); },
         "", "2", Level::Error, "Payment order not found: IDabc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t id = InsertRobokassa();
        const int64_t other = Insert({});
        // Drops the requests of earlier cases, so that Credits() below reports this case alone.
        coreFake.ClearRequests();
        LogCapture log;
        auto res = Notify(c.query(id, other));
        ASSERT_TRUE(res.ok) << res.error;
        auto fill = [&](std::string text) {
            // OTHER and ID are separate placeholders: the Alfabank order and the waiting one. Only
            // the first occurrence of each is replaced, which is enough for these texts.
            if (auto p = text.find("OTHER"); p != std::string::npos) text.replace(p, 5, std::to_string(other));
            if (auto p = text.find("ID"); p != std::string::npos) text.replace(p, 2, std::to_string(id));
            return text;
        };
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.body, fill(c.reply));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_EQ(Order(id)["transaction_id"], std::nullopt);
        // The second order must stay waiting in every case, also when the notification names it.
        EXPECT_EQ(Order(other)["state"], "2");
        EXPECT_TRUE(log.Has(c.level, fill(c.logged))) << log.All();
        // State 1 in the table marks the cases that credit. Exactly one credit is expected there,
        // and none in the others.
        if (c.state == "1") {
            // The order's own amount, which OutSum names, and no fee.
            EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "200")});
            EXPECT_EQ(res.response.headers.Get("Content-Type"), "text/plain; charset=utf-8");
        } else {
            EXPECT_TRUE(Credits().empty());
        }
    }
}

// Correct signatures that still must not change the order: it is settled already, has no state,
// has no settings entry, or the entry has no passwords.
TEST_F(Robokassa, NotificationLeavesOrdersItMayNotSettle) {
    struct Case {
        std::string what;
        // Empty means the order is stored without a state, which is read back as "" below. Such an
        // order is treated like a settled one, not like a waiting one.
        std::optional<int> state;
        int64_t type;
        paytest::Items items;
        std::string logged;  // an Error line
        std::string after;
    };
    std::vector<Case> cases{
        {"success", 1, 31, RobokassaItems(), "Payment order in Error or OK state", "1"},
        {"error", 0, 31, RobokassaItems(), "Payment order in Error or OK state", "0"},
        {"no state", std::nullopt, 31, RobokassaItems(), "Payment order in Error or OK state", ""},
        // Without its entry the signature cannot be checked: nothing changes.
        {"no settings entry", 2, 99, RobokassaItems(), "Payment system with id: 99 not found", "2"},
        // An empty password signs nothing.
        {"empty passwords", 2, 31,
         With(With(RobokassaItems(), "Password init payment", ""), "Password check payment", ""),
         "Payment order failed, signature invalid", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only type 31 is configured here, so the order of type 99 finds no entry even though its
        // name is "robokassa".
        core::SetPaymentSystemsForTests({Entry(31, 0, "Robokassa", c.items)});
        const int64_t id = Insert({.name = "robokassa", .txid = std::nullopt, .state = c.state, .type = c.type});
        coreFake.ClearRequests();
        LogCapture log;
        const std::string inv = std::to_string(id);
        // For empty passwords the signature is the MD5 of "1,00:ID:", just what an empty password
        // would produce, and it must still be refused. The choice hangs on the case's label, so
        // the text here and in the table must stay the same.
        const std::string password = c.what == "empty passwords" ? "" : "init-pw";
        auto res = Notify("OutSum=1,00&InvId=" + inv + "&SignatureValue=" + Sign("1,00", inv, password));
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.body, "");
        EXPECT_EQ(Order(id)["state"].value_or(""), c.after);
        EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        EXPECT_TRUE(Credits().empty());
    }
}

TEST_F(Robokassa, RepeatedNotificationsCreditOnce) {
    const int64_t id = InsertRobokassa();
    // The core refuses: the order stays waiting and a repeat credits it.
    coreFake.Script("POST", kPayments, Answer(500, "busy"));
    // A 500 is a definite refusal, so nothing was credited and the order may be tried again. A
    // connection closed without a reply is handled differently, as the next test shows.
    auto res = NotifySigned(id);
    EXPECT_EQ(res.response.body, "");
    EXPECT_EQ(Order(id)["state"], "2");
    coreFake.Script("POST", kPayments, Answer(200, "{}"));
    res = NotifySigned(id);
    EXPECT_EQ(res.response.body, "OK" + std::to_string(id));
    EXPECT_EQ(Order(id)["state"], "1");
    EXPECT_NE(Order(id)["modified"], "0");
    // The order is now in state 1, so a third notification gets no "OK" and sends nothing to the
    // core.
    res = NotifySigned(id);
    EXPECT_EQ(res.response.body, "");
    EXPECT_EQ(Credits().size(), 2u);  // the refused one and the accepted one

    // Notifications arriving together: one credit, one "OK".
    const int64_t both = InsertRobokassa();
    coreFake.ClearRequests();
    // The delayed reply keeps the first credit open for 200 ms, giving the other notifications
    // time to arrive while the order is still in state 2.
    coreFake.Script("POST", kPayments, Answer(200, "{}", std::chrono::milliseconds(200)));
    // Sized in advance so that each thread writes to its own element and the vector never moves
    // them. The results are read only after the joins.
    std::vector<http::ClientResult> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&, this] { r = NotifySigned(both); });
    for (auto& t : threads) t.join();
    int oks = 0;
    for (auto& r : results) oks += r.response.body == "OK" + std::to_string(both);
    EXPECT_EQ(oks, 1);
    EXPECT_EQ(Credits().size(), 1u);
    EXPECT_EQ(Order(both)["state"], "1");
}

// Separates two failures around a credit: the core's answer is lost, so the outcome is unknown and
// no repeat may credit again; or the credit succeeded and only the order's state is missing.
TEST_F(Robokassa, CreditWithoutAReplyIsNeverSentAgain) {
    const int64_t id = InsertRobokassa();
    fakes::FakeServer::Reply dropped;
    dropped.close_without_reply = true;
    coreFake.Script("POST", kPayments, dropped);
    LogCapture log;
    EXPECT_EQ(NotifySigned(id).response.body, "");
    // The core would now accept a credit, so the second empty reply comes from the portal not
    // asking again. The single request counted below confirms it.
    coreFake.Script("POST", kPayments, Answer(200, "{}"));
    EXPECT_EQ(NotifySigned(id).response.body, "");
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
    EXPECT_TRUE(log.Has(Level::Error, "Payment order credit outcome unknown, not checked again until reconciled: " +
                                          std::to_string(id)))
        << log.All();

    // Credited, but the state cannot be written: "OK" all the same, and a
    // repeat only writes the state.
    const int64_t unwritten = InsertRobokassa();
    coreFake.ClearRequests();
    FailOrderUpdates(true);
    EXPECT_EQ(NotifySigned(unwritten).response.body, "OK" + std::to_string(unwritten));
    EXPECT_EQ(Order(unwritten)["state"], "2");
    // Updates have to work again before the repeat, which is expected to write state 1 without a
    // second credit. The one credit at the end covers both notifications.
    FailOrderUpdates(false);
    EXPECT_EQ(NotifySigned(unwritten).response.body, "OK" + std::to_string(unwritten));
    EXPECT_EQ(Order(unwritten)["state"], "1");
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "200")});
}

}  // namespace
