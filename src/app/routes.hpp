#pragma once
// The route table of the main server.

#include <functional>
#include <memory>

#include "http/router.hpp"

namespace app {

// Extra routes for the session-checked /customer_api/auth sub-router (tests
// use it to reach the session check; production passes nothing).
using AuthRoutesHook = std::function<void(http::Router& auth)>;

// Builds the router of the main listener.
std::shared_ptr<http::Router> InitRouting(const AuthRoutesHook& authHook = {});

// {} and a line feed, status 200.
void DummyRoute(http::Request& req, http::Response& resp);
void NotFound(http::Request& req, http::Response& resp);
void MethodNotAllowed(http::Request& req, http::Response& resp);

}  // namespace app
