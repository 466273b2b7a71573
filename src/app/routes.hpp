#pragma once
// The route table of the main server.

#include <memory>

#include "http/router.hpp"

namespace app {

// Builds the router of the main listener. googleSignIn adds the Google
// sign-in routes.
std::shared_ptr<http::Router> initRouting();

// {} and a line feed, status 200.
void dummyRoute(http::Request& req, http::Response& resp);
void notFound(http::Request& req, http::Response& resp);
void methodNotAllowed(http::Request& req, http::Response& resp);

}  // namespace app
