// What the main route table says of each route behind the session check:
// whether it acts for the customer (writes, calls the core or a partner,
// signs for a partner, stores a chat message, refreshes a hotspot session),
// and then runs only for a customer who is still live, or only reads.

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "app/routes.hpp"
#include "fakes/test_ledger.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "session/session.hpp"

namespace {

TEST(CustomerRouteMarks, EveryRouteBehindTheSessionCheckSaysWhetherItActs) {
    const auto router = app::InitRouting(testenv::TestLedger());
    struct Case {
        std::string method, path;
        bool acts;
    };
    const std::string auth = "/customer_api/auth/";
    const std::vector<Case> cases = {
        // Writes, the core, a partner, a signature, a chat message, a hotspot session.
        {"POST", auth + "makepayment", true},
        {"PUT", auth + "profile", true},
        {"GET", auth + "requiredpayment", true},
        {"POST", auth + "turbomode", true},
        {"POST", auth + "changeaccountintstatus", true},
        {"POST", auth + "movefunds", true},
        {"POST", auth + "tariffs", true},
        {"POST", auth + "promisedpayment", true},
        {"POST", auth + "cardpayment", true},
        {"GET", auth + "voluntarysuspensionsettings", true},
        {"POST", auth + "enablesuspend", true},
        {"POST", auth + "disablesuspend", true},
        {"GET", auth + "servicelinks/slink_shaping", true},
        {"PUT", auth + "keep_alive_hs_session", true},
        {"POST", auth + "sir_connect_service", true},
        {"POST", auth + "independent_connect_services", true},
        {"DELETE", auth + "independent_connect_services", true},
        {"GET", auth + "rentsoft_url", true},
        {"GET", auth + "chat", true},
        {"GET", auth + "docs", true},
        {"GET", auth + "download_doc", true},
        {"GET", auth + "24tv_subscriptions", true},
        // Reads: the session's record, the database, settings for everybody.
        {"GET", auth + "is_prohibit_penny", false},
        {"GET", auth + "min_payment", false},
        {"GET", auth + "profile", false},
        {"GET", auth + "total_bonus", false},
        {"GET", auth + "is_bonus_enabled", false},
        {"GET", auth + "services", false},
        {"GET", auth + "settings", false},
        {"GET", auth + "is_allowed_edit_profile", false},
        {"GET", auth + "allowed_reports", false},
        {"GET", auth + "allowed_docs", false},
        {"GET", auth + "allowed_activating_card", false},
        {"GET", auth + "movefunds", false},
        {"GET", auth + "switchtariffsettings", false},
        {"GET", auth + "tariffs", false},
        {"GET", auth + "switch_tariffs", false},
        {"GET", auth + "promisedpaymentsettings", false},
        {"GET", auth + "statistics", false},
        {"GET", auth + "block_statistics", false},
        {"GET", auth + "sessions", false},
        {"GET", auth + "traffic", false},
        {"GET", auth + "full_statistics", false},
        {"GET", auth + "telephony", false},
        {"GET", auth + "is_allowed_sir_connect_service", false},
        {"GET", auth + "independent_connect_services", false},
        {"GET", auth + "rentsoft_is_enabled", false},
        {"GET", auth + "chat_msgs", false},
        {"GET", auth + "chat_settings", false},
        {"GET", auth + "allowed_24tv", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        http::Request req;
        req.method = c.method;
        req.path = c.path;
        req.target = c.path;
        const http::Router::Target target = router->Resolve(req);
        ASSERT_EQ(target.kind, http::Router::Target::Kind::Route);
        ASSERT_TRUE(target.options);
        const auto* mark = std::any_cast<portal::CustomerRoute>(&target.options->mark);
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->acts, c.acts);
        EXPECT_EQ(mark->refusal != nullptr, c.acts);
    }
}

}  // namespace
