#include "db/begun_moves.hpp"

#include <unistd.h>

#include <atomic>
#include <map>

#include "db/database.hpp"

namespace db {

namespace {

std::atomic<int64_t> g_generation{0};

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Who began the order's move: "" when no row stands; nullopt when the
// database failed.
std::optional<std::string> begunBy(int64_t orderID, const char* kind, std::string* error) {
    Rows rows;
    std::string err, by;
    if (!Handle()->Query("SELECT began_by FROM payment_orders_begun WHERE order_id = ? AND kind = ?",
                         {orderID, std::string(kind)}, rows, &err)) {
        fail(error, err);
        return std::nullopt;
    }
    if (rows.Empty()) return std::string();
    if (!rows.ScanColumn(0, 0, by, &err)) {
        fail(error, err);
        return std::nullopt;
    }
    return by;
}

}  // namespace

const std::string& ServerName() {
    static const std::string name = [] {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) return std::string("unknown host pid ") + std::to_string(::getpid());
        return std::string(host) + " pid " + std::to_string(::getpid());
    }();
    return name;
}

int64_t FenceGeneration() { return g_generation.load(std::memory_order_acquire); }

void SetFenceGeneration(int64_t generation) { g_generation.store(generation, std::memory_order_release); }

std::string RaiseFenceStatement(const std::string& quotedHeldBy) {
    return "INSERT INTO payment_orders_fence (id, generation, held_by, taken) VALUES (1, LAST_INSERT_ID(1), " +
           quotedHeldBy + ", UNIX_TIMESTAMP()) ON DUPLICATE KEY UPDATE generation = LAST_INSERT_ID(generation + 1), "
           "held_by = VALUES(held_by), taken = VALUES(taken)";
}

Begun BeginMove(int64_t orderID, const char* kind, const std::string& by, std::string* other, std::string* error) {
    const int64_t generation = FenceGeneration();
    ExecResult result;
    std::string err;
    SentWrite sent;
    const bool ran =
        generation == 0
            ? Handle()->Exec("INSERT IGNORE INTO payment_orders_begun (order_id, kind, generation, began_by, created) "
                             "VALUES (?, ?, 0, ?, UNIX_TIMESTAMP())",
                             {orderID, std::string(kind), by}, &result, &err, &sent)
            : Handle()->Exec(std::string("INSERT IGNORE INTO payment_orders_begun (order_id, kind, generation, "
                                         "began_by, created) SELECT ?, ?, generation, ?, UNIX_TIMESTAMP()") +
                                 kFencedFrom,
                             {orderID, std::string(kind), by, generation}, &result, &err, &sent);
    if (ran && result.RowsAffected == 1) return Begun::Ours;
    if (!ran && !sent.Unknown(err)) {
        fail(error, err);
        return Begun::Failed;
    }
    // Matched nothing (a row stands, or the fence moved), or its outcome is
    // not known: the row tells. One of unknown outcome that is not there may
    // still be written by its session: nothing is sent on it.
    const std::optional<std::string> who = begunBy(orderID, kind, error);
    if (!who) return Begun::Failed;
    if (*who == by) return Begun::Ours;
    if (!who->empty()) {
        if (other) *other = *who;
        return Begun::Another;
    }
    if (!ran) {
        fail(error, err);
        return Begun::Failed;
    }
    fail(error, kErrFenced);
    return Begun::Fenced;
}

bool EndMove(int64_t orderID, const char* kind, const std::string& by, std::string* error) {
    std::string err;
    if (Handle()->Exec("DELETE FROM payment_orders_begun WHERE order_id = ? AND kind = ? AND began_by = ?",
                       {orderID, std::string(kind), by}, nullptr, &err))
        return true;
    return fail(error, err);
}

bool OpenMovesOfOthers(const std::string& by, int64_t seconds, std::vector<BegunMove>& out, std::string* error) {
    out.clear();
    Rows rows;
    std::string err;
    if (!Handle()->Query("SELECT b.order_id, b.kind, b.began_by FROM payment_orders_begun b "
                         "JOIN payment_orders o ON o.id = b.order_id "
                         "WHERE b.began_by <> ? AND b.created <= UNIX_TIMESTAMP() - ? "
                         "AND ((b.kind = 'credit' AND o.state = 2) OR (b.kind = 'reversal' AND o.state = 1)) "
                         "ORDER BY b.order_id LIMIT 1000",
                         {by, seconds}, rows, &err))
        return fail(error, err);
    for (size_t r = 0; r < rows.rows.size(); ++r) {
        BegunMove move;
        if (!rows.ScanColumn(r, 0, move.orderID, &err) || !rows.ScanColumn(r, 1, move.kind, &err) ||
            !rows.ScanColumn(r, 2, move.by, &err)) {
            out.clear();
            return fail(error, err);
        }
        out.push_back(std::move(move));
    }
    return true;
}

namespace {

constexpr size_t kSettledBatch = 1000;

// One batch of EndSettledMoves: the rows removed in *removed, and how many
// were found (kSettledBatch: perhaps more wait).
bool endSettledBatch(int64_t* removed, size_t* found, std::string* error) {
    // Read first, then removed by key: a DELETE joined to the orders would
    // lock the order rows it reads, and wait for a state write in flight.
    Rows rows;
    std::string err;
    if (!Handle()->Query("SELECT b.order_id, b.kind FROM payment_orders_begun b "
                         "LEFT JOIN payment_orders o ON o.id = b.order_id "
                         "WHERE o.id IS NULL OR o.state IS NULL "
                         "OR (b.kind IN ('credit', 'charge') AND o.state <> 2) "
                         "OR (b.kind = 'reversal' AND o.state <> 1) "
                         "LIMIT " + std::to_string(kSettledBatch),
                         {}, rows, &err))
        return fail(error, err);
    *found = rows.rows.size();
    std::map<std::string, std::string> ids;  // by kind: the order ids, as a list
    for (size_t r = 0; r < rows.rows.size(); ++r) {
        int64_t id = 0;
        std::string kind;
        if (!rows.ScanColumn(r, 0, id, &err) || !rows.ScanColumn(r, 1, kind, &err)) return fail(error, err);
        std::string& list = ids[kind];
        list += (list.empty() ? "" : ", ") + std::to_string(id);
    }
    for (const auto& [kind, list] : ids) {
        ExecResult result;
        if (!Handle()->Exec("DELETE FROM payment_orders_begun WHERE kind = ? AND order_id IN (" + list + ")", {kind},
                            &result, &err))
            return fail(error, err);
        *removed += result.RowsAffected;
    }
    return true;
}

}  // namespace

bool EndSettledMoves(int64_t* removed, std::string* error) {
    // Every credit leaves one row behind once its state is written: a pass
    // removes them all, in batches (a bounded number, the rest at the next).
    constexpr int kMostBatches = 100;
    int64_t count = 0;
    for (int batch = 0; batch < kMostBatches; ++batch) {
        size_t found = 0;
        if (!endSettledBatch(&count, &found, error)) return false;
        if (found < kSettledBatch) break;
    }
    if (removed) *removed = count;
    return true;
}

}  // namespace db
