// Which customer routes the main route table runs as fibers on the I/O loop:
// those that wait on nothing but the database (every request of them), never
// one that calls the core or a provider, takes over its connection, or
// changes something.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/routes.hpp"
#include "fakes/test_ledger.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace {

// When found is false the other two were not looked up and merely keep their defaults, so check
// found before reading them.
struct Placement {
    bool found = false;
    bool fiber = false;
    bool nonblocking = false;
};

// Asks the router where a request would go without running its handler. The request has a method
// and a path but no query, headers or body, so the placement is the one for such a bare request.
Placement Place(const http::Router& router, const std::string& method, const std::string& path) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    const http::Router::Target target = router.Resolve(req);
    Placement p;
    // Both halves are needed: the lines below dereference the options, so a route resolved without
    // them counts as not found.
    p.found = target.kind == http::Router::Target::Kind::Route && target.options;
    if (!p.found) return p;
    // The choice is a predicate asked per request, not a fixed flag. A route that has none set is
    // tested first and counts as not a fiber, so an empty predicate is not called.
    p.fiber = target.options->database_on_loop && target.options->database_on_loop(req);
    p.nonblocking = target.options->nonblocking;
    return p;
}

// The method is part of each row because one path can fall on both sides: GET tariffs runs as a
// fiber while POST tariffs goes to a worker. Placement is also a separate matter from whether a
// route acts for the customer: GET rentsoft_url is marked as acting in the marks test, yet it is a
// fiber here.
TEST(CustomerRoutesOnLoop, DatabaseOnlyRoutesRunAsFibersAndTheOthersOnWorkers) {
    // One router, built by the same InitRouting that sets up the main table, serves all the rows,
    // since they are only resolved and not handled.
    const auto router = app::InitRouting(testenv::TestLedger());
    struct Case {
        std::string method, path;
        bool fiber;
    };
    const std::string api = "/customer_api/";
    const std::string auth = api + "auth/";
    // The loop checks the routes listed here and does not walk the router's own table, so a new
    // route is not covered until it gets a row.
    const std::vector<Case> cases = {
        // The database alone.
        {"POST", api + "login", true},
        {"GET", api + "phone_format", true},
        {"GET", auth + "profile", true},
        {"GET", auth + "services", true},
        {"GET", auth + "is_prohibit_penny", true},
        {"GET", auth + "min_payment", true},
        {"GET", auth + "total_bonus", true},
        {"GET", auth + "is_bonus_enabled", true},
        {"GET", auth + "settings", true},
        {"GET", auth + "is_allowed_edit_profile", true},
        {"GET", auth + "allowed_reports", true},
        {"GET", auth + "allowed_docs", true},
        {"GET", auth + "allowed_activating_card", true},
        {"GET", auth + "movefunds", true},
        {"GET", auth + "tariffs", true},
        {"GET", auth + "switch_tariffs", true},
        {"GET", auth + "promisedpaymentsettings", true},
        {"GET", auth + "statistics", true},
        {"GET", auth + "block_statistics", true},
        {"GET", auth + "sessions", true},
        {"GET", auth + "traffic", true},
        {"GET", auth + "full_statistics", true},
        {"GET", auth + "telephony", true},
        {"GET", auth + "is_allowed_sir_connect_service", true},
        {"GET", auth + "independent_connect_services", true},
        {"GET", auth + "rentsoft_url", true},
        {"GET", auth + "rentsoft_is_enabled", true},
        {"GET", auth + "chat_msgs", true},
        {"POST", auth + "chat_msgs", true},
        {"GET", auth + "chat_settings", true},
        {"GET", auth + "allowed_24tv", true},
        // The core, a provider, a taken-over connection, or a change: workers.
        {"POST", api + "login_phone", false},
        {"POST", api + "login_hotspot", false},
        {"POST", api + "captive_login", false},
        {"PUT", auth + "profile", false},
        {"POST", auth + "makepayment", false},
        {"GET", auth + "requiredpayment", false},
        {"POST", auth + "turbomode", false},
        {"POST", auth + "changeaccountintstatus", false},
        {"POST", auth + "movefunds", false},
        {"GET", auth + "switchtariffsettings", false},
        {"POST", auth + "tariffs", false},
        {"POST", auth + "promisedpayment", false},
        {"POST", auth + "cardpayment", false},
        {"GET", auth + "voluntarysuspensionsettings", false},
        {"POST", auth + "enablesuspend", false},
        {"POST", auth + "disablesuspend", false},
        {"GET", auth + "servicelinks/slink_shaping", false},
        {"PUT", auth + "keep_alive_hs_session", false},
        {"POST", auth + "sir_connect_service", false},
        {"POST", auth + "independent_connect_services", false},
        {"DELETE", auth + "independent_connect_services", false},
        {"GET", auth + "chat", false},
        {"GET", auth + "docs", false},
        {"GET", auth + "download_doc", false},
        {"GET", auth + "24tv_subscriptions", false},
        {"GET", api + "sms/send_smsc", false},
        {"POST", api + "integrations/rentsoft", false},
        {"GET", api + "captive_portal/client_tariffs", false},
        {"GET", api + "notify_ts_chat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const Placement p = Place(*router, c.method, c.path);
        // Has to come before the comparison: a mistyped or removed path would leave fiber at false
        // and so pass as a worker route. Being an ASSERT, it ends the test at the first such row.
        ASSERT_TRUE(p.found);
        EXPECT_EQ(p.fiber, c.fiber);
        // Expected of both groups: a fiber route gets its place through database_on_loop and not
        // through the nonblocking option.
        EXPECT_FALSE(p.nonblocking);
    }
}

}  // namespace
