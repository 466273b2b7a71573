#pragma once
// One server per billing database. The order locks and the agents' key locks
// live in the process, and the checkers of every process settle the same
// orders: two servers on one database could credit an order twice. So each
// server holds a named lock of the database server (GET_LOCK, whose names are
// server-wide: the name carries the database's) for its whole life, on a
// connection of its own, outside the pool.
//
// A keeper thread watches that connection (its socket, which tells of a
// connection the server ended at once, and a ping every half minute, which
// also keeps the server from closing it as idle). When it is lost, the lock
// went with it: the watcher is told that the lock is not held (Error line),
// and the keeper takes the lock again as soon as the database answers: a try
// at once, then one every 100 to 250 ms, each on a new connection, ending
// first a lost session of its own that the database server still counts as
// the holder. A session is known as its own only by a second lock that each
// of its sessions holds under a random name (a connection id proves nothing:
// a restarted database server numbers its connections from 1 again, and may
// give another server's session the id of one of ours). Once it is taken
// again, the watcher is told so (Info line, with how long it was not held).
// If another session holds it by then (a second server, which waited for
// it), the keeper gives up for good (Error line): the watcher stays told
// that the lock is not held; it never ends a session it cannot prove its own.
//
// Every taking, the first and each one again, raises the fence of
// db/begun_moves.hpp on the lock's session before the lock counts as held:
// what an earlier holder begins with money after that matches nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "db/database.hpp"

namespace db {

// The lock's name for a database: "orvex_customer_portal:" and the database's
// name (cut, with a hash of the whole, when longer than 64 characters, the
// most MySQL takes).
std::string InstanceLockName(const std::string& database);

enum class InstanceLockResult {
    Taken,   // held now, and watched
    Busy,    // another session held it for the whole wait
    Failed,  // no connection could be made, or the lock could not be asked for (error set)
    NoFence, // taken, but its fence (payment_orders_fence) could not be raised (error set): let go
};

enum class InstanceLockChange {
    Lost,        // not held now; taken again as soon as the database answers
    GivenUp,     // another session holds it: not held for the rest of the run
    TakenAgain,  // held again
};
// Told on the keeper's thread of every change, with the reason of a loss.
using InstanceLockWatch = std::function<void(InstanceLockChange change, const std::string& reason)>;

class InstanceLock {
public:
    // Connects with the options (their database names the lock) and takes the
    // lock, waiting up to `wait` while another session holds it. Once the
    // first connection is made, one that breaks during the wait (the database
    // restarted) is made again, at once and then every 100 to 250 ms, as the
    // keeper does, until the wait is over; a lost session of this process
    // that was granted the lock meanwhile is ended. Taken: `out` holds the
    // lock and its keeper, which tells watch of every change from then on.
    // Failed: the first connection could not be made, or none again before
    // the wait was over; code, when given, is the database's or the client
    // library's error code of the last connection that could not be made (0
    // when there is none: a bad port, or a statement that failed).
    static InstanceLockResult Take(const Options& options, std::chrono::seconds wait, InstanceLockWatch watch,
                                   std::unique_ptr<InstanceLock>& out, std::string* error, unsigned* code = nullptr);

    // Stops the keeper and lets the lock go (its connection is closed).
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    struct State;

private:
    explicit InstanceLock(std::shared_ptr<State> state);
    std::shared_ptr<State> s_;
};

}  // namespace db
