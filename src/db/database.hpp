#pragma once
// The database platform: a thread-safe pool of connections to the MariaDB
// (MySQL) server, prepared statements with bound parameters only, and result
// rows read by column name into records (see db/fields.hpp).
//
//   auto database = db::Database::Open(options, &error);        // one connection, pinged
//   database->Exec("UPDATE t SET a = ? WHERE id = ?", {a, id}, &result, &error);
//   PaymentOrder order;
//   if (!database->Get("SELECT ... WHERE id = ?", {id}, order, &error) && db::IsNoRows(error)) ...
//
// Every session of the pool is strict: STRICT_TRANS_TABLES is added to the
// server's SQL mode, so an over-long or out-of-range value is refused rather
// than stored cut. Affected-row counts are matched rows (CLIENT_FOUND_ROWS):
// an UPDATE that finds its row but changes nothing still counts it.
//
// Connections are not probed before every statement. A connection is checked
// (a look at its socket, no round trip) only when it comes back from more than
// a second of rest, or when any connection of the pool was lost since it was
// last used; one found closed is replaced. A read (SELECT) whose connection
// turns out to be lost is run again on another connection. Any other
// statement whose execution was sent and whose connection was then lost is
// reported as an error and never run again: its outcome is unknown.
//
// Every wait on the database has a deadline (Options::statementTimeout, the
// setting db_statement_timeout). Work done for a request (the server sets
// runtime::fiber::Deadline() for each handler: the request's arrival and that
// time) ends at the request's deadline, its waits for a connection of the pool
// included; other work gives each statement that time from its start (and
// waits for a connection as long as kWaitForConnectionSeconds). Work that runs
// out fails with kErrTimedOut, and the connection it ran on is closed, never
// reused: what the server did with a statement sent on it is unknown (an
// insert may have been written). Work that must wait longer (a lock taken
// with a wait, say) sets a deadline of its own around it with
// runtime::fiber::DeadlineScope.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace db {

// The error of a read that finds no row. Callers tell a missing row from other
// failures with IsNoRows.
inline constexpr const char* kErrNoRows = "sql: no rows in result set";
inline bool IsNoRows(std::string_view error) { return error == kErrNoRows; }

// How a look-up ended: Found; Missing (no rows: the database answered that
// there is none); Failed (any other error: the database could not answer, and
// nothing may be concluded about the row).
enum class Lookup { Found, Missing, Failed };
inline Lookup LookupOf(bool found, std::string_view error) {
    if (found) return Lookup::Found;
    return IsNoRows(error) ? Lookup::Missing : Lookup::Failed;
}

// Whether the error is the server's own refusal of a statement ("Error <code>
// (<state>): ..."): the statement was not carried out. Any other failure (the
// connection lost or ended, no answer in time) leaves a write that was sent
// with an unknown outcome: the server may still carry it out.
inline bool RefusedByServer(std::string_view error) {
    if (error.substr(0, 6) != "Error ") return false;
    // The connection killed or the server shutting down under the statement.
    return error.substr(0, 11) != "Error 1927 " && error.substr(0, 11) != "Error 1053 ";
}

// The server's error number of a statement it refused, from the error text
// the driver gives it ("Error 1146 (42S02): ..."); 0 for every other failure:
// the client's own (a lost connection, a server that cannot be reached), a
// time-out, a busy pool, no rows.
unsigned ServerErrorCode(std::string_view error);

// What the server's refusal of a statement says of the statement.
enum class StatementFault {
    Other,
    NoSuchTable,  // a table it names does not exist
};
StatementFault StatementFaultOf(std::string_view error);

// Every connection of the pool holds, for its whole life, a lock of the
// database server under a name of its own: this prefix and a random text.
// Whichever session holds that name is that connection's, on the database
// server's present run (connection ids prove nothing: a restarted server
// numbers its connections from 1 again).
inline constexpr const char* kSessionMarkPrefix = "orvex_customer_portal_session:";
inline constexpr int kSessionMarkLetters = 32;

// What became of a write that failed: whether it reached the wire, and the
// mark of the session it ran on (empty when none is known). A write that was
// sent and not refused by the server has an unknown outcome: that session
// may still carry it out until it ends (Database::EndSession).
struct SentWrite {
    bool sent = false;
    std::string session;

    // Whether the write that failed with this error has an unknown outcome.
    bool Unknown(std::string_view error) const { return sent && !RefusedByServer(error); }
};

// The error of every call on a handle that was never opened.
inline constexpr const char* kErrClosed = "sql: database is closed";

// One bound parameter: NULL, a signed or unsigned 64-bit integer, a double or
// text (bytes, sent unchanged).
class Param {
public:
    enum class Kind { Null, Int, Uint, Double, Text };

    Param() = default;
    Param(std::nullptr_t) {}
    template <class I>
        requires std::is_integral_v<I>
    Param(I v) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
            kind_ = Kind::Uint;
            u_ = v;
        } else {
            kind_ = Kind::Int;
            i_ = static_cast<int64_t>(v);
        }
    }
    Param(double v) : kind_(Kind::Double), d_(v) {}
    Param(float v) : kind_(Kind::Double), d_(v) {}
    Param(std::string v) : kind_(Kind::Text), s_(std::move(v)) {}
    Param(std::string_view v) : kind_(Kind::Text), s_(v) {}
    Param(const char* v) : kind_(Kind::Text), s_(v) {}
    // An absent optional is NULL.
    template <class T>
    Param(const std::optional<T>& v) {
        if (v) *this = Param(*v);
    }

    Kind kind() const { return kind_; }
    bool IsNull() const { return kind_ == Kind::Null; }
    const int64_t& Int() const { return i_; }
    const uint64_t& Uint() const { return u_; }
    const double& Double() const { return d_; }
    const std::string& Text() const { return s_; }

private:
    Kind kind_ = Kind::Null;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
    std::string s_;
};

using Params = std::vector<Param>;

// One column value of a result row. Integer columns arrive as Int (Uint when
// the column is unsigned), FLOAT and DOUBLE as Double, everything else
// (text, blobs, DECIMAL, dates) as Bytes in the server's text form.
struct Value {
    enum class Kind { Null, Int, Uint, Double, Bytes };
    Kind kind = Kind::Null;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string bytes;

    static Value Int(int64_t i) { return Value{Kind::Int, i, 0, 0, {}}; }
    static Value Uint(uint64_t u) { return Value{Kind::Uint, 0, u, 0, {}}; }
    static Value Double(double d) { return Value{Kind::Double, 0, 0, d, {}}; }
    static Value Bytes(std::string b) { return Value{Kind::Bytes, 0, 0, 0, std::move(b)}; }
};

namespace detail {

// Column value -> member. On failure returns false with the cause in *cause,
// worded as the reader reports it ("converting NULL to string is unsupported").
bool ConvertInto(const Value& v, std::string& out, std::string* cause);
bool ConvertInto(const Value& v, int64_t& out, std::string* cause);
bool ConvertInto(const Value& v, int32_t& out, std::string* cause);
bool ConvertInto(const Value& v, double& out, std::string* cause);
bool ConvertInto(const Value& v, float& out, std::string* cause);
bool ConvertInto(const Value& v, bool& out, std::string* cause);
template <class T>
bool ConvertInto(const Value& v, std::optional<T>& out, std::string* cause) {
    if (v.kind == Value::Kind::Null) {
        out.reset();
        return true;
    }
    T value{};
    if (!ConvertInto(v, value, cause)) return false;
    out = std::move(value);
    return true;
}

// "sql: Scan error on column index 7, name \"transaction_id\": <cause>"
std::string ScanError(std::size_t index, std::string_view name, std::string_view cause);
// A result column that no member of the record takes.
std::string MissingDestination(std::string_view column);
bool EqualFold(std::string_view a, std::string_view b);

struct NameCollector {
    std::vector<std::string_view> names;
    template <class M>
    void operator()(std::string_view name, M&) {
        names.push_back(name);
    }
};

// The column names of a record, in member order.
template <class T>
const std::vector<std::string_view>& FieldNames() {
    static const std::vector<std::string_view> names = [] {
        T record{};
        NameCollector collector;
        DbFields(record, collector);
        return collector.names;
    }();
    return names;
}

struct FieldReader {
    const std::vector<Value>& row;
    const std::vector<std::string>& columns;
    const std::vector<int>& plan;  // member index -> column index, -1 when absent
    std::size_t member = 0;
    int failedAt = -1;  // the lowest failing column, as the columns are read in order
    std::string error;

    template <class M>
    void operator()(std::string_view, M& out) {
        int column = plan[member++];
        if (column < 0) return;
        std::string cause;
        if (!ConvertInto(row[column], out, &cause) && (failedAt < 0 || column < failedAt)) {
            failedAt = column;
            error = ScanError(static_cast<std::size_t>(column), columns[column], cause);
        }
    }
};

}  // namespace detail

// A whole result set, fetched and released by the query.
struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;

    std::size_t Size() const { return rows.size(); }
    bool Empty() const { return rows.empty(); }
    // The index of the column (names compared without regard to ASCII case)
    // among the first count columns, or -1.
    int ColumnIndex(std::string_view name, std::size_t count = static_cast<std::size_t>(-1)) const;

    // Reads one row into a record by column name. Every column must have a
    // member; members without a column are left as they are. A value that
    // does not convert (NULL into a member that is not optional, text that is
    // no number, a number out of the member's range) fails the read.
    template <class T>
    bool Scan(std::size_t row, T& out, std::string* error) const {
        std::vector<int> plan;
        if (!makePlan(detail::FieldNames<T>(), plan, error)) return false;
        return scanWith(row, plan, out, error);
    }

    // As Scan, with only the first count columns of the row (the others are
    // the caller's to read).
    template <class T>
    bool ScanLeading(std::size_t row, std::size_t count, T& out, std::string* error) const {
        std::vector<int> plan;
        if (!makePlan(detail::FieldNames<T>(), plan, error, count)) return false;
        return scanWith(row, plan, out, error);
    }

    // Reads every row; on a failing row out is left empty.
    template <class T>
    bool ScanAll(std::vector<T>& out, std::string* error) const {
        out.clear();
        std::vector<int> plan;
        if (!makePlan(detail::FieldNames<T>(), plan, error)) return false;
        out.reserve(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            T record{};
            if (!scanWith(r, plan, record, error)) {
                out.clear();
                return false;
            }
            out.push_back(std::move(record));
        }
        return true;
    }

    // Reads one column of a row into a plain value (e.g. a COUNT(*)).
    template <class T>
    bool ScanColumn(std::size_t row, std::size_t column, T& out, std::string* error) const {
        std::string cause;
        if (detail::ConvertInto(rows[row][column], out, &cause)) return true;
        if (error) *error = detail::ScanError(column, columns[column], cause);
        return false;
    }

private:
    // Member index -> column index among the first count columns (all: npos).
    bool makePlan(const std::vector<std::string_view>& names, std::vector<int>& plan, std::string* error,
                  std::size_t count = static_cast<std::size_t>(-1)) const;

    template <class T>
    bool scanWith(std::size_t row, const std::vector<int>& plan, T& out, std::string* error) const {
        detail::FieldReader reader{rows[row], columns, plan, 0, -1, {}};
        DbFields(out, reader);
        if (reader.failedAt < 0) return true;
        if (error) *error = reader.error;
        return false;
    }
};

struct ExecResult {
    int64_t RowsAffected = 0;  // matched rows for UPDATE
    int64_t LastInsertId = 0;  // the AUTO_INCREMENT value given, 0 when none
};

// Where statements run: the pool (each statement on a connection of its own)
// or one transaction.
class Executor {
public:
    virtual ~Executor() = default;

    // Runs a statement; a result set, if any, is read and dropped.
    virtual bool Exec(std::string_view sql, const Params& params, ExecResult* result, std::string* error) = 0;
    // Runs a statement and fetches its whole result set.
    virtual bool Query(std::string_view sql, const Params& params, Rows& rows, std::string* error) = 0;

    // The first row into out; kErrNoRows when there is none.
    template <class T>
    bool Get(std::string_view sql, const Params& params, T& out, std::string* error) {
        Rows rows;
        if (!Query(sql, params, rows, error)) return false;
        if (rows.Empty()) {
            if (error) *error = kErrNoRows;
            return false;
        }
        return rows.Scan(0, out, error);
    }

    // Every row into out (empty when there are none, and on failure).
    template <class T>
    bool Select(std::string_view sql, const Params& params, std::vector<T>& out, std::string* error) {
        out.clear();
        Rows rows;
        if (!Query(sql, params, rows, error)) return false;
        return rows.ScanAll(out, error);
    }
};

// The pool's default limit of open connections (the setting db_max_open).
inline constexpr std::size_t kDefaultMaxOpen = 256;
// How long a statement waits for a connection when maxOpen are busy (a
// request's statement no longer than its deadline).
inline constexpr int kWaitForConnectionSeconds = 30;
// The error of a statement that waited that long.
inline constexpr const char* kErrPoolExhausted = "sql: every connection of the pool is busy";
// The default time of the database work of a request, and of a statement
// without one (the setting db_statement_timeout).
inline constexpr std::chrono::milliseconds kDefaultStatementTimeout = std::chrono::seconds(15);
// The error of database work whose time ran out (waiting for a connection,
// connecting, or waiting for the server's answer).
inline constexpr const char* kErrTimedOut = "sql: the database did not answer in time";

// What the error code of a connection that could not be made says is wrong.
enum class ConnectFault {
    Other,
    Refused,     // the user name or the password
    NoAccess,    // the user may not use the database
    NoDatabase,  // no database of that name
    Unreachable, // no server answers at the address, or the host name is unknown
};
ConnectFault ConnectFaultOf(unsigned code);
// Why a TCP connection to the address fails now, in the system's words
// ("Connection refused", "Name or service not known"); "" when one can be
// made. The client library's own message may carry the error of a step on
// the way (EINPROGRESS of its nonblocking connect) instead.
std::string TcpFailure(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

struct Options {
    std::string host;      // TCP only, also for "localhost"
    std::string port;      // decimal; empty: 3306
    std::string user;
    std::string password;
    std::string database;  // schema name
    std::string charset;   // connection character set; empty: the client's default
    std::string collation; // connection collation; empty: the character set's default
    // Connections open at once, busy and idle; a statement that finds them
    // all busy waits for one to come back (kWaitForConnectionSeconds at most).
    std::size_t maxOpen = kDefaultMaxOpen;
    // Idle connections kept for reuse. Kept up to maxOpen by default, so a pool
    // keeps as many as it has had busy and opens none once warm.
    std::size_t maxIdle = kDefaultMaxOpen;
    // The time of a request's database work from its arrival, and of a
    // statement run for no request from its start (at least 1 ms).
    std::chrono::milliseconds statementTimeout = kDefaultStatementTimeout;
};

class Tx;

// The pool. Thread-safe; connections are made as statements need them, up to
// Options::maxOpen at once, and given back ones are kept for reuse (up to
// Options::maxIdle). Each statement gets a connection of its own for its
// whole run.
class Database : public Executor {
public:
    // Makes the first connection and pings it; nullptr and the error on failure.
    static std::shared_ptr<Database> Open(const Options& options, std::string* error);
    ~Database() override;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool Ping(std::string* error);
    bool Exec(std::string_view sql, const Params& params, ExecResult* result, std::string* error) override;
    // The same, telling of a failed write whether it was sent, and on which
    // session (SentWrite).
    bool Exec(std::string_view sql, const Params& params, ExecResult* result, std::string* error, SentWrite* sent);
    bool Query(std::string_view sql, const Params& params, Rows& rows, std::string* error) override;
    // Ends the session of this pool that holds the mark, if it still lives
    // (KILL CONNECTION), and waits for it to be gone, within the calling
    // work's deadline (a few seconds at most). True once no session holds
    // the mark: whatever that session ran has been carried out or undone for
    // good. False (with the error) when that could not be made sure of.
    bool EndSession(const std::string& mark, std::string* error);
    // Starts a transaction on one connection of the pool; nullptr on failure.
    std::unique_ptr<Tx> Begin(std::string* error);

    std::size_t OpenConnections() const;  // in use and idle
    std::size_t IdleConnections() const;
    // Threads and fibers waiting in line for a connection.
    std::size_t WaitingForConnection() const;
    // Options::statementTimeout.
    std::chrono::milliseconds StatementTimeout() const;

    struct Pool;

private:
    friend const std::shared_ptr<Database>& Handle();
    explicit Database(std::shared_ptr<Pool> pool);
    std::shared_ptr<Pool> pool_;
};

// A transaction on one connection. Statements are never retried on another
// connection. The destructor rolls back a transaction neither committed nor
// rolled back.
class Tx : public Executor {
public:
    ~Tx() override;
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    bool Exec(std::string_view sql, const Params& params, ExecResult* result, std::string* error) override;
    bool Query(std::string_view sql, const Params& params, Rows& rows, std::string* error) override;
    bool Commit(std::string* error);
    // A commit whose outcome may be unknown (it reached the wire, then the
    // connection failed): sent tells so, and on which session, as for a
    // write of Exec (its session is ended by its mark, see EndSession).
    bool Commit(std::string* error, SentWrite* sent);
    bool Rollback(std::string* error);

    struct State;

private:
    friend class Database;
    explicit Tx(std::unique_ptr<State> state);
    bool finish(const char* statement, std::string* error, SentWrite* sent = nullptr);
    std::unique_ptr<State> s_;
};

// The process-wide handle: set once at start-up; until then every call on it
// fails with kErrClosed. Read without a process-wide lock: each thread keeps
// its own reference, renewed when SetHandle has been called since. SetHandle
// also hands the handle's StatementTimeout() to runtime::SetRequestTimeout:
// the time of a request's work from its arrival (runtime/request_deadline.hpp).
const std::shared_ptr<Database>& Handle();
void SetHandle(std::shared_ptr<Database> database);

}  // namespace db
