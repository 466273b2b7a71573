#include "payments/checker.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "agents/common.hpp"
#include "core/client.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "dictionary/order_names.hpp"
#include "http/client_address.hpp"
#include "http/reply.hpp"
#include "json/json.hpp"
#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "ledger/transfer.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "payments/one_credit.hpp"
#include "payments/payments.hpp"
#include "payments/provider_names.hpp"
#include "runtime/fiber.hpp"
#include "runtime/request_deadline.hpp"
#include "sys/wall_clock.hpp"
#include "text/strconv.hpp"

namespace payments {

namespace {

constexpr int kStateWriteAttempts = 3;
std::atomic<long long> g_writePauseMs{1000};

// The checkers' sleeps, which StopCheckers cuts short.
std::mutex g_sleepMu;
std::condition_variable g_sleepCv;
bool g_stopping = false;
std::chrono::milliseconds g_minute = std::chrono::minutes(1);
std::chrono::milliseconds g_retry = std::chrono::seconds(60);

// False when the checkers are being stopped.
bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(g_sleepMu);
    return !g_sleepCv.wait_for(lock, d, [] { return g_stopping; });
}

bool stopping() {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    return g_stopping;
}

std::chrono::milliseconds unit(bool retry) {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    return retry ? g_retry : g_minute;
}

bool sleepMinutes(int64_t minutes) {
    const std::chrono::milliseconds minute = unit(false);
    for (int64_t left = minutes; left > 0;) {
        int64_t chunk = std::min<int64_t>(left, 1000000);  // keeps the product in range
        if (!sleepFor(minute * chunk)) return false;
        left -= chunk;
    }
    return true;
}

// The checkers' whole-number settings; false (logged) when unusable.
// A whole-number setting of the checkers; false, with the system's line and
// one naming the key and the value, when it is not one (the checker then
// does not run).
bool readSetting(const char* key, const std::string& raw, int64_t& out, bool mayBeNegative) {
    std::string error;
    const bool number = text::ParseInt(raw, out, &error);
    if (number && (out >= 0 || mayBeNegative)) return true;
    if (number) error = "strconv.ParseInt: parsing \"" + raw + "\": negative checker delay";
    logging::Error("Error in checker payments module: " + error);
    logging::Error(std::string(key) + " is not a whole number" + (mayBeNegative ? "" : " from 0 up") + ": " +
                   (raw.empty() ? "(unset)" : raw) + "; the checker is not started");
    return false;
}

void logResult(db::OrderState result, int64_t id) {
    const std::string text = std::to_string(id);
    switch (result) {
        case db::order_state::success:
            logging::Info("Payment order success: " + text);
            break;
        case db::order_state::error:
            logging::Info("Payment order error: " + text);
            break;
        default:
            logging::Info("Payment order wait: " + text);
            break;
    }
}

// Writes the order's state, trying again after a pause when the write fails.
bool writeState(const db::PaymentOrder& order) {
    for (int attempt = 1;; ++attempt) {
        std::string error;
        if (db::UpdatePaymentOrders(order, &error)) return true;
        if (attempt == kStateWriteAttempts) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_writePauseMs.load()));
    }
}

// Writes a settled order's state only from `wait`, the state it was read in,
// trying again after a pause while the database fails. A state set meanwhile
// (by hand, say) is left as it is: Moved, with the state found in *found
// (-1: the order is gone).
db::StateWrite writeSettledState(const db::PaymentOrder& order, int64_t* found) {
    const int64_t target = order.State.value_or(db::order_state::error);
    for (int attempt = 1;; ++attempt) {
        std::string error;
        const db::StateWrite w = db::UpdatePaymentOrderFrom(order, db::order_state::wait, 1, found, &error);
        // A try whose outcome was not known may have written it.
        if (w == db::StateWrite::Moved && *found == target) return db::StateWrite::Written;
        if (w != db::StateWrite::Failed) return w;
        logging::Error(error);
        if (attempt == kStateWriteAttempts) return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_writePauseMs.load()));
    }
}

// The created bound of a pass: now minus the window, kept within range.
int64_t createdBound(int64_t hours) {
    const int64_t now = sys::UnixSeconds();
    constexpr int64_t kMaxHours = std::numeric_limits<int64_t>::max() / 3600 / 2;
    hours = std::clamp<int64_t>(hours, -kMaxHours, kMaxHours);
    return now - hours * 3600;
}

int64_t parseWhole(const std::string& text) {
    int64_t value = 0;
    if (!text::ParseInt(text, value, nullptr)) return 0;
    return value;
}

}  // namespace

bool WriteOrderState(const db::PaymentOrder& order) { return writeState(order); }

void StopCheckers(ledger::Ledger& ledger) {
    {
        std::lock_guard<std::mutex> lock(g_sleepMu);
        g_stopping = true;
    }
    g_sleepCv.notify_all();
    ledger::PauseHeldOrdersWriter(ledger, true);
}

void StopForShutdown(ledger::Ledger& ledger) { StopCheckers(ledger); }

void ResumeCheckers(ledger::Ledger& ledger) {
    {
        std::lock_guard<std::mutex> lock(g_sleepMu);
        g_stopping = false;
    }
    ledger::PauseHeldOrdersWriter(ledger, false);
}

void SetCheckerUnitsForTests(std::chrono::milliseconds minute, std::chrono::milliseconds retry) {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_minute = minute;
    g_retry = retry;
}

void SetStateWriteRetryPauseForTests(std::chrono::milliseconds pause) { g_writePauseMs = pause.count(); }

void LogSettleResult(db::OrderState result, int64_t orderID) { logResult(result, orderID); }

double ReadPaymentFee(const core::PaymentSystem& ps) {
    double fee = 0;
    if (!text::ParseFloat(ps.Find(core::kItemPaymentFee), fee, nullptr, 64)) {
        logging::Info("Payment fee not setted");
        fee = 0;
    }
    return fee;
}

db::OrderState CreditPaidOrder(const db::PaymentOrder& order, const core::PaymentSystem& ps, double fee,
                               ledger::Transfer& credit) {
    core::CorePayment payment;
    payment.AccountID = order.PersonalAccountID;
    payment.PaymentIncurrency = order.Amount - (fee / 100) * order.Amount;
    payment.CurrencyID = order.IsoCurrencyCode;
    payment.ActualDate = core::ActualDateNow();
    payment.BurnTime = 0;
    payment.Method = parseWhole(ps.Find(kItemPaymentMethodID));
    payment.TurnOnInet = parseWhole(ps.Find(kItemTurnOnInet));
    const std::string id = std::to_string(order.ID);
    if (!std::isfinite(payment.PaymentIncurrency) || payment.PaymentIncurrency < 0) {
        // A fee that is no usable number: a credit of NaN, of an infinite or
        // of a negative amount is never posted. The order waits for the
        // settings to be mended.
        logging::Error("Payment order not credited, the amount to credit is not a number of 0 or more: " + id);
        return db::order_state::wait;
    }
    // One provider payment credits one order: the look for its other orders
    // and the credit under the transaction's lock; from its intent on, the
    // ledger shows the credit to the next look.
    const TransactionClaim claim(credit.InLedger(), order);
    if (!claim.Allowed()) return db::order_state::wait;
    std::string notBegun;
    // Once the core took it, its outcome is recorded where the order's state
    // is written (SettleOrder), by the same transfer.
    credit.SetPayment(payment);
    switch (credit.Send({}, &notBegun)) {
        case core::PaymentOutcome::Accepted:
            return db::order_state::success;
        case core::PaymentOutcome::Unknown:
            logging::Error("Payment order credit sent without a reply from the core, outcome unknown; left waiting "
                           "and not credited again: " + id);
            return db::order_state::wait;
        case core::PaymentOutcome::NotBegun:
            // Our own refusal: the order waits for the next settlement.
            logging::Error("Payment order not credited, no credit may be sent now (" + notBegun +
                           "), left waiting: " + id);
            return db::order_state::wait;
        default:
            logging::Error("Payment order not credited by the core, left waiting: " + id);
            return db::order_state::wait;
    }
}

db::OrderState SettleOrder(ledger::Ledger& ledger, const db::PaymentOrder& order, CheckFunc check) {
    const std::string id = std::to_string(order.ID);
    const ledger::Gate gate = ledger::MayMove(ledger, ledger::Move::Credit, order);
    if (gate.verdict == ledger::Verdict::Barred) {
        // Not asked about while it could not be credited: it waits for the
        // next settlement (a later pass, the provider's next notification).
        if (gate.bar == ledger::Bar::FileUnread)
            logging::Error("Payment order left waiting, the payment hold file could not be read: " + id);
        else
            logging::Error("Payment order left waiting, no credit may be sent now (" + gate.reason + "): " + id);
        return db::order_state::wait;
    }
    if (gate.verdict == ledger::Verdict::Held && gate.kind == ledger::HoldKind::CreditedUnwritten) {
        // Already credited: never asked about or credited again, only written
        // (from the state it was read in).
        switch (ledger::Transfer(ledger, ledger::Move::Credit, order.ID).WriteHeldState(order, kStateWriteAttempts)) {
            case db::StateWrite::Written:
                return db::order_state::success;
            case db::StateWrite::Moved:
                return db::order_state::wait;
            case db::StateWrite::Failed:
                break;
        }
        logging::Error("Payment order credited, its state still not written; not checked again: " + id);
        return db::order_state::wait;
    }
    if (gate.verdict == ledger::Verdict::Held) {
        logging::Error("Payment order credit outcome unknown, not checked again until reconciled: " + id);
        return db::order_state::wait;
    }
    if (core::GetAllPaymentSystems().empty()) {
        // No settings loaded yet (or the core has none): every status check
        // would fail its order for want of its entry. The order waits.
        logging::Error("Payment-system settings not loaded, payment order left waiting: " + id);
        return db::order_state::wait;
    }
    // The transaction id the order carries in the database.
    std::optional<std::string> storedTransaction;
    {
        // Read before the order's lock was taken (a recurrent charge's order,
        // say), or by another server, it may be settled by now.
        db::PaymentOrder fresh;
        std::string error;
        if (!db::SelectPaymentOrder(id, fresh, &error)) {
            logging::Error("Payment order left waiting, its state could not be read: " + id);
            return db::order_state::wait;
        }
        storedTransaction = fresh.TransactionID;
        const int64_t now = fresh.State.value_or(db::order_state::error);
        if (now != db::order_state::wait) {
            logging::Info("Payment order no longer waiting, nothing to check: " + id);
            if (now == db::order_state::error || now == db::order_state::success) return db::OrderState(now);
            return db::order_state::wait;
        }
    }
    // The credit the check sends, if it sends one, and the record of what
    // became of the order's state: one transfer. Once the core took it, the
    // order is paid, whatever the check made of the rest. An exception that
    // unwinds through it records nothing (its intent stays open).
    ledger::Transfer credit(ledger, ledger::Move::Credit, order.ID);
    db::OrderState result = check(order, credit);
    if (result != db::order_state::success && credit.Accepted()) result = db::order_state::success;
    if (result != db::order_state::error && result != db::order_state::success) return db::order_state::wait;
    // The time the provider and the core took does not count against the state's write.
    runtime::fiber::DeadlineScope afterPeers(runtime::RequestDeadline(std::chrono::steady_clock::now()));
    db::PaymentOrder updated = order;
    updated.State = result;
    int64_t found = -1;
    const db::StateWrite write = writeSettledState(updated, &found);
    if (result == db::order_state::success) {
        // A transaction id the write was to store besides the state is held with it.
        const bool newTransaction = updated.TransactionID && updated.TransactionID != storedTransaction;
        credit.Record(write, newTransaction ? *updated.TransactionID : std::string());
    }
    if (write == db::StateWrite::Written) return result;
    if (write == db::StateWrite::Moved) {
        // Set by hand (or settled elsewhere) while the provider was asked: left as it is.
        logging::Error("Payment order state " + std::to_string(found) + " found where " +
                       std::to_string(db::order_state::wait) + " was read and " + std::to_string(result) +
                       " was still to be written, left as it is: " + id);
        return found == db::order_state::success || found == db::order_state::error ? db::OrderState(found)
                                                                                    : db::order_state::wait;
    }
    if (result == db::order_state::success) {
        logging::Error("Payment order credited, but its state not written; it is not credited again: " + id);
    } else {
        logging::Error("Payment order state not written: " + id);
    }
    return result;
}

bool CheckerPass(ledger::Ledger& ledger, int64_t createdMaxHours, std::string* error) {
    // The states held to be written first: whatever the order's kind; and the
    // unknown holds of orders settled by hand meanwhile end.
    ledger::SettleHolds(ledger);
    std::vector<db::PaymentOrder> orders;
    if (!db::SelectPaymentOrders(db::order_state::wait, createdBound(createdMaxHours), orders, error)) return false;
    for (const auto& order : orders) {
        if (ledger::NoNewWork(ledger)) break;
        CheckFunc check = FindCheckFunc(order.PaymentSystemName);
        if (!check) continue;
        // Settled as it stands once its lock is held (one it cannot read,
        // SettleOrder leaves waiting).
        LockedOrder locked(ledger, order.ID);
        logging::Info("Checking payment order: " + std::to_string(order.ID));
        logResult(SettleOrder(ledger, locked.read == db::Lookup::Found ? locked.order : order, check), order.ID);
    }
    return true;
}

namespace {

// The first pass waits for the first load of the payment-system settings
// (answered or not), so a restart spends no pass on an empty list. False
// when the checkers are stopped meanwhile.
bool waitForSettings() {
    while (!core::WaitFirstSettingsLoad(std::chrono::milliseconds(100)))
        if (stopping()) return false;
    return !stopping();
}

}  // namespace

void Checker(ledger::Ledger& ledger) {
    int64_t delay = 0, createdMax = 0;
    if (!readSetting("payment_orders_checker_delay", CurrentSettings()->checker_delay, delay, false)) return;
    if (!readSetting("payment_orders_checker_created_max", CurrentSettings()->checker_created_max, createdMax, true)) return;
    if (!waitForSettings()) return;
    while (!stopping()) {
        std::string error;
        if (!CheckerPass(ledger, createdMax, &error)) {
            logging::Debug("Nothing to check or error: " + error);
            if (!sleepFor(unit(true))) return;
            continue;
        }
        if (!sleepMinutes(delay)) return;
    }
}

void RecurrentPaymentsCheckerPass(ledger::Ledger& ledger) {
    // A card is charged only when its payment may be credited at once: the
    // charges wait for the next pass.
    if (const ledger::Gate gate = ledger::MayMove(ledger, ledger::Move::Credit);
        gate.verdict == ledger::Verdict::Barred) {
        logging::Error("Recurrent payments not charged in this pass, no credit may be sent now: " + gate.reason);
        return;
    }
    std::vector<db::CustomerRecurrentPayment> rows;
    std::string error;
    if (!db::SelectCustomerRecurrentPayments(sys::UnixSeconds(), rows, &error)) {
        logging::Debug("Nothing to check or error: " + error);
        return;
    }
    for (const auto& row : rows) {
        if (ledger::NoNewWork(ledger) || ledger::MayMove(ledger, ledger::Move::Credit).verdict == ledger::Verdict::Barred)
            break;
        RecurrentFunc charge = FindRecurrentFunc(row.PaymentSystemName);
        if (!charge) continue;
        AccountChargeLock lock(ledger, row.AccountID);
        logging::Info("Processing recurrent payment for account: " + std::to_string(row.AccountID) +
                      ", payment system: " + row.PaymentSystemName);
        logging::Info(charge(ledger, row) ? "Success recurrent payment" : "Failed recurrent payment");
    }
}

void RecurrentPaymentsChecker(ledger::Ledger& ledger) {
    int64_t delay = 0;
    if (!readSetting("payment_orders_checker_delay", CurrentSettings()->checker_delay, delay, false)) return;
    if (!waitForSettings()) return;
    while (!stopping()) {
        RecurrentPaymentsCheckerPass(ledger);
        if (!sleepMinutes(delay)) return;
    }
}

void CheckPaymentImmediately(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    resp.headers.Set("Content-Type", "application/json");
    const std::string orderId = req.Query("orderId");
    if (orderId.empty()) {
        logging::Error("callbacks/checkpayment : Url Param 'orderId' is missing");
        return;
    }
    const std::string kOrderName = dictionary::OrderName("sberbank");
    db::PaymentOrder order;
    std::string error;
    std::optional<LockedOrder> locked;
    bool found = db::SelectPaymentOrderTransactionID(orderId, kOrderName, order, &error);
    if (found) {
        // The order as it stands once its lock is held.
        locked.emplace(ledger, order.ID);
        found = locked->read == db::Lookup::Found;
        order = locked->order;
        error = locked->error;
    }
    if (!found) {
        // No such order is told at Info as ever; a database that could not
        // answer is an Error, and nothing is checked or credited.
        if (db::IsNoRows(error)) {
            logging::Info(error);
        } else {
            logging::Error("OrderId: " + logging::Bounded(orderId) + ", not checked, the order could not be read: " +
                           error);
        }
    } else if (int64_t state = order.State.value_or(db::order_state::error);
               state == db::order_state::error || state == db::order_state::success) {
        logging::Info("OrderId: " + logging::Bounded(orderId) + ", in Error or OK state, nothing to check.");
    } else if (state != db::order_state::wait) {
        logging::Info("OrderId: " + logging::Bounded(orderId) + ", in state " + std::to_string(state) + ", nothing to check.");
    } else if (CheckFunc check = FindCheckFunc(order.PaymentSystemName);
               order.PaymentSystemName != kOrderName || !check) {
        // The names compare without regard to letter case in the database;
        // only an order of Sberbank acquiring itself is settled here.
        logging::Info("OrderId: " + logging::Bounded(orderId) + ", not an order of " + kOrderName + ", nothing to check.");
    } else {
        logging::Info("Checking payment order: " + std::to_string(order.ID));
        logResult(SettleOrder(ledger, order, check), order.ID);
    }
    locked.reset();  // released before the customer is sent on
    http::Redirect(resp, CurrentSettings()->portal.url, 303);
}

}  // namespace payments
