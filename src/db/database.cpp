#include "db/database.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "text/text_hash.hpp"
#include "http/fiber.hpp"

namespace db {

// ---- Reading values ---------------------------------------------------------

namespace detail {

namespace {

// Quotes text the way the errors show values: "..." with \" \\ and escapes.
std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string formatDouble(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// The value as text, as a string member would receive it.
std::string asString(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Int: return std::to_string(v.i);
        case Value::Kind::Uint: return std::to_string(v.u);
        case Value::Kind::Double: return formatDouble(v.d);
        case Value::Kind::Bytes: return v.bytes;
        case Value::Kind::Null: break;
    }
    return {};
}

const char* sourceType(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Int: return "int64";
        case Value::Kind::Uint: return "uint64";
        case Value::Kind::Double: return "float64";
        case Value::Kind::Bytes: return "[]uint8";
        case Value::Kind::Null: break;
    }
    return "nil";
}

bool nullInto(const Value& v, const char* type, std::string* cause) {
    if (v.kind != Value::Kind::Null) return false;
    if (cause) *cause = std::string("converting NULL to ") + type + " is unsupported";
    return true;
}

bool conversionError(const Value& v, const char* type, const char* why, std::string* cause) {
    if (cause) {
        *cause = std::string("converting driver.Value type ") + sourceType(v) + " (" + quote(asString(v)) +
                 ") to a " + type + ": " + why;
    }
    return false;
}

// Decimal integer: optional sign and digits, nothing else.
template <class I>
bool readInt(const Value& v, I& out, const char* type, std::string* cause) {
    if (v.kind == Value::Kind::Int) {
        if (v.i < std::numeric_limits<I>::min() || v.i > std::numeric_limits<I>::max()) {
            return conversionError(v, type, "value out of range", cause);
        }
        out = static_cast<I>(v.i);
        return true;
    }
    if (v.kind == Value::Kind::Uint) {
        if (v.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
            return conversionError(v, type, "value out of range", cause);
        }
        out = static_cast<I>(v.u);
        return true;
    }
    // Text is read in place; other kinds as their text.
    std::string text;
    if (v.kind != Value::Kind::Bytes) text = asString(v);
    const std::string& s = v.kind == Value::Kind::Bytes ? v.bytes : text;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first != last && *first == '+') ++first;
    if (first == last || *first == '+') return conversionError(v, type, "invalid syntax", cause);
    I value{};
    auto res = std::from_chars(first, last, value);
    if (res.ptr != last) return conversionError(v, type, "invalid syntax", cause);
    if (res.ec == std::errc::result_out_of_range) return conversionError(v, type, "value out of range", cause);
    if (res.ec != std::errc()) return conversionError(v, type, "invalid syntax", cause);
    out = value;
    return true;
}

bool readDouble(const Value& v, double& out, const char* type, std::string* cause) {
    switch (v.kind) {
        case Value::Kind::Int: out = static_cast<double>(v.i); return true;
        case Value::Kind::Uint: out = static_cast<double>(v.u); return true;
        case Value::Kind::Double: out = v.d; return true;
        default: break;
    }
    const std::string& s = v.bytes;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first != last && *first == '+') ++first;
    if (first == last || *first == '+') {
        return conversionError(v, type, "invalid syntax", cause);
    }
    double value = 0;
    auto res = std::from_chars(first, last, value);
    if (res.ptr != last) return conversionError(v, type, "invalid syntax", cause);
    if (res.ec == std::errc::result_out_of_range) return conversionError(v, type, "value out of range", cause);
    if (res.ec != std::errc()) return conversionError(v, type, "invalid syntax", cause);
    out = value;
    return true;
}

}  // namespace

bool ConvertInto(const Value& v, std::string& out, std::string* cause) {
    if (nullInto(v, "string", cause)) return false;
    out = asString(v);
    return true;
}

bool ConvertInto(const Value& v, int64_t& out, std::string* cause) {
    if (nullInto(v, "int64", cause)) return false;
    return readInt(v, out, "int64", cause);
}

bool ConvertInto(const Value& v, int32_t& out, std::string* cause) {
    if (nullInto(v, "int32", cause)) return false;
    return readInt(v, out, "int32", cause);
}

bool ConvertInto(const Value& v, double& out, std::string* cause) {
    if (nullInto(v, "float64", cause)) return false;
    return readDouble(v, out, "float64", cause);
}

bool ConvertInto(const Value& v, float& out, std::string* cause) {
    if (nullInto(v, "float32", cause)) return false;
    double d = 0;
    if (!readDouble(v, d, "float32", cause)) return false;
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return conversionError(v, "float32", "value out of range", cause);
    out = static_cast<float>(d);
    return true;
}

bool ConvertInto(const Value& v, bool& out, std::string* cause) {
    if (nullInto(v, "bool", cause)) return false;
    switch (v.kind) {
        case Value::Kind::Int:
        case Value::Kind::Uint: {
            bool isZero = v.kind == Value::Kind::Int ? v.i == 0 : v.u == 0;
            bool isOne = v.kind == Value::Kind::Int ? v.i == 1 : v.u == 1;
            if (isZero || isOne) {
                out = isOne;
                return true;
            }
            if (cause) *cause = "sql/driver: couldn't convert " + asString(v) + " into type bool";
            return false;
        }
        case Value::Kind::Bytes: {
            static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
            static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
            for (const char* s : yes) {
                if (v.bytes == s) return out = true, true;
            }
            for (const char* s : no) {
                if (v.bytes == s) return out = false, true;
            }
            if (cause) *cause = "sql/driver: couldn't convert " + quote(v.bytes) + " into type bool";
            return false;
        }
        default:
            if (cause) *cause = "sql/driver: couldn't convert " + asString(v) + " (float64) into type bool";
            return false;
    }
}

std::string ScanError(std::size_t index, std::string_view name, std::string_view cause) {
    return "sql: Scan error on column index " + std::to_string(index) + ", name " + quote(name) + ": " +
           std::string(cause);
}

std::string MissingDestination(std::string_view column) {
    return "missing destination name " + std::string(column) + " in the record";
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace detail

int Rows::ColumnIndex(std::string_view name, std::size_t count) const {
    const std::size_t n = std::min(count, columns.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (columns[i] == name) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (detail::EqualFold(columns[i], name)) return static_cast<int>(i);
    }
    return -1;
}

bool Rows::makePlan(const std::vector<std::string_view>& names, std::vector<int>& plan, std::string* error,
                    std::size_t count) const {
    const std::size_t n = std::min(count, columns.size());
    plan.assign(names.size(), -1);
    for (std::size_t m = 0; m < names.size(); ++m) plan[m] = ColumnIndex(names[m], n);
    // Every column has a destination (a few dozen at most: searched, not marked).
    for (std::size_t c = 0; c < n; ++c) {
        if (std::find(plan.begin(), plan.end(), static_cast<int>(c)) == plan.end()) {
            if (error) *error = detail::MissingDestination(columns[c]);
            return false;
        }
    }
    return true;
}

// ---- Connections --------------------------------------------------------------

namespace {

std::once_flag libraryInit;

// The size every connection's packet buffer starts at. Connector/C grows it
// for any longer packet (up to max_allowed_packet) and writes a longer
// command through it in two writes, so only idle memory changes: its default
// of 8 KiB per connection is mostly unused, as our statements and rows are
// far shorter.
constexpr unsigned long kNetBufferLength = 2048;

// Once per process, before the first connection: the library, and the packet
// buffer's size (a process-wide setting of Connector/C).
void initLibrary() {
    std::call_once(libraryInit, [] {
        mysql_library_init(0, nullptr, nullptr);
        *mysql_get_parameters()->p_net_buffer_length = kNetBufferLength;
    });
}

// Statements kept prepared per connection; the one least recently run makes
// room for a new one. The database server holds every client's prepared
// statements against one limit (max_prepared_stmt_count, 16382 by default),
// which a full pool must stay well under: 48 x 256 connections.
constexpr std::size_t kMaxCachedStatements = 48;
// A result column's fetch buffer longer than this is let go after its statement.
constexpr std::size_t kKeptColumnBytes = 4096;
// Tries of a statement that could not start because its connection was lost.
constexpr int kAttempts = 3;

bool isConnectionError(unsigned code) {
    switch (code) {
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_COMMANDS_OUT_OF_SYNC:
        case CR_SERVER_LOST_EXTENDED:
        case CR_ERR_NET_READ:
        case CR_ERR_NET_WRITE:
        case ER_CONNECTION_KILLED:
        case ER_SERVER_SHUTDOWN:
            return true;
        default:
            return false;
    }
}

// Server errors carry their code and SQL state; the client's own are its text.
std::string errorText(unsigned code, const char* sqlstate, const char* message) {
    if (code >= 2000 && code < 3000) return message;
    return "Error " + std::to_string(code) + " (" + sqlstate + "): " + message;
}

bool isIdentifier(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

struct Failure {
    std::string text;
    bool connection = false;  // the connection is gone
    bool sent = false;        // the statement's execution reached the wire
    bool timedOut = false;    // its deadline passed (kErrTimedOut): the connection is closed
};

namespace fiber = http::fiber;
using Clock = std::chrono::steady_clock;

// The deadline of one call of Connector/C, and whether it passed. A call
// whose deadline passed is abandoned where it waits: the connection's socket
// is shut down (so that nothing on it blocks again, mysql_close included) and
// the connection is never used again.
struct CallDeadline {
    Clock::time_point at = Clock::time_point::max();
    bool passed = false;
};

// The milliseconds left until the deadline, rounded up; 0 when it has passed.
int msLeft(Clock::time_point at) {
    const auto left = at - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

// Outside a fiber: the thread waits for the socket, at most timeout_ms.
unsigned pollSocket(int fd, unsigned what, int timeout_ms) {
    pollfd p{};
    p.fd = fd;
    if (what & fiber::kReadable) p.events |= POLLIN;
    if (what & fiber::kWritable) p.events |= POLLOUT;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int n;
    for (;;) {
        n = ::poll(&p, 1, timeout_ms);
        if (n >= 0 || errno != EINTR) break;
        timeout_ms = msLeft(until);
    }
    if (n == 0) return fiber::kTimedOut;
    unsigned got = 0;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) got |= what & fiber::kReadable;
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) got |= what & fiber::kWritable;
    return got != 0 ? got : what;
}

void abandon(MYSQL* mysql, CallDeadline& d) {
    d.passed = true;
    my_socket fd = mysql_get_socket(mysql);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// One call of Connector/C's nonblocking API (start, then cont until it is
// done), until the deadline: in a fiber, while the socket is not ready, the
// fiber yields to its loop; on any other thread, the thread waits in poll. A
// call whose deadline passes returns failed, with d.passed set.
template <class R, class Start, class Cont>
R nonblocking(MYSQL* mysql, CallDeadline& d, R failed, Start start, Cont cont) {
    if (d.passed || Clock::now() >= d.at) {
        abandon(mysql, d);
        return failed;
    }
    R ret{};
    int status = start(&ret);
    while (status != 0) {
        unsigned what = 0;
        if (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) what |= fiber::kReadable;
        if (status & MYSQL_WAIT_WRITE) what |= fiber::kWritable;
        const int own = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(mysql)) : -1;
        int ready = status;  // nothing to wait for: let the library go on
        my_socket fd = mysql_get_socket(mysql);
        if (fd >= 0 && (what != 0 || own >= 0)) {
            const int left = msLeft(d.at);
            if (left == 0) {
                abandon(mysql, d);
                return failed;
            }
            // The library's own time-outs (per packet) are for its blocking
            // calls: a wait on the socket here ends at the deadline alone, so
            // that work given a longer one is not cut short. A wait for time
            // alone is the library's.
            const bool ownTime = what == 0;
            const int timeout = ownTime ? std::min(own, left) : left;
            unsigned got = fiber::InFiber() ? fiber::WaitSocket(fd, what, timeout) : pollSocket(fd, what, timeout);
            ready = 0;
            if (got & fiber::kReadable) ready |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
            if (got & fiber::kWritable) ready |= MYSQL_WAIT_WRITE;
            if (got & fiber::kTimedOut) {
                if (Clock::now() >= d.at) {
                    abandon(mysql, d);
                    return failed;
                }
                if (!ownTime || own > left) continue;  // woken early: the same wait again
                ready |= MYSQL_WAIT_TIMEOUT;
            }
        }
        status = cont(&ret, ready);
    }
    return ret;
}

int queryCall(MYSQL* m, CallDeadline& d, const char* sql, unsigned long length) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_real_query_start(r, m, sql, length); },
        [&](int* r, int ready) { return mysql_real_query_cont(r, m, ready); });
}

MYSQL_RES* storeResultCall(MYSQL* m, CallDeadline& d) {
    return nonblocking<MYSQL_RES*>(
        m, d, nullptr, [&](MYSQL_RES** r) { return mysql_store_result_start(r, m); },
        [&](MYSQL_RES** r, int ready) { return mysql_store_result_cont(r, m, ready); });
}

int nextResultCall(MYSQL* m, CallDeadline& d) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_next_result_start(r, m); },
        [&](int* r, int ready) { return mysql_next_result_cont(r, m, ready); });
}

int prepareCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt, const char* sql, unsigned long length) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_stmt_prepare_start(r, stmt, sql, length); },
        [&](int* r, int ready) { return mysql_stmt_prepare_cont(r, stmt, ready); });
}

int executeCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_stmt_execute_start(r, stmt); },
        [&](int* r, int ready) { return mysql_stmt_execute_cont(r, stmt, ready); });
}

int storeStmtResultCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_stmt_store_result_start(r, stmt); },
        [&](int* r, int ready) { return mysql_stmt_store_result_cont(r, stmt, ready); });
}

int nextStmtResultCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_stmt_next_result_start(r, stmt); },
        [&](int* r, int ready) { return mysql_stmt_next_result_cont(r, stmt, ready); });
}

int pingCall(MYSQL* m, CallDeadline& d) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_ping_start(r, m); },
        [&](int* r, int ready) { return mysql_ping_cont(r, m, ready); });
}

MYSQL* connectCall(MYSQL* m, CallDeadline& d, const char* host, const char* user, const char* password,
                   const char* database, unsigned port, unsigned long flags) {
    return nonblocking<MYSQL*>(
        m, d, nullptr,
        [&](MYSQL** r) { return mysql_real_connect_start(r, m, host, user, password, database, port, nullptr, flags); },
        [&](MYSQL** r, int ready) { return mysql_real_connect_cont(r, m, ready); });
}

}  // namespace

struct Conn {
    struct Cached {
        MYSQL_STMT* stmt;
        uint64_t lastRun;  // the connection's count of runs at its last one
    };
    MYSQL* mysql = nullptr;
    std::unordered_map<std::string, Cached, text::TextHash, std::equal_to<>> statements;  // by text
    uint64_t runs = 0;
    bool broken = false;
    // The deadline of what runs on it now, set by its user before each
    // statement; one that passed leaves the connection broken.
    CallDeadline wait;
    Database::Pool* pool = nullptr;  // counts this connection among its open ones
    // When it was last given back, and the pool's count of lost connections then.
    std::chrono::steady_clock::time_point restingSince{};
    uint64_t losses = 0;

    // A result's column as fetched: its bind points here.
    struct Column {
        enum class As { Int, Double, Bytes } as = As::Bytes;
        bool isUnsigned = false;
        int64_t i = 0;
        double d = 0;
        std::vector<char> buf;
        unsigned long length = 0;
        my_bool isNull = 0;
        my_bool truncated = 0;
    };
    // The binds of the statement being run, kept from one statement to the
    // next (no allocation once they have grown to the statements' sizes).
    std::vector<MYSQL_BIND> paramBinds;
    std::vector<unsigned long> paramLengths;
    std::vector<MYSQL_BIND> resultBinds;
    std::vector<Column> resultColumns;

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();  // closes the connection and gives its place in the pool back

    void lost();  // the connection is gone: it and every connection resting since are suspect

    // Its deadline passed: the connection is closed when given back.
    void timedOut(Failure& f, bool sent) {
        f.text = kErrTimedOut;
        f.connection = false;
        f.sent = sent;
        f.timedOut = true;
        broken = true;
    }

    void fail(Failure& f, bool sent) {
        if (wait.passed) return timedOut(f, sent);
        unsigned code = mysql_errno(mysql);
        f.text = errorText(code, mysql_sqlstate(mysql), mysql_error(mysql));
        f.connection = isConnectionError(code);
        f.sent = sent;
        if (f.connection) lost();
    }

    void failStmt(MYSQL_STMT* stmt, Failure& f, bool sent) {
        if (wait.passed) return timedOut(f, sent);
        unsigned code = mysql_stmt_errno(stmt);
        f.text = errorText(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
        f.connection = isConnectionError(code);
        f.sent = sent;
        if (f.connection) lost();
    }

    // A plain statement of our own text (no outside input), its results dropped.
    bool simple(const std::string& sql, Failure& f) {
        if (queryCall(mysql, wait, sql.data(), sql.size()) != 0) {
            fail(f, true);
            return false;
        }
        for (;;) {
            MYSQL_RES* res = storeResultCall(mysql, wait);
            if (res != nullptr) mysql_free_result(res);
            if (wait.passed) {
                fail(f, true);
                return false;
            }
            int next = nextResultCall(mysql, wait);
            if (next < 0) return true;
            if (next > 0) {
                fail(f, true);
                return false;
            }
        }
    }

    // Nothing may arrive on an idle connection: data or end-of-file waiting on
    // its socket means the server has closed it (killed, timed out, restarted).
    // One look at the socket, no round trip to the server.
    bool looksAlive() const {
        if (broken) return false;
        my_socket fd = mysql_get_socket(mysql);
        if (fd < 0) return false;
        pollfd p{};
        p.fd = fd;
        p.events = POLLIN;
        int n = ::poll(&p, 1, 0);
        return n == 0;
    }

    MYSQL_STMT* prepared(std::string_view sql, Failure& f) {
        auto it = statements.find(sql);
        if (it != statements.end()) {
            it->second.lastRun = ++runs;
            return it->second.stmt;
        }
        if (statements.size() >= kMaxCachedStatements) {
            auto oldest = std::min_element(statements.begin(), statements.end(), [](const auto& a, const auto& b) {
                return a.second.lastRun < b.second.lastRun;
            });
            mysql_stmt_close(oldest->second.stmt);
            statements.erase(oldest);
        }
        for (int attempt = 0;; ++attempt) {
            MYSQL_STMT* stmt = mysql_stmt_init(mysql);
            if (stmt == nullptr) {
                fail(f, false);
                return nullptr;
            }
            my_bool updateMaxLength = 1;
            mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
            if (prepareCall(mysql, wait, stmt, sql.data(), sql.size()) == 0) {
                statements.emplace(std::string(sql), Cached{stmt, ++runs});
                return stmt;
            }
            // The server holds as many prepared statements as it may (its
            // other clients' among them): this connection lets its own go and
            // tries once more.
            if (attempt == 0 && mysql_stmt_errno(stmt) == ER_MAX_PREPARED_STMT_COUNT_REACHED &&
                !statements.empty()) {
                mysql_stmt_close(stmt);
                closeStatements();
                continue;
            }
            failStmt(stmt, f, false);
            mysql_stmt_close(stmt);
            return nullptr;
        }
    }

    void closeStatements() {
        for (auto& [text, cached] : statements) mysql_stmt_close(cached.stmt);
        statements.clear();
    }

    // Prepares (or reuses), binds, executes and reads the statement. rows may
    // be null: a result set is then read and dropped.
    bool run(std::string_view sql, const Params& params, Rows* rows, ExecResult* result, Failure& f) {
        MYSQL_STMT* stmt = prepared(sql, f);
        if (stmt == nullptr) return false;

        unsigned long expected = mysql_stmt_param_count(stmt);
        if (expected != params.size()) {
            f.text = "sql: expected " + std::to_string(expected) + " arguments, got " + std::to_string(params.size());
            return false;
        }
        std::vector<MYSQL_BIND>& binds = paramBinds;
        std::vector<unsigned long>& lengths = paramLengths;
        binds.resize(params.size());
        lengths.assign(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = binds[i];
            std::memset(&b, 0, sizeof b);
            const Param& p = params[i];
            switch (p.kind()) {
                case Param::Kind::Null:
                    b.buffer_type = MYSQL_TYPE_NULL;
                    break;
                case Param::Kind::Int:
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = const_cast<int64_t*>(&params[i].Int());
                    break;
                case Param::Kind::Uint:
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = const_cast<uint64_t*>(&params[i].Uint());
                    b.is_unsigned = 1;
                    break;
                case Param::Kind::Double:
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = const_cast<double*>(&params[i].Double());
                    break;
                case Param::Kind::Text:
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = const_cast<char*>(p.Text().data());
                    b.buffer_length = p.Text().size();
                    lengths[i] = p.Text().size();
                    b.length = &lengths[i];
                    break;
            }
        }
        if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
            failStmt(stmt, f, false);
            return false;
        }
        if (executeCall(mysql, wait, stmt) != 0) {
            failStmt(stmt, f, true);
            return false;
        }
        bool ok = readResult(stmt, rows, f);
        if (ok && result != nullptr) {
            result->RowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
            result->LastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
        }
        return ok;
    }

    bool readResult(MYSQL_STMT* stmt, Rows* rows, Failure& f) {
        MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
        if (meta == nullptr) {
            if (mysql_stmt_errno(stmt) != 0) {
                failStmt(stmt, f, true);
                return false;
            }
            return true;  // no result set
        }
        struct MetaGuard {
            MYSQL_RES* m;
            MYSQL_STMT* s;
            ~MetaGuard() {
                mysql_stmt_free_result(s);
                mysql_free_result(m);
            }
        } guard{meta, stmt};

        if (storeStmtResultCall(mysql, wait, stmt) != 0) {
            failStmt(stmt, f, true);
            return false;
        }
        unsigned count = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);

        std::vector<Column>& cols = resultColumns;
        std::vector<MYSQL_BIND>& binds = resultBinds;
        cols.resize(count);
        binds.resize(count);
        // A long value's room is not kept for the statements after it.
        struct Trim {
            std::vector<Column>& cols;
            ~Trim() {
                for (Column& col : cols)
                    if (col.buf.capacity() > kKeptColumnBytes) std::vector<char>().swap(col.buf);
            }
        } trim{cols};
        for (unsigned c = 0; c < count; ++c) {
            Column& col = cols[c];
            std::vector<char> room = std::move(col.buf);
            col = Column{};  // nothing of the last statement's column but its room
            col.buf = std::move(room);
            MYSQL_BIND& b = binds[c];
            std::memset(&b, 0, sizeof b);
            switch (fields[c].type) {
                case MYSQL_TYPE_TINY:
                case MYSQL_TYPE_SHORT:
                case MYSQL_TYPE_INT24:
                case MYSQL_TYPE_LONG:
                case MYSQL_TYPE_LONGLONG:
                case MYSQL_TYPE_YEAR:
                    col.as = Column::As::Int;
                    col.isUnsigned = (fields[c].flags & UNSIGNED_FLAG) != 0;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &col.i;
                    b.is_unsigned = col.isUnsigned ? 1 : 0;
                    break;
                case MYSQL_TYPE_FLOAT:
                case MYSQL_TYPE_DOUBLE:
                    col.as = Column::As::Double;
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &col.d;
                    break;
                default:
                    col.as = Column::As::Bytes;
                    col.buf.resize(fields[c].max_length > 0 ? fields[c].max_length : 1);
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = col.buf.data();
                    b.buffer_length = col.buf.size();
                    break;
            }
            b.length = &col.length;
            b.is_null = &col.isNull;
            b.error = &col.truncated;
        }
        if (count > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) {
            failStmt(stmt, f, true);
            return false;
        }
        if (rows != nullptr) {
            rows->columns.clear();
            rows->rows.clear();
            rows->columns.reserve(count);
            for (unsigned c = 0; c < count; ++c) rows->columns.emplace_back(fields[c].name, fields[c].name_length);
            rows->rows.reserve(mysql_stmt_num_rows(stmt));
        }
        for (;;) {
            int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) {
                failStmt(stmt, f, true);
                if (rows != nullptr) rows->rows.clear();
                return false;
            }
            if (rows == nullptr) continue;
            std::vector<Value> row(count);
            for (unsigned c = 0; c < count; ++c) {
                Column& col = cols[c];
                Value& v = row[c];
                if (col.isNull) continue;
                switch (col.as) {
                    case Column::As::Int:
                        if (col.isUnsigned) {
                            v.kind = Value::Kind::Uint;
                            v.u = static_cast<uint64_t>(col.i);
                        } else {
                            v.kind = Value::Kind::Int;
                            v.i = col.i;
                        }
                        break;
                    case Column::As::Double:
                        v.kind = Value::Kind::Double;
                        v.d = col.d;
                        break;
                    case Column::As::Bytes:
                        v.kind = Value::Kind::Bytes;
                        if (col.length > col.buf.size()) {
                            // Longer than the longest the server announced: fetch it whole.
                            std::vector<char> whole(col.length);
                            MYSQL_BIND one;
                            std::memset(&one, 0, sizeof one);
                            one.buffer_type = MYSQL_TYPE_STRING;
                            one.buffer = whole.data();
                            one.buffer_length = whole.size();
                            unsigned long got = 0;
                            one.length = &got;
                            if (mysql_stmt_fetch_column(stmt, &one, c, 0) != 0) {
                                failStmt(stmt, f, true);
                                rows->rows.clear();
                                return false;
                            }
                            v.bytes.assign(whole.data(), std::min<unsigned long>(got, whole.size()));
                        } else {
                            v.bytes.assign(col.buf.data(), col.length);
                        }
                        break;
                }
            }
            rows->rows.push_back(std::move(row));
        }
        // Connector/C keeps the rows of a result read to its end until the
        // statement runs again, on a connection that may then rest for long;
        // rewound first, they are let go here (no round trip). Not without
        // rows: rewinding an empty result would leave the statement waiting
        // for rows that never come, and its next run would read for them.
        if (mysql_stmt_num_rows(stmt) > 0 && !mysql_stmt_more_results(stmt)) {
            mysql_stmt_data_seek(stmt, 0);
            mysql_stmt_free_result(stmt);
        }
        // Further result sets (procedures) are read and dropped.
        while (mysql_stmt_more_results(stmt)) {
            if (nextStmtResultCall(mysql, wait, stmt) != 0) break;
            mysql_stmt_free_result(stmt);
        }
        return true;
    }
};

// ---- The pool -------------------------------------------------------------------

namespace {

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

}  // namespace

struct Database::Pool {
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
        std::optional<fiber::Waker> waker;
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
    Budget budget() const {
        return Budget{fiber::Deadline(), std::max(options.statementTimeout, std::chrono::milliseconds(1))};
    }

    // A connection closed: its place is free.
    void forget() {
        std::lock_guard<std::mutex> lock(mu);
        --open;
        handOver(nullptr);
    }

    // Under mu: gives the connection (or, with none, a free place) to the
    // first waiter still waiting. The connection comes back when nobody takes
    // it.
    std::unique_ptr<Conn> handOver(std::unique_ptr<Conn> conn) {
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

    // Waits at the end of the line (mu held by lock on entry and on return)
    // until handed a connection or a place, or the deadline. Nothing handed
    // over: the deadline passed.
    void waitInLine(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Waiter& w) {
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

    // Opens a connection in a place already taken (open counts it): the place
    // is given back when the connection fails to open.
    std::unique_ptr<Conn> connect(CallDeadline deadline, std::string* error) {
        auto conn = std::make_unique<Conn>();
        conn->pool = this;
        conn->losses = losses.load();
        conn->wait = deadline;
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

        if (connectCall(conn->mysql, conn->wait, options.host.c_str(), options.user.c_str(),
                        options.password.c_str(), options.database.empty() ? nullptr : options.database.c_str(),
                        port, CLIENT_FOUND_ROWS) == nullptr) {
            if (error) {
                *error = conn->wait.passed ? std::string(kErrTimedOut)
                                           : errorText(mysql_errno(conn->mysql), mysql_sqlstate(conn->mysql),
                                                       mysql_error(conn->mysql));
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
        return conn;
    }

    // The character set a collation belongs to, looked up by the first
    // connection that needs it and then known to the pool, so that no other
    // connection spends a round trip and a cached statement on it.
    bool charsetOfCollation(Conn& conn, std::string& charset, Failure& f) {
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

    // Whether a resting connection must be looked at before use.
    bool suspect(const Conn& conn) const {
        return conn.broken || conn.losses != losses.load() ||
               std::chrono::steady_clock::now() - conn.restingSince > kCheckAfterRest;
    }

    // The most recently given back connection (checked when suspect), or a new
    // one while fewer than maxOpen are open, or the one handed over in line
    // (waiting up to the budget's waitUntil). fresh: a new connection, never a
    // resting one. The connection's deadline is the budget's statement().
    std::unique_ptr<Conn> acquire(bool fresh, const Budget& budget, std::string* error) {
        if (closed) {
            if (error) *error = kErrClosed;
            return nullptr;
        }
        if (Clock::now() >= budget.request) {  // nothing of the pool is touched
            if (error) *error = kErrTimedOut;
            return nullptr;
        }
        auto ready = [&](std::unique_ptr<Conn> conn) {
            conn->wait = budget.statement();
            return conn;
        };
        const Clock::time_point deadline = budget.waitUntil();
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            // Those in line come first.
            if (waiters.empty()) {
                if (!fresh && !idle.empty()) {
                    std::unique_ptr<Conn> conn = std::move(idle.back());
                    idle.pop_back();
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

    void release(std::unique_ptr<Conn> conn) {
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

    // Runs one statement on a connection of its own. When the connection turns
    // out to be gone before the statement was sent (or, for a read, at any
    // time), another one is tried; the last try always on a new connection.
    // Nothing is tried again once the deadline has passed.
    bool run(std::string_view sql, const Params& params, Rows* rows, ExecResult* result, std::string* error) {
        Failure f;
        const bool read = isRead(sql);
        const Budget budget = this->budget();
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            auto conn = acquire(attempt == kAttempts - 1, budget, error);
            if (!conn) {
                if (rows != nullptr) {
                    rows->columns.clear();
                    rows->rows.clear();
                }
                return false;
            }
            f = Failure{};
            bool ok = conn->run(sql, params, rows, result, f);
            release(std::move(conn));
            if (ok) return true;
            if (f.timedOut || !f.connection || (f.sent && !read)) break;
        }
        if (rows != nullptr) {
            rows->columns.clear();
            rows->rows.clear();
        }
        if (error) *error = f.text;
        return false;
    }

    bool ping(std::string* error) {
        const Budget budget = this->budget();
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            auto conn = acquire(attempt == kAttempts - 1, budget, error);
            if (!conn) return false;
            if (pingCall(conn->mysql, conn->wait) == 0) {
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
};

Conn::~Conn() {
    closeStatements();
    if (mysql != nullptr) mysql_close(mysql);
    if (pool != nullptr) pool->forget();
}

void Conn::lost() {
    broken = true;
    if (pool != nullptr) pool->losses.fetch_add(1);
}

std::shared_ptr<Database> Database::Open(const Options& options, std::string* error) {
    initLibrary();
    auto pool = std::make_shared<Pool>();
    pool->options = options;
    if (!options.port.empty()) {
        unsigned long port = 0;
        auto res = std::from_chars(options.port.data(), options.port.data() + options.port.size(), port);
        if (res.ec != std::errc() || res.ptr != options.port.data() + options.port.size() || port == 0 ||
            port > 65535) {
            if (error) *error = "invalid port: " + options.port;
            return nullptr;
        }
        pool->port = static_cast<unsigned>(port);
    }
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
    conn->wait = budget.statement();
    if (pingCall(conn->mysql, conn->wait) != 0) {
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

// ---- Transactions ---------------------------------------------------------------

struct Tx::State {
    std::shared_ptr<Database::Pool> pool;
    std::unique_ptr<Conn> conn;
    bool done = false;
};

namespace {
constexpr const char* kErrTxDone = "sql: transaction has already been committed or rolled back";
}

std::unique_ptr<Tx> Database::Begin(std::string* error) {
    Failure f;
    const Pool::Budget budget = pool_->budget();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto conn = pool_->acquire(attempt == kAttempts - 1, budget, error);
        if (!conn) return nullptr;
        f = Failure{};
        // Starting a transaction changes nothing: it may be tried again.
        if (conn->simple("START TRANSACTION", f)) {
            auto state = std::make_unique<Tx::State>();
            state->pool = pool_;
            state->conn = std::move(conn);
            return std::unique_ptr<Tx>(new Tx(std::move(state)));
        }
        if (!f.connection) {
            pool_->release(std::move(conn));
            break;
        }
    }
    if (error) *error = f.text;
    return nullptr;
}

Tx::Tx(std::unique_ptr<State> state) : s_(std::move(state)) {}

Tx::~Tx() {
    if (!s_->done) Rollback(nullptr);
}

bool Tx::Exec(std::string_view sql, const Params& params, ExecResult* result, std::string* error) {
    if (s_->done) {
        if (error) *error = kErrTxDone;
        return false;
    }
    if (s_->conn->broken) {
        if (error) *error = "sql: the transaction's connection is lost";
        return false;
    }
    Failure f;
    s_->conn->wait = s_->pool->budget().statement();
    if (s_->conn->run(sql, params, nullptr, result, f)) return true;
    if (error) *error = f.text;
    return false;
}

bool Tx::Query(std::string_view sql, const Params& params, Rows& rows, std::string* error) {
    rows.columns.clear();
    rows.rows.clear();
    if (s_->done) {
        if (error) *error = kErrTxDone;
        return false;
    }
    if (s_->conn->broken) {
        if (error) *error = "sql: the transaction's connection is lost";
        return false;
    }
    Failure f;
    s_->conn->wait = s_->pool->budget().statement();
    if (s_->conn->run(sql, params, &rows, nullptr, f)) return true;
    rows.columns.clear();
    rows.rows.clear();
    if (error) *error = f.text;
    return false;
}

// Ends the transaction with COMMIT or ROLLBACK and hands the connection back.
bool Tx::finish(const char* statement, std::string* error) {
    if (s_->done) {
        if (error) *error = kErrTxDone;
        return false;
    }
    s_->done = true;
    Failure f;
    s_->conn->wait = s_->pool->budget().statement();
    bool ok = !s_->conn->broken && s_->conn->simple(statement, f);
    if (!ok) {
        // The connection's transaction state is unknown: it is not reused.
        s_->conn->broken = true;
        if (error) *error = f.text.empty() ? "sql: the transaction's connection is lost" : f.text;
    }
    s_->pool->release(std::move(s_->conn));
    return ok;
}

bool Tx::Commit(std::string* error) { return finish("COMMIT", error); }

bool Tx::Rollback(std::string* error) { return finish("ROLLBACK", error); }

// ---- The process-wide handle ------------------------------------------------

namespace {

std::mutex handleMu;
std::shared_ptr<Database> handle;                 // under handleMu
std::atomic<uint64_t> handleGeneration{1};        // changed by every SetHandle, under handleMu

// This thread's reference to the handle of a generation.
struct CachedHandle {
    uint64_t generation = 0;
    std::shared_ptr<Database> handle;
};
thread_local CachedHandle cachedHandle;

}  // namespace

const std::shared_ptr<Database>& Handle() {
    if (cachedHandle.generation != handleGeneration.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(handleMu);
        if (!handle) {
            auto pool = std::make_shared<Database::Pool>();
            pool->closed = true;
            handle = std::shared_ptr<Database>(new Database(std::move(pool)));
        }
        cachedHandle.handle = handle;
        cachedHandle.generation = handleGeneration.load(std::memory_order_relaxed);
    }
    return cachedHandle.handle;
}

std::chrono::steady_clock::time_point RequestDeadline(std::chrono::steady_clock::time_point arrival) {
    return arrival + Handle()->StatementTimeout();
}

void SetHandle(std::shared_ptr<Database> database) {
    std::shared_ptr<Database> previous;
    {
        std::lock_guard<std::mutex> lock(handleMu);
        previous = std::move(handle);
        handle = std::move(database);
        handleGeneration.fetch_add(1, std::memory_order_release);
    }
    // This thread lets go of the previous one at once; other threads at their next call.
    cachedHandle = CachedHandle{};
}

}  // namespace db
