#pragma once
// The pool behind Database: its connections, idle and busy, the line of
// threads and fibers waiting for one, and the budget of time each caller
// brings. Private to the driver (db/driver/).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/driver/connection.hpp"
#include "db/driver/native.hpp"
#include "runtime/fiber.hpp"

namespace db {

namespace driver {
// Tries of a statement that could not start because its connection was lost.
inline constexpr int kAttempts = 3;
}  // namespace driver

struct Database::Pool {
    using Clock = driver::Clock;
    using CallDeadline = driver::CallDeadline;
    using Conn = driver::Conn;
    using Failure = driver::Failure;

    Options options;
    unsigned port = 3306;
    bool closed = false;

    // A thread or a fiber waiting for a connection, first come first served.
    // A connection given back goes straight to the first in line, and so does
    // a place that comes free (counted in open for it: it opens a connection
    // there). Nobody takes either past those in line.
    struct Waiter {
        std::unique_ptr<Conn> conn;                 // handed over
        bool place = false;                         // a free place handed over
        bool woken = false;                         // handed one or the other
        std::condition_variable* cv = nullptr;      // a thread's
        bool fiber = false;                         // a fiber's, woken by waker once it has parked
        std::optional<runtime::fiber::Waker> waker;
    };

    mutable std::mutex mu;
    std::deque<Waiter*> waiters;  // under mu
    std::vector<std::unique_ptr<Conn>> idle;
    std::size_t open = 0;  // idle, busy and being opened; under mu
    // Connections found lost so far: one that rested through a loss is checked.
    std::atomic<uint64_t> losses{0};
    std::string collationCharset;  // of options.collation, once looked up; under mu

    ~Pool() {
        for (auto& conn : idle) conn->pool = nullptr;  // nothing left to count them
    }

    std::size_t maxOpen() const { return std::max<std::size_t>(options.maxOpen, 1); }

    // What the calling work may spend: its request's deadline (max: none).
    struct Budget {
        Clock::time_point request;
        std::chrono::milliseconds timeout;
        // How long it waits for a connection.
        Clock::time_point waitUntil() const {
            return std::min(Clock::now() + std::chrono::seconds(kWaitForConnectionSeconds), request);
        }
        // The deadline of a statement (or a connection's opening) starting now.
        CallDeadline statement() const {
            return CallDeadline{request != Clock::time_point::max() ? request : Clock::now() + timeout, false};
        }
    };
    Budget budget() const;

    // A connection closed: its place is free.
    void forget();

    // Under mu: gives the connection (or, with none, a free place) to the
    // first waiter still waiting. The connection comes back when nobody takes
    // it.
    std::unique_ptr<Conn> handOver(std::unique_ptr<Conn> conn);

    // Waits at the end of the line (mu held by lock on entry and on return)
    // until handed a connection or a place, or the deadline. Nothing handed
    // over: the deadline passed.
    void waitInLine(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Waiter& w);

    // Opens a connection in a place already taken (open counts it): the place
    // is given back when the connection fails to open.
    std::unique_ptr<Conn> connect(CallDeadline deadline, std::string* error);

    // The character set a collation belongs to, looked up by the first
    // connection that needs it and then known to the pool, so that no other
    // connection spends a round trip and a cached statement on it.
    bool charsetOfCollation(Conn& conn, std::string& charset, Failure& f);

    // Whether a resting connection must be looked at before use.
    bool suspect(const Conn& conn) const;

    // The most recently given back connection (checked when suspect), or a new
    // one while fewer than maxOpen are open, or the one handed over in line
    // (waiting up to the budget's waitUntil). fresh: a new connection, never a
    // resting one. The connection's deadline is the budget's statement().
    std::unique_ptr<Conn> acquire(bool fresh, const Budget& budget, std::string* error);

    // Gives a connection back: to the first in line, else to the idle ones
    // (up to maxIdle); a broken one, or one whose deadline passed, is closed.
    void release(std::unique_ptr<Conn> conn);

    // Runs one statement on a connection of its own. When the connection turns
    // out to be gone before the statement was sent (or, for a read, at any
    // time), another one is tried; the last try always on a new connection.
    // Nothing is tried again once the deadline has passed.
    // sent, when given, tells of a failure whether the statement was sent,
    // and on which session.
    bool run(std::string_view sql, const Params& params, Rows* rows, ExecResult* result, std::string* error,
             SentWrite* sent = nullptr);

    bool endSession(const std::string& mark, std::string* error);

    bool ping(std::string* error);
};

}  // namespace db
