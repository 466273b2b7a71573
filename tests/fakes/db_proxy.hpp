#pragma once
// A proxy in front of the tests' MariaDB server that knows the statements
// passing through: a rule picks a statement by its SQL text and delays it,
// holds its reply, fails it or drops its connection. With it a test forces
// an interleaving, within one server or between two processes.
//
// It reads the MySQL client/server protocol: each client command is a packet
// of sequence id 0 (3-byte little-endian length, 1-byte sequence id, payload).
// A text query (COM_QUERY) is matched by its text; a prepared statement's run
// (COM_STMT_EXECUTE) by the text it was prepared from, which the proxy keeps
// per connection from the PREPARE and the id in the server's answer. The
// handshake and everything else pass untouched; a connection that asks for
// TLS or compression is relayed as bytes, unmatched. Commands of up to 16 MB.
//
//   testenv::StatementProxy proxy;                       // on its own port
//   auto pool = db::Database::Open(proxy.PoolOptions(tdb), &error);
//   auto rule = proxy.Add({.contains = "UPDATE payment_orders", .action = Action::HoldReply});
//   ... a thread runs the update; meanwhile:
//   ASSERT_TRUE(proxy.WaitArrived(rule, 10s));   // it ran; its answer waits here
//   ... steer the other side ...
//   proxy.Release(rule);                           // the answer goes on
//
// A server process is pointed at it with Settings(tdb) in place of
// tdb.Settings() (db_host and db_port name the proxy).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/database.hpp"
#include "fakes/loopback_relay.hpp"
#include "fakes/test_db.hpp"

namespace testenv {

class StatementProxy {
public:
    enum class Action {
        Pass,            // let through (counted by WaitArrived)
        DelayStatement,  // hold the command, then send it to the server
        HoldReply,       // send the command, hold what the server answers
        Fail,            // answer with an error packet, send nothing
        DropStatement,   // close the connection, the command unsent ("the database restarted")
        DropReply,       // send the command, close the connection once the server answers
                         // (the statement ran, the client never learns its outcome)
    };

    struct Rule {
        // A part of the statement's text; a match needs it (empty: any text).
        std::string contains;
        Action action = Action::Pass;
        // DelayStatement and HoldReply: how long; zero holds until Release.
        // Release ends a timed hold early too.
        std::chrono::milliseconds delay{0};
        // Matches let through before the first acted on (1: the second match is).
        int skip = 0;
        // Matches acted on; the rule is spent after them. 0: every match.
        int times = 1;
        // Match the statement's PREPARE instead of its runs (queries and
        // EXECUTEs), e.g. to fail the prepare.
        bool prepare = false;
        // Fail: the error the client gets.
        unsigned errorCode = 1213;
        std::string sqlState = "40001";
        std::string message = "Deadlock found when trying to get lock; try restarting transaction";
    };
    using RuleId = int;

    // Relays to the tests' server (PORTAL_TEST_DB_HOST/PORT), or to host:port,
    // listening on a port of testenv::FreePort. Throws when it cannot listen.
    StatementProxy();
    StatementProxy(const std::string& host, int port);
    // Releases every hold, ends every connection.
    ~StatementProxy();
    StatementProxy(const StatementProxy&) = delete;
    StatementProxy& operator=(const StatementProxy&) = delete;

    int Port() const { return relay_->Port(); }
    // The pool options of the tests' database with the proxy's address.
    db::Options PoolOptions(const TestDatabase& tdb) const;
    // tdb.Settings() with db_host and db_port naming the proxy: a server process's.
    std::map<std::string, std::string> Settings(const TestDatabase& tdb) const;

    // Rules are tried in the order added; the first that acts on a statement
    // takes it. Thread-safe, at any time.
    RuleId Add(Rule rule);
    // No more matches; what it holds is released.
    void Remove(RuleId id);
    // Opens the rule's gate: its holds end now, and its later ones at once.
    void Release(RuleId id);
    // Statements the rule has acted on so far (arrived at the proxy).
    int Arrived(RuleId id);
    // Waits until the rule has acted on count statements; false on time-out.
    bool WaitArrived(RuleId id, std::chrono::milliseconds timeout, int count = 1);

private:
    struct RuleState {
        Rule rule;
        int seen = 0;
        int arrived = 0;
        bool released = false;
    };
    struct Match {
        Rule rule;
        std::shared_ptr<RuleState> state;
    };
    Match match(const std::string& sql, bool prepare);
    // Sleeps while the match's hold lasts (its delay, its gate, the proxy).
    void hold(const Match& m);
    void serve(int client, int server);

    std::mutex mu_;
    std::condition_variable changed_;
    std::map<RuleId, std::shared_ptr<RuleState>> rules_;
    RuleId next_ = 1;
    bool stopping_ = false;
    std::unique_ptr<LoopbackRelay> relay_;
};

}  // namespace testenv
