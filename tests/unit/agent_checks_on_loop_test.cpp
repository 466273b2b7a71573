// Which agent requests the main route table sends to the I/O loop as fibers:
// exactly the account checks, and the payments of the protocols that say
// command=pay (their intent and core call are made on a worker), read
// from the query as each protocol's handler reads it (first value of the name,
// "&" and ";" separating, decoded); never another payment, a cancellation or a
// request whose check is only in its body.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/routes.hpp"
#include "fakes/test_ledger.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace {

constexpr const char* kOsmp = "/customer_api/callbacks/osmp/";

// Whether the route table runs the request in a fiber on the loop.
bool OnLoop(const http::Router& router, const std::string& method, const std::string& route,
            const std::string& query) {
    http::Request req;
    req.method = method;
    req.path = kOsmp + route;
    req.raw_query = query;
    req.target = req.path + (query.empty() ? "" : "?" + query);
    const http::Router::Target target = router.Resolve(req);
    return target.options && target.options->database_on_loop && target.options->database_on_loop(req);
}

TEST(AgentChecksOnLoop, WhatRunsOnTheLoopIsReadFromTheQueryAsTheHandlerReadsIt) {
    const auto router = app::InitRouting(testenv::TestLedger());
    struct Case {
        std::string route, query;
        bool onLoop;
        std::string method = "GET";
    };
    const std::vector<Case> cases = {
        // The protocols that say command=check.
        {"qiwi", "command=check&account=101&txn_id=1&sum=1", true},
        {"qiwiv2", "command=check&account=101", true},
        {"universal_qiwi/Other", "command=check&account=101", true},
        {"universal_qiwi/Other/", "command=check&account=101", true},
        {"fsg", "command=check&account=101&txn_id=1", true},
        {"sberbank", "command=check&account=101", true},
        {"sberbankv1b", "command=check&account=101", true},
        {"expresspay", "command=check&account=101&txn_id=1&sum=1", true},
        {"mkbv2_1", "command=check&account=101&txn_id=1", true},
        // Their payments.
        {"qiwi", "command=pay&account=101&txn_id=1&sum=1", true},
        {"qiwiv2", "command=pay&account=101&txn_id=1&sum=1", true},
        {"universal_qiwi/Other", "command=pay&account=101&txn_id=1&sum=1", true},
        {"fsg", "command=pay&account=101&txn_id=1&sum=1", true},
        {"expresspay", "command=pay&account=101&txn_id=1&sum=1", true},
        {"mkbv2_1", "command=pay&account=101&txn_id=1&sum=1", true},
        {"sberbank", "command=pay&account=101&txn_id=1&sum=1", true},
        {"sberbankv1b", "command=pay&account=101&txn_id=1&sum=1", true},
        {"expresspay", "command=cancel&account=101", false},
        {"mkbv2_1", "account=101&txn_id=1", false},
        // The first value counts, as in the handler; an empty one is no check.
        {"fsg", "command=check&command=pay", true},
        {"fsg", "command=pay&command=check", true},
        {"sberbank", "command=pay&command=check", true},
        {"qiwi", "command=Pay", false},
        {"sberbank", "command=&command=check&account=101", false},
        {"expresspay", "Command=check", false},
        {"expresspay", "command=Check", false},
        {"mkbv2_1", "command=check+", false},
        {"mkbv2_1", "command=check%00", false},
        {"sberbankv1b", "command", false},
        // ";" separates like "&", the value is decoded, and a pair that does
        // not decode is skipped before the first value is taken.
        {"sberbankv1b", "account=101;command=check", true},
        {"qiwi", "command=%63heck", true},
        {"fsg", "command=pay%ZZ&command=check", true},
        {"fsg", "command=che%ZZ;command=pay", true},
        {"sberbank", "command=che%ZZ;command=pay", true},
        // Sberbank v3: ACTION, upper case.
        {"sberbankv3", "ACTION=check&ACCOUNT=101", true},
        {"sberbankv3", "ACTION=payment&ACCOUNT=101&PAY_ID=1&PAY_DATE=x&AMOUNT=1", false},
        {"sberbankv3", "action=check&ACCOUNT=101", false},
        {"sberbankv3", "ACTION=payment&ACTION=check", false},
        // The KassiraNet dialect: uact=get_info, on each of its four routes.
        {"kassiranet", "uact=get_info&cid=101&duser=a&dpass=b", true},
        {"pscb", "uact=get_info&cid=101", true},
        {"pscbec", "uact=get_info&cid=101", true},
        {"unikassa", "uact=get_info&cid=101", true},
        {"unikassa", "uact=payment&cid=101&sum=1&trans=1&term=1", false},
        {"kassiranet", "uact=GET_INFO&cid=101", false},
        {"pscb", "uact=&uact=get_info", false},
        // Cyberplat: action=check; payment, status and cancel stay on workers.
        {"cyberplat", "action=check&number=101", true},
        {"cyberplat", "action=payment&number=101&amount=1&receipt=1", false},
        {"cyberplat", "action=status&number=101&amount=1&receipt=1", false},
        {"cyberplat", "action=cancel&receipt=1", false},
        // RNCB: QueryType=check; the balance list stays on workers.
        {"rncb", "QueryType=check&Account=101", true},
        {"rncb", "QueryType=pay&Account=101&Payment_id=1&Summa=1&Exec_date=1", false},
        {"rncb", "QueryType=balance&DateFrom=0&DateTo=1", false},
        {"rncb", "querytype=check&Account=101", false},
        // Commerzbank Tajikistan: action 2 (a payment's status) and 5 (balance).
        {"commerzbanktajikistan", "action=2&tranid=T", true},
        {"commerzbanktajikistan", "action=5&number=101&sign=x", true},
        {"commerzbanktajikistan", "action=1&number=101&tranid=T&amount=1&sign=x", false},
        {"commerzbanktajikistan", "action=25", false},
        {"commerzbanktajikistan", "action=5&action=1", true},
        {"commerzbanktajikistan", "action=1&action=5", false},
        // Checks named only in the body stay on workers.
        {"eleksnet", "type=1", false, "POST"},
        {"ckassa", "act=1", false, "POST"},
        {"payme", "command=check", false, "POST"},
        {"uzpaynet", "command=check", false, "POST"},
        {"universal_uzpaynet/Other", "command=check", false, "POST"},
        {"clickuz", "command=check", false, "POST"},
        {"capital_bank_uz", "command=check", false, "POST"},
        // A method the route does not take.
        {"qiwi", "command=check", false, "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.route + "?" + c.query);
        EXPECT_EQ(OnLoop(*router, c.method, c.route, c.query), c.onLoop);
    }
}

}  // namespace
