#include "app/routes.hpp"

#include "common/helpers.hpp"
#include "log/log.hpp"

namespace app {

namespace {

const std::vector<std::string> GET{"GET"};

// How much of an unmatched request's body reaches the log.
constexpr size_t kLoggedBodyLimit = 4096;

}  // namespace

void dummyRoute(http::Request&, http::Response& resp) {
    resp.status = 200;
    resp.body = "{}\n";
}

void notFound(http::Request& req, http::Response&) {
    logging::Debug("Request error: not found, ip: " + common::GetIPAdress(req) + ", method: " + req.method +
                   ", url: " + req.target);
    std::string_view body = req.body;
    if (body.size() > kLoggedBodyLimit) body = body.substr(0, kLoggedBodyLimit);
    logging::Debug("Body:" + std::string(body));
}

void methodNotAllowed(http::Request& req, http::Response&) {
    logging::Debug("Request error: not allowed, ip: " + common::GetIPAdress(req) + ", method: " + req.method +
                   ", url: " + req.target);
}

std::shared_ptr<http::Router> initRouting() {
    auto root = std::make_shared<http::Router>();
    root->SetNotFound(notFound);
    root->SetMethodNotAllowed(methodNotAllowed);

    http::Router& api = root->Sub("/customer_api");
    api.Handle("/customer_api/", GET, dummyRoute);
    api.Handle("/customer_api/is_logged", GET, dummyRoute);
    return root;
}

}  // namespace app
