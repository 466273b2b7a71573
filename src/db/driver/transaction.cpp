// Transactions: one connection of the pool held from START TRANSACTION to
// COMMIT or ROLLBACK.

#include "db/driver/pool.hpp"

namespace db {

using driver::Failure;
using driver::kAttempts;

struct Tx::State {
    std::shared_ptr<Database::Pool> pool;
    std::unique_ptr<driver::Conn> conn;
    bool done = false;
};

namespace {

constexpr const char* kErrTxDone = "sql: transaction has already been committed or rolled back";

// A statement of the open transaction on its connection (rows may be null).
bool runIn(Tx::State& s, std::string_view sql, const Params& params, Rows* rows, ExecResult* result,
           std::string* error) {
    if (s.done) {
        if (error) *error = kErrTxDone;
        return false;
    }
    if (s.conn->broken) {
        if (error) *error = "sql: the transaction's connection is lost";
        return false;
    }
    Failure f;
    s.conn->setWait(s.pool->budget().statement());
    if (s.conn->run(sql, params, rows, result, f)) return true;
    if (error) *error = f.text;
    return false;
}

}  // namespace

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
    return runIn(*s_, sql, params, nullptr, result, error);
}

bool Tx::Query(std::string_view sql, const Params& params, Rows& rows, std::string* error) {
    rows.columns.clear();
    rows.rows.clear();
    if (runIn(*s_, sql, params, &rows, nullptr, error)) return true;
    rows.columns.clear();
    rows.rows.clear();
    return false;
}

// Ends the transaction with COMMIT or ROLLBACK and hands the connection back.
bool Tx::finish(const char* statement, std::string* error, SentWrite* sent) {
    if (s_->done) {
        if (error) *error = kErrTxDone;
        return false;
    }
    s_->done = true;
    Failure f;
    s_->conn->setWait(s_->pool->budget().statement());
    bool ok = !s_->conn->broken && s_->conn->simple(statement, f);
    if (!ok) {
        // The connection's transaction state is unknown: it is not reused.
        s_->conn->broken = true;
        if (error) *error = f.text.empty() ? "sql: the transaction's connection is lost" : f.text;
        if (sent && f.sent) {
            sent->sent = true;
            sent->session = s_->conn->session;
        }
    }
    s_->pool->release(std::move(s_->conn));
    return ok;
}

bool Tx::Commit(std::string* error) { return finish("COMMIT", error); }

bool Tx::Commit(std::string* error, SentWrite* sent) { return finish("COMMIT", error, sent); }

bool Tx::Rollback(std::string* error) { return finish("ROLLBACK", error); }

}  // namespace db
