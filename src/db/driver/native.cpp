#include "db/driver/native.hpp"

#include "db/database.hpp"

#include <errmsg.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "runtime/fiber.hpp"

namespace db::driver {

namespace {

namespace fiber = runtime::fiber;

std::once_flag libraryInit;

// The size every connection's packet buffer starts at. Connector/C grows it
// for any longer packet (up to max_allowed_packet) and writes a longer
// command through it in two writes, so only idle memory changes: its default
// of 8 KiB per connection is mostly unused, as our statements and rows are
// far shorter.
constexpr unsigned long kNetBufferLength = 2048;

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
            unsigned got = 0;
            if (!fiber::InFiber()) {
                if (d.watch) d.watch->Forget();  // no loop is woken by what this thread waits for
                got = pollSocket(fd, what, timeout);
            } else {
                got = d.watch ? fiber::WaitSocket(*d.watch, fd, what, timeout) : fiber::WaitSocket(fd, what, timeout);
            }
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

}  // namespace

void InitLibrary() {
    std::call_once(libraryInit, [] {
        mysql_library_init(0, nullptr, nullptr);
        *mysql_get_parameters()->p_net_buffer_length = kNetBufferLength;
    });
}

bool IsConnectionError(unsigned code) {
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

}  // namespace db::driver

namespace db {

unsigned ServerErrorCode(std::string_view error) {
    // As ErrorText writes a server's error; a client error is its bare text.
    constexpr std::string_view kPrefix = "Error ";
    if (error.substr(0, kPrefix.size()) != kPrefix) return 0;
    error.remove_prefix(kPrefix.size());
    unsigned code = 0;
    const auto [end, ec] = std::from_chars(error.data(), error.data() + error.size(), code);
    if (ec != std::errc() || end == error.data() || end == error.data() + error.size() || *end != ' ') return 0;
    return code;
}

StatementFault StatementFaultOf(std::string_view error) {
    switch (ServerErrorCode(error)) {
        case ER_NO_SUCH_TABLE: return StatementFault::NoSuchTable;
        default: return StatementFault::Other;
    }
}

ConnectFault ConnectFaultOf(unsigned code) {
    switch (code) {
        case ER_ACCESS_DENIED_ERROR: return ConnectFault::Refused;
        case ER_DBACCESS_DENIED_ERROR: return ConnectFault::NoAccess;
        case ER_BAD_DB_ERROR: return ConnectFault::NoDatabase;
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_UNKNOWN_HOST:
        case CR_SERVER_LOST: return ConnectFault::Unreachable;
        default: return ConnectFault::Other;
    }
}

std::string TcpFailure(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int found = ::getaddrinfo(host.empty() ? "localhost" : host.c_str(), port.empty() ? "3306" : port.c_str(),
                                    &hints, &list);
    if (found != 0) return found == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(found);
    std::string reason = "no address";
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
                err = ETIMEDOUT;
            } else {
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        ::close(fd);
        if (err == 0) {
            ::freeaddrinfo(list);
            return "";
        }
        reason = std::strerror(err);
    }
    ::freeaddrinfo(list);
    return reason;
}

}  // namespace db

namespace db::driver {

std::string ErrorText(unsigned code, const char* sqlstate, const char* message) {
    if (code >= 2000 && code < 3000) return message;
    return "Error " + std::to_string(code) + " (" + sqlstate + "): " + message;
}

std::string ErrorText(MYSQL* m) { return ErrorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

bool ParsePort(const std::string& text, unsigned& port, std::string* error) {
    port = 3306;
    if (text.empty()) return true;
    unsigned long value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || value == 0 || value > 65535) {
        if (error) *error = "invalid port: " + text;
        return false;
    }
    port = static_cast<unsigned>(value);
    return true;
}

int QueryCall(MYSQL* m, CallDeadline& d, const char* sql, unsigned long length) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_real_query_start(r, m, sql, length); },
        [&](int* r, int ready) { return mysql_real_query_cont(r, m, ready); });
}

MYSQL_RES* StoreResultCall(MYSQL* m, CallDeadline& d) {
    return nonblocking<MYSQL_RES*>(
        m, d, nullptr, [&](MYSQL_RES** r) { return mysql_store_result_start(r, m); },
        [&](MYSQL_RES** r, int ready) { return mysql_store_result_cont(r, m, ready); });
}

int NextResultCall(MYSQL* m, CallDeadline& d) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_next_result_start(r, m); },
        [&](int* r, int ready) { return mysql_next_result_cont(r, m, ready); });
}

int PrepareCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt, const char* sql, unsigned long length) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_stmt_prepare_start(r, stmt, sql, length); },
        [&](int* r, int ready) { return mysql_stmt_prepare_cont(r, stmt, ready); });
}

int ExecuteCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_stmt_execute_start(r, stmt); },
        [&](int* r, int ready) { return mysql_stmt_execute_cont(r, stmt, ready); });
}

int StoreStmtResultCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_stmt_store_result_start(r, stmt); },
        [&](int* r, int ready) { return mysql_stmt_store_result_cont(r, stmt, ready); });
}

int NextStmtResultCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_stmt_next_result_start(r, stmt); },
        [&](int* r, int ready) { return mysql_stmt_next_result_cont(r, stmt, ready); });
}

int PingCall(MYSQL* m, CallDeadline& d) {
    return nonblocking<int>(
        m, d, 1, [&](int* r) { return mysql_ping_start(r, m); },
        [&](int* r, int ready) { return mysql_ping_cont(r, m, ready); });
}

MYSQL* ConnectCall(MYSQL* m, CallDeadline& d, const char* host, const char* user, const char* password,
                   const char* database, unsigned port, unsigned long flags) {
    return nonblocking<MYSQL*>(
        m, d, nullptr,
        [&](MYSQL** r) { return mysql_real_connect_start(r, m, host, user, password, database, port, nullptr, flags); },
        [&](MYSQL** r, int ready) { return mysql_real_connect_cont(r, m, ready); });
}

}  // namespace db::driver
