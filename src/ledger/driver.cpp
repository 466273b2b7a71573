#include "ledger/driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ledger/handover.hpp"
#include "ledger/ledger.hpp"
#include "ledger/recovery.hpp"
#include "ledger/steps.hpp"
#include "log/log.hpp"

namespace ledger {

namespace {

// The writer's pause, which StopHeldOrdersWriter cuts short.
std::mutex g_sleepMu;
std::condition_variable g_sleepCv;
bool g_stopping = false;
std::chrono::milliseconds g_heldRetry = std::chrono::seconds(5);
// Set to wake the held-orders writer before its pause is over.
bool g_heldWake = false;
// Set by the graceful stop for good: no pass takes up another order.
std::atomic<bool> g_noNewWork{false};
std::atomic<KeptTransactionsStore> g_keptStore{nullptr};

bool noNewWork() { return g_noNewWork.load(std::memory_order_acquire); }

std::chrono::milliseconds heldRetry() {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    return g_heldRetry;
}

// The writer's pause, cut short by the stop and by WakeHeldOrdersWriter
// (true: woken so); false when the writer is being stopped.
bool heldPause(std::chrono::milliseconds d, bool& woken) {
    std::unique_lock<std::mutex> lock(g_sleepMu);
    g_sleepCv.wait_for(lock, d, [] { return g_stopping || g_heldWake; });
    woken = g_heldWake;
    g_heldWake = false;
    return !g_stopping;
}

}  // namespace

bool LoadOrderHolds(const std::string& path, std::string* error) { return Load(path, error); }

bool InitOrderHolds(const std::string& holdFile, bool configured, std::string* refusal) {
    if (holdFile.empty()) {
        logging::Warn("payment_orders_hold_file is empty: payment order holds and credit intents are kept in "
                      "memory only, and a restart forgets them");
        return LoadOrderHolds(holdFile, nullptr);
    }
    std::string error;
    const bool loaded = LoadOrderHolds(holdFile, &error);
    if (!loaded) {
        logging::Error("Error in init payments module: " + error + "; no payment order is settled or cancelled");
        if (Damaged()) return true;
    } else if (Rewrite(&error)) {
        return true;
    }
    std::string where = holdFile;
    if (holdFile.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) where += std::string(" in the working directory ") + cwd;
    }
    *refusal = std::string("payment_orders_hold_file") + (configured ? "" : " (unset)") + ": the hold file " +
               where + " cannot be " + (loaded ? "created, written and renamed" : "read") + ": " + error +
               "; not started";
    return false;
}

void ResolveOrderIntents() {
    RecoverAtStart();
    EndHoldsSettledByHand();
    // The held credits are sent by the writer, which starts next: a core that
    // hangs does not hold up the start.
    SettleHeldOrders(false);
}

bool SettleHeldOrders(bool sendHeldCredits) {
    if (!Known()) return true;
    ResolvePendingIntents();
    bool stopped = false;
    if (!WriteHeldStates(noNewWork, &stopped)) return false;  // the database failed again: the rest wait
    if (stopped) return true;
    if (!sendHeldCredits) return NotSentCredits().empty() && !Pending();
    // The transaction ids providers' returns brought while their orders could
    // not take them: stored now, for this pass to settle the orders by.
    const KeptTransactionsStore store = g_keptStore.load();
    const bool kept = KeptTransactions().empty() || (store && store(noNewWork));
    // The credits our own refusals held back (of this server, and of any
    // other through the database), once they may be sent.
    const bool sent = SettleUnsentCredits(noNewWork) && kept;
    return sent && !Pending();
}

bool HeldOrdersLeft() {
    return Pending() || !ListHolds(HoldKind::CreditedUnwritten).empty() ||
           !ListHolds(HoldKind::ReversedUnwritten).empty() || !NotSentCredits().empty() ||
           !KeptTransactions().empty() || !HeldClaims().empty();
}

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
    SetNotSentWaker(WakeHeldOrdersWriter);
    for (;;) {
        const auto pause = std::min<std::chrono::milliseconds>(heldRetry() * (1 << std::min(failures, 4)),
                                                              std::max<std::chrono::milliseconds>(heldRetry(),
                                                                                                  std::chrono::minutes(1)));
        bool woken = false;
        if (!heldPause(pause, woken) || noNewWork()) return;
        if (woken) failures = 0;
        // While this server may credit, it looks for what other servers held
        // back as well (in the database).
        if (!HeldOrdersLeft() && !MovesBarred().reason.empty()) {
            failures = 0;
            continue;
        }
        failures = SettleHeldOrders() ? 0 : failures + 1;
    }
}

void StopHeldOrdersWriter() {
    {
        std::lock_guard<std::mutex> lock(g_sleepMu);
        g_stopping = true;
    }
    g_sleepCv.notify_all();
}

void ResumeHeldOrdersWriter() {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_stopping = false;
}

void StopNewWork() { g_noNewWork.store(true, std::memory_order_release); }

bool NoNewWork() { return noNewWork(); }

void SetHeldRetryPauseForTests(std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(g_sleepMu);
    g_heldRetry = pause;
}

}  // namespace ledger
