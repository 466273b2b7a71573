#pragma once
// A database outage on demand: a TCP relay on loopback in front of the tests'
// MariaDB server, through which the program's pool is opened. Cut() drops
// every relayed connection (the server "goes away" under the pool) and closes
// each new one as soon as it arrives (connecting fails), until Restore().
// Stall() stops relaying (a server that stops answering: what is sent waits
// in the sockets, new connections are accepted and get no greeting), until
// Resume() relays what waited.
//
//   testenv::DatabaseOutage outage(tdb);   // the process-wide handle goes through it
//   outage.Cut();
//   ... requests that need the database ...
//   outage.Restore();

#include <atomic>
#include <chrono>
#include <memory>

#include "db/database.hpp"
#include "fakes/loopback_relay.hpp"
#include "fakes/test_db.hpp"

namespace testenv {

class DatabaseOutage {
public:
    // Relays to the tests' server and opens the process-wide handle through
    // the relay (throws when it cannot).
    explicit DatabaseOutage(const TestDatabase& tdb,
                            std::chrono::milliseconds statementTimeout = db::kDefaultStatementTimeout);
    ~DatabaseOutage();
    DatabaseOutage(const DatabaseOutage&) = delete;
    DatabaseOutage& operator=(const DatabaseOutage&) = delete;

    void Cut();
    void Restore();
    void Stall();
    void Resume();

    int Port() const { return relay_->Port(); }
    const std::shared_ptr<db::Database>& Pool() const { return pool_; }
    // Connections the relay let through so far.
    int Relayed() const { return relay_->Relayed(); }

private:
    void pump(int client, int server);

    std::atomic<bool> cut_{false};
    std::atomic<bool> stalled_{false};
    std::unique_ptr<LoopbackRelay> relay_;
    std::shared_ptr<db::Database> pool_;
};

}  // namespace testenv
