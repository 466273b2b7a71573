#pragma once
// One connection of the pool: the Connector/C handle, the deadline of what
// runs on it, its cache of prepared statements and the binds it reuses.
// Used by one thread or fiber at a time (the pool hands it out). Private to
// the driver (db/driver/).

#include <mysql.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/text_hash.hpp"
#include "db/database.hpp"
#include "db/driver/native.hpp"

namespace db::driver {

// How a statement (or a call) on a connection failed.
struct Failure {
    std::string text;
    bool connection = false;  // the connection is gone
    bool sent = false;        // the statement's execution reached the wire
    bool timedOut = false;    // its deadline passed (kErrTimedOut): the connection is closed
};

struct Conn {
    struct Cached {
        MYSQL_STMT* stmt;
        uint64_t lastRun;  // the connection's count of runs at its last one
    };
    MYSQL* mysql = nullptr;
    std::unordered_map<std::string, Cached, text::TextHash, std::equal_to<>> statements;  // by text
    uint64_t runs = 0;
    bool broken = false;
    // The name of the lock it holds for its life (kSessionMarkPrefix).
    std::string session;
    // The deadline of what runs on it now, set by its user before each
    // statement; one that passed leaves the connection broken.
    CallDeadline wait;
    // Its socket as the loop of the fiber that last waited on it keeps it.
    runtime::fiber::SocketWatch watch;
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

    // Sets the deadline of what runs on it next.
    void setWait(CallDeadline deadline) {
        wait = deadline;
        wait.watch = &watch;
    }

    void lost();  // the connection is gone: it and every connection resting since are suspect

    // Its deadline passed: the connection is closed when given back.
    void timedOut(Failure& f, bool sent);
    // The failure of the last call on the connection (fail) or on a statement
    // (failStmt); the connection is lost when the error says so.
    void fail(Failure& f, bool sent);
    void failStmt(MYSQL_STMT* stmt, Failure& f, bool sent);
    void failWith(unsigned code, const char* sqlstate, const char* message, Failure& f, bool sent);

    // A plain statement of our own text (no outside input), its results dropped.
    bool simple(const std::string& sql, Failure& f);

    // Nothing may arrive on an idle connection: data or end-of-file waiting on
    // its socket means the server has closed it (killed, timed out, restarted).
    // One look at the socket, no round trip to the server.
    bool looksAlive() const;

    // The statement's prepared handle, from the cache or prepared now (the
    // one least recently run making room); nullptr on failure.
    MYSQL_STMT* prepared(std::string_view sql, Failure& f);
    void closeStatements();

    // Prepares (or reuses), binds, executes and reads the statement. rows may
    // be null: a result set is then read and dropped.
    bool run(std::string_view sql, const Params& params, Rows* rows, ExecResult* result, Failure& f);
    bool readResult(MYSQL_STMT* stmt, Rows* rows, Failure& f);
};

}  // namespace db::driver
