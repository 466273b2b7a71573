#pragma once
// The main route table served on loopback as the process serves it (with the
// connection table's hook), for tests that talk to the customer API.

#include <memory>
#include <string>
#include <thread>

#include "app/routes.hpp"
#include "db/users.hpp"
#include "http/server.hpp"

namespace testenv {

class PortalServer {
public:
    PortalServer() = default;
    PortalServer(const PortalServer&) = delete;
    PortalServer& operator=(const PortalServer&) = delete;
    ~PortalServer() { Stop(); }

    // Builds the table on the test ledger (TestLedger, as it is now; hook as
    // InitRouting's) and serves it on 127.0.0.1 on a free port. False (error
    // set) when the listener cannot be opened.
    bool Start(const app::AuthRoutesHook& hook = {}, std::string* error = nullptr);
    // Graceful stop; does nothing when not started.
    void Stop();
    // "http://127.0.0.1:<port>".
    const std::string& Base() const { return base_; }

private:
    std::unique_ptr<http::Server> server_;
    std::thread serving_;
    std::string base_;
};

// Opens a session for user as a log-in opens it; the Cookie header value
// "sid_customer=<id>" (empty when none could be opened).
std::string SessionCookie(const db::User& user);

}  // namespace testenv
