/*
 * Builds a billing that answers by itself, with no core or database behind it. The core reads as
 * not reached, and the database calls set here share one helper for their error text. The lambdas
 * capture nothing, so they depend on no other object's lifetime.
 */
#include "ledger/billing.hpp"

namespace ledger {

namespace {

constexpr const char* kNone = "the ledger was given no billing database";

// The constant false lets a bool call return this directly; error may be null, and the text is
// then dropped.
bool failed(std::string* error) {
    if (error) *error = kNone;
    return false;
}

}  // namespace

Billing Unreachable() {
    Billing b;
    b.postPayment = [](const core::CorePayment&) { return core::PaymentOutcome::NotReached; };
    b.coreReachable = [] { return false; };
    b.foldTextKey = [](std::string_view, std::string& out, std::string* error) {
        // Emptied so that a reused buffer cannot pass off an earlier text's key as this one's.
        out.clear();
        return failed(error);
    };
    b.endSession = [](const std::string&, std::string* error) { return failed(error); };
    b.endEarlierOrderInserts = failed;
    b.selectPaymentOrder = [](const std::string&, db::PaymentOrder&, std::string* error) { return failed(error); };
    b.selectPaymentOrderTransactionID = [](const std::string&, const std::string&, db::PaymentOrder&,
                                           std::string* error) { return failed(error); };
    b.updatePaymentOrderFrom = [](const db::PaymentOrder&, int64_t, int, int64_t*, std::string* error) {
        // Called for the text alone: the result has its own type, and *found stays unwritten.
        failed(error);
        return db::StateWrite::Failed;
    };
    b.storeUnsentCredit = [](int64_t, const std::string&, const std::string&, std::string* error) {
        return failed(error);
    };
    b.waitingUnsentCredits = [](std::vector<db::UnsentCredit>&, size_t, std::string* error) { return failed(error); };
    b.unsentCreditClaimant = [](int64_t, std::string* error) {
        failed(error);
        return db::UnsentClaimant{};
    };
    b.claimUnsentCredit = [](int64_t, const std::string&, std::string* error) {
        failed(error);
        return db::Claim::Failed;
    };
    b.releaseUnsentCredit = [](int64_t, const std::string&, std::string* error) { return failed(error); };
    b.recordCoreRefusal = [](int64_t, const std::string&, const std::string&, std::string* error) {
        return failed(error);
    };
    b.coreRefusalOf = [](int64_t, std::string* error) -> std::optional<std::string> {
        failed(error);
        return std::nullopt;
    };
    // beginMove, endMove, endSettledMoves and openMovesOfOthers stay empty: calling one untested
    // throws std::bad_function_call.
    return b;
}

}  // namespace ledger
