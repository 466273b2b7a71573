#include "ledger/internal/recovery.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/orders.hpp"
#include "ledger/ledger.hpp"
#include "ledger/locks.hpp"
#include "ledger/internal/state.hpp"
#include "ledger/internal/steps.hpp"
#include "ledger/transfer.hpp"
#include "log/log.hpp"

namespace ledger {

namespace {

// The orders' states, and the order under a key, as the ledger's database holds them.
StateReader orderStateOf(Ledger& ledger) {
    return [&billing = ledger.state().billing()](int64_t id) -> std::optional<int64_t> {
        db::PaymentOrder order;
        std::string error;
        if (billing.selectPaymentOrder(std::to_string(id), order, &error))
            return order.State.value_or(db::order_state::error);
        if (db::IsNoRows(error)) return -1;
        return std::nullopt;
    };
}

KeyReader orderOfKey(Ledger& ledger) {
    return [&billing = ledger.state().billing()](const std::string& name,
                                                  const std::string& transactionID) -> std::optional<KeyedOrder> {
        db::PaymentOrder order;
        std::string error;
        if (!billing.selectPaymentOrderTransactionID(transactionID, name, order, &error)) {
            if (db::IsNoRows(error)) return KeyedOrder{};
            return std::nullopt;
        }
        KeyedOrder found{order.ID, order.State.value_or(db::order_state::error), {}};
        if (found.state == db::order_state::wait && billing.coreRefusalOf) {
            const std::optional<std::string> tried = billing.coreRefusalOf(order.ID, &error);
            if (!tried) return std::nullopt;
            found.tried = *tried;
        }
        return found;
    };
}

// Writes one held order's state (see WriteHeldStates). False when the
// database failed: the hold stays for a later try (as it does, without a
// write, for an order that is not found).
bool writeHeldState(Ledger& ledger, int64_t id) {
    LockedOrder locked(ledger, id, LockedOrder::AgentKey{});
    if (locked.read != db::Lookup::Found) return locked.read == db::Lookup::Missing;
    const bool reversed = HasHold(ledger, HoldKind::ReversedUnwritten, id);
    if (!reversed && !HasHold(ledger, HoldKind::CreditedUnwritten, id)) return true;  // written meanwhile
    return WriteHeldState(ledger, reversed ? Move::Reversal : Move::Credit, locked.order, 1) != db::StateWrite::Failed;
}

}  // namespace

db::StateWrite WriteHeldState(Ledger& ledger, Move move, db::PaymentOrder order, int attempts) {
    const int64_t id = order.ID;
    const std::string ref = std::to_string(id);
    const bool reversal = move == Move::Reversal;
    if (!HasHold(ledger, reversal ? HoldKind::ReversedUnwritten : HoldKind::CreditedUnwritten, id))
        return db::StateWrite::Written;
    const int64_t now = order.State.value_or(db::order_state::error);
    const int64_t target = reversal ? db::order_state::canceled : db::order_state::success;
    db::StateWrite result = db::StateWrite::Written;
    // What the state may be before it: waiting, or success for a reversal.
    if (now == db::order_state::wait || (reversal && now == db::order_state::success)) {
        order.State = target;
        // The transaction id the failed write was to store with the state.
        if (!reversal)
            if (std::optional<std::string> txn = CreditedTransaction(ledger, id)) order.TransactionID = *txn;
        int64_t found = -1;
        std::string error;
        result = ledger.state().billing().updatePaymentOrderFrom(order, now, attempts, &found, &error);
        switch (result) {
            case db::StateWrite::Written:
                logging::Info("Payment order state written after an earlier failure: " + ref);
                break;
            case db::StateWrite::Moved:
                // Changed since it was read: left as it is, for the operator.
                logging::Error("Payment order state " + std::to_string(found) + " found where " +
                               std::to_string(now) + " was read and " + std::to_string(target) +
                               " was still to be written, left as it is: " + ref);
                break;
            case db::StateWrite::Failed:
                return result;
        }
    } else if (now != target) {
        // Set by hand meanwhile: left as it is.
        logging::Warn("Payment order state " + std::to_string(now) + " found where " + std::to_string(target) +
                      " was still to be written, left as it is: " + ref);
        result = db::StateWrite::Moved;
    }
    Transfer(ledger, move, id).Record(db::StateWrite::Written);
    return result;
}

void RecoverAtStart(Ledger& ledger) {
    // An insert an earlier run left running in the database may still store
    // its order after the resolution below found none under its key: ended
    // first. When that cannot be made sure of, such an intent is given up
    // only after the settling time.
    if (EarlierOrderIntentsOpen(ledger)) {
        std::string error;
        const bool ended = ledger.state().billing().endEarlierOrderInserts(&error);
        if (!ended)
            logging::Warn("Payment order inserts of an earlier run not made sure to have ended (" + error +
                          "); an order intent of an earlier run without its order is given up only after " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             ledger.state().options.unknownInsertSettle)
                                             .count()) +
                          " s");
        EarlierInsertsSettled(ledger, ended);
    }
    ResolveIntents(ledger, orderStateOf(ledger), orderOfKey(ledger));
}

void EndHoldsSettledByHand(Ledger& ledger) {
    // While the file could not be read, nothing held is known to end.
    if (Known(ledger)) EndSettledHolds(ledger, orderStateOf(ledger));
}

void ResolvePendingIntents(Ledger& ledger) { ResolvePending(ledger, orderStateOf(ledger), orderOfKey(ledger)); }

bool WriteHeldStates(Ledger& ledger, const std::function<bool()>& stop, bool* stopped) {
    std::vector<int64_t> ids = ListHolds(ledger, HoldKind::ReversedUnwritten);
    for (int64_t id : ListHolds(ledger, HoldKind::CreditedUnwritten))
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    for (int64_t id : ids) {
        if (stop()) {
            if (stopped) *stopped = true;
            return true;
        }
        if (!writeHeldState(ledger, id)) return false;
    }
    return true;
}

}  // namespace ledger
