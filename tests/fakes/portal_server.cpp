/*
 * Runs the application's router on a background thread and opens sessions directly, without a
 * log-in request. Listening comes before the thread starts, so the port is known when Start
 * returns. Stop must precede another Start, as assigning over a running thread ends the process.
 */
#include "fakes/portal_server.hpp"

#include "fakes/test_ledger.hpp"
#include "http/message.hpp"
#include "session/session.hpp"

namespace testenv {

bool PortalServer::Start(const app::AuthRoutesHook& hook, std::string* error) {
    auto router = app::InitRouting(TestLedger(), hook);
    server_ = std::make_unique<http::Server>(std::shared_ptr<const http::Router>(router), portal::updateConnection);
    std::string err;
    if (!server_->Listen("127.0.0.1", "0", &err)) {
        if (error) *error = err;
        server_.reset();
        return false;
    }
    serving_ = std::thread([this] { server_->Serve(); });
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
    return true;
}

void PortalServer::Stop() {
    if (!server_) return;
    server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    // The serving thread uses the server, so it is freed only after the join.
    server_.reset();
}

std::string SessionCookie(const db::User& user) {
    http::Request req;
    req.remote_addr = "127.0.0.1:1";
    http::Response resp;
    auto sid = portal::OpenSession(resp, req, user, "User logged: ", user.Login, false);
    return sid ? "sid_customer=" + *sid : std::string();
}

}  // namespace testenv
