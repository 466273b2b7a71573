#pragma once
// The route table of the main server.

#include <functional>
#include <memory>

#include "http/router.hpp"
#include "ledger/ledger.hpp"
#include "session/session.hpp"

namespace app {

// The routes behind the session check (/customer_api/auth). Each says, where
// it is added, whether it acts for the session's customer or only reads
// (portal::CustomerRoute): there is no other way to add one.
class CustomerRoutes {
public:
    explicit CustomerRoutes(http::Router& auth) : auth_(auth) {}

    // A route that writes, calls the core or a partner, signs for a partner,
    // stores a chat message or refreshes a hotspot session: it runs only for a
    // customer who is still live, and refuses one who is gone as refusal says.
    void Acts(std::string tmpl, std::vector<std::string> methods, http::Handler h, portal::Refusal refusal,
              http::RouteOptions options = {});
    // A route that only reads: the customer record of the log-in serves it.
    void Reads(std::string tmpl, std::vector<std::string> methods, http::Handler h, http::RouteOptions options = {});

private:
    http::Router& auth_;
};

// Extra routes for the session-checked /customer_api/auth sub-router (tests
// use it to reach the session check; production passes nothing).
using AuthRoutesHook = std::function<void(CustomerRoutes& auth)>;

// Builds the router of the main listener, its handlers bound to the ledger
// (the process's, made at start-up: it outlives the router).
std::shared_ptr<http::Router> InitRouting(ledger::Ledger& ledger, const AuthRoutesHook& authHook = {});

// {} and a line feed, status 200.
void DummyRoute(http::Request& req, http::Response& resp);
void NotFound(http::Request& req, http::Response& resp);
void MethodNotAllowed(http::Request& req, http::Response& resp);

}  // namespace app
