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
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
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

    int Port() const { return port_; }
    const std::shared_ptr<db::Database>& Pool() const { return pool_; }
    // Connections the relay let through so far.
    int Relayed() const { return relayed_.load(); }

private:
    void acceptLoop();
    void pump(int client, int server);

    std::string upstreamHost_;
    int upstreamPort_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // a byte here ends the accept loop
    int port_ = 0;
    std::atomic<bool> cut_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> relayed_{0};
    std::mutex mu_;
    std::set<int> open_;  // sockets of relayed connections, both ends
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    std::shared_ptr<db::Database> pool_;
};

}  // namespace testenv
