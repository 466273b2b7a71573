#include "ledger/driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ledger/internal/handover.hpp"
#include "ledger/ledger.hpp"
#include "ledger/internal/recovery.hpp"
#include "ledger/internal/state.hpp"
#include "ledger/internal/steps.hpp"
#include "log/log.hpp"

namespace ledger {

namespace {

// The writer's pause, cut short by the stop and by WakeHeldOrdersWriter
// (true: woken so); false when the writer is being stopped.
bool heldPause(State& s, std::chrono::milliseconds d, bool& woken) {
    std::unique_lock<std::mutex> lock(s.sleepMu);
    s.sleepCv.wait_for(lock, d, [&] { return s.stopping || s.heldWake; });
    woken = s.heldWake;
    s.heldWake = false;
    return !s.stopping;
}

// Sets one of the flags that end the writer's pause (stopping, heldWake).
void cutPause(State& s, bool State::*flag) {
    {
        std::lock_guard<std::mutex> lock(s.sleepMu);
        s.*flag = true;
    }
    s.sleepCv.notify_all();
}

}  // namespace

bool LoadOrderHolds(Ledger& ledger, const std::string& path, std::string* error) { return Load(ledger, path, error); }

bool Start(Ledger& ledger, const std::string& holdFile, bool configured, std::string* refusal) {
    if (holdFile.empty()) {
        logging::Warn("payment_orders_hold_file is empty: payment order holds and credit intents are kept in "
                      "memory only, and a restart forgets them");
        return LoadOrderHolds(ledger, holdFile, nullptr);
    }
    std::string error;
    const bool loaded = LoadOrderHolds(ledger, holdFile, &error);
    if (!loaded) {
        logging::Error("Error in init payments module: " + error + "; no payment order is settled or cancelled");
        if (Damaged(ledger)) return true;
    } else if (Rewrite(ledger, &error)) {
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

void Resolve(Ledger& ledger) {
    RecoverAtStart(ledger);
    EndHoldsSettledByHand(ledger);
    // The held credits are sent by the writer, which starts next: a core that
    // hangs does not hold up the start.
    SettleHeldOrders(ledger, false);
}

bool SettleHeldOrders(Ledger& ledger, bool sendHeldCredits, bool* more) {
    if (more) *more = false;
    if (!Known(ledger)) return true;
    ResolvePendingIntents(ledger);
    const std::function<bool()> noNewWork = [&ledger] { return NoNewWork(ledger); };
    bool stopped = false;
    if (!WriteHeldStates(ledger, noNewWork, &stopped)) return false;  // the database failed again: the rest wait
    if (stopped) return true;
    if (!sendHeldCredits) return NotSentCredits(ledger).empty() && !Pending(ledger);
    // The begun rows that have said all they had to.
    EndSettledMoves(ledger);
    // The transaction ids providers' returns brought while their orders could
    // not take them: stored now, for this pass to settle the orders by.
    const KeptTransactions::Store store = ledger.state().keptStore.load();
    const bool kept = ListKept(ledger).empty() || (store && store(ledger, noNewWork));
    // The credits our own refusals held back (of this server, and of any
    // other through the database), once they may be sent.
    const bool sent = SettleUnsentCredits(ledger, noNewWork, more) && kept;
    return sent && !Pending(ledger);
}

bool HeldOrdersLeft(Ledger& ledger) {
    return Pending(ledger) || !ListHolds(ledger, HoldKind::CreditedUnwritten).empty() ||
           !ListHolds(ledger, HoldKind::ReversedUnwritten).empty() || !NotSentCredits(ledger).empty() ||
           !ListKept(ledger).empty() || !HeldClaims(ledger).empty();
}

void SetKeptTransactionsStore(Ledger& ledger, KeptTransactions::Store store) { ledger.state().keptStore.store(store); }

void WakeHeldOrdersWriter(Ledger& ledger) { cutPause(ledger.state(), &State::heldWake); }

void HeldOrdersWriter(Ledger& ledger) {
    State& s = ledger.state();
    const std::chrono::milliseconds retry = s.options.heldRetryPause;
    // Only a failure backs off: while the database or the core keeps
    // failing, the pause doubles up to a minute; a pass that sent a full
    // batch of held credits is followed by the next at once; credits that may
    // be sent again after a stop wake it at once.
    int failures = 0;
    bool more = false;
    // The pause after that many failures in a row.
    const auto backOff = [retry](int failed) {
        return std::min<std::chrono::milliseconds>(retry * (1 << std::min(failed, 4)),
                                                   std::max<std::chrono::milliseconds>(retry, std::chrono::minutes(1)));
    };
    SetNotSentWaker(ledger, [&ledger] { WakeHeldOrdersWriter(ledger); });
    for (;;) {
        bool woken = false;
        if (!heldPause(s, more ? std::chrono::milliseconds(0) : backOff(failures), woken) || NoNewWork(ledger)) return;
        if (woken) failures = 0;
        if (more) logging::Info("Payment order credits held not sent: a full batch sent, the next pass begins at once");
        more = false;
        // While this server may credit, it looks for what other servers held
        // back as well (in the database).
        if (!HeldOrdersLeft(ledger) && MovesBarred(ledger) != Bar::None) {
            failures = 0;
            continue;
        }
        if (SettleHeldOrders(ledger, true, &more)) {
            failures = 0;
            continue;
        }
        // Named while the pause grows, not at every try of a long failure.
        if (const auto next = backOff(failures + 1); next > backOff(failures))
            logging::Info("Held payment orders left for a later try; the held-orders writer tries again in " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(next).count()) + " s");
        ++failures;
    }
}

void PauseHeldOrdersWriter(Ledger& ledger, bool paused) {
    State& s = ledger.state();
    if (paused) {
        cutPause(s, &State::stopping);
        return;
    }
    std::lock_guard<std::mutex> lock(s.sleepMu);
    s.stopping = false;
}

void BeginStop(Ledger& ledger) { ledger.state().noNewWork.store(true, std::memory_order_release); }

bool NoNewWork(Ledger& ledger) { return ledger.state().noNewWork.load(std::memory_order_acquire); }

void SettleHolds(Ledger& ledger) {
    SettleHeldOrders(ledger);
    EndHoldsSettledByHand(ledger);
}

void Stop(Ledger& ledger) {
    HandOnBeforeStop(ledger);  // names what only the hold file keeps
    WriteQueued(ledger);       // the closing lines the loops left to a worker
}

}  // namespace ledger
