/*
 * Checks small helpers against fixed inputs and outputs: picking a client address from a request,
 * hashing, error replies, random strings, portal addresses taken from settings, number parsing and
 * a channel between threads. The portal test works through state that outlives it, writing
 * settings and installing a log tap that it must remove again. The channel test starts a second
 * thread and depends on a short sleep to see that a send is still waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/channel.hpp"
#include "common/helpers.hpp"
#include "common/strconv.hpp"
#include "fakes/settings.hpp"
#include "log/log.hpp"

namespace {

TEST(Helpers, GetIPAdressHeaderOrder) {
    http::Request req;
    req.remote_addr = "10.0.0.1:5555";
    EXPECT_EQ(common::GetIPAdress(req), "10.0.0.1:5555");
    // The list is returned whole, not cut down to its first address.
    req.headers.Add("X-Forwarded-For", "1.1.1.1, 2.2.2.2");
    EXPECT_EQ(common::GetIPAdress(req), "1.1.1.1, 2.2.2.2");
    req.headers.Add("x-real-ip", "3.3.3.3");
    EXPECT_EQ(common::GetIPAdress(req), "3.3.3.3");
    // Set replaces the value added as "x-real-ip", so names match without case. An empty value
    // counts as absent and the lookup falls back to X-Forwarded-For.
    req.headers.Set("X-Real-Ip", "");
    EXPECT_EQ(common::GetIPAdress(req), "1.1.1.1, 2.2.2.2");
}

TEST(Helpers, MD5) {
    EXPECT_EQ(common::GetMD5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(common::GetMD5Hash("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Helpers, SendBadRequest) {
    http::Response resp;
    common::SendBadRequest(resp, "a<b & \"c\"");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"error\":\"a\\u003cb \\u0026 \\\"c\\\"\"}\n");
    EXPECT_FALSE(resp.headers.Has("Content-Type"));
}

TEST(Helpers, RandStringRunes) {
    EXPECT_EQ(common::RandStringRunes(0), "");
    std::string a = common::RandStringRunes(16), b = common::RandStringRunes(16);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    for (char c : a) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

TEST(Helpers, PublicAddressesLoseOneTrailingSlash) {
    std::vector<std::string> lines;
    logging::SetTap([&](logging::Level, const std::string& msg) { lines.push_back(msg); });
    testenv::SetSetting("web_customer_portal_url", "https://my.example/");
    testenv::SetSetting("web_customer_portal_api_url", "https://api.example//");
    EXPECT_EQ(common::GetWebCustomerPortalURL(), "https://my.example");
    EXPECT_EQ(common::GetWebCustomerPortalAPIURL(), "https://api.example/");
    testenv::SetSetting("web_customer_portal_url", "");
    EXPECT_EQ(common::GetWebCustomerPortalURL(), "");
    // The tap refers to the local lines vector, so it is removed before the ASSERT, which returns
    // early on failure.
    logging::SetTap(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Config param 'web_customer_portal_url' is not assigned");
}

TEST(Strconv, ParseInt) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    };
    for (auto c : std::vector<Case>{{"0", true, 0},
                                    {"15", true, 15},
                                    {"+7", true, 7},
                                    {"-3", true, -3},
                                    {"9223372036854775807", true, INT64_MAX},
                                    {"-9223372036854775808", true, INT64_MIN},
                                    {"9223372036854775808", false, INT64_MAX},
                                    {"", false, 0},
                                    {"1.5", false, 0},
                                    {" 1", false, 0},
                                    {"1 ", false, 0},
                                    {"-", false, 0},
                                    {"abc", false, 0}}) {
        // Starting from 42 shows that a failed parse also writes its result: 0 for malformed text,
        // the nearest limit for 9223372036854775808.
        int64_t v = 42;
        std::string error;
        EXPECT_EQ(common::ParseInt(c.text, v, &error), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        if (!c.ok) {
            EXPECT_NE(error.find(std::string("parsing \"") + c.text + "\""), std::string::npos) << error;
        }
    }
}

TEST(Strconv, ParseFloat32) {
    double v;
    std::string error;
    EXPECT_TRUE(common::ParseFloat("2.5", v, &error, 32));
    EXPECT_EQ(v, 2.5);
    EXPECT_TRUE(common::ParseFloat("1e2", v, &error, 32));
    EXPECT_EQ(v, 100);
    EXPECT_FALSE(common::ParseFloat("2,5", v, &error, 32));
    EXPECT_FALSE(common::ParseFloat("", v, &error, 32));
    EXPECT_FALSE(common::ParseFloat(" 2", v, &error, 32));
    // 1e39 fits a double but exceeds the 32-bit maximum of about 3.4e38, so the call fails and
    // leaves infinity.
    EXPECT_FALSE(common::ParseFloat("1e39", v, &error, 32));
    EXPECT_TRUE(std::isinf(v));
    EXPECT_NE(error.find("value out of range"), std::string::npos);
}

TEST(Channel, SendWaitsForReceiver) {
    common::Channel<int> ch;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        ch.Send(7);
        sent = true;
    });
    // Gives the sender time to enter Send. If it starts late, sent is still false, so a slow
    // machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(ch.Receive(), 7);
    sender.join();
    EXPECT_TRUE(sent.load());
}

}  // namespace
