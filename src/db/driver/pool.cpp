#include "db/driver/pool.hpp"

#include "runtime/phases.hpp"
#include "text/random.hpp"

namespace db {

using driver::CallDeadline;
using driver::Clock;
using driver::Conn;
using driver::ConnectCall;
using driver::ErrorText;
using driver::Failure;
using driver::InitLibrary;
using driver::kAttempts;
using driver::PingCall;

namespace {

namespace fiber = runtime::fiber;

// A connection given back longer ago than this is checked before it is used
// again: the server may have closed it meanwhile (restart, wait_timeout).
constexpr auto kCheckAfterRest = std::chrono::seconds(1);

// Whether the statement only reads, so that running it again is harmless.
bool isRead(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' || sql[i] == '('))
        ++i;
    return detail::EqualFold(sql.substr(i, 7), "SELECT ");
}

bool isIdentifier(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Database::Pool::Budget Database::Pool::budget() const {
    return Budget{fiber::Deadline(), std::max(options.statementTimeout, std::chrono::milliseconds(1))};
}

void Database::Pool::forget() {
    std::lock_guard<std::mutex> lock(mu);
    --open;
    handOver(nullptr);
}

std::unique_ptr<Conn> Database::Pool::handOver(std::unique_ptr<Conn> conn) {
    while (!waiters.empty()) {
        Waiter* w = waiters.front();
        waiters.pop_front();
        if (w->fiber && w->waker && !w->waker->Wake()) {
            continue;  // a fiber whose wait ran out meanwhile is no longer there to take it
        }
        if (conn) {
            w->conn = std::move(conn);
        } else {
            w->place = true;
            ++open;
        }
        w->woken = true;
        // A fiber not parked yet finds itself woken when it parks.
        if (w->cv != nullptr) w->cv->notify_one();
        return nullptr;
    }
    return conn;
}

void Database::Pool::waitInLine(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Waiter& w) {
    if (fiber::InFiber()) {
        // The loop must not block: the fiber yields until woken.
        w.fiber = true;
        waiters.push_back(&w);
        lock.unlock();
        fiber::Park(
            [&](fiber::Waker waker) {
                std::lock_guard<std::mutex> again(mu);
                if (w.woken) {
                    waker.Wake();  // handed over before it parked
                } else {
                    w.waker = std::move(waker);
                }
            },
            deadline);
        lock.lock();
    } else {
        std::condition_variable cv;
        w.cv = &cv;
        waiters.push_back(&w);
        cv.wait_until(lock, deadline, [&] { return w.woken; });
        w.cv = nullptr;
    }
    if (!w.woken) waiters.erase(std::remove(waiters.begin(), waiters.end(), &w), waiters.end());
}

std::unique_ptr<Conn> Database::Pool::connect(CallDeadline deadline, std::string* error) {
    auto conn = std::make_unique<Conn>();
    conn->pool = this;
    conn->losses = losses.load();
    conn->setWait(deadline);
    conn->mysql = mysql_init(nullptr);
    if (conn->mysql == nullptr) {
        if (error) *error = "mysql_init failed: out of memory";
        return nullptr;
    }
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(conn->mysql, MYSQL_OPT_PROTOCOL, &protocol);
    my_bool reconnect = 0;  // a silent reconnect would lose the session's settings
    mysql_options(conn->mysql, MYSQL_OPT_RECONNECT, &reconnect);
    if (!options.charset.empty()) mysql_options(conn->mysql, MYSQL_SET_CHARSET_NAME, options.charset.c_str());
    // The library's own time-outs (whole seconds, per packet) bound what
    // it may do blocking (a statement's or the connection's close); every
    // other wait ends at its call's deadline (see nonblocking).
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(options.statementTimeout).count();
    unsigned timeout = static_cast<unsigned>(std::clamp<int64_t>(seconds, 1, 86400));
    mysql_options(conn->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(conn->mysql, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(conn->mysql, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    // Every call is made through the nonblocking API, with its deadline.
    mysql_options(conn->mysql, MYSQL_OPT_NONBLOCK, nullptr);

    if (ConnectCall(conn->mysql, conn->wait, options.host.c_str(), options.user.c_str(),
                    options.password.c_str(), options.database.empty() ? nullptr : options.database.c_str(),
                    port, CLIENT_FOUND_ROWS) == nullptr) {
        if (error) {
            *error = conn->wait.passed ? std::string(kErrTimedOut) : ErrorText(conn->mysql);
        }
        return nullptr;
    }
    // The connection attributes were for the handshake only: their table goes.
    mysql_options(conn->mysql, MYSQL_OPT_CONNECT_ATTR_RESET, nullptr);

    Failure f;
    if (!options.collation.empty()) {
        std::string charset = options.charset;
        if (charset.empty() && !charsetOfCollation(*conn, charset, f)) {
            if (error) *error = f.text;
            return nullptr;
        }
        // Both names are checked identifiers (Open).
        if (!conn->simple("SET NAMES " + charset + " COLLATE " + options.collation, f)) {
            if (error) *error = f.text;
            return nullptr;
        }
    }
    if (!conn->simple("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                      "'STRICT_TRANS_TABLES')",
                      f)) {
        if (error) *error = f.text;
        return nullptr;
    }
    // Its own lock, for its whole life (kSessionMarkPrefix).
    const std::string mark = kSessionMarkPrefix + text::RandStringRunes(kSessionMarkLetters);
    Rows rows;
    if (!conn->run("SELECT GET_LOCK(?, 0)", Params{mark}, &rows, nullptr, f)) {
        if (error) *error = f.text;
        return nullptr;
    }
    if (rows.Empty() || rows.rows[0][0].kind != Value::Kind::Int || rows.rows[0][0].i != 1) {
        if (error) *error = "GET_LOCK(" + mark + ") was not granted";
        return nullptr;
    }
    conn->session = mark;
    return conn;
}

bool Database::Pool::charsetOfCollation(Conn& conn, std::string& charset, Failure& f) {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!collationCharset.empty()) {
            charset = collationCharset;
            return true;
        }
    }
    Rows rows;
    if (!conn.run("SELECT CHARACTER_SET_NAME FROM information_schema.COLLATIONS WHERE COLLATION_NAME = ?",
                  Params{options.collation}, &rows, nullptr, f)) {
        return false;
    }
    if (rows.Empty() || rows.rows[0][0].kind != Value::Kind::Bytes || rows.rows[0][0].bytes.empty()) {
        f.text = "Unknown collation: '" + options.collation + "'";
        return false;
    }
    charset = rows.rows[0][0].bytes;
    std::lock_guard<std::mutex> lock(mu);
    collationCharset = charset;
    return true;
}

bool Database::Pool::suspect(const Conn& conn) const {
    return conn.broken || conn.losses != losses.load() ||
           std::chrono::steady_clock::now() - conn.restingSince > kCheckAfterRest;
}

std::unique_ptr<Conn> Database::Pool::acquire(bool fresh, const Budget& budget, std::string* error) {
    if (closed) {
        if (error) *error = kErrClosed;
        return nullptr;
    }
    if (Clock::now() >= budget.request) {  // nothing of the pool is touched
        if (error) *error = kErrTimedOut;
        return nullptr;
    }
    auto ready = [&](std::unique_ptr<Conn> conn) {
        conn->setWait(budget.statement());
        return conn;
    };
    const Clock::time_point deadline = budget.waitUntil();
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        // Those in line come first.
        if (waiters.empty()) {
            if (!fresh && !idle.empty()) {
                // The most recently given back, of those the calling fiber's
                // loop keeps registered if any: its first wait then only
                // renews the loop's interest in its socket.
                auto at = std::prev(idle.end());
                for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                    if ((*it)->watch.Here()) {
                        at = std::prev(it.base());
                        break;
                    }
                }
                std::unique_ptr<Conn> conn = std::move(*at);
                idle.erase(at);
                lock.unlock();
                if (!suspect(*conn) || conn->looksAlive()) return ready(std::move(conn));
                conn.reset();  // closed by the server: its place comes free
                lock.lock();
                continue;
            }
            if (open < maxOpen()) {
                ++open;
                lock.unlock();
                return connect(budget.statement(), error);
            }
            if (fresh && !idle.empty()) {
                // Room for the new one: the connection resting longest is closed.
                std::unique_ptr<Conn> oldest = std::move(idle.front());
                idle.erase(idle.begin());
                lock.unlock();
                oldest->pool = nullptr;  // its place is the new one's
                oldest.reset();
                return connect(budget.statement(), error);
            }
        }
        if (Clock::now() >= deadline) {
            if (error) *error = Clock::now() >= budget.request ? kErrTimedOut : kErrPoolExhausted;
            return nullptr;
        }
        Waiter w;
        waitInLine(lock, deadline, w);
        if (w.conn) {
            lock.unlock();
            if (!fresh) return ready(std::move(w.conn));  // straight from its last user: not suspect
            w.conn->pool = nullptr;  // a new one is wanted, in this one's place
            w.conn.reset();
            return connect(budget.statement(), error);
        }
        if (w.place) {
            lock.unlock();
            return connect(budget.statement(), error);
        }
        // The deadline passed: said above.
    }
}

void Database::Pool::release(std::unique_ptr<Conn> conn) {
    if (!conn) return;
    if (conn->broken || conn->wait.passed) return;  // closed here, its place freed
    conn->restingSince = std::chrono::steady_clock::now();
    conn->losses = losses.load();
    {
        std::lock_guard<std::mutex> lock(mu);
        conn = handOver(std::move(conn));
        if (conn && idle.size() < options.maxIdle) idle.push_back(std::move(conn));
    }
    // More than maxIdle resting: closed here, outside the lock.
}

bool Database::Pool::run(std::string_view sql, const Params& params, Rows* rows, ExecResult* result,
                         std::string* error, SentWrite* sent) {
    Failure f;
    std::string session;  // of the last try
    const bool read = isRead(sql);
    const Budget budget = this->budget();
    // Counted here unless a shared look-up's batch counts the whole.
    runtime::phases::Record* phases = runtime::phases::Current();
    if (phases && phases->nested > 0) phases = nullptr;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const Clock::time_point asked = phases ? Clock::now() : Clock::time_point{};
        auto conn = acquire(attempt == kAttempts - 1, budget, error);
        const Clock::time_point got = phases ? Clock::now() : Clock::time_point{};
        if (phases) runtime::phases::Add(runtime::phases::Pool, asked, got);
        if (!conn) {
            if (rows != nullptr) {
                rows->columns.clear();
                rows->rows.clear();
            }
            return false;
        }
        f = Failure{};
        bool ok = conn->run(sql, params, rows, result, f);
        if (phases) runtime::phases::Add(runtime::phases::Statement, got);
        if (!ok && sent) session = conn->session;
        // A write of unknown outcome: its connection is not used again (its
        // session is ended by its mark, see EndSession).
        if (!ok && f.sent && !read && !RefusedByServer(f.text)) conn->broken = true;
        release(std::move(conn));
        if (ok) return true;
        if (f.timedOut || !f.connection || (f.sent && !read)) break;
    }
    if (rows != nullptr) {
        rows->columns.clear();
        rows->rows.clear();
    }
    if (error) *error = f.text;
    if (sent && f.sent) {
        sent->sent = true;
        sent->session = session;
    }
    return false;
}

bool Database::Pool::endSession(const std::string& mark, std::string* error) {
    // Asked on one connection throughout: had the database server restarted
    // between the look-up and the KILL, the connection would have gone with
    // it, and the id could be another session's.
    auto conn = acquire(false, budget(), error);
    if (!conn) return false;
    Failure f;
    Rows rows;
    const auto failed = [&](std::string why) {
        // Whatever it holds goes with it.
        conn->broken = true;
        release(std::move(conn));
        if (error) *error = std::move(why);
        return false;
    };
    const auto intOf = [&](std::optional<int64_t>& out) {
        out.reset();
        if (rows.Empty()) return false;
        const Value& v = rows.rows[0][0];
        if (v.kind == Value::Kind::Int) out = v.i;
        else if (v.kind == Value::Kind::Uint) out = static_cast<int64_t>(v.u);
        return v.kind != Value::Kind::Null ? out.has_value() : true;
    };
    std::optional<int64_t> holder;
    if (!conn->run("SELECT IS_USED_LOCK(?)", Params{mark}, &rows, nullptr, f)) return failed(f.text);
    if (!intOf(holder)) return failed("IS_USED_LOCK(" + mark + ") gave no number");
    if (!holder) {
        release(std::move(conn));
        return true;  // nobody holds it: the session has ended
    }
    // 1094: it ended meanwhile.
    if (!conn->simple("KILL CONNECTION " + std::to_string(*holder), f) &&
        (f.connection || f.timedOut || ServerErrorCode(f.text) != 1094))
        return failed(f.text);
    // Gone once its lock is free: taken, then let go at once. Asked to wait
    // within the connection's deadline, a few seconds at most (a killed
    // session ends at once, unless the server is stalled).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(conn->wait.at - Clock::now()) -
                      std::chrono::milliseconds(200);
    const double seconds = std::clamp<double>(static_cast<double>(left.count()) / 1000.0, 0.0, 5.0);
    std::optional<int64_t> got;
    if (!conn->run("SELECT GET_LOCK(?, ?)", Params{mark, seconds}, &rows, nullptr, f)) return failed(f.text);
    if (!intOf(got) || !got) return failed("GET_LOCK(" + mark + ") gave no number");
    if (*got != 1) {
        release(std::move(conn));
        if (error) *error = "the session holding " + mark + " (connection " + std::to_string(*holder) +
                            ") did not end within the time given";
        return false;
    }
    if (!conn->run("SELECT RELEASE_LOCK(?)", Params{mark}, &rows, nullptr, f)) return failed(f.text);
    release(std::move(conn));
    return true;
}

bool Database::Pool::ping(std::string* error) {
    const Budget budget = this->budget();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto conn = acquire(attempt == kAttempts - 1, budget, error);
        if (!conn) return false;
        if (PingCall(conn->mysql, conn->wait) == 0) {
            release(std::move(conn));
            return true;
        }
        Failure f;
        conn->fail(f, false);
        conn->broken = true;
        if (error) *error = f.text;
        if (f.timedOut) break;
    }
    return false;
}

std::shared_ptr<Database> Database::Open(const Options& options, std::string* error) {
    InitLibrary();
    auto pool = std::make_shared<Pool>();
    pool->options = options;
    if (!driver::ParsePort(options.port, pool->port, error)) return nullptr;
    if (!options.charset.empty() && !isIdentifier(options.charset)) {
        if (error) *error = "invalid character set name: " + options.charset;
        return nullptr;
    }
    if (!options.collation.empty() && !isIdentifier(options.collation)) {
        if (error) *error = "invalid collation name: " + options.collation;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(pool->mu);
        ++pool->open;
    }
    const Database::Pool::Budget budget = pool->budget();
    auto conn = pool->connect(budget.statement(), error);
    if (!conn) return nullptr;
    conn->setWait(budget.statement());
    if (PingCall(conn->mysql, conn->wait) != 0) {
        Failure f;
        conn->fail(f, false);
        if (error) *error = f.text;
        return nullptr;
    }
    pool->release(std::move(conn));
    return std::shared_ptr<Database>(new Database(std::move(pool)));
}

Database::Database(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
Database::~Database() = default;

bool Database::Ping(std::string* error) { return pool_->ping(error); }

// The pool is held for the call: a fiber that waits in it may see this
// handle replaced (SetHandle) by the time it resumes.
bool Database::Exec(std::string_view sql, const Params& params, ExecResult* result, std::string* error) {
    std::shared_ptr<Pool> pool = pool_;
    return pool->run(sql, params, nullptr, result, error);
}

bool Database::Exec(std::string_view sql, const Params& params, ExecResult* result, std::string* error,
                    SentWrite* sent) {
    std::shared_ptr<Pool> pool = pool_;
    return pool->run(sql, params, nullptr, result, error, sent);
}

bool Database::EndSession(const std::string& mark, std::string* error) {
    std::shared_ptr<Pool> pool = pool_;
    return pool->endSession(mark, error);
}

bool Database::Query(std::string_view sql, const Params& params, Rows& rows, std::string* error) {
    std::shared_ptr<Pool> pool = pool_;
    return pool->run(sql, params, &rows, nullptr, error);
}

std::size_t Database::OpenConnections() const {
    std::lock_guard<std::mutex> lock(pool_->mu);
    return pool_->open;
}

std::size_t Database::IdleConnections() const {
    std::lock_guard<std::mutex> lock(pool_->mu);
    return pool_->idle.size();
}

std::size_t Database::WaitingForConnection() const {
    std::lock_guard<std::mutex> lock(pool_->mu);
    return pool_->waiters.size();
}

std::chrono::milliseconds Database::StatementTimeout() const { return pool_->options.statementTimeout; }

}  // namespace db
