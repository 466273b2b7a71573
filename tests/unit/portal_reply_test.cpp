/*
 * Checks the bad request reply and the getters of the two public addresses. The address test
 * writes settings, reads them back through the getters and collects what they log through a tap.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/addresses.hpp"
#include "fakes/settings.hpp"
#include "http/message.hpp"
#include "log/log.hpp"
#include "session/reply.hpp"

namespace {

TEST(PortalReply, SendBadRequest) {
    http::Response resp;
    portal::SendBadRequest(resp, "a<b & \"c\"");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"error\":\"a\\u003cb \\u0026 \\\"c\\\"\"}\n");
    // The content type is not set by this call.
    EXPECT_FALSE(resp.headers.Has("Content-Type"));
}

TEST(PortalAddresses, PublicAddressesLoseOneTrailingSlash) {
    std::vector<std::string> lines;
    logging::SetTap([&](logging::Level, const std::string& msg) { lines.push_back(msg); });
    testenv::SetSetting("web_customer_portal_url", "https://my.example/");
    testenv::SetSetting("web_customer_portal_api_url", "https://api.example//");
    EXPECT_EQ(portal::GetWebCustomerPortalURL(), "https://my.example");
    EXPECT_EQ(portal::GetWebCustomerPortalAPIURL(), "https://api.example/");
    testenv::SetSetting("web_customer_portal_url", "");
    EXPECT_EQ(portal::GetWebCustomerPortalURL(), "");
    // The tap refers to the local vector, so it is removed before the ASSERT below, which could
    // leave the test early.
    logging::SetTap(nullptr);
    // The non-empty addresses log nothing; the one line comes from the empty setting.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Config param 'web_customer_portal_url' is not assigned");
}

}  // namespace
