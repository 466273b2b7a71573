#include "payments/callbacks/rfi.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "db/database.hpp"
#include "db/orders.hpp"
#include "http/client_address.hpp"
#include "http/reply.hpp"
#include "json/quote.hpp"
#include "ledger/ledger.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "payments/callbacks/returns.hpp"
#include "payments/checker.hpp"
#include "payments/one_credit.hpp"
#include "payments/payments.hpp"
#include "payments/paymentsystems/rfi.hpp"

namespace callbacks {

namespace {

constexpr const char* kOrderName = paymentsystems::kRFINames.order;

// What became of a tid brought for an order.
enum class Stored {
    Check,    // the order carries it, or keeps a paid one: it is checked
    Refused,  // not the order's to take (an Error line says why)
    Later,    // the database or RFI could not answer now
};

// The lock under which one order at a time may take the transaction id
// (payments/one_credit.hpp); a tid is ASCII, so its name is always made.
std::string transactionKey(const std::string& tid) {
    std::string name;
    payments::TransactionLockName(kOrderName, tid, name, nullptr);
    return name;
}

// Stores tid on the order (under its lock and tid's) once RFI's details of
// it confirm the order; otherwise (an Error line) the order stays as it was.
Stored storeTransactionID(ledger::Ledger& ledger, db::PaymentOrder& order, const std::string& tid) {
    const std::string id = std::to_string(order.ID);
    std::optional<std::string> stored;
    if (order.TransactionID && !order.TransactionID->empty()) stored = order.TransactionID;
    // The order's own tid: settled by it, as the checker settles it.
    if (stored && *stored == tid) return Stored::Check;

    // One payment credits one order.
    switch (payments::TransactionHolder(ledger, order, tid, "not checked")) {
        case payments::Holder::Free:
            break;
        case payments::Holder::Taken:
            return Stored::Refused;
        case payments::Holder::Unknown:
            return Stored::Later;
    }

    // The return carries no proof of its own: only RFI can say whose
    // transaction tid is.
    const paymentsystems::RFITransaction returned = paymentsystems::RFITransactionOf(order, tid);
    if (!returned.confirms) {
        if (stored) {
            logging::Error("RFI payment order " + id + " already has another transaction id, tid " + json::Quote(tid) +
                           " not stored: " + returned.why);
        } else {
            logging::Error("RFI transaction " + json::Quote(tid) + " not stored on payment order " + id + ": " +
                           returned.why);
        }
        return returned.read ? Stored::Refused : Stored::Later;
    }
    if (stored) {
        const paymentsystems::RFITransaction held = paymentsystems::RFITransactionOf(order, *stored);
        if (!held.read) {
            logging::Error("RFI payment order " + id + " keeps its transaction id " + json::Quote(*stored) +
                           " (its details could not be read), tid " + json::Quote(tid) + " not stored");
            return Stored::Later;
        }
        if (held.paid) {
            // A paid transaction stays the one the order is settled by.
            logging::Error("RFI payment order " + id + " keeps its paid transaction " + json::Quote(*stored) +
                           ", tid " + json::Quote(tid) + " not stored");
            return Stored::Check;
        }
        logging::Warn("RFI payment order " + id + ": transaction id " + json::Quote(*stored) + " replaced by " +
                      json::Quote(tid));
    }
    order.TransactionID = tid;
    std::string error;
    if (!db::UpdatePaymentOrders(order, &error)) {
        logging::Error("RFI transaction id not stored on payment order " + id + ": " + error);
        return Stored::Later;
    }
    return Stored::Check;
}

// The return is the only moment the order learns tid: one that cannot be
// stored now is kept in the hold file until it can be (StoreKeptTransactionIDs).
void keep(ledger::Ledger& ledger, int64_t orderID, const std::string& tid) {
    const std::string what = "RFI transaction " + json::Quote(tid) + " of payment order " + std::to_string(orderID);
    std::string error;
    if (ledger::KeptTransactions(ledger).Keep(orderID, tid, &error)) {
        logging::Error(what + " not stored now; kept in the payment hold file and stored on the order once it can be");
    } else {
        logging::Error(what + " neither stored nor kept (" + error + "); only another return can bring it");
    }
}

// Stores a tid kept for the order as its return would have, under the same
// locks. False when the database or RFI could not answer: it stays kept.
bool storeKept(ledger::Ledger& ledger, int64_t orderID, const std::string& tid) {
    const std::string id = std::to_string(orderID);
    const std::string what = "RFI transaction " + json::Quote(tid) + " kept for payment order " + id;
    payments::LockedOrder locked(ledger, orderID, transactionKey(tid));
    db::PaymentOrder& order = locked.order;
    if (locked.read != db::Lookup::Found) {
        if (locked.read == db::Lookup::Failed) return false;
        logging::Error(what + " dropped, there is no such order");
    } else if (order.PaymentSystemName != kOrderName) {
        logging::Error(what + " dropped, the order is not an order of " + kOrderName);
    } else if (order.State.value_or(db::order_state::error) != db::order_state::wait) {
        logging::Info(what + " no longer needed, the order no longer waits");
    } else {
        const Stored stored = storeTransactionID(ledger, order, tid);
        if (stored == Stored::Later) return false;
        if (stored == Stored::Check && order.TransactionID == tid) {
            logging::Info(what + " stored on the order now");
        } else {
            logging::Error(what + " dropped, not stored on the order");
        }
    }
    ledger::KeptTransactions(ledger).End(orderID, tid);
    return true;
}

}  // namespace

void RFI(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    const std::string location = payments::CurrentSettings()->portal.url;
    const std::string text = req.Query("order_id");
    const std::string tid = req.Query("tid");
    if (text.empty()) {
        logging::Error("Url Param 'order_id' is missing");
    } else if (tid.empty()) {
        logging::Error("Url Param 'tid' is missing");
    } else if (!paymentsystems::RFITransactionIDValid(tid)) {
        logging::Error("Url Param 'tid' is not a transaction id: " + json::Quote(logging::Bounded(tid)));
    } else {
        // One order at a time may take a transaction id: held across the
        // look for another order with it, its storing and the settlement.
        payments::SettlementKeyLock transaction(ledger, transactionKey(tid));
        SettleOrderID(
            ledger, text, "order_id", {kOrderName, paymentsystems::RFICheckPay},
            [&ledger, &tid](db::PaymentOrder& order) {
                const Stored stored = storeTransactionID(ledger, order, tid);
                if (stored == Stored::Later) keep(ledger, order.ID, tid);
                return stored == Stored::Check;
            },
            [&ledger, &tid](int64_t orderID) { keep(ledger, orderID, tid); });
    }
    http::Redirect(req, resp, location, 303);
}

namespace {

// One round at a time; where the next one begins (the first kept at or after
// it, by order id and tid).
std::mutex g_roundMu;
std::pair<int64_t, std::string> g_nextRound;

}  // namespace

bool StoreKeptTransactionIDs(ledger::Ledger& ledger, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> round(g_roundMu, std::try_to_lock);
    if (!round.owns_lock()) return true;  // the round under way looks at them
    std::vector<ledger::KeptTransaction> kept = ledger::KeptTransactions(ledger).List();
    const auto from = std::find_if(kept.begin(), kept.end(), [](const ledger::KeptTransaction& k) {
        return std::make_pair(k.orderID, k.transactionID) >= g_nextRound;
    });
    std::rotate(kept.begin(), from, kept.end());
    const auto endOfRound = std::chrono::steady_clock::now() + kKeptRoundTime;
    bool done = true;
    for (const ledger::KeptTransaction& k : kept) {
        if (stop && stop()) return true;
        if (std::chrono::steady_clock::now() >= endOfRound) {
            // The rest waits for the next round, at the usual pace: nothing failed.
            g_nextRound = {k.orderID, k.transactionID};
            return done;
        }
        if (!storeKept(ledger, k.orderID, k.transactionID)) done = false;
    }
    g_nextRound = {};
    return done;
}

}  // namespace callbacks
