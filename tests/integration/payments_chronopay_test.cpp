// ChronoPay acquiring: the signed form of the create step, and the payment
// notification that credits the notified total, through the real route table.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "text/md5.hpp"
#include "dictionary/dictionary.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "payments/paymentsystems/chronopay.hpp"
#include "orders_read_pause.hpp"
#include "payments_support.hpp"

namespace {

using testenv::TestLedger;

using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

// Returns a fresh list on each call, so a case can change one item through With and leave the
// others alone. "P7", "s3cret" and "643" are repeated as literals in the expected forms, in Query
// and in the stored currency, so changing one here means changing it there too.
paytest::Items ChronoPayItems() {
    return {
        {"Enabled", "yes"},
        {"Product ID", "P7"},
        {"Secret key", "s3cret"},
        {"Receipt enabled", "no"},
        {"Receipt tax", "4"},
        {"Receipt service name", "Internet"},
        {"Internal currency ID", "643"},
        {"Payment fees(Percent)", "2.5"},  // not applied: the notified total is credited
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// Fixture for both halves of a payment: PayChrono drives the create step, while InsertChrono,
// Query and Notify place an order straight in the table and report it paid. The second half
// therefore doesn't depend on the first.
class ChronoPay : public paytest::AlfabankPortal {
protected:
    // The base SetUp runs first and its TearDown last, so the ChronoPay settings go on top of the
    // base's and are gone before the base cleans up.
    void SetUp() override {
        AlfabankPortal::SetUp();
        testenv::SetSetting("chronopay_url", "https://chrono.example");
        // Ends in a slash on purpose of the check: the expected cb_url has exactly one slash
        // between "customer_api" and "callbacks", so the join must not double it.
        testenv::SetSetting("web_customer_portal_api_url", "https://api.example/customer_api/");
        core::SetPaymentSystemsForTests({Entry(41, 0, "ChronoPay", ChronoPayItems()),
                                         Entry(21, 0, "Alfabank", paytest::AlfabankItems())});
    }
    void TearDown() override {
        testenv::UnsetSetting("chronopay_url");
        testenv::UnsetSetting("web_customer_portal_api_url");
        AlfabankPortal::TearDown();
    }

    // The amount goes into the JSON unquoted, so it has to be the text of a JSON number: "150.5"
    // gives "amount":150.5. Account 101 is the one the tests later expect in Credit(101, ...).
    http::ClientResult PayChrono(const std::string& amount) {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"ChronoPay","is_recurrent":false})");
    }

    // The defaults describe a waiting order (state 2) of the ChronoPay entry (type 41) without a
    // transaction id. Its amount of 150 differs from Query's default total of 149.99, so a credit
    // of 149.99 can only have come from the notification. A nullopt state stores an order with no
    // state.
    int64_t InsertChrono(double amount = 150, std::optional<int> state = 2, int64_t type = 41) {
        return Insert({.name = "ChronoPay", .txid = std::nullopt, .state = state, .amount = amount, .type = type});
    }

    // The notification's query for an order, signed with the key; the
    // transaction's id is "tx-" and the order id unless one is given.
    static std::string Query(const std::string& orderID, const std::string& total = "149.99",
                             const std::string& type = "Purchase", const std::string& key = "s3cret",
                             std::string transaction = "") {
        // Deriving the id from the order gives different orders different transactions, which
        // matters because one transaction may credit only one order. Tests of that rule pass the
        // id themselves.
        if (transaction.empty()) transaction = "tx-" + orderID;
        // The signed values are joined without separators, key first. For order 12 with the
        // defaults the MD5 is taken of "s3cretcust-9tx-12Purchase149.99".
        const std::string sign = text::GetMD5Hash(key + "cust-9" + transaction + type + total);
        // The sign has to stay the last parameter: NotificationTable's upperSign and oneDigitOff
        // edit the query up to its end. Values are not URL-encoded, so they must be characters a
        // query can carry as they are.
        return "order_id=" + orderID + "&transaction_type=" + type + "&transaction_id=" + transaction +
               "&total=" + total + "&customer_id=cust-9&sign=" + sign;
    }

    http::ClientResult Notify(const std::string& query) { return Get("/customer_api/callbacks/chronopay?" + query); }

    // The trailing newline is part of the body being compared. The text is inserted without JSON
    // escaping, so it must not contain double quotes or backslashes.
    static std::string Refusal(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }
};

TEST_F(ChronoPay, CreateWritesTheOrderAndAnswersTheSignedForm) {
    auto res = PayChrono("150");
    ASSERT_TRUE(res.ok) << res.error;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    auto& o = orders[0];
    const std::string id = o["id"].value();
    // The price is written with two decimals both in the form and in the signed text. For order 12
    // the sign is the MD5 of "P7-150.00-12-s3cret", here with hyphens between the values, unlike
    // the notification's sign.
    const std::string form = "product_id=P7&product_price=150.00&cb_url=https://api.example/customer_api/callbacks/"
                             "chronopay&cb_type=G&success_url=https://portal.example/&decline_url="
                             "https://portal.example/&order_id=" + id +
                             "&sign=" + text::GetMD5Hash("P7-150.00-" + id + "-s3cret");
    std::string quoted = form;
    for (size_t p; (p = quoted.find('&')) != std::string::npos;) quoted.replace(p, 1, "\\u0026");
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    // The amount comes back as the number 150 although the form says 150.00, and the page address
    // gains a slash that the chronopay_url setting lacks.
    EXPECT_EQ(res.response.body, R"({"amount":150,"orderId":")" + id +
                                     R"(","formUrl":"https://chrono.example/","formData":")" + quoted + "\"}\n");
    EXPECT_EQ(o["payment_system_type"], "41");
    EXPECT_EQ(o["payment_system_name"], "ChronoPay");
    EXPECT_EQ(o["personal_account_id"], "101");
    EXPECT_EQ(o["amount"], "150");
    EXPECT_EQ(o["iso_currency_code"], "643");
    EXPECT_EQ(o["state"], "2");
    // The create step leaves the transaction id null; it is filled in only when a notification has
    // been credited.
    EXPECT_EQ(o["transaction_id"], std::nullopt);
    EXPECT_NE(o["modified"], "0");  // written again once the form is made
}

TEST_F(ChronoPay, FormFollowsTheEntry) {
    const auto withReceipt = With(ChronoPayItems(), "Receipt enabled", "yes");
    struct Case {
        std::string what;
        paytest::Items items;
        std::string amount;
        std::string receipt;  // "" without
        std::string price;
    };
    // The same amount appears in two shapes: 150.5 is "150.50" as the price but stays 150.5 inside
    // the receipt. The service name with "&" must come out escaped, as a bare "&" would split the
    // receipt into two form fields. The last case shows that "Yes" does not switch the receipt on;
    // the match with "yes" is case-sensitive.
    std::vector<Case> cases{
        {"receipt", withReceipt, "150.5", R"({"items":[{"quantity":1,"price":150.5,"tax":4,"text":"Internet"}]})",
         "150.50"},
        {"receipt of a whole amount", withReceipt, "150", R"({"items":[{"quantity":1,"price":150,"tax":4,"text":"Internet"}]})",
         "150.00"},
        {"receipt keeps the fields apart", With(withReceipt, "Receipt service name", "TV & <net>"), "9.99",
         R"({"items":[{"quantity":1,"price":9.99,"tax":4,"text":"TV \u0026 \u003cnet\u003e"}]})", "9.99"},
        {"receipt disabled by Yes", With(ChronoPayItems(), "Receipt enabled", "Yes"), "150", "", "150.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests({Entry(41, 0, "ChronoPay", c.items)});
        auto res = PayChrono(c.amount);
        ASSERT_EQ(res.response.status, 200) << res.response.body;
        dictionary::AcquireResponse answer;
        ASSERT_TRUE(json::Unmarshal(res.response.body, answer, json::Mode::Strict));
        // Orders pile up over the cases, one for each, so the last row is the order this case has
        // just created.
        const std::string id = Orders().back()["id"].value();
        const std::string receiptField = c.receipt.empty() ? "" : "receipt=" + c.receipt + "&";
        // With a receipt, its exact JSON text is signed between the order id and the key:
        // "P7-150.50-12-{...}-s3cret" for order 12. Without one, both the text and its hyphen drop
        // out. In the form the receipt field sits between order_id and sign.
        const std::string signedText =
            "P7-" + c.price + "-" + id + "-" + (c.receipt.empty() ? "" : c.receipt + "-") + "s3cret";
        EXPECT_EQ(answer.FormData, "product_id=P7&product_price=" + c.price +
                                       "&cb_url=https://api.example/customer_api/callbacks/chronopay&cb_type=G"
                                       "&success_url=https://portal.example/&decline_url=https://portal.example/"
                                       "&order_id=" + id + "&" + receiptField +
                                       "sign=" + text::GetMD5Hash(signedText));
    }
}

// The steps share one portal, one order table and, from the first request on, one log. Their order
// matters: the later counts include the order left by the first step, and each step puts back the
// setting or table that the next one needs.
TEST_F(ChronoPay, CreateFailures) {
    // A receipt tax that is no integer: 400, and the order stays waiting.
    core::SetPaymentSystemsForTests(
        {Entry(41, 0, "ChronoPay", With(With(ChronoPayItems(), "Receipt enabled", "yes"), "Receipt tax", "abc"))});
    LogCapture log;
    auto res = PayChrono("150");
    EXPECT_EQ(res.response.status, 400);
    // The client is told only "Internal error"; the actual reason is in the log, which is why both
    // are checked.
    EXPECT_EQ(res.response.body, Refusal("Internal error"));
    EXPECT_TRUE(log.Has(Level::Error, "Receipt tax field must be integer from 1 to 6")) << log.All();
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    // The order is stored before the form is built, so a failure while building the form leaves a
    // waiting order behind.
    EXPECT_EQ(orders[0]["state"], "2");
    EXPECT_EQ(orders[0]["transaction_id"], std::nullopt);

    // A body that is not a payment request: an empty reply and no order.
    http::Request req;
    http::Response resp;
    // Calls the handler itself, since PayChrono can only send a well-formed payment request. The
    // count of 1 below is still the order of the first step.
    paymentsystems::ChronoPay(testenv::TestLedger(), req, resp, "amount=10");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");
    EXPECT_EQ(Orders().size(), 1u);

    // No order can be stored: no form.
    core::SetPaymentSystemsForTests({Entry(41, 0, "ChronoPay", ChronoPayItems())});
    // With the table renamed, storing the order fails. The name is restored before any check, so a
    // failing check can't leave the following steps without their table.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    res = PayChrono("10");
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    EXPECT_EQ(res.response.status, 400);
    EXPECT_TRUE(log.HasPrefix(Level::Error, "ChronoPay payment order not stored")) << log.All();

    // No public API address: ChronoPay could never notify, so no order and no form.
    testenv::UnsetSetting("web_customer_portal_api_url");
    const size_t before = Orders().size();
    res = PayChrono("10");
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, Refusal("Internal error"));
    EXPECT_TRUE(log.Has(Level::Error, "Config param 'web_customer_portal_api_url' is not assigned")) << log.All();
    EXPECT_EQ(Orders().size(), before);
    // Creating an order needs this address again, or the next request would be refused before it
    // gets to the payment page's address.
    testenv::SetSetting("web_customer_portal_api_url", "https://api.example/customer_api");

    // The payment page's default address.
    testenv::UnsetSetting("chronopay_url");
    res = PayChrono("10");
    dictionary::AcquireResponse answer;
    ASSERT_TRUE(json::Unmarshal(res.response.body, answer, json::Mode::Strict)) << res.response.body;
    EXPECT_EQ(answer.FormURL, "https://payments.chronopay.com/");
}

// Each case sends one notification while two orders wait, one of ChronoPay and one of another
// provider. It then checks the reply, the log, the credits and both orders, so a refusal that
// still changed something would show.
TEST_F(ChronoPay, NotificationTable) {
    struct Case {
        std::string what;
        // Builds the query from ids that exist only once the case has inserted its orders, hence a
        // function instead of a ready string.
        std::function<std::string(const std::string& id, const std::string& otherId)> query;
        int status;
        std::string reply;
        std::string logged;  // an Error line; ID stands for the order's id
        std::string state;   // of the waiting order after the request
    };
    // Removes "name=value" together with the "&" after it. For the last parameter, sign, there is
    // no "&" after it, so the one left in front is taken off instead. The name must occur in the
    // query: otherwise erase would get npos as its start and throw.
    auto drop = [](std::string query, const std::string& name) {
        size_t start = query.find(name + "=");
        size_t end = query.find('&', start);
        query.erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
        if (!query.empty() && query.back() == '&') query.pop_back();
        return query;
    };
    // Starts five characters on, just past "sign=", and runs to the end of the query. The case
    // that uses it expects "OK", so the sign's hex digits match in either case.
    auto upperSign = [](std::string query) {
        size_t p = query.find("sign=") + 5;
        for (size_t i = p; i < query.size(); ++i) query[i] = static_cast<char>(std::toupper(query[i]));
        return query;
    };
    // Turns a final "0" into "1" and any other digit into "0", so the sign is sure to differ while
    // keeping its length.
    auto oneDigitOff = [](std::string query) {
        char& last = query.back();
        last = last == '0' ? '1' : '0';
        return query;
    };
    // The comma total and the lower-case type are signed correctly by Query, so they are refused
    // for their own value and not for the sign. The expected state is that of the waiting
    // ChronoPay order, even where the notification names another order. Reply texts are compared
    // letter for letter.
    std::vector<Case> cases{
        {"genuine", [](auto id, auto) { return Query(id); }, 200, "OK", "", "1"},
        {"sign in upper case", [&](auto id, auto) { return upperSign(Query(id)); }, 200, "OK", "", "1"},
        {"sign one digit off", [&](auto id, auto) { return oneDigitOff(Query(id)); }, 400, Refusal("Sign ivanlid"),
         "Sign ivanlid", "2"},
        {"signed with another key", [](auto id, auto) { return Query(id, "149.99", "Purchase", "guess"); }, 400,
         Refusal("Sign ivanlid"), "Sign ivanlid", "2"},
        {"total with a comma", [](auto id, auto) { return Query(id, "150,00"); }, 400,
         Refusal("Total is not a float"), "Total is not a float: 150,00", "2"},
        {"lower-case purchase", [](auto id, auto) { return Query(id, "149.99", "purchase"); }, 400,
         Refusal("TransactionType doesnt support: purchase"), "TransactionType doesnt support: purchase", "2"},
        {"another provider's order", [](auto, auto other) { return Query(other); }, 400, Refusal("Internal error"),
         "Payment order OTHER is not an order of ChronoPay", "2"},
        {"no such order", [](auto, auto) { return Query("999999"); }, 400, Refusal("Internal error"),
         "sql: no rows in result set", "2"},
    };
    // Adds one case per required parameter. The lambda runs after this loop has ended, so it
    // copies what it uses; the copied name pointer stays valid because it points to a string
    // literal.
    for (const char* name : {"order_id", "transaction_type", "transaction_id", "total", "customer_id", "sign"}) {
        const std::string text = std::string("Url Param '") + name + "' is missing";
        cases.push_back({std::string("no ") + name, [=](auto id, auto) { return drop(Query(id), name); }, 400,
                         Refusal(text), text, "2"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t id = InsertChrono();
        const int64_t other = Insert({});
        // Credits reads what the fake core has received, so clearing here keeps the previous
        // case's credit out of this one's checks.
        coreFake.ClearRequests();
        LogCapture log;
        auto res = Notify(c.query(std::to_string(id), std::to_string(other)));
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, c.reply);
        auto o = Order(id);
        EXPECT_EQ(o["state"], c.state);
        EXPECT_EQ(Order(other)["state"], "2");
        if (c.state == "1") {
            // The notified total, no fee; ChronoPay's transaction id stored.
            EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "149.99")});
            EXPECT_EQ(o["transaction_id"], "tx-" + std::to_string(id));
            EXPECT_TRUE(log.Has(Level::Info, "Payment order success: " + std::to_string(id))) << log.All();
            EXPECT_EQ(res.response.headers.Get("Content-Type"), "text/plain; charset=utf-8");
        } else {
            EXPECT_TRUE(Credits().empty());
            EXPECT_EQ(o["transaction_id"], std::nullopt);
            std::string logged = c.logged;
            // The other order's id isn't known when the table is built, so its five-letter
            // placeholder is replaced here.
            if (auto p = logged.find("OTHER"); p != std::string::npos) logged.replace(p, 5, std::to_string(other));
            EXPECT_TRUE(log.Has(Level::Error, logged)) << log.All();
        }
    }
}

// The orders here are refused for their state or their settings. In the state cases the query is
// signed with the configured key, so the sign can't be the cause of the refusal.
TEST_F(ChronoPay, NotificationLeavesOrdersItMayNotSettle) {
    struct Case {
        std::string what;
        std::optional<int> state;
        int64_t type;
        paytest::Items items;
        std::string reply;
        std::string logged;
    };
    std::vector<Case> cases{
        {"success", 1, 41, ChronoPayItems(), "Internal error", "Payment order in Error or OK state"},
        {"error", 0, 41, ChronoPayItems(), "Internal error", "Payment order in Error or OK state"},
        {"no state", std::nullopt, 41, ChronoPayItems(), "Internal error", "Payment order in Error or OK state"},
        {"no settings entry", 2, 99, ChronoPayItems(), "Internal error", "Payment system with id: 99 not found"},
        // An empty key signs nothing.
        {"empty secret key", 2, 41, With(ChronoPayItems(), "Secret key", ""), "Sign ivanlid", "Sign ivanlid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests({Entry(41, 0, "ChronoPay", c.items)});
        const int64_t id = InsertChrono(150, c.state, c.type);
        coreFake.ClearRequests();
        LogCapture log;
        auto res = Notify(Query(std::to_string(id), "149.99", "Purchase", c.what == "empty secret key" ? "" : "s3cret"));
        EXPECT_EQ(res.response.status, 400);
        EXPECT_EQ(res.response.body, Refusal(c.reply));
        EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        // An order without a state must still have none afterwards; mapping nullopt to nullopt
        // tells that apart from a state of "0".
        EXPECT_EQ(Order(id)["state"], c.state ? std::optional<std::string>(std::to_string(*c.state)) : std::nullopt);
        EXPECT_TRUE(Credits().empty());
    }
}

TEST_F(ChronoPay, RepeatedNotificationsCreditOnce) {
    const int64_t id = InsertChrono();
    const std::string query = Query(std::to_string(id));
    // The core refuses: the order stays waiting without transaction id, and a repeat credits it.
    coreFake.Script("POST", kPayments, Answer(500, "busy"));
    // An answer of 500 is a clear refusal by the core, so trying again is allowed. A connection
    // dropped without a reply is treated differently, as
    // UnusableTotalsAndUnknownOutcomesCreditNothing shows.
    auto res = Notify(query);
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, Refusal("Internal error"));
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_EQ(Order(id)["transaction_id"], std::nullopt);
    coreFake.Script("POST", kPayments, Answer(200, "{}"));
    EXPECT_EQ(Notify(query).response.body, "OK");
    // The order is in state 1 by now, so the third identical notification is refused and no
    // further request reaches the core.
    res = Notify(query);
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, Refusal("Internal error"));
    EXPECT_EQ(Credits().size(), 2u);  // the refused one and the accepted one
    EXPECT_EQ(Order(id)["state"], "1");

    // Notifications arriving together: one credit, one "OK".
    const int64_t both = InsertChrono();
    const std::string bothQuery = Query(std::to_string(both));
    coreFake.ClearRequests();
    // The 200 ms delay keeps the first credit open while the other notifications arrive, so they
    // meet an order that still says 2 in the database.
    coreFake.Script("POST", kPayments, Answer(200, "{}", std::chrono::milliseconds(200)));
    std::vector<http::ClientResult> results(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the vector already has its full size, so no
    // lock is needed and no element moves. Capturing r by reference binds to the element itself,
    // not to the loop variable.
    for (auto& r : results) threads.emplace_back([&, this] { r = Notify(bothQuery); });
    for (auto& t : threads) t.join();
    int oks = 0;
    for (auto& r : results) oks += r.response.body == "OK";
    EXPECT_EQ(oks, 1);
    EXPECT_EQ(Credits().size(), 1u);
}

TEST_F(ChronoPay, OneTransactionCreditsOneOrder) {
    // The sign does not cover order_id: a genuine notification sent again
    // for another waiting order must not credit that one too.
    const int64_t first = InsertChrono(), second = InsertChrono();
    // Only the order id and the transaction vary, and the order id isn't signed. Both orders thus
    // get the same sign, the MD5 of "s3cretcust-9CT-9Purchase149.99".
    const auto forOrder = [](int64_t id, const std::string& transaction) {
        return Query(std::to_string(id), "149.99", "Purchase", "s3cret", transaction);
    };
    EXPECT_EQ(Notify(forOrder(first, "CT-9")).response.body, "OK");
    LogCapture log;
    auto res = Notify(forOrder(second, "CT-9"));
    EXPECT_EQ(res.response.status, 400);
    EXPECT_EQ(res.response.body, Refusal("Internal error"));
    EXPECT_TRUE(log.Has(Level::Error, "ChronoPay transaction \"CT-9\" already belongs to payment order " +
                                          std::to_string(first) + ", payment order " + std::to_string(second) +
                                          " not credited"))
        << log.All();
    EXPECT_EQ(Order(first)["state"], "1");
    EXPECT_EQ(Order(first)["transaction_id"], "CT-9");
    EXPECT_EQ(Order(second)["state"], "2");
    EXPECT_EQ(Order(second)["transaction_id"], std::nullopt);
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "149.99")});

    // The same, arriving together for two orders: one credit, one "OK".
    const int64_t a = InsertChrono(), b = InsertChrono();
    coreFake.ClearRequests();
    coreFake.Script("POST", kPayments, Answer(200, "{}", std::chrono::milliseconds(200)));
    std::vector<http::ClientResult> results(6);
    std::vector<std::thread> threads;
    // Odd indexes notify for a and even ones for b, three each. Here i is captured by value,
    // because the loop changes it while the threads are running.
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i, this] { results[i] = Notify(forOrder(i % 2 ? a : b, "CT-10")); });
    for (auto& t : threads) t.join();
    int oks = 0;
    for (auto& r : results) oks += r.response.body == "OK";
    EXPECT_EQ(oks, 1);
    EXPECT_EQ(Credits().size(), 1u);
    // Either order may win the race. The set equals {"1", "2"} only if exactly one was credited
    // and the other still waits.
    EXPECT_EQ((std::set<std::optional<std::string>>{Order(a)["state"], Order(b)["state"]}),
              (std::set<std::optional<std::string>>{"1", "2"}));
}

TEST_F(ChronoPay, UnusableTotalsAndUnknownOutcomesCreditNothing) {
    LogCapture log;
    for (const char* total : {"NaN", "-5", "Inf"}) {
        SCOPED_TRACE(total);
        const int64_t id = InsertChrono();
        // Query signs whatever total it is given, so these notifications carry a matching sign and
        // are refused for the total itself. The check after the loop shows that nothing was sent
        // to the core.
        auto res = Notify(Query(std::to_string(id), total));
        EXPECT_EQ(res.response.status, 400);
        EXPECT_EQ(Order(id)["state"], "2");
    }
    EXPECT_TRUE(coreFake.Requests(kPayments).empty());

    // A credit that reached the core without a reply is never sent again.
    const int64_t id = InsertChrono();
    // The core receives the request but closes the connection without answering, so the portal
    // can't tell whether the money was credited.
    fakes::FakeServer::Reply dropped;
    dropped.close_without_reply = true;
    coreFake.Script("POST", kPayments, dropped);
    EXPECT_EQ(Notify(Query(std::to_string(id))).response.status, 400);
    // The core would now accept a credit, so the second 400 has to come from the portal holding
    // the order back. The request count staying at 1 confirms it.
    coreFake.Script("POST", kPayments, Answer(200, "{}"));
    EXPECT_EQ(Notify(Query(std::to_string(id))).response.status, 400);
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
    EXPECT_TRUE(log.Has(Level::Error, "Payment order credit outcome unknown, not checked again until reconciled: " +
                                          std::to_string(id)))
        << log.All();

    // Credited, but the state cannot be written: "OK" all the same, and a
    // repeat only writes the state (with ChronoPay's transaction id).
    const int64_t unwritten = InsertChrono();
    coreFake.ClearRequests();
    FailOrderUpdates(true);
    EXPECT_EQ(Notify(Query(std::to_string(unwritten))).response.body, "OK");
    EXPECT_EQ(Order(unwritten)["state"], "2");
    FailOrderUpdates(false);
    // The state is still 2 at this point, so the order alone doesn't show that it was credited.
    // The ledger's hold does, and the repeat writes the state without a second request to the
    // core.
    EXPECT_EQ(Notify(Query(std::to_string(unwritten))).response.body, "OK");
    EXPECT_EQ(Order(unwritten)["state"], "1");
    EXPECT_EQ(Order(unwritten)["transaction_id"], "tx-" + std::to_string(unwritten));
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "149.99")});
}

}  // namespace

namespace {

// A credit whose state cannot be written is held with ChronoPay's transaction
// id, and the state written later carries it, whoever writes it: the
// held-orders writer, the same after a restart, or a repeated notification.
TEST_F(ChronoPay, ACreditWhoseStateWriteFailsKeepsItsTransactionID) {
    const std::string dir = testenv::ScratchDir("chronopay_held_transaction");
    const std::string holds = dir + "holds";
    std::string error;
    // The holds file has to be set before any credit is made, because the cases read their hold
    // from it and the restart case loads it again.
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), holds, &error)) << error;
    struct Case {
        std::string what;
        std::function<void(int64_t id)> write;
    };
    const std::vector<Case> cases{
        {"the held-orders writer", [](int64_t) { EXPECT_TRUE(ledger::SettleHeldOrders(TestLedger())); }},
        {"after a restart",
         [&](int64_t) {
             // An ASSERT inside a lambda leaves only the lambda, so the checks after c.write still
             // run and would fail on the unwritten state.
             ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), holds, &error)) << error;
             ledger::Resolve(TestLedger());
         }},
        {"a repeated notification",
         [this](int64_t id) { EXPECT_EQ(Notify(Query(std::to_string(id))).response.body, "OK"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t id = InsertChrono();
        coreFake.ClearRequests();
        // Updates fail only during the notification. They must work again before c.write, which is
        // the step expected to write the state.
        FailOrderUpdates(true);
        EXPECT_EQ(Notify(Query(std::to_string(id))).response.body, "OK");
        FailOrderUpdates(false);
        EXPECT_EQ(Order(id)["state"], "2");
        const std::string transaction = "tx-" + std::to_string(id);
        // The line has the form "credited 12 tx-12" for order 12. Including the newline makes sure
        // the id ends there and isn't just the start of a longer one.
        EXPECT_NE(testenv::ReadFile(holds).find("credited " + std::to_string(id) + " " + transaction + "\n"),
                  std::string::npos);
        c.write(id);
        EXPECT_EQ(Order(id)["state"], "1");
        EXPECT_EQ(Order(id)["transaction_id"], transaction);
        // The hold must end once the state is written; from then on the order row itself records
        // the credit and the transaction.
        EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditedUnwritten, id));
        EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "149.99")});
    }
    std::filesystem::remove_all(dir);
}

// ChronoPay's transaction id reaches the database only with a credited
// order's state. The first order's state write failed: it is held credited
// with the id in the ledger alone. The notification sent again for another
// waiting order reads the database (no order carries the id) and is held
// there while the held-orders writer writes the first order's state with
// the id and ends its hold; then it decides. It credits nothing; another
// order's own notification in the same window is credited.
TEST_F(ChronoPay, ANotificationSentAgainWhileTheHeldStateIsWrittenCreditsNothing) {
    const std::string dir = testenv::ScratchDir("chronopay_sent_again_while_written");
    std::string error;
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), dir + "holds", &error)) << error;
    const int64_t first = InsertChrono(), second = InsertChrono(), own = InsertChrono();
    const std::string transaction = "tx-" + std::to_string(first);
    FailOrderUpdates(true);
    EXPECT_EQ(Notify(Query(std::to_string(first))).response.body, "OK");
    FailOrderUpdates(false);
    // These two conditions make up the window under test: the ledger knows the transaction and the
    // database doesn't. Without them the rest would prove nothing.
    ASSERT_TRUE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditedUnwritten, first));
    ASSERT_EQ(Order(first)["transaction_id"], std::nullopt);

    LogCapture log;
    {
        // The pause applies to the second order's read only, so the notification for "own" below
        // can pass while the one sent again is held.
        paytest::OrdersReadPause pause(second);
        http::ClientResult sentAgain;
        std::thread notified([&] {
            sentAgain = Notify(Query(std::to_string(second), "149.99", "Purchase", "s3cret", transaction));
        });
        const bool reached = pause.Reached();
        // EXPECT and not ASSERT: returning here would destroy a thread that hasn't been joined,
        // which ends the whole test program.
        EXPECT_TRUE(reached);
        if (reached) {
            EXPECT_EQ(Notify(Query(std::to_string(own))).response.body, "OK");
            EXPECT_TRUE(ledger::SettleHeldOrders(TestLedger()));
            EXPECT_EQ(Order(first)["transaction_id"], transaction);
        }
        // Must come before the join, which would otherwise wait for a notification that is still
        // held. The reply is read only after the join, when the thread has finished writing it.
        pause.Release();
        notified.join();
        EXPECT_EQ(sentAgain.response.body, Refusal("Internal error"));
    }
    EXPECT_EQ(Order(first)["state"], "1");
    EXPECT_EQ(Order(second)["state"], "2");
    EXPECT_EQ(Order(own)["state"], "1");
    // The two credits belong to the first order and to "own", which have the same account and
    // total; a third would mean the second order was credited as well.
    EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(101, "149.99"), Credit(101, "149.99")}));
    EXPECT_TRUE(log.Has(Level::Error, "ChronoPay transaction \"" + transaction + "\" already belongs to payment order " +
                                          std::to_string(first) + ", payment order " + std::to_string(second) +
                                          " not credited"))
        << log.All();
    std::filesystem::remove_all(dir);
}

}  // namespace
