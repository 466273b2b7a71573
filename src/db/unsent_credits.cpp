#include "db/unsent_credits.hpp"

#include "db/database.hpp"

namespace db {

namespace {

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A write that failed with its outcome unknown may still be carried out by
// the database session that ran it: that session is ended first, so that
// what the row shows next is for good. True when there is nothing to wait
// for (the write was refused, never sent, or its session has ended); false,
// with why, when its session could not be ended.
bool settled(const std::string& err, const SentWrite& sent, std::string* why) {
    if (!sent.Unknown(err) || sent.session.empty()) return true;
    if (Handle()->EndSession(sent.session, why)) return true;
    *why = err + "; its database session not ended: " + *why;
    return false;
}

}  // namespace

bool StoreUnsentCredit(int64_t orderID, const std::string& credit, const std::string& heldBy, std::string* error) {
    std::string err;
    if (Handle()->Exec("INSERT IGNORE INTO payment_orders_unsent (order_id, credit, held_by, created) "
                       "VALUES (?, ?, ?, UNIX_TIMESTAMP())",
                       {orderID, credit, heldBy}, nullptr, &err))
        return true;
    return fail(error, err);
}

bool WaitingUnsentCredits(std::vector<UnsentCredit>& out, size_t limit, std::string* error) {
    out.clear();
    Rows rows;
    std::string err;
    if (!Handle()->Query("SELECT order_id, credit FROM payment_orders_unsent WHERE claimed_by = '' "
                         "ORDER BY order_id LIMIT " + std::to_string(limit),
                         {}, rows, &err))
        return fail(error, err);
    for (size_t r = 0; r < rows.rows.size(); ++r) {
        UnsentCredit row;
        if (!rows.ScanColumn(r, 0, row.orderID, &err) || !rows.ScanColumn(r, 1, row.credit, &err)) {
            out.clear();
            return fail(error, err);
        }
        out.push_back(std::move(row));
    }
    return true;
}

UnsentClaimant UnsentCreditClaimant(int64_t orderID, std::string* error) {
    Rows rows;
    std::string err;
    UnsentClaimant who;
    if (!Handle()->Query("SELECT claimed_by FROM payment_orders_unsent WHERE order_id = ?", {orderID}, rows, &err)) {
        fail(error, err);
        return who;
    }
    if (rows.Empty()) {
        who.row = Lookup::Missing;
        return who;
    }
    if (!rows.ScanColumn(0, 0, who.claimant, &err)) {
        fail(error, err);
        return {};
    }
    who.row = Lookup::Found;
    return who;
}

Claim ClaimUnsentCredit(int64_t orderID, const std::string& claimant, std::string* error) {
    ExecResult result;
    std::string err;
    SentWrite sent;
    if (Handle()->Exec("UPDATE payment_orders_unsent SET claimed_by = ?, claimed = UNIX_TIMESTAMP() "
                       "WHERE order_id = ? AND claimed_by = ''",
                       {claimant, orderID}, &result, &err, &sent)) {
        if (result.RowsAffected == 1) return Claim::Ours;
    } else if (std::string why; !settled(err, sent, &why)) {
        fail(error, why);
        return Claim::Failed;
    }
    // Matched nothing, or its outcome is not known: the row tells.
    const UnsentClaimant now = UnsentCreditClaimant(orderID, error);
    if (now.row == Lookup::Failed) return Claim::Failed;
    if (now.row == Lookup::Missing) return Claim::Taken;
    if (now.claimant == claimant) return Claim::Ours;
    if (now.claimant.empty()) {
        fail(error, err.empty() ? std::string("the row still waits after it was taken up") : err);
        return Claim::Failed;
    }
    return Claim::Taken;
}

bool ReleaseUnsentCredit(int64_t orderID, const std::string& claimant, std::string* error) {
    std::string err;
    SentWrite sent;
    if (Handle()->Exec("UPDATE payment_orders_unsent SET claimed_by = '', claimed = 0 "
                       "WHERE order_id = ? AND claimed_by = ?",
                       {orderID, claimant}, nullptr, &err, &sent))
        return true;
    // Of unknown outcome: once its session has ended (so that no late release
    // lets the row wait after this claimant took it again), the row tells.
    std::string why;
    if (!sent.Unknown(err) || sent.session.empty()) return fail(error, err);
    if (!settled(err, sent, &why)) return fail(error, why);
    const UnsentClaimant now = UnsentCreditClaimant(orderID, error);
    if (now.row == Lookup::Failed) return false;
    if (now.row == Lookup::Missing || now.claimant != claimant) return true;
    return fail(error, err);  // still taken up by it: let go on a later try
}

bool IsCancelClaim(const std::string& claimant) { return claimant.rfind(kCancelClaim, 0) == 0; }

bool RecordCoreRefusal(int64_t orderID, const std::string& refusal, const std::string& recordedBy,
                       std::string* error) {
    std::string err;
    if (Handle()->Exec("INSERT IGNORE INTO payment_orders_refused (order_id, refusal, recorded_by, created) "
                       "VALUES (?, ?, ?, UNIX_TIMESTAMP())",
                       {orderID, refusal, recordedBy}, nullptr, &err))
        return true;
    return fail(error, err);
}

std::optional<std::string> CoreRefusalOf(int64_t orderID, std::string* error) {
    Rows rows;
    std::string err, refusal;
    if (!Handle()->Query("SELECT refusal FROM payment_orders_refused WHERE order_id = ?", {orderID}, rows, &err)) {
        fail(error, err);
        return std::nullopt;
    }
    if (rows.Empty()) return std::string();
    if (!rows.ScanColumn(0, 0, refusal, &err)) {
        fail(error, err);
        return std::nullopt;
    }
    return refusal;
}

}  // namespace db
