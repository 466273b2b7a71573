#include "agents/orders.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/settings.hpp"
#include "concurrent/key_locks.hpp"
#include "core/client.hpp"
#include "db/begun_moves.hpp"
#include "db/database.hpp"
#include "db/unsent_credits.hpp"
#include "dictionary/order_names.hpp"
#include "ledger/ledger.hpp"
#include "ledger/transfer.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "runtime/fiber.hpp"
#include "runtime/request_deadline.hpp"
#include "text/utf8.hpp"

namespace osmp {

namespace {

// ---- order creation ----

// Whether every server may take a waiting order for a payment made: the
// database records that the core refused its credit or could not be reached
// for it. Any other waiting order (its credit under way, held back by our
// own refusal, credited with its state not written yet, or of an outcome
// nobody recorded) is not, whatever this server holds. nullopt when the
// database failed.
std::optional<bool> refusalRecorded(int64_t orderID, std::string* error) {
    const std::optional<std::string> refusal = db::CoreRefusalOf(orderID, error);
    if (!refusal) return std::nullopt;
    return !refusal->empty();
}

// The order's name and transaction key columns hold up to 255 characters of
// UTF-8 text; anything else would be refused by the database after the
// order's insert, leaving an order without its key.
constexpr size_t kOrderTextColumnChars = 255;

bool fitsOrderTextColumn(std::string_view text) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++chars) {
        const size_t len = text::DecodeUtf8(text, i).len;
        if (len == 0) return false;
        i += len;
    }
    return chars <= kOrderTextColumnChars;
}

struct OrderRequest {
    const std::string& name;
    int64_t accountID;
    double amount;
    int64_t currencyID;
    const std::string& transactionID;
    int64_t transactionTime;
    int64_t turnOnInet;
    int64_t paymentMethodID;
    bool adminComment;
};

// The credit of the payment, as the core is sent it.
core::CorePayment creditOf(const OrderRequest& r) {
    core::CorePayment payment;
    payment.AccountID = r.accountID;
    payment.PaymentIncurrency = r.amount;
    payment.CurrencyID = r.currencyID;
    payment.ActualDate = core::ActualDateNow();
    payment.BurnTime = 0;
    payment.Method = r.paymentMethodID;
    if (r.adminComment) payment.AdminComment = "Payment from " + r.name;
    payment.Comment = "Payment from " + r.name;
    payment.PaymentToInvoice = 0;
    payment.TurnOnInet = r.turnOnInet;
    return payment;
}

// How long a stored order's credit that cannot begin may wait: the
// request's deadline; outside a request, not at all.
std::chrono::steady_clock::time_point requestDeadline() {
    const auto deadline = runtime::fiber::Deadline();
    return deadline == std::chrono::steady_clock::time_point::max() ? std::chrono::steady_clock::time_point{}
                                                                      : deadline;
}

// Where a stored order's credit that never left is held.
enum class Held {
    InDatabase,  // in this server's hold file and in the database, for whichever server may send it
    Here,        // in this server's hold file only: the held-orders writer hands it on
    Removed,     // not held: the order removed again (or, when that failed too, named for the operator)
};

// A stored order whose credit never left (it could not begin in time, or it
// did not reach the core) is held not sent, its credit to be sent once it
// can be; one Error line names it (the order's reference between before and
// after). When the hold cannot be saved (the hold file failed: no credit may
// begin before a restart, which could not tell that it never left) the order
// is removed again, as if refused before it was written.
Held holdUnsent(const db::PaymentOrder& order, ledger::Transfer& credit, const std::string& reason,
                const std::string& forKey, const std::string& before, const std::string& after = {}) {
    const std::string ref = "order id: " + std::to_string(order.ID) + ", " + forKey;
    if (credit.HoldNotSent()) {
        logging::Error(before + ref + after);
        // In the database at once when it answers, for whichever server may
        // send it; else the held-orders writer hands it on.
        runtime::fiber::DeadlineScope fresh(runtime::RequestDeadline(std::chrono::steady_clock::now()));
        return credit.HandOn() ? Held::InDatabase : Held::Here;
    }
    // The time spent waiting does not count against the removal.
    runtime::fiber::DeadlineScope fresh(runtime::RequestDeadline(std::chrono::steady_clock::now()));
    std::string error;
    if (db::DeleteUnsentPaymentOrder(order.ID, &error)) {
        credit.EndNotSent();
        logging::Error("Payment order removed, its credit not sent to core (" + reason +
                       ") and its hold not saved; the agent is to repeat the payment, " + ref);
        return Held::Removed;
    }
    logging::Error("Payment order credit not sent to core (" + reason + "), its hold not saved and the order not "
                   "removed (" + error + "); held in this process, settle it by hand, " + ref);
    return Held::Removed;
}

// The core refused the order's credit or was not reached: the order waits,
// and its agent is answered as for a payment made once every server can tell
// so (the refusal recorded in the database). Otherwise our own failure: the
// internal error, to this request and to every repeat.
CreatedOrder recordRefusal(ledger::Ledger& ledger, CreatedOrder result, const char* refusal,
                           const std::string& forKey) {
    // The time the core took does not count against the record's write.
    runtime::fiber::DeadlineScope afterCore(runtime::RequestDeadline(std::chrono::steady_clock::now()));
    std::string error;
    if (ledger::RecordCoreRefusal(ledger, result.orderID, refusal, &error)) return result;
    logging::Error("Payment order credit " + std::string(refusal) + " by core, and that not recorded (" + error +
                   "); the agent is answered the internal error, order id: " + std::to_string(result.orderID) + ", " +
                   forKey);
    result.outcome = OrderOutcome::Failed;
    return result;
}

CreatedOrder createOrder(ledger::Ledger& ledger, const OrderRequest& r) {
    CreatedOrder result;
    const std::string forKey = "transaction_id: " + r.transactionID + ", payment system: " + r.name;
    if (!fitsOrderTextColumn(r.name) || !fitsOrderTextColumn(r.transactionID)) {
        logging::Error("Payment not created, the transaction key or payment system name is not UTF-8 text of at most " +
                       std::to_string(kOrderTextColumnChars) + " characters, " + forKey);
        return result;
    }
    // Under the key's lock, an earlier insert under the key of unknown
    // outcome settled: until then an order stored now could be a second one
    // of the payment. Whatever becomes of the process once its intent is
    // begun, a restart finds the order and what it may carry.
    std::string refused;
    ledger::OrderIntent intent(ledger, r.name, r.transactionID, &refused);
    if (!refused.empty()) {
        logging::Error("Payment not created, " + refused);
        return result;
    }
    DuplicateCheck dup = FindDuplicate(ledger, r.transactionID, r.name);
    if (dup.status == DuplicateStatus::Failed) return result;
    if (dup.status == DuplicateStatus::Found) {
        result.outcome = OrderOutcome::Duplicate;
        result.orderID = dup.order.ID;
        return result;
    }
    if (!IsCreditableAmount(r.amount)) {
        logging::Error("Payment not created, the amount is not a positive number: " + FormatAmount(r.amount) + ", " +
                       forKey);
        return result;
    }

    db::PaymentOrder order;
    order.PaymentSystemName = r.name;
    order.PersonalAccountID = r.accountID;
    order.Amount = r.amount;
    order.IsoCurrencyCode = r.currencyID;
    order.TransactionID = r.transactionID;
    order.State = db::order_state::wait;
    order.PaymentSystemType = 0;
    order.TransactionTime = r.transactionTime;
    // A credit that cannot begin now (credits stopped while the instance lock
    // is taken again, the hold file failed) is refused before anything is
    // written: the agent is answered as for a database failure and repeats.
    // Without the order's intent in the hold file (the file failed, no worker
    // free to save it) no order is stored. From here an exception that
    // unwinds through the payment records no outcome: the intent stays open,
    // resolved by what is stored under the key as one of an earlier run.
    if (!intent.Begin(order, &refused)) {
        logging::Error("Payment not created, " + refused);
        return result;
    }
    // Stored with its key in one statement, before anything leaves for the
    // core: a repeat of the request finds it whatever happens next.
    const core::CorePayment payment = creditOf(r);
    std::string insertError;
    db::SentWrite sent;
    order.ID = db::InsertKeyedPaymentOrder(order, &insertError, &sent);
    // Not stored, it may be stored all the same: its intent stays open until
    // the order is looked for again (an insert sent and not refused may still
    // be carried out by the session that ran it, until that session is
    // ended). One found then is held not sent, with this credit: none of it
    // left. Stored, the intent is closed with its credit's outcome recorded,
    // however this returns.
    if (order.ID < 0 && insertError == db::kErrFencedInsert) {
        // The instance lock was taken again since (by another server, or by
        // this one after a loss): whatever is stored under the key now is
        // another payment's, never this one's.
        intent.NothingStored();
        logging::Error("Payment not created, the instance lock was taken again since this payment began (by another "
                       "server, or by this one after it was lost): nothing stored or sent, " + forKey);
        return result;
    }
    const bool unknown = order.ID < 0 && sent.Unknown(insertError);
    ledger::Transfer* credit = intent.Inserted(order.ID, payment, unknown, unknown ? sent.session : std::string());
    if (!credit) {
        logging::Error("Payment order not stored, nothing sent to core: " + forKey);
        return result;
    }
    result.outcome = OrderOutcome::Created;
    result.orderID = order.ID;

    // Whatever the core did, the payment is never posted again from here: a
    // repeat of the request finds the order as a duplicate. The order must be
    // stored for good before the credit leaves (its intent names it). A
    // credit that cannot begin waits, parked, within the request's deadline.
    std::string notBegun;
    switch (credit->Send(requestDeadline(), &notBegun)) {
        case core::PaymentOutcome::Accepted:
            break;
        case core::PaymentOutcome::Unknown:
            logging::Error("Payment sent to core without a reply, its outcome is unknown, order id: " +
                           std::to_string(order.ID));
            return recordRefusal(ledger, result, db::kCoreNoReply, forKey);
        case core::PaymentOutcome::NotReached:
            // Nothing of it reached the core: held not sent, and sent once
            // the core answers. The agent is answered as for a payment made
            // once every server can tell so: the hold in the database, and
            // the core not reached recorded (its repeats are then answered
            // alike, before the credit is sent and after). Otherwise our own
            // failure: the internal error, and the held credit is sent all
            // the same.
            if (holdUnsent(order, *credit, "the core was not reached", forKey,
                           "Payment created but not sent to core, try after delay, ",
                           "; the core was not reached: held not sent, it is sent once the core answers") !=
                Held::InDatabase) {
                result.outcome = OrderOutcome::Failed;
                return result;
            }
            return recordRefusal(ledger, result, db::kCoreNotReached, forKey);
        case core::PaymentOutcome::NotBegun:
            // Our own refusal, not the core's: never answered as a payment
            // made. The agent repeats; its repeat finds the order, answered
            // as paid once the held credit has been sent.
            holdUnsent(order, *credit, notBegun, forKey,
                       "Payment order credit not sent to core (" + notBegun +
                           "); held not sent, it is sent once credits may be sent again, ");
            result.outcome = OrderOutcome::Failed;
            return result;
        default:
            logging::Error("Payment created but not sent to core, try after delay, order id: " +
                           std::to_string(order.ID));
            return recordRefusal(ledger, result, db::kCoreRefused, forKey);
    }
    result.credited = true;
    // The time the core took does not count against the state's write.
    runtime::fiber::DeadlineScope afterCore(runtime::RequestDeadline(std::chrono::steady_clock::now()));
    int64_t found = 0;
    std::string error;
    switch (credit->WriteState(order, db::order_state::wait, 1, &found, &error)) {
        case db::StateWrite::Written:
            break;
        case db::StateWrite::Failed:
            // Still `wait` in the database: held, so that a cancellation knows it was credited.
            logging::Error("Payment order " + std::to_string(order.ID) + " credited by core, but its state not saved");
            break;
        case db::StateWrite::Moved:
            // Changed by someone else while its credit was under way.
            logging::Error("Payment order " + std::to_string(order.ID) + " credited by core, but found in state " +
                           std::to_string(found) + ", not wait; its state left as it is, settle it by hand, " + forKey);
            result.outcome = OrderOutcome::Failed;
            break;
    }
    // Its credit intent was closed when the state was written (WriteState);
    // the transfer's wait mark ends, then the order intent (intent).
    return result;
}

}  // namespace

DuplicateCheck FindDuplicate(ledger::Ledger& ledger, const std::string& transactionID, const std::string& orderName) {
    DuplicateCheck check;
    std::string error;
    auto failed = [&] {
        logging::Error("Duplicate check failed for transaction_id: " + logging::Bounded(transactionID) +
                       ", payment system: " + orderName + ": " + error);
        check.status = DuplicateStatus::Failed;
        return check;
    };
    if (db::SelectPaymentOrderTransactionID(transactionID, orderName, check.order, &error)) {
        check.status = DuplicateStatus::Found;
        // A waiting order is a payment made only where the database says the
        // core refused its credit or was not reached (as for a payment made);
        // any other (its credit under way, held back by our own refusal, its
        // outcome not recorded) is not: the agent is asked to repeat.
        if (check.order.State != db::order_state::wait) return check;
        std::optional<bool> refused = refusalRecorded(check.order.ID, &error);
        if (!refused) return failed();
        TransactionKeyLock lock(ledger);
        if (!*refused && lock.Lock(orderName, transactionID, &error)) {
            // Its credit may be under way in this process (under the pair's
            // lock, which this caller may hold already): its outcome is
            // awaited, then read again.
            if (!db::SelectPaymentOrderTransactionID(transactionID, orderName, check.order, &error)) return failed();
            if (check.order.State != db::order_state::wait) return check;
            refused = refusalRecorded(check.order.ID, &error);
            if (!refused) return failed();
        }
        if (!*refused) {
            logging::Warn("Payment with transaction_id: " + logging::Bounded(transactionID) + ", payment system: " +
                          orderName + ", already exists, its credit not sent yet or its outcome not recorded, "
                          "order id: " + std::to_string(check.order.ID));
            check.status = DuplicateStatus::Failed;
        }
        return check;
    }
    check.order = db::PaymentOrder{};
    if (!db::IsNoRows(error)) return failed();
    check.status = DuplicateStatus::New;
    return check;
}

bool UniversalOrderNameAllowed(const std::string& name, std::string_view path) {
    // The reserved names in their comparison form, folded once: they are
    // ASCII, so folding them asks nothing of the database.
    static const std::vector<std::pair<std::string, const char*>> reserved = [] {
        std::vector<std::pair<std::string, const char*>> out;
        for (const char* listed : dictionary::kOrderNames) {
            std::string folded;
            FoldTextKey(listed, folded, nullptr);
            out.emplace_back(std::move(folded), listed);
        }
        return out;
    }();
    const auto refuse = [&path](const std::string& why) {
        logging::Error("Universal agent request refused, path " + logging::Bounded(path) + ": " + why);
        return false;
    };
    std::string folded, error;
    if (!FoldTextKey(name, folded, &error))
        return refuse("its payment system name could not be compared with the reserved order names: " + error);
    for (const auto& [other, listed] : reserved)
        if (other == folded) return refuse(std::string("its payment system name is the order name ") + listed +
                                           " of another protocol");
    return true;
}

// ---- order creation ----

CreatedOrder CreatePaymentOrderAndSendToCore(ledger::Ledger& ledger, const std::string& paymentSystemName,
                                             int64_t accountID, double amount, int64_t currencyID,
                                             const std::string& transactionID, int64_t turnOnInet,
                                             int64_t paymentMethodID) {
    return createOrder(ledger, {paymentSystemName, accountID, amount, currencyID, transactionID, 0, turnOnInet,
                                paymentMethodID, true});
}

CreatedOrder CreatePaymentOrderWithTimeAndSendToCore(ledger::Ledger& ledger, const std::string& paymentSystemName,
                                                     int64_t accountID, double amount, int64_t currencyID,
                                                     const std::string& transactionID, int64_t transactionTime,
                                                     int64_t turnOnInet, int64_t paymentMethodID) {
    return createOrder(ledger, {paymentSystemName, accountID, amount, currencyID, transactionID, transactionTime,
                                turnOnInet, paymentMethodID, false});
}

}  // namespace osmp
