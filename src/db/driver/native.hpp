#pragma once
// The calls of MariaDB Connector/C that wait on the server, each with a
// deadline: made through the library's nonblocking API, so that a fiber
// yields to its loop while the socket is not ready and any other thread waits
// in poll, never longer than the deadline. A call whose deadline passes is
// abandoned where it waits: the connection's socket is shut down (so that
// nothing on it blocks again, mysql_close included) and the connection is
// never used again. Private to the driver (db/driver/).

#include <mysql.h>

#include <chrono>
#include <string>

#include "runtime/fiber.hpp"

namespace db::driver {

using Clock = std::chrono::steady_clock;

// The deadline of one call of Connector/C, and whether it passed.
struct CallDeadline {
    Clock::time_point at = Clock::time_point::max();
    bool passed = false;
    // The connection's socket as its loop keeps it between waits (none: each
    // wait registers it for itself).
    runtime::fiber::SocketWatch* watch = nullptr;
};

// Once per process, before the first connection: the library, and the packet
// buffer's size (a process-wide setting of Connector/C).
void InitLibrary();

// Whether the error code means the connection is gone.
bool IsConnectionError(unsigned code);

// Server errors carry their code and SQL state; the client's own are its text.
std::string ErrorText(unsigned code, const char* sqlstate, const char* message);
// The same of the last call on the connection.
std::string ErrorText(MYSQL* m);

// The port of Options::port: 3306 when empty; false, with "invalid port: "
// and the text, for anything but a whole number from 1 to 65535.
bool ParsePort(const std::string& text, unsigned& port, std::string* error);

// Each returns what its blocking namesake returns (failed: 1 or nullptr), with
// d.passed set when the deadline passed.
int QueryCall(MYSQL* m, CallDeadline& d, const char* sql, unsigned long length);
MYSQL_RES* StoreResultCall(MYSQL* m, CallDeadline& d);
int NextResultCall(MYSQL* m, CallDeadline& d);
int PrepareCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt, const char* sql, unsigned long length);
int ExecuteCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt);
int StoreStmtResultCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt);
int NextStmtResultCall(MYSQL* m, CallDeadline& d, MYSQL_STMT* stmt);
int PingCall(MYSQL* m, CallDeadline& d);
MYSQL* ConnectCall(MYSQL* m, CallDeadline& d, const char* host, const char* user, const char* password,
                   const char* database, unsigned port, unsigned long flags);

}  // namespace db::driver
