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
#include "core/holds.hpp"
#include "core/holds_kept.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "dictionary/order_names.hpp"
#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "http/reply.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/payments.hpp"
#include "payments/provider_names.hpp"
#include "payments/unsent_credits.hpp"
#include "runtime/fiber.hpp"
#include "runtime/request_deadline.hpp"
#include "text/strconv.hpp"

namespace payments {

namespace {

concurrent::KeyLocks& settlementLocks() {
    static auto* locks = new concurrent::KeyLocks;
    return *locks;
}

std::string orderKey(int64_t id) { return "order " + std::to_string(id); }
std::string accountKey(int64_t id) { return "account " + std::to_string(id); }

constexpr int kStateWriteAttempts = 3;
std::atomic<long long> g_writePauseMs{1000};

// The checkers' sleeps, which StopCheckers cuts short.
std::mutex g_sleepMu;
std::condition_variable g_sleepCv;
bool g_stopping = false;
std::chrono::milliseconds g_minute = std::chrono::minutes(1);
std::chrono::milliseconds g_retry = std::chrono::seconds(60);
std::chrono::milliseconds g_heldRetry = std::chrono::seconds(5);
// Set by the graceful stop for good: no pass takes up another order.
std::atomic<bool> g_noNewWork{false};
// Set to wake the held-orders writer before its pause is over.
bool g_heldWake = false;
std::atomic<KeptTransactionsStore> g_keptStore{nullptr};

// False when the checkers are being stopped.
bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(g_sleepMu);
    return !g_sleepCv.wait_for(lock, d, [] { return g_stopping; });
}

bool stopping() {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    return g_stopping;
}

bool noNewWork() { return g_noNewWork.load(std::memory_order_acquire); }

std::chrono::milliseconds heldRetry() {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    return g_heldRetry;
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

// The created bound of a pass: now minus the window, kept within range.
int64_t createdBound(int64_t hours) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    constexpr int64_t kMaxHours = std::numeric_limits<int64_t>::max() / 3600 / 2;
    hours = std::clamp<int64_t>(hours, -kMaxHours, kMaxHours);
    return now - hours * 3600;
}

int64_t parseWhole(const std::string& text) {
    int64_t value = 0;
    if (!text::ParseInt(text, value, nullptr)) return 0;
    return value;
}

std::optional<int64_t> orderStateOf(int64_t id) {
    db::PaymentOrder order;
    std::string error;
    if (db::SelectPaymentOrder(std::to_string(id), order, &error)) return order.State.value_or(db::order_state::error);
    if (db::IsNoRows(error)) return -1;
    return std::nullopt;
}

std::optional<core::holds::KeyedOrder> orderOfKey(const std::string& name, const std::string& transactionID) {
    db::PaymentOrder order;
    std::string error;
    if (db::SelectPaymentOrderTransactionID(transactionID, name, order, &error))
        return core::holds::KeyedOrder{order.ID, order.State.value_or(db::order_state::error)};
    if (db::IsNoRows(error)) return core::holds::KeyedOrder{};
    return std::nullopt;
}

// Writes the state of an order the core credited (or reversed) whose state
// could not be written then, and closes its hold; nothing is sent to the
// core. False when the database failed again: the hold stays for a later try
// (as it does, without a write, for an order that is not found).
// Under the order's transaction key lock (an agent's cancellation holds it)
// and its settlement lock, so that no cancellation or settlement of the
// order runs meanwhile.
bool writeHeldState(int64_t id) {
    using core::holds::Kind;
    const std::string ref = std::to_string(id);
    LockedOrder locked(id, LockedOrder::AgentKey{});
    if (locked.read != db::Lookup::Found) return locked.read == db::Lookup::Missing;
    db::PaymentOrder& order = locked.order;
    std::string error;
    const bool reversed = core::holds::Has(Kind::ReversedUnwritten, id);
    if (!reversed && !core::holds::Has(Kind::CreditedUnwritten, id)) return true;  // written meanwhile
    const int64_t now = order.State.value_or(db::order_state::error);
    const int64_t target = reversed ? db::order_state::canceled : db::order_state::success;
    // What the state may be before it: waiting, or success for a reversal.
    const bool before = now == db::order_state::wait || (reversed && now == db::order_state::success);
    if (before) {
        order.State = target;
        // The transaction id the failed write was to store with the state.
        if (!reversed)
            if (std::optional<std::string> txn = core::holds::CreditedTransaction(id)) order.TransactionID = *txn;
        int64_t found = -1;
        switch (db::UpdatePaymentOrderFrom(order, now, 1, &found, &error)) {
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
                return false;
        }
    } else if (now != target) {
        // Set by hand meanwhile: left as it is.
        logging::Warn("Payment order state " + std::to_string(now) + " found where " + std::to_string(target) +
                      " was still to be written, left as it is: " + ref);
    }
    if (reversed) core::holds::Clear(Kind::ReversedUnwritten, id);
    core::holds::Clear(Kind::CreditedUnwritten, id);
    return true;
}

}  // namespace

bool SettleHeldOrders(bool sendHeldCredits) {
    using core::holds::Kind;
    if (!core::holds::Known()) return true;
    core::holds::ResolvePending(orderStateOf, orderOfKey);
    std::vector<int64_t> ids = core::holds::List(Kind::ReversedUnwritten);
    for (int64_t id : core::holds::List(Kind::CreditedUnwritten))
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    for (int64_t id : ids) {
        if (noNewWork()) return true;
        if (!writeHeldState(id)) return false;  // the database failed again: the rest wait for the next try
    }
    if (!sendHeldCredits) return core::holds::NotSentCredits().empty() && !core::holds::Pending();
    // The transaction ids providers' returns brought while their orders could
    // not take them: stored now, for this pass to settle the orders by.
    const KeptTransactionsStore store = g_keptStore.load();
    const bool kept = core::holds::KeptTransactions().empty() || (store && store(noNewWork));
    // The credits our own refusals held back (of this server, and of any
    // other through the database), once they may be sent.
    const bool sent = SettleUnsentCredits(noNewWork) && kept;
    return sent && !core::holds::Pending();
}

bool WriteOrderState(const db::PaymentOrder& order) { return writeState(order); }

bool HeldOrdersLeft() {
    using core::holds::Kind;
    return core::holds::Pending() || !core::holds::List(Kind::CreditedUnwritten).empty() ||
           !core::holds::List(Kind::ReversedUnwritten).empty() || !core::holds::NotSentCredits().empty() ||
           !core::holds::KeptTransactions().empty();
}

namespace {

// The writer's pause, cut short by the stop and by WakeHeldOrdersWriter
// (true: woken so); false when the checkers are being stopped.
bool heldPause(std::chrono::milliseconds d, bool& woken) {
    std::unique_lock<std::mutex> lock(g_sleepMu);
    g_sleepCv.wait_for(lock, d, [] { return g_stopping || g_heldWake; });
    woken = g_heldWake;
    g_heldWake = false;
    return !g_stopping;
}

}  // namespace

void SetKeptTransactionsStore(KeptTransactionsStore store) { g_keptStore.store(store); }

void WakeHeldOrdersWriter() {
    {
        std::lock_guard<std::mutex> lock(g_sleepMu);
        g_heldWake = true;
    }
    g_sleepCv.notify_all();
}

void HeldOrdersWriter() {
    // While the database keeps failing, the pause doubles up to a minute;
    // credits that may be sent again after a stop wake it at once.
    int failures = 0;
    core::holds::SetNotSentWaker(WakeHeldOrdersWriter);
    for (;;) {
        const auto pause = std::min<std::chrono::milliseconds>(heldRetry() * (1 << std::min(failures, 4)),
                                                              std::max<std::chrono::milliseconds>(heldRetry(),
                                                                                                  std::chrono::minutes(1)));
        bool woken = false;
        if (!heldPause(pause, woken) || noNewWork()) return;
        if (woken) failures = 0;
        // While this server may credit, it looks for what other servers held
        // back as well (in the database).
        if (!HeldOrdersLeft() && !core::holds::MovesBarred().reason.empty()) {
            failures = 0;
            continue;
        }
        failures = SettleHeldOrders() ? 0 : failures + 1;
    }
}

void ResolveOrderIntents() {
    core::holds::ResolveIntents(orderStateOf, orderOfKey);
    // The held credits are sent by the writer, which starts next: a core that
    // hangs does not hold up the start.
    SettleHeldOrders(false);
}

OrderLock::OrderLock(int64_t orderID) : concurrent::KeyLock(settlementLocks(), orderKey(orderID)) {}

OrderLock::OrderLock(int64_t orderID, std::try_to_lock_t)
    : concurrent::KeyLock(settlementLocks(), orderKey(orderID), std::try_to_lock) {}

AccountChargeLock::AccountChargeLock(int64_t accountID) : concurrent::KeyLock(settlementLocks(), accountKey(accountID)) {}

AccountChargeLock::AccountChargeLock(int64_t accountID, std::try_to_lock_t)
    : concurrent::KeyLock(settlementLocks(), accountKey(accountID), std::try_to_lock) {}

SettlementKeyLock::SettlementKeyLock(const std::string& key) : concurrent::KeyLock(settlementLocks(), "key " + key) {}

LockedOrder::LockedOrder(int64_t orderID, const std::string& transaction) {
    if (!transaction.empty()) transaction_.emplace(transaction);
    readOrder(orderID);
}

LockedOrder::LockedOrder(int64_t orderID, AgentKey) {
    // The order as read before its locks: only to learn the agent's key.
    if (!db::SelectPaymentOrder(std::to_string(orderID), order, &error) && !db::IsNoRows(error)) return;
    if (order.TransactionID && !order.TransactionID->empty() &&
        !agentKey_.Lock(order.PaymentSystemName, *order.TransactionID, &error))
        return;
    readOrder(orderID);
}

void LockedOrder::readOrder(int64_t orderID) {
    lock_.emplace(orderID);
    error.clear();
    order = db::PaymentOrder{};
    const bool found = db::SelectPaymentOrder(std::to_string(orderID), order, &error);
    read = db::LookupOf(found, error);
}

bool LoadOrderHolds(const std::string& path, std::string* error) { return core::holds::Load(path, error); }

void StopCheckers() {
    {
        std::lock_guard<std::mutex> lock(g_sleepMu);
        g_stopping = true;
    }
    g_sleepCv.notify_all();
}

void StopForShutdown() {
    g_noNewWork.store(true, std::memory_order_release);
    StopCheckers();
}

void ResumeCheckers() {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_stopping = false;
}

void SetCheckerUnitsForTests(std::chrono::milliseconds minute, std::chrono::milliseconds retry) {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_minute = minute;
    g_retry = retry;
}

void SetStateWriteRetryPauseForTests(std::chrono::milliseconds pause) { g_writePauseMs = pause.count(); }

void SetHeldRetryPauseForTests(std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_heldRetry = pause;
}

void LogSettleResult(db::OrderState result, int64_t orderID) { logResult(result, orderID); }

double ReadPaymentFee(const core::PaymentSystem& ps) {
    double fee = 0;
    if (!text::ParseFloat(ps.Find(core::kItemPaymentFee), fee, nullptr, 64)) {
        logging::Info("Payment fee not setted");
        fee = 0;
    }
    return fee;
}

db::OrderState CreditPaidOrder(const db::PaymentOrder& order, const core::PaymentSystem& ps, double fee) {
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
    std::string notBegun;
    switch (core::PostOrderPayment(core::holds::Move::Credit, order.ID, payment, {}, &notBegun)) {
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

db::OrderState SettleOrder(const db::PaymentOrder& order, CheckFunc check) {
    const std::string id = std::to_string(order.ID);
    using core::holds::Kind;
    if (!core::holds::Known()) {
        logging::Error("Payment order left waiting, the payment hold file could not be read: " + id);
        return db::order_state::wait;
    }
    if (core::holds::Has(Kind::CreditedUnwritten, order.ID)) {
        // Already credited: never asked about or credited again, only written.
        db::PaymentOrder credited = order;
        credited.State = db::order_state::success;
        if (std::optional<std::string> txn = core::holds::CreditedTransaction(order.ID)) credited.TransactionID = *txn;
        if (writeState(credited)) {
            logging::Info("Payment order state written after an earlier failure: " + id);
            core::holds::Clear(Kind::CreditedUnwritten, order.ID);
            return db::order_state::success;
        }
        logging::Error("Payment order credited, its state still not written; not checked again: " + id);
        return db::order_state::wait;
    }
    if (core::holds::Has(Kind::CreditUnknown, order.ID)) {
        logging::Error("Payment order credit outcome unknown, not checked again until reconciled: " + id);
        return db::order_state::wait;
    }
    if (const core::holds::Bar bar = core::holds::MovesBarred(); !bar.reason.empty()) {
        // Not asked about while it could not be credited: it waits for the
        // next settlement (a later pass, the provider's next notification).
        logging::Error("Payment order left waiting, no credit may be sent now (" + bar.reason + "): " + id);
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
    db::OrderState result = check(order);
    // Once the core took a credit of the order, it is paid, whatever the
    // check made of the rest.
    if (result != db::order_state::success && core::holds::Accepted(core::holds::Move::Credit, order.ID))
        result = db::order_state::success;
    if (result != db::order_state::error && result != db::order_state::success) return db::order_state::wait;
    // The time the provider and the core took does not count against the state's write.
    runtime::fiber::DeadlineScope afterPeers(runtime::RequestDeadline(std::chrono::steady_clock::now()));
    db::PaymentOrder updated = order;
    updated.State = result;
    if (writeState(updated)) {
        if (result == db::order_state::success) core::holds::EndIntent(core::holds::Move::Credit, order.ID);
        return result;
    }
    if (result == db::order_state::success) {
        // A transaction id the write was to store besides the state is held with it.
        const bool newTransaction = updated.TransactionID && updated.TransactionID != storedTransaction;
        core::holds::Set(Kind::CreditedUnwritten, order.ID, newTransaction ? *updated.TransactionID : std::string());
        logging::Error("Payment order credited, but its state not written; it is not credited again: " + id);
    } else {
        logging::Error("Payment order state not written: " + id);
    }
    return result;
}

bool CheckerPass(int64_t createdMaxHours, std::string* error) {
    // The states held to be written first: whatever the order's kind.
    SettleHeldOrders();
    std::vector<db::PaymentOrder> orders;
    if (!db::SelectPaymentOrders(db::order_state::wait, createdBound(createdMaxHours), orders, error)) return false;
    for (const auto& order : orders) {
        if (noNewWork()) break;
        CheckFunc check = FindCheckFunc(order.PaymentSystemName);
        if (!check) continue;
        // Settled as it stands once its lock is held (one it cannot read,
        // SettleOrder leaves waiting).
        LockedOrder locked(order.ID);
        logging::Info("Checking payment order: " + std::to_string(order.ID));
        logResult(SettleOrder(locked.read == db::Lookup::Found ? locked.order : order, check), order.ID);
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

void Checker() {
    int64_t delay = 0, createdMax = 0;
    if (!readSetting("payment_orders_checker_delay", CurrentSettings()->checker_delay, delay, false)) return;
    if (!readSetting("payment_orders_checker_created_max", CurrentSettings()->checker_created_max, createdMax, true)) return;
    if (!waitForSettings()) return;
    while (!stopping()) {
        std::string error;
        if (!CheckerPass(createdMax, &error)) {
            logging::Debug("Nothing to check or error: " + error);
            if (!sleepFor(unit(true))) return;
            continue;
        }
        if (!sleepMinutes(delay)) return;
    }
}

void RecurrentPaymentsCheckerPass() {
    // A card is charged only when its payment may be credited at once: the
    // charges wait for the next pass.
    if (const core::holds::Bar bar = core::holds::MovesBarred(); !bar.reason.empty()) {
        logging::Error("Recurrent payments not charged in this pass, no credit may be sent now: " + bar.reason);
        return;
    }
    std::vector<db::CustomerRecurrentPayment> rows;
    std::string error;
    if (!db::SelectCustomerRecurrentPayments(static_cast<int64_t>(std::time(nullptr)), rows, &error)) {
        logging::Debug("Nothing to check or error: " + error);
        return;
    }
    for (const auto& row : rows) {
        if (noNewWork() || !core::holds::MovesBarred().reason.empty()) break;
        RecurrentFunc charge = FindRecurrentFunc(row.PaymentSystemName);
        if (!charge) continue;
        AccountChargeLock lock(row.AccountID);
        logging::Info("Processing recurrent payment for account: " + std::to_string(row.AccountID) +
                      ", payment system: " + row.PaymentSystemName);
        logging::Info(charge(row) ? "Success recurrent payment" : "Failed recurrent payment");
    }
}

void RecurrentPaymentsChecker() {
    int64_t delay = 0;
    if (!readSetting("payment_orders_checker_delay", CurrentSettings()->checker_delay, delay, false)) return;
    if (!waitForSettings()) return;
    while (!stopping()) {
        RecurrentPaymentsCheckerPass();
        if (!sleepMinutes(delay)) return;
    }
}

void CheckPaymentImmediately(http::Request& req, http::Response& resp) {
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
        locked.emplace(order.ID);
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
        logResult(SettleOrder(order, check), order.ID);
    }
    locked.reset();  // released before the customer is sent on
    http::Redirect(resp, CurrentSettings()->portal.url, 303);
}

}  // namespace payments
