#pragma once
// What a ledger asks of the billing system: the core it posts credits and
// reversals to, and the billing database it reads orders in, writes their
// states to and hands held credits on through. A ledger reaches neither
// through a global: they are handed to it when it is made
// (Ledger::Options::billing). The start-up hands the live ones
// (app::LiveBilling); a test may hand fakes, or the live ones with one of
// them changed. Each is called as the function it stands for is (named
// beside it), from whatever thread or fiber the ledger's caller runs on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.hpp"
#include "db/begun_moves.hpp"
#include "db/orders.hpp"
#include "db/unsent_credits.hpp"

namespace ledger {

struct Billing {
    // The core.
    std::function<core::PaymentOutcome(const core::CorePayment& payment)> postPayment;  // core::PostPayment
    // Whether the core's application answers, asked with something that moves
    // no money (core::Reachable); none given: taken to be so.
    std::function<bool()> coreReachable;

    // The database: the comparison form of a text, by which the transaction
    // key locks are keyed (db::FoldTextKey); the end of a database session
    // that may still run an insert, waited for (db::Database::EndSession);
    // the end of the inserts an earlier run left running
    // (db::EndEarlierOrderInserts).
    std::function<bool(std::string_view text, std::string& out, std::string* error)> foldTextKey;
    std::function<bool(const std::string& mark, std::string* error)> endSession;
    std::function<bool(std::string* error)> endEarlierOrderInserts;
    // The orders (db/orders.hpp).
    std::function<bool(const std::string& orderID, db::PaymentOrder& out, std::string* error)> selectPaymentOrder;
    std::function<bool(const std::string& transactionID, const std::string& paymentSystemName, db::PaymentOrder& out,
                       std::string* error)>
        selectPaymentOrderTransactionID;
    std::function<db::StateWrite(const db::PaymentOrder& order, int64_t from, int attempts, int64_t* found,
                                 std::string* error)>
        updatePaymentOrderFrom;
    // The credits held back and the core's refusals (db/unsent_credits.hpp).
    std::function<bool(int64_t orderID, const std::string& credit, const std::string& heldBy, std::string* error)>
        storeUnsentCredit;
    std::function<bool(std::vector<db::UnsentCredit>& out, size_t limit, std::string* error)> waitingUnsentCredits;
    std::function<db::UnsentClaimant(int64_t orderID, std::string* error)> unsentCreditClaimant;
    std::function<db::Claim(int64_t orderID, const std::string& claimant, std::string* error)> claimUnsentCredit;
    std::function<bool(int64_t orderID, const std::string& claimant, std::string* error)> releaseUnsentCredit;
    std::function<bool(int64_t orderID, const std::string& refusal, const std::string& recordedBy, std::string* error)>
        recordCoreRefusal;
    std::function<std::optional<std::string>(int64_t orderID, std::string* error)> coreRefusalOf;
    // What a server began with money, where the next server sees it
    // (db/begun_moves.hpp); none given: nothing is written, and no other
    // server's move is seen.
    std::function<db::Begun(int64_t orderID, const char* kind, const std::string& by, std::string* other,
                            std::string* error)>
        beginMove;
    std::function<bool(int64_t orderID, const char* kind, const std::string& by, std::string* error)> endMove;
    std::function<bool(int64_t* removed, std::string* error)> endSettledMoves;
    std::function<bool(const std::string& by, int64_t seconds, std::vector<db::BegunMove>& out, std::string* error)>
        openMovesOfOthers;
};

// The billing of a ledger made without one (a test's reader of a hold file):
// nothing reaches the core (NotReached) and every call of the database fails
// as one that does not answer, so nothing is sent, written or taken up.
Billing Unreachable();

}  // namespace ledger
