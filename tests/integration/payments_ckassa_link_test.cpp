// CKassa pay frame: the create step hands the customer the address of CKassa's
// pay frame and writes nothing; the money comes in through the agent protocol.

#include <gtest/gtest.h>

#include "dictionary/dictionary.hpp"
#include "fakes/settings.hpp"
#include "json/json.hpp"
#include "payments/paymentsystems/ckassa_link.hpp"
#include "payments_support.hpp"

namespace {

using logging::Level;
using paytest::Entry;
using paytest::LogCapture;

// "л_счет" as its UTF-8 bytes.
const std::string kAccountParam = "\xD0\xBB_\xD1\x81\xD1\x87\xD0\xB5\xD1\x82";

// The merchant code is the only part that varies, as it becomes the service parameter of the
// address. Tests that need another setting changed wrap the result in paytest::With or build their
// own list.
paytest::Items FrameItems(const std::string& code = "svc-77") {
    return {{"Enabled", "yes"}, {"Merchant code", code}, {"Internal currency ID", "643"}};
}

class CKassaFrame : public paytest::PaymentsPortal {
protected:
    // The row in users_accounts matters as much as the account itself: the payment start refuses
    // an account that no user owns. The address setting ends in a slash while the expected
    // addresses have a single slash before the question mark, so the tests also hold the join to
    // not doubling it.
    void SetUp() override {
        PaymentsPortal::SetUp();
        testenv::SetSetting("ckassa_payframe_url", "https://frame.example/");
        tdb.Exec("INSERT INTO accounts (id, balance) VALUES (12345, 0);"
                 "INSERT INTO users_accounts (uid, account_id) VALUES (2, 12345)");
        core::SetPaymentSystemsForTests({Entry(41, 0, "CKassa Acquiring", FrameItems())});
    }
    void TearDown() override {
        testenv::UnsetSetting("ckassa_payframe_url");
        PaymentsPortal::TearDown();
    }

    // The amount is pasted into the body as raw JSON text, so 0.125 arrives with exactly those
    // digits; formatting a double here could change what is tested. The system name is not escaped
    // either, so it must hold no quote or backslash.
    http::ClientResult PayFrame(const std::string& amount, int64_t account = 12345,
                                const std::string& system = "CKassa Acquiring") {
        return Pay(R"({"amount":)" + amount + R"(,"account":)" + std::to_string(account) +
                   R"(,"payment_system":")" + system + R"(","is_recurrent":false})");
    }

    // Spells the expected address by plain joining, with nothing percent-encoded, not even the
    // Cyrillic parameter name. The base must come without its trailing slash, and hundredths is
    // the amount already multiplied out: 19.99 is passed as "1999".
    static std::string Frame(const std::string& base, const std::string& code, const std::string& account,
                             const std::string& hundredths) {
        return base + "/?service=" + code + "&" + kAccountParam + "=" + account + "&amount=" + hundredths;
    }
};

TEST_F(CKassaFrame, AnswersTheFrameAddressAndWritesNoOrder) {
    auto res = PayFrame("150");
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.response.body, R"({"amount":150,"orderId":"","formUrl":"https://frame.example/?service=svc-77\u0026)" +
                                     kAccountParam + R"(=12345\u0026amount=15000","formData":""})" "\n");

    // The same request again: the same address, and still no order.
    auto again = PayFrame("150");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.response.body, res.response.body);
    EXPECT_TRUE(Orders().empty());
}

TEST_F(CKassaFrame, AddressTable) {
    struct Case {
        std::string what;
        std::string amount;
        int64_t account;
        paytest::Items items;
        std::string baseSetting;  // empty: unset
        std::string url;
    };
    const std::string base = "https://frame.example";
    // The amounts are picked for their rounding. As doubles, 19.99 * 100 and 0.29 * 100 fall just
    // below 1999 and 29, so cutting off the fraction would give 1998 and 28. 0.125 * 100 is
    // exactly 12.5, which goes to the even 12 and not to 13.
    const std::vector<Case> cases{
        {"19.99", "19.99", 12345, FrameItems(), base + "/", Frame(base, "svc-77", "12345", "1999")},
        {"0.29", "0.29", 12345, FrameItems(), base + "/", Frame(base, "svc-77", "12345", "29")},
        {"150.5", "150.5", 12345, FrameItems(), base + "/", Frame(base, "svc-77", "12345", "15050")},
        {"an exact half to the even one", "0.125", 12345, FrameItems(), base + "/", Frame(base, "svc-77", "12345", "12")},
        {"account of the customer", "1", 101, FrameItems(), base + "/", Frame(base, "svc-77", "101", "100")},
        {"no merchant code", "1", 12345, {{"Enabled", "yes"}}, base + "/", Frame(base, "", "12345", "100")},
        {"code goes in unchanged", "1", 12345, FrameItems("a b/1"), base + "/", Frame(base, "a b/1", "12345", "100")},
        {"base without a slash", "1", 12345, FrameItems(), base, Frame(base, "svc-77", "12345", "100")},
        {"base unset", "1", 12345, FrameItems(), "",
         Frame(paymentsystems::kCKassaPayFrameDefaultURL, "svc-77", "12345", "100")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests({Entry(41, 0, "CKassa Acquiring", c.items)});
        // An empty baseSetting removes the setting instead of storing an empty text, which is what
        // brings in the default address. Frame puts "/?" after that default, so the row holds only
        // while the constant has no trailing slash.
        if (c.baseSetting.empty())
            testenv::UnsetSetting("ckassa_payframe_url");
        else
            testenv::SetSetting("ckassa_payframe_url", c.baseSetting);
        auto res = PayFrame(c.amount, c.account);
        ASSERT_TRUE(res.ok) << res.error;
        ASSERT_EQ(res.response.status, 200) << res.response.body;
        dictionary::AcquireResponse answer;
        ASSERT_TRUE(json::Unmarshal(res.response.body, answer, json::Mode::Strict)) << res.response.body;
        EXPECT_EQ(answer.FormURL, c.url);
        EXPECT_EQ(answer.OrderID, "");
        EXPECT_EQ(answer.FormData, "");
    }
    EXPECT_TRUE(Orders().empty());
}

TEST_F(CKassaFrame, OnlyItsOwnEntryForTheCustomersGroups) {
    struct Case {
        std::string what;
        std::vector<core::PaymentSystem> list;
        std::string system;
        int status;
    };
    // The customer is in group 3, so an entry of group 4 is passed over, while entries of group 3
    // and of group 0 serve. The first two rows keep the two CKassa names apart: neither the name
    // asked for nor the entry present may stand in for the other.
    const std::vector<Case> cases{
        {"the agent protocol's entry does not open the frame", {Entry(42, 0, "CKassa", FrameItems())},
         "CKassa Acquiring", 400},
        {"the agent protocol's name has no create step", {Entry(42, 0, "CKassa", FrameItems())}, "CKassa", 400},
        {"entry of another group", {Entry(41, 4, "CKassa Acquiring", FrameItems())}, "CKassa Acquiring", 400},
        {"entry of the customer's group", {Entry(41, 3, "CKassa Acquiring", FrameItems())}, "CKassa Acquiring",
         200},
        {"entry switched off", {Entry(41, 0, "CKassa Acquiring", paytest::With(FrameItems(), "Enabled", "no"))},
         "CKassa Acquiring", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests(c.list);
        auto res = PayFrame("10", 12345, c.system);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status) << res.response.body;
        // A wrong name, a foreign group and a switched-off entry all get the same text, so the
        // customer cannot tell from the reply which of them applied.
        if (c.status == 400) {
            EXPECT_EQ(res.response.body, "{\"error\":\"Payment system not enabled or found\"}\n");
        }
    }
    EXPECT_TRUE(Orders().empty());
}

TEST_F(CKassaFrame, BodyThatIsNotAPaymentRequestGetsNoReply) {
    for (const std::string body : {"amount=10", R"({"amount":"10","account":12345})", ""}) {
        SCOPED_TRACE(body);
        LogCapture log;
        http::Request req;
        http::Response resp;
        // Called directly, past the routes and the session, so the empty reply is the create
        // step's own.
        paymentsystems::CKassa(testenv::TestLedger(), req, resp, body);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, "");
        // The expected log text is not spelled out but taken from decoding the same body again in
        // the same strict mode. The assertion also proves that the body really cannot be decoded,
        // and the exact comparison allows no second log line.
        dictionary::AcquireRequest request;
        std::string decodeError;
        ASSERT_FALSE(json::Unmarshal(body, request, json::Mode::Strict, &decodeError));
        EXPECT_EQ(log.All(), "error: " + decodeError + "\n");
    }
}

}  // namespace
