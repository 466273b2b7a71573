// The statements of a connection: its cache of prepared statements, the
// binds of parameters and result columns, and result sets read into rows.

#include <mysqld_error.h>

#include <algorithm>
#include <cstring>

#include "db/driver/connection.hpp"

namespace db::driver {

namespace {

// Statements kept prepared per connection; the one least recently run makes
// room for a new one. The database server holds every client's prepared
// statements against one limit (max_prepared_stmt_count, 16382 by default),
// which a full pool must stay well under: 48 x 256 connections.
constexpr std::size_t kMaxCachedStatements = 48;
// A result column's fetch buffer longer than this is let go after its statement.
constexpr std::size_t kKeptColumnBytes = 4096;

}  // namespace

MYSQL_STMT* Conn::prepared(std::string_view sql, Failure& f) {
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
        if (PrepareCall(mysql, wait, stmt, sql.data(), sql.size()) == 0) {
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

void Conn::closeStatements() {
    for (auto& [text, cached] : statements) mysql_stmt_close(cached.stmt);
    statements.clear();
}

bool Conn::run(std::string_view sql, const Params& params, Rows* rows, ExecResult* result, Failure& f) {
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
    if (ExecuteCall(mysql, wait, stmt) != 0) {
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

bool Conn::readResult(MYSQL_STMT* stmt, Rows* rows, Failure& f) {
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

    if (StoreStmtResultCall(mysql, wait, stmt) != 0) {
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
        if (NextStmtResultCall(mysql, wait, stmt) != 0) break;
        mysql_stmt_free_result(stmt);
    }
    return true;
}

}  // namespace db::driver
