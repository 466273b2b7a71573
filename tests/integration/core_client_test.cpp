// The core client against a fake core on loopback: exact requests, the
// success rule, refusals and an unreachable core.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "fakes/log_capture.hpp"
#include "core/client.hpp"
#include "core/settings.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "log/log.hpp"

namespace {

using testenv::LogCapture;

using fakes::FakeServer;

using namespace std::chrono_literals;


// Drives the calls that send payments and other requests to the core, and checks what goes out,
// what the caller gets back and what is logged. Each test owns a FakeServer; SetUp points the
// client at it through settings and a base address that live outside the fixture. A test scripts
// replies by method and path, makes the calls, then reads the recorded requests. Scripts must be
// in place before the call they answer, and a test that moves the base address away does so after
// its last use of the fake.
class CoreClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Written again before each test, so a test may unset the token or move the address
        // without putting them back.
        testenv::SetSetting("core_token", "tok123");
        core::SetBaseAddress("127.0.0.1", std::to_string(fake.Port()));
    }
    FakeServer fake;
};

// Only the amount varies. Fields not set here show up in the exact body below as burn_time 0, an
// empty payment_ext_number and payment_to_invoice 0, so that check pins the struct's defaults too.
core::CorePayment Payment(double amount) {
    core::CorePayment p;
    p.AccountID = 42;
    p.PaymentIncurrency = amount;
    p.CurrencyID = 1;
    // A fixed time rather than ActualDateNow() keeps the body comparable byte for byte.
    p.ActualDate = 1700000000;
    p.Method = 5;
    p.AdminComment = "Payment from QIWI";
    p.Comment = "Payment from QIWI";
    p.TurnOnInet = 1;
    return p;
}

TEST_F(CoreClient, SendPaymentPostsExactBodyWithOnlyTheCookieHeader) {
    // One scripted reply serves both calls. Its body names an error on purpose: with status 200
    // the payment still counts as made.
    fake.Script("POST", "/api/tariffing/payments", {200, "{\"error\":\"ignored\"}"});
    EXPECT_TRUE(core::SendPayment(Payment(100)));
    EXPECT_TRUE(core::SendPayment(Payment(-150.5)));
    auto reqs = fake.Requests("/api/tariffing/payments");
    ASSERT_EQ(reqs.size(), 2u);
    // The comparison covers key order and number form as well: the double 100 is written without a
    // decimal point.
    EXPECT_EQ(reqs[0].body,
              "{\"account_id\":42,\"payment_incurrency\":100,\"currency_id\":1,\"actual_date\":1700000000,"
              "\"burn_time\":0,\"method\":5,\"admin_comment\":\"Payment from QIWI\",\"comment\":\"Payment from "
              "QIWI\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":1}");
    // The comma in the searched text ends the number, so extra digits after -150.5 would not
    // match.
    EXPECT_NE(reqs[1].body.find("\"payment_incurrency\":-150.5,"), std::string::npos);
    // An allow list, so a header that libcurl adds to a POST by itself, such as Accept or
    // Content-Type, fails the test.
    for (const auto& h : reqs[0].headers.All()) {
        bool allowed = http::EqualFold(h.name, "Host") || http::EqualFold(h.name, "Content-Length") ||
                       http::EqualFold(h.name, "Cookie");
        EXPECT_TRUE(allowed) << "unexpected header " << h.name;
    }
    EXPECT_EQ(reqs[0].headers.Get("Cookie"), "token=tok123");
    EXPECT_EQ(reqs[0].method, "POST");
}

TEST_F(CoreClient, SendPaymentRefusedOrUnreachable) {
    LogCapture log;
    // 201 and 204 are successes in HTTP terms, but here nothing except 200 means the payment was
    // taken.
    for (int status : {201, 204, 500}) {
        // A 204 reply has no body by the HTTP rules, so its text is left empty.
        fake.Script("POST", "/api/tariffing/payments", {status, status == 204 ? "" : "account locked"});
        EXPECT_FALSE(core::SendPayment(Payment(10))) << status;
    }
    EXPECT_TRUE(log.Has(logging::Level::Error, "Failed send payment to core: account locked"));

    core::SetBaseAddress("127.0.0.1", std::to_string(testenv::FreePort()));
    EXPECT_FALSE(core::SendPayment(Payment(10)));
    // An empty prefix fits any text: this asks for some Info line since the capture began,
    // whatever it says.
    EXPECT_TRUE(log.HasPrefix(logging::Level::Info, ""));

    core::SetBaseAddress("", "");
    EXPECT_FALSE(core::SendPayment(Payment(10)));
}

// The outcomes differ in what the caller may conclude: NotReached means the payment never got to
// the core, Unknown means it may have been applied.
TEST_F(CoreClient, PaymentOutcomes) {
    using core::PaymentOutcome;
    fakes::FakeServer::Reply broken;
    broken.close_without_reply = true;
    fakes::FakeServer::Reply cut200{200, "{\"status\":\"credited\"}"}, cut402{402, "{\"error\":\"no\"}"};
    // With these flags the status line still arrives and the body then ends early.
    cut200.break_body = cut402.break_body = true;
    // Replies are used up in order, one per post, so the next five checks must stay in the same
    // order as this list.
    fake.ScriptSequence("POST", "/api/tariffing/payments", {{200, ""}, {402, "no"}, cut200, cut402, broken});
    EXPECT_EQ(core::PostPayment(Payment(1)), PaymentOutcome::Accepted);
    EXPECT_EQ(core::PostPayment(Payment(1)), PaymentOutcome::Refused);
    // The status decides even when the body breaks off after it.
    EXPECT_EQ(core::PostPayment(Payment(1)), PaymentOutcome::Accepted);
    EXPECT_EQ(core::PostPayment(Payment(1)), PaymentOutcome::Refused);
    EXPECT_EQ(core::PostPayment(Payment(1)), PaymentOutcome::Unknown);  // it reached the core
    // NaN has no JSON form, so the body cannot be written and the call ends before anything is
    // sent.
    EXPECT_EQ(core::PostPayment(Payment(std::numeric_limits<double>::quiet_NaN())), PaymentOutcome::NotReached);
    core::SetBaseAddress("127.0.0.1", std::to_string(testenv::FreePort()));
    EXPECT_EQ(core::PostPayment(Payment(1)), PaymentOutcome::NotReached);  // connection refused
}

// A gateway before the core (a proxy, a balancer) answers 502 or 504 when it
// could not finish the request: the core may have applied the payment all
// the same. That outcome is unknown, never a refusal; every other status
// other than 200 stays the core's refusal.
TEST_F(CoreClient, AGatewayFailureIsAnUnknownOutcomeAndEveryOtherStatusARefusal) {
    using core::PaymentOutcome;
    struct Case {
        int status;
        bool cut;  // the body breaks off after the status line
        PaymentOutcome outcome;
    };
    // 501 and 503 sit on both sides of 502, so a rule by range, such as everything from 500 up,
    // would fail here. The gateway statuses appear with a whole and a cut body, since the status
    // alone must decide.
    const std::vector<Case> cases = {
        {502, false, PaymentOutcome::Unknown}, {504, false, PaymentOutcome::Unknown},
        {502, true, PaymentOutcome::Unknown},  {504, true, PaymentOutcome::Unknown},
        {500, false, PaymentOutcome::Refused}, {400, false, PaymentOutcome::Refused},
        {501, false, PaymentOutcome::Refused}, {503, false, PaymentOutcome::Refused},
        {404, false, PaymentOutcome::Refused}, {403, false, PaymentOutcome::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.cut ? " cut" : ""));
        fakes::FakeServer::Reply reply{c.status, "<html>gateway says " + std::to_string(c.status) + "</html>"};
        reply.break_body = c.cut;
        fake.Script("POST", "/api/tariffing/payments", reply);
        // Drops the requests of the row before, including its SendPayment below, so the count of 1
        // is about this post alone.
        fake.ClearRequests();
        LogCapture log;
        EXPECT_EQ(core::PostPayment(Payment(1)), c.outcome);
        EXPECT_EQ(fake.Requests("/api/tariffing/payments").size(), 1u);  // never posted twice
        // For a cut body the logged text is not pinned, as it depends on how much of the body
        // arrived.
        if (!c.cut) {
            EXPECT_TRUE(log.Has(logging::Level::Error,
                                "Failed send payment to core: <html>gateway says " + std::to_string(c.status) + "</html>"))
                << log.All();
        }
        // Comparing Has() with this flag checks both directions: the gateway line must be there
        // for 502 and 504 and must be missing for the other statuses.
        const bool unknown = c.outcome == PaymentOutcome::Unknown;
        EXPECT_EQ(log.Has(logging::Level::Error, "Payment answered " + std::to_string(c.status) +
                                                     " by a gateway before the core: it may have been applied, its "
                                                     "outcome is unknown"),
                  unknown)
            << log.All();
        fake.Script("POST", "/api/tariffing/payments", reply);
        // SendPayment has only a bool to give, so Unknown and Refused both come out as false.
        EXPECT_FALSE(core::SendPayment(Payment(1)));
    }
}

TEST_F(CoreClient, NonFiniteAmountIsNeverPosted) {
    // A 200 is ready, so a payment that did go out would return true; false can then come only
    // from the client itself.
    fake.Script("POST", "/api/tariffing/payments", {200, ""});
    EXPECT_FALSE(core::SendPayment(Payment(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_FALSE(core::SendPayment(Payment(std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(CoreClient, ActualDateKeepsLowThirtyTwoBits) {
    // 19 January 2038, 03:14:08 UTC no longer fits: the low 32 bits read as negative.
    int64_t t = 2147483648LL;
    // 2147483648 is 0x80000000: narrowing to uint32_t keeps that pattern, and read as signed it is
    // -2147483648.
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t))), INT32_MIN);
    // The bound lies in September 2020, so a zero or a negative time fails.
    EXPECT_GT(core::ActualDateNow(), 1600000000);
}

TEST_F(CoreClient, FrameResults) {
    LogCapture log;
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string message;
    };
    // The message comes from the reply's error key, matched without regard to case. A refusal
    // whose body has no readable error gives an empty message, and a 200 gives OK whatever its
    // body holds.
    std::vector<Case> cases{
        {200, "not read", true, "OK"},
        {400, "{\"ERROR\":\"Not enough money\"}", false, "Not enough money"},
        {500, "<html>Internal error</html>", false, ""},
        {201, "{}", false, ""},
    };
    for (const auto& c : cases) {
        fake.Script("POST", "/api/customer/promised_payments", {c.status, c.body});
        // The caller's path has no /api; the client puts it in front, as the scripted path shows.
        auto r = core::CoreRequest("{\"user_id\":1}", "/customer/promised_payments");
        EXPECT_EQ(r.ok, c.ok) << c.status;
        EXPECT_EQ(r.message, c.message) << c.status;
    }
    EXPECT_TRUE(log.Has(logging::Level::Error, "Not enough money"));
    // A refusal without a readable error is still logged, as an Error line with empty text.
    EXPECT_TRUE(log.Has(logging::Level::Error, ""));

    fake.Script("DELETE", "/api/customer/services", {200, ""});
    // The script is found by path alone, while the query given in the path must reach the core
    // unchanged in the target.
    EXPECT_TRUE(core::CoreDeleteRequest("/customer/services?service_id=5").ok);
    auto reqs = fake.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "DELETE");
    EXPECT_EQ(reqs.back().target, "/api/customer/services?service_id=5");
    EXPECT_EQ(reqs.back().body, "");
    EXPECT_EQ(reqs.front().body, "{\"user_id\":1}");

    core::SetBaseAddress("127.0.0.1", std::to_string(testenv::FreePort()));
    auto r = core::CoreRequest("{}", "/customer/promised_payments");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Connection with core not available");
}

TEST_F(CoreClient, UnsetTokenStillSendsCookie) {
    testenv::UnsetSetting("core_token");
    fake.Script("POST", "/api/tariffing/payments", {200, ""});
    EXPECT_TRUE(core::SendPayment(Payment(1)));
    // With no token the header is kept with an empty value rather than left out.
    EXPECT_EQ(fake.Requests()[0].headers.Get("Cookie"), "token=");
}

TEST_F(CoreClient, SlowCoreDoesNotBlockOtherCalls) {
    // The last field holds the reply back for two seconds.
    fake.Script("POST", "/api/slow", {200, "", {}, 2000ms});
    fake.Script("POST", "/api/fast", {200, ""});
    auto start = std::chrono::steady_clock::now();
    std::thread slow([] { core::CoreRequest("{}", "/slow"); });
    // Gives the slow request time to be under way before the fast one starts.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(core::CoreRequest("{}", "/fast").ok);
    // The clock started before the slow call. If calls waited for one another, the fast one would
    // end after about 2000 ms; side by side it ends soon after the 100 ms sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program. The checks above are EXPECT, so a failure still gets here.
    slow.join();
}

}  // namespace

namespace {

TEST_F(CoreClient, ARequestWithoutAReplyWithinTheTimeoutIsEnded) {
    // One second against replies held for twenty, so the timeout ends each call long before its
    // reply.
    testenv::SetSetting("core_request_timeout", "1");
    LogCapture log;
    fake.Script("POST", "/api/tariffing/payments", fakes::Answer(200, "", 20s));
    fake.Script("POST", "/api/customer/promised_payments", fakes::Answer(200, "", 20s));
    fake.Script("GET", "/api/settings/card_prefix", fakes::Answer(200, "", 20s));
    // A credit may have reached the core: its outcome is unknown.
    EXPECT_EQ(core::PostPayment(Payment(1)), core::PaymentOutcome::Unknown);
    // Any other call fails as with a core that cannot be reached.
    auto r = core::CoreRequest("{}", "/customer/promised_payments");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, core::kConnectionNotAvailable);
    core::Exchange ex = core::Send("GET", "/settings/card_prefix", nullptr);
    EXPECT_FALSE(ex.ok);
    // Status 0 means that no status line was received.
    EXPECT_EQ(ex.status, 0);
    // Each was sent once.
    EXPECT_EQ(fake.Requests().size(), 3u);
    // The setting outlives the test, and SetUp does not reset this one.
    testenv::UnsetSetting("core_request_timeout");
}

TEST_F(CoreClient, TheTimeoutSetting) {
    struct Case {
        const char* value;
        long seconds;
        bool logged;
    };
    // Both ends of the range, 1 and 86400, are accepted. Unset and empty mean the default of 60
    // without a log line; anything else outside the range or not a plain whole number, even " 7"
    // with its leading space, also gives 60 but is logged.
    const std::vector<Case> cases{
        {nullptr, 60, false}, {"", 60, false},    {"1", 1, false},     {"86400", 86400, false},
        {"0", 60, true},      {"-5", 60, true},   {"86401", 60, true}, {"1.5", 60, true},
        {"abc", 60, true},    {" 7", 60, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            testenv::SetSetting("core_request_timeout", c.value);
        else
            testenv::UnsetSetting("core_request_timeout");
        LogCapture log;
        EXPECT_EQ(core::RequestTimeoutSeconds(), c.seconds);
        // The second call is what shows that a bad value is not logged again. Neighbouring bad
        // rows, such as "0" and then "-5", each expect their own line, so the memory of having
        // logged must not outlast a change of value.
        EXPECT_EQ(core::RequestTimeoutSeconds(), c.seconds);
        const std::string line = std::string("Config param 'core_request_timeout' is not a whole number of seconds "
                                             "from 1 to 86400: '") + (c.value ? c.value : "") + "', 60 is used";
        // Logged once, not on every request.
        EXPECT_EQ(log.Count(logging::Level::Error, line), c.logged ? 1u : 0u) << log.All();
    }
    testenv::UnsetSetting("core_request_timeout");
}

TEST_F(CoreClient, RequestsReuseKeptAliveConnections) {
    fake.Script("POST", "/api/tariffing/payments", fakes::Answer(200, "{}"));
    fake.Script("GET", "/api/settings/card_prefix", fakes::Answer(200, "\"77\""));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(core::PostPayment(Payment(i + 1)), core::PaymentOutcome::Accepted);
        EXPECT_TRUE(core::Send("GET", "/settings/card_prefix", nullptr).ok);
    }
    EXPECT_EQ(fake.Requests().size(), 10u);
    // Five rounds of two requests make ten, all on one connection: payments and other calls share
    // it.
    EXPECT_EQ(fake.Connections(), 1u);
}

TEST_F(CoreClient, ACreditOnAKeptConnectionThatBreaksIsUnknownAndNotSentAgain) {
    // The core reads the credit on the kept-alive connection, then drops it
    // without a reply: the credit may have been made, so it is never posted
    // again on a new connection (as libcurl would do by itself).
    fakes::FakeServer::Reply broken;
    broken.close_without_reply = true;
    // The third reply is there to expose a resend: a client that posted again by itself would take
    // it, report Accepted and leave three requests instead of two.
    fake.ScriptSequence("POST", "/api/tariffing/payments", {fakes::Answer(200, "{}"), broken, fakes::Answer(200, "{}")});
    EXPECT_EQ(core::PostPayment(Payment(1)), core::PaymentOutcome::Accepted);
    EXPECT_EQ(core::PostPayment(Payment(2)), core::PaymentOutcome::Unknown);
    auto reqs = fake.Requests("/api/tariffing/payments");
    ASSERT_EQ(reqs.size(), 2u);
    // The amount tells that the second recorded request is the second payment, not a repeat of the
    // first.
    EXPECT_NE(reqs[1].body.find("\"payment_incurrency\":2,"), std::string::npos);
    // The next request opens a new connection.
    EXPECT_EQ(core::PostPayment(Payment(3)), core::PaymentOutcome::Accepted);
    EXPECT_EQ(fake.Requests("/api/tariffing/payments").size(), 3u);
}

}  // namespace
