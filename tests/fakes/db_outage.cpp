#include "fakes/db_outage.hpp"

#include <poll.h>

#include <cstdlib>
#include <stdexcept>

#include "fakes/db_handle.hpp"

namespace testenv {

DatabaseOutage::DatabaseOutage(const TestDatabase& tdb, std::chrono::milliseconds statementTimeout) {
    db::Options options = PoolOptions(tdb);
    options.statementTimeout = statementTimeout;
    relay_ = std::make_unique<LoopbackRelay>(
        options.host, std::atoi(options.port.c_str()), 0, [this](int client, int server) { pump(client, server); },
        [this] { return !cut_.load(); });

    options.host = "127.0.0.1";
    options.port = std::to_string(relay_->Port());
    std::string error;
    pool_ = db::Database::Open(options, &error);
    if (!pool_) throw std::runtime_error("cannot open the pool through the relay: " + error);
    db::SetHandle(pool_);
}

DatabaseOutage::~DatabaseOutage() {
    db::SetHandle(nullptr);
    pool_.reset();
    Cut();
    relay_.reset();
}

void DatabaseOutage::Cut() {
    cut_ = true;
    relay_->ShutdownAll();
}

void DatabaseOutage::Restore() { cut_ = false; }

void DatabaseOutage::Stall() { stalled_ = true; }

void DatabaseOutage::Resume() { stalled_ = false; }

void DatabaseOutage::pump(int client, int server) {
    for (;;) {
        if (stalled_ && !cut_) {
            // Nothing read, nothing relayed: both sides wait in their sockets.
            ::poll(nullptr, 0, 5);
            continue;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // A bounded wait: a stall that begins meanwhile is seen soon.
        int n = ::poll(fds, 2, 20);
        if (n < 0 || n == 0) continue;
        if (fds[0].revents != 0 && !RelayOnce(client, server)) break;
        if (fds[1].revents != 0 && !RelayOnce(server, client)) break;
    }
}

}  // namespace testenv
