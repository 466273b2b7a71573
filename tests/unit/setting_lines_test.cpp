// A setting that is read where it is used (a request, a payment, a send) and
// found unusable is named once per load of the settings, however often it is
// used: each load (a record handed in again) names it once more.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/addresses.hpp"
#include "core/hotspot.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/settings.hpp"
#include "http/client_address.hpp"
#include "integrations/sms_service/sms_service.hpp"
#include "payments/paymentsystems/request.hpp"

namespace {

using logging::Level;

// Runs each case through two loads of three uses and compares the log after each load. One use
// would not show that repeats stay silent, and one load would not show that a new load speaks
// again.
TEST(SettingLines, ABadSettingIsNamedOncePerLoad) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;  // nullptr: unset
        // Carries its own expectations on the result, so each of the six calls also checks that
        // the fallback or refusal stays the same after the line has been logged.
        std::function<void()> use;
        // What each load logs, in order: each line's level and its beginning
        // (the whole line but where it shows a request of its own).
        std::vector<testenv::LogCapture::Line> lines;
    };
    // Test mode is on, so ProviderEndpoint reads the test key of the two it is given, and the
    // expected line names sberbank_test_api_url. Declared before the cases because one of their
    // lambdas refers to it.
    const core::PaymentSystem testEntry = osmptest::Entry(1, "Sberbank Acquiring", {{"Test mode(yes,no)", "yes"}});
    const std::vector<Case> cases = {
        {"a trusted proxy that is no address", "agent_trusted_proxies", "10.0.0.1 proxy.example",
         [] {
             // The peer's host matches the valid entry of the list, which is why the X-Real-Ip
             // header is believed despite the bad entry beside it.
             http::Request req;
             req.remote_addr = "10.0.0.1:4000";
             req.headers.Set("X-Real-Ip", "3.3.3.3");
             EXPECT_EQ(http::ClientAddress(req), "3.3.3.3");  // the good entry still serves
         },
         {{Level::Error, "Config param 'agent_trusted_proxies' holds an entry that is no address: 'proxy.example'"}}},
        {"the portal's address unset", "web_customer_portal_url", nullptr,
         [] { EXPECT_EQ(portal::GetWebCustomerPortalURL(), ""); },
         {{Level::Error, "Config param 'web_customer_portal_url' is not assigned"}}},
        {"the API's address unset", "web_customer_portal_api_url", nullptr,
         [] { EXPECT_EQ(portal::GetWebCustomerPortalAPIURL(), ""); },
         {{Level::Error, "Config param 'web_customer_portal_api_url' is not assigned"}}},
        {"a provider's address unset", "sberbank_test_api_url", nullptr,
         [&testEntry] {
             std::string out;
             EXPECT_FALSE(paymentsystems::ProviderEndpoint(testEntry, "sberbank_api_url", "sberbank_test_api_url",
                                                           out));
         },
         {{Level::Error, "Config param 'sberbank_test_api_url' is not assigned"}}},
        {"a provider time-out out of range", "payment_providers_timeout", "0",
         [] { EXPECT_EQ(paymentsystems::ProviderTimeoutSeconds(), 60); },
         {{Level::Warn, "Config param 'payment_providers_timeout' is not a number of seconds from 1 to 86400: 0, "
                        "using 60"}}},
        {"an SMS gateway address that is no address", "sms_service_url", ":no-scheme?",
         [] { EXPECT_FALSE(sms_service::SendSms("7900", "m").ok); },
         {{Level::Error, "sms_service_url not loaded, error:parse \":no-scheme"}}},
        {"a second registration's answer that is not yes or no", "send_sms_to_registered", "YES",
         [] {
             core::HotSpotUser user;
             user.Login = "+7900";
             http::Response resp;
             sms_service::RegistrationReply reply;
             sms_service::SendSmsByParam(resp, user, reply);
             EXPECT_EQ(resp.status, 400);  // every registration still refused
         },
         {{Level::Error, "send_sms_to_registered is not yes or no: YES; a customer already registered is answered "
                         "with an error"},
          {Level::Error, "Unsupported value for config param 'send_sms_to_registered'"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Remembers whether the key was set at all, not just its text, so the end of the case can
        // tell an unset key from an empty one.
        const std::optional<std::string> before = testenv::Setting(c.key);
        testenv::LogCapture log;
        // The second round hands in the same value again: it is the load, not a changed value,
        // that makes the line due once more.
        for (int load = 0; load < 2; ++load) {
            if (c.value)
                testenv::SetSetting(c.key, c.value);
            else
                testenv::UnsetSetting(c.key);
            for (int use = 0; use < 3; ++use) c.use();
            // The full text is read before Take() hands the lines over, so a failed count can
            // still print them.
            const std::string all = log.All();
            const testenv::LogCapture::Lines got = log.Take();
            // Equal counts keep c.lines[i] within range in the loop below.
            ASSERT_EQ(got.size(), c.lines.size()) << "load " << load << "\n" << all;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].first, c.lines[i].first) << got[i].second;
                // rfind with position 0 can match only at the very start, so this is a prefix
                // test. The SMS gateway case needs it: its expected text stops at ":no-scheme,
                // ahead of the rest of the parse error.
                EXPECT_EQ(got[i].second.rfind(c.lines[i].second, 0), 0u) << got[i].second;
            }
        }
        // Puts the key back as it was, so that one case's bad value does not reach the next case
        // or another test.
        if (before)
            testenv::SetSetting(c.key, *before);
        else
            testenv::UnsetSetting(c.key);
    }
}

}  // namespace
