// The providers' return endpoints through the real route table: the customer
// comes back from Alfabank's payment page, the order is settled under the
// order's lock, and every path ends in the redirect to the front end.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"
#include "payments_support.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using paytest::Answer;
using paytest::LogCapture;

constexpr const char* kReturn = "/customer_api/callbacks/alfabank";

class ProviderReturn : public paytest::AlfabankPortal {
protected:
    // The query is appended as given, so the caller supplies the question mark and any encoding.
    // The redirect itself comes back as the result, which lets the tests read the 303 and its
    // Location.
    http::ClientResult Return(const std::string& query, const std::string& method = "GET") {
        http::ClientRequest req;
        req.method = method;
        req.url = base + kReturn + query;
        return http::Do(req);
    }

    // A failed ASSERT_TRUE leaves only this helper; the calling test goes on with its next check.
    void ExpectRedirect(const http::ClientResult& res, const std::string& location = "https://portal.example/") {
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(res.response.headers.Get("Location"), location);
    }
};

TEST_F(ProviderReturn, TheCustomerComingBackFromThePaymentPageSettlesTheOrder) {
    // Paid through the real create step: the bank's return address leads here.
    bank->Script("POST", kRegister, Answer(200, R"({"orderId":"4f1e-77","formUrl":"https://alfa.example/p"})"));
    auto paid = Pay(R"({"amount":200,"account":101,"payment_system":"Alfabank"})");
    ASSERT_EQ(paid.response.status, 200) << paid.response.body;
    const std::string id = Orders().at(0)["id"].value();
    // The address is taken from the register request the bank received and compared with the route
    // that Return uses. If the create step and the route table disagreed, a paying customer would
    // come back to an address nobody serves.
    const std::string returnUrl =
        http::FirstValue(http::ParseQuery(bank->Requests(kRegister).at(0).query), "returnUrl");
    ASSERT_EQ(returnUrl, std::string("https://api.example") + kReturn + "?OrderId=" + id);
    BankSays(id, R"({"errorCode":"0","orderStatus":2})");

    LogCapture log;
    auto res = Return("?OrderId=" + id);
    ExpectRedirect(res);
    EXPECT_EQ(Order(std::stoll(id))["state"], "1");
    // The order is for 200 and the core is credited with 195, which is 2.5 percent less.
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "195")});
    EXPECT_TRUE(log.HasPrefix(Level::Debug, "Accepted, ip: 127.0.0.1:")) << log.All();
    EXPECT_TRUE(log.Has(Level::Info, "Payment order success: " + id)) << log.All();

    // Settled: a second return only logs and redirects.
    log.Clear();
    ExpectRedirect(Return("?OrderId=" + id));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order in Error or OK state")) << log.All();
    // There is still one status request after two returns: a settled order is turned away before
    // the bank is asked, so no second credit can follow.
    EXPECT_EQ(bank->Requests(kStatus).size(), 1u);
    EXPECT_EQ(Credits().size(), 1u);
}

// Status 2 gives state 1 and a credit; status 6 or error code 6 gives state 0. Status 5 and a
// reply that cannot be read prove nothing either way, so the order keeps state 2 and can be
// checked again.
TEST_F(ProviderReturn, TheBanksAnswerDecidesTheState) {
    struct Case {
        std::string what;
        std::string reply;
        std::string state;
        std::string logged;  // Info
        size_t credits;
    };
    std::vector<Case> cases{
        {"paid", R"({"errorCode":"0","orderStatus":2})", "1", "Payment order success: ", 1},
        {"still waiting", R"({"errorCode":"0","orderStatus":5})", "2", "Payment order wait: ", 0},
        {"declined", R"({"errorCode":"0","orderStatus":6})", "0", "Payment order error: ", 0},
        {"unknown to the bank", R"({"errorCode":"6","errorMessage":"No such order"})", "0", "Payment order error: ",
         0},
        {"reply unreadable", "<html/>", "2", "Payment order wait: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Credits are counted per row, so the requests the core recorded for the previous row must
        // go first.
        coreFake.ClearRequests();
        int64_t id = Insert({});
        BankSays(id, c.reply);
        LogCapture log;
        ExpectRedirect(Return("?OrderId=" + std::to_string(id)));
        auto o = Order(id);
        EXPECT_EQ(o["state"], c.state);
        // Both sides are booleans: modified must be 0 exactly when the order still waits, and must
        // have changed when it was settled.
        EXPECT_EQ(o["modified"] == "0", c.state == "2");  // a waiting order is not written
        EXPECT_TRUE(log.Has(Level::Info, c.logged + std::to_string(id))) << log.All();
        EXPECT_EQ(Credits().size(), c.credits);
    }
}

TEST_F(ProviderReturn, WhatIsNotAWaitingAlfabankOrderIsOnlyRedirected) {
    const int64_t success = Insert({.state = 1});
    const int64_t failed = Insert({.state = 0});
    const int64_t noState = Insert({.state = std::nullopt});
    const int64_t canceled = Insert({.state = 3});
    const int64_t sberbank = Insert({.name = "sberbank"});
    // The provider name is matched by case, so this order with a capital A counts as another
    // provider's.
    const int64_t upper = Insert({.name = "Alfabank"});
    const int64_t agent = Insert({.name = "QIWI", .type = 0});
    // The bank would call each of these orders paid. A missing guard would therefore show up as a
    // bank request and a credit.
    for (int64_t id : {success, failed, noState, canceled, sberbank, upper, agent})
        BankSays(id, R"({"errorCode":"0","orderStatus":2})");
    const auto sid = [](int64_t id) { return std::to_string(id); };
    struct Case {
        std::string query;
        std::string logged;  // Error
    };
    // The id must be digits alone: a trailing abc or a leading minus is refused even around the id
    // of an existing order, and twenty nines do not fit in 64 bits. The parameter name is matched
    // by case. An order without a state is treated like a finished one.
    std::vector<Case> cases{
        {"", "Url Param 'OrderId' is missing"},
        {"?OrderId=", "Url Param 'OrderId' is missing"},
        {"?orderid=" + sid(success + 100), "Url Param 'OrderId' is missing"},
        {"?OrderId=abc", "Url Param 'OrderId' is not an order id: \"abc\""},
        {"?OrderId=" + sid(sberbank) + "abc", "Url Param 'OrderId' is not an order id: \"" + sid(sberbank) + "abc\""},
        {"?OrderId=-" + sid(sberbank), "Url Param 'OrderId' is not an order id: \"-" + sid(sberbank) + "\""},
        {"?OrderId=99999999999999999999", "Url Param 'OrderId' is not an order id: \"99999999999999999999\""},
        {"?OrderId=" + sid(agent + 1000), "sql: no rows in result set"},
        {"?OrderId=" + sid(success), "Payment order in Error or OK state"},
        {"?OrderId=" + sid(failed), "Payment order in Error or OK state"},
        {"?OrderId=" + sid(noState), "Payment order in Error or OK state"},
        {"?OrderId=" + sid(canceled), "Payment order in state 3, nothing to check: " + sid(canceled)},
        {"?OrderId=" + sid(sberbank), "Payment order " + sid(sberbank) + " is not an order of alfabank, nothing to check"},
        {"?OrderId=" + sid(upper), "Payment order " + sid(upper) + " is not an order of alfabank, nothing to check"},
        {"?OrderId=" + sid(agent), "Payment order " + sid(agent) + " is not an order of alfabank, nothing to check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        LogCapture log;
        ExpectRedirect(Return(c.query));
        EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
    }
    EXPECT_TRUE(bank->Requests().empty());
    EXPECT_TRUE(Credits().empty());
    EXPECT_EQ(tdb.Query("SELECT COUNT(*) AS n FROM payment_orders WHERE modified <> 0")[0]["n"], "0");
}

TEST_F(ProviderReturn, TheRedirectGoesToTheFrontEndAsConfigured) {
    struct Case {
        std::string url;
        std::string location;
    };
    std::vector<Case> cases{
        {"https://portal.example/", "https://portal.example/"},
        {"https://portal.example/cabinet", "https://portal.example/cabinet"},
        {"https://portal.example/cabinet/?tab=pay", "https://portal.example/cabinet/?tab=pay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The setting changes between requests, so the redirect has to follow its current value,
        // with path and query kept as configured.
        testenv::SetSetting("web_customer_portal_url", c.url);
        ExpectRedirect(Return("?OrderId=1"), c.location);
        ExpectRedirect(Return(""), c.location);
    }
    // Only GET is served: another method is not settled.
    int64_t id = Insert({});
    BankSays(id, R"({"errorCode":"0","orderStatus":2})");
    // The POST gets a 200 with an empty body, not a redirect, and the order stays in state 2
    // although the bank would call it paid.
    auto res = Return("?OrderId=" + std::to_string(id), "POST");
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.body, "");
    EXPECT_EQ(Order(id)["state"], "2");
}

TEST_F(ProviderReturn, TwoReturnsForOneOrderAreSettledOneAfterTheOther) {
    int64_t id = Insert({});
    // The 300 ms delay keeps the first settlement busy while the second return arrives. The second
    // must wait for the lock and only then read the state: it finds 1, logs and redirects. A state
    // read before the lock would still be 2 and lead to a second credit.
    BankSays(std::to_string(id), Answer(200, R"({"errorCode":"0","orderStatus":2})", 300ms));
    LogCapture log;
    std::atomic<int> redirects{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i)
        clients.emplace_back([&] {
            if (Return("?OrderId=" + std::to_string(id)).response.status == 303) ++redirects;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(redirects.load(), 2);
    EXPECT_EQ(Order(id)["state"], "1");
    EXPECT_EQ(bank->Requests(kStatus).size(), 1u);
    EXPECT_EQ(Credits().size(), 1u);
    EXPECT_TRUE(log.Has(Level::Error, "Payment order in Error or OK state")) << log.All();
}

TEST_F(ProviderReturn, ACreditWithoutAReplyIsNeverSentAgain) {
    fakes::FakeServer::Reply broken;
    broken.close_without_reply = true;
    // The core drops the first credit request without an answer but would accept another, so a
    // resend would show up in the count of credits.
    coreFake.ScriptSequence("POST", kPayments, {broken, Answer(200, "{}")});
    int64_t id = Insert({});
    BankSays(id, R"({"errorCode":"0","orderStatus":2})");
    ExpectRedirect(Return("?OrderId=" + std::to_string(id)));
    // The core may have booked the credit before the connection closed, so the order can be marked
    // neither paid nor failed.
    EXPECT_EQ(Order(id)["state"], "2");
    // The capture starts after the first return, so the two lines counted below come from the
    // second return and the checker pass.
    LogCapture log;
    ExpectRedirect(Return("?OrderId=" + std::to_string(id)));
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Credits().size(), 1u);
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_EQ(log.Count(Level::Error, "Payment order credit outcome unknown, not checked again until reconciled: " +
                                          std::to_string(id)),
              2u)
        << log.All();
}

TEST_F(ProviderReturn, TheSettlementLockIsHeldWhileTheOrderIsSettled) {
    // While a settlement holds the order's lock, a returning customer waits for it.
    int64_t id = Insert({});
    BankSays(id, R"({"errorCode":"0","orderStatus":2})");
    // The optional lets the test release the lock midway with reset() instead of at the end of the
    // scope.
    std::optional<payments::OrderLock> held(std::in_place, testenv::TestLedger(), id);
    std::atomic<bool> done{false};
    std::thread client([&] {
        Return("?OrderId=" + std::to_string(id));
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done.load());
    // The bank has not been asked yet: the lock is taken before the status request, not merely
    // before the order is written.
    EXPECT_TRUE(bank->Requests().empty());
    // The return of another order goes on meanwhile.
    int64_t other = Insert({.txid = "alfa-other"});
    BankSays(other, R"({"errorCode":"0","orderStatus":2})");
    ExpectRedirect(Return("?OrderId=" + std::to_string(other)));
    EXPECT_EQ(Order(other)["state"], "1");
    EXPECT_FALSE(done.load());
    // This must come before join: the client thread waits for the lock, and join waits for the
    // thread.
    held.reset();
    client.join();
    EXPECT_EQ(Order(id)["state"], "1");
}

}  // namespace
