/*
 * Turns failed Connector/C calls into a Failure and decides whether the connection may be used
 * again. fail and failStmt read the error from their own handle and meet in failWith. Once broken
 * is set, nothing here clears it, and looksAlive then refuses the connection.
 */
#include "db/driver/connection.hpp"

#include <poll.h>

#include "db/driver/pool.hpp"

namespace db::driver {

void Conn::timedOut(Failure& f, bool sent) {
    f.text = kErrTimedOut;
    f.connection = false;
    f.sent = sent;
    f.timedOut = true;
    // Set directly, not through lost(), so a slow statement leaves the pool's count of losses
    // alone.
    broken = true;
}

void Conn::fail(Failure& f, bool sent) {
    failWith(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql), f, sent);
}

void Conn::failStmt(MYSQL_STMT* stmt, Failure& f, bool sent) {
    failWith(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt), f, sent);
}

void Conn::failWith(unsigned code, const char* sqlstate, const char* message, Failure& f, bool sent) {
    // Checked first because an abandoned call returns without the library recording an error for
    // it.
    if (wait.passed) return timedOut(f, sent);
    f.text = ErrorText(code, sqlstate, message);
    f.connection = IsConnectionError(code);
    f.sent = sent;
    if (f.connection) lost();
}

bool Conn::simple(const std::string& sql, Failure& f) {
    if (QueryCall(mysql, wait, sql.data(), sql.size()) != 0) {
        fail(f, true);
        return false;
    }
    for (;;) {
        MYSQL_RES* res = StoreResultCall(mysql, wait);
        if (res != nullptr) mysql_free_result(res);
        if (wait.passed) {
            fail(f, true);
            return false;
        }
        int next = NextResultCall(mysql, wait);
        // Below 0 means no results remain; 0 means another to drain before the connection can take
        // a new command.
        if (next < 0) return true;
        if (next > 0) {
            fail(f, true);
            return false;
        }
    }
}

bool Conn::looksAlive() const {
    if (broken) return false;
    my_socket fd = mysql_get_socket(mysql);
    if (fd < 0) return false;
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    int n = ::poll(&p, 1, 0);
    // 1 means data or end-of-file, -1 that poll failed: both count as dead.
    return n == 0;
}

Conn::~Conn() {
    watch.Forget();  // the loop's copy of the socket first, so that closing ends the connection
    closeStatements();
    if (mysql != nullptr) mysql_close(mysql);
    if (pool != nullptr) pool->forget();
}

void Conn::lost() {
    broken = true;
    if (pool != nullptr) pool->losses.fetch_add(1);
}

}  // namespace db::driver
