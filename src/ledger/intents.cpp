#include "ledger/internal/state.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/orders.hpp"
#include "ledger/internal/steps.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"

namespace ledger {

namespace {

// Ends the insert's session (Billing::endSession).
bool endSession(const State& s, const std::string& mark, std::string* error) {
    return s.billing().endSession(mark, error);
}

// Settles the insert of unknown outcome under the key, if one is open and its
// session known: that session is ended, and the intent then no longer waits
// for it. True when no insert under the key may still store its order (any
// more), or, with unknownWaits false, when none whose session is known may
// (one whose session is not known is left to its settling time); false with
// the reason. s.mu not held.
bool settleInsert(State& s, const Key& key, std::string* why, bool unknownWaits = true) {
    std::string session;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.keyed.find(key);
        if (it == s.keyed.end() || !it->second.insertPending(s.options.now())) return true;
        KeyIntent& open = it->second;
        if (open.session.empty()) {
            if (!unknownWaits) return true;
            *why = "an earlier insert under its key of unknown outcome may still store its order, and the "
                   "database session that ran it is not known: it is looked for again after a while";
            return false;
        }
        if (open.settling) {
            *why = "an earlier insert under its key of unknown outcome is being settled";
            return false;
        }
        open.settling = true;
        session = open.session;
        generation = open.generation;
    }
    std::string error;
    const bool ended = endSession(s, session, &error);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.keyed.find(key);
    if (it != s.keyed.end() && it->second.generation == generation) {
        KeyIntent& open = it->second;
        open.settling = false;
        if (ended && open.session == session) {
            // Carried out or undone for good: what is stored under the key now is all there is.
            open.session.clear();
            open.settleAfter = {};
        }
    }
    if (!ended)
        *why = "an earlier insert under its key of unknown outcome may still store its order, its database "
               "session not ended: " + error;
    return ended;
}

// What the resolution of an order intent fires: its order's credit held from
// none (nothing else holds it), then the order intent ended from either stage
// no payment holds.
static_assert(Listed(Move::Credit, Stage::None, Event::HoldNotSent) && Listed(Move::Credit, Stage::None, Event::NoReply));
static_assert([] {
    for (KeyStage from : {KeyStage::NotStored, KeyStage::Earlier})
        for (KeyEvent event : {KeyEvent::HeldUnknown, KeyEvent::HeldNotSent, KeyEvent::Closed})
            if (!KeyListed(from, event, kLive)) return false;
    return true;
}());

// Resolves the open order intents that no payment of this run holds (all of
// them at start-up): by the order stored under the key. Order intents go
// first, so that an order whose credit intent is open as well is resolved by
// that intent's own rule. s.resolveMu held.
int resolveKeyed(State& s, const KeyReader& orderOf) {
    if (!orderOf) return 0;
    std::vector<std::pair<Key, uint64_t>> open;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (const auto& [key, intent] : s.keyed)
            if (!intent.held()) open.emplace_back(key, intent.generation);
    }
    int made = 0;
    for (const auto& [key, generation] : open) {
        const auto& [name, transactionID] = key;
        const std::string forKey = "transaction_id: " + transactionID + ", payment system: " + name;
        // An insert whose session is known is settled first: until its session
        // has ended, no order under the key proves that none will be. (One
        // whose session is not known waits out the settling time below.)
        if (std::string why; !settleInsert(s, key, &why, false)) {
            std::unique_lock<std::mutex> lock(s.mu);
            auto it = s.keyed.find(key);
            if (it == s.keyed.end() || it->second.generation != generation || it->second.unsettledLogged) continue;
            it->second.unsettledLogged = true;
            lock.unlock();
            logging::Warn("Payment order intent not resolved yet, " + why + ", " + forKey);
            continue;
        }
        const std::optional<KeyedOrder> order = orderOf(name, transactionID);
        std::unique_lock<std::mutex> lock(s.mu);
        auto it = s.keyed.find(key);
        // A payment of the same key began it again meanwhile: it is that payment's now.
        if (it == s.keyed.end() || it->second.held() || it->second.generation != generation) continue;
        if (!order) {
            if (it->second.unreadLogged) continue;
            it->second.unreadLogged = true;
            lock.unlock();
            logging::Error("Payment order intent not resolved, its order could not be read; held until it is, " +
                           forKey);
            continue;
        }
        const bool earlier = it->second.stage == KeyStage::Earlier;
        const std::string credit = it->second.credit;
        // No order yet, but the insert may still be carried out: looked for again later.
        if (order->id < 0 && it->second.insertPending(s.options.now())) continue;
        bool hold = false;
        if (order->id >= 0 && order->state == db::order_state::wait) {
            // Its credit is held (not sent, too), or under an intent that is
            // resolved by its own rule, or the order is a payment's of this run
            // under way (the database finds keys without regard to letter case).
            const Record* r = s.find(order->id);
            hold = !r || (r->credit == Stage::None && !r->covered);
        }
        // An order under the key whose credit some server tried already (its
        // outcome recorded) is not one this intent's insert stored untried:
        // another payment's of the key (stored after this one's insert
        // failed), never held here with this intent's credit.
        const bool triedElsewhere = hold && !credit.empty() && !order->tried.empty();
        if (triedElsewhere) hold = false;
        const KeyEvent event = !hold ? KeyEvent::Closed : credit.empty() ? KeyEvent::HeldUnknown : KeyEvent::HeldNotSent;
        if (event != KeyEvent::Closed) {
            // Its credit held first: on disk before the order intent ends.
            const int64_t id = order->id;
            const bool notSent = event == KeyEvent::HeldNotSent;
            // Stored (by this run, or by one before a restart) and nothing of
            // it sent: its credit may go. Else its credit may have left.
            if (fire(s, lock, Move::Credit, id, notSent ? Event::HoldNotSent : Event::NoReply, credit).listed) {
                ++made;
                if (notSent)
                    logging::Error(std::string("Payment order stored although its insert reported a failure") +
                                   (earlier ? " before a restart" : "") +
                                   ", nothing sent to core; held not sent, it is sent once credits may be sent: " +
                                   std::to_string(id) + ", " + forKey);
                else if (earlier)
                    logging::Error("Payment order stored before a restart without a recorded credit outcome; held and "
                                   "not credited again: " + std::to_string(id) + ", " + forKey);
                else
                    logging::Error("Payment order stored although its insert reported a failure, nothing sent to core; "
                                   "held, to be settled by hand: " + std::to_string(id) + ", " + forKey);
            }
            lock.lock();
            it = s.keyed.find(key);
            // A payment of the same key began it again meanwhile: it is that payment's now.
            if (it == s.keyed.end() || it->second.held() || it->second.generation != generation) continue;
        }
        fireKey(s, lock, key, event, {});
        if (!triedElsewhere) continue;
        if (lock.owns_lock()) lock.unlock();
        logging::Error("Payment order intent closed: the credit of the order under its key, " +
                       std::to_string(order->id) + ", was tried already (" + order->tried +
                       "); nothing held or sent again for it, " + forKey);
    }
    return made;
}

// What the resolution of an intent of an earlier run fires, from the stage
// it listed (nothing else moves an earlier intent while it is held).
static_assert(Listed(Move::Credit, Stage::Earlier, Event::Resolve) && Listed(Move::Credit, Stage::Earlier, Event::MovedOn) &&
              Listed(Move::Reversal, Stage::Earlier, Event::Resolve) &&
              Listed(Move::Reversal, Stage::Earlier, Event::MovedOn));

// Resolves the open intents of an earlier run by their orders' states.
// quiet: an order already logged as unreadable is not logged again.
// s.resolveMu held.
int resolveRecovered(State& s, const StateReader& stateOf, bool quiet) {
    const std::vector<std::pair<Move, int64_t>> open = inStage(s, Stage::Earlier);
    int made = 0;
    for (const auto& [move, id] : open) {
        const std::string ref = std::to_string(id);
        const char* what = moveName(move);
        const std::optional<int64_t> orderState = stateOf(id);
        if (!orderState) {
            bool first = true;
            if (quiet) {
                std::lock_guard<std::mutex> lock(s.mu);
                if (Record* r = s.find(id)) {
                    first = !r->unreadLogged(move);
                    r->unreadLogged(move) = true;
                }
            }
            if (first)
                logging::Error(std::string("Payment order ") + what + " of an earlier run not resolved, its order "
                               "could not be read; held until it is: " + ref);
            continue;
        }
        bool before = false;
        if (*orderState < 0) {
            // Nothing tells what became of it.
            logging::Error(std::string("Payment order of an open ") + what + " intent not found, held: " + ref);
            before = true;
        } else {
            before = stillBefore(s, move, *orderState, id);
        }
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (Record* r = s.find(id)) r->unreadLogged(move) = false;
        }
        if (!fireStep(s, move, id, before ? Event::Resolve : Event::MovedOn).listed || !before) continue;
        ++made;
        if (move == Move::Credit)
            logging::Error("Payment order credit sent to core before a restart without a recorded outcome; held "
                           "and not credited again: " + ref);
        else
            logging::Error("Payment order reversal sent to core before a restart without a recorded outcome; "
                           "held and not reversed again: " + ref);
    }
    return made;
}

}  // namespace

int ResolveIntents(Ledger& ledger, const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = ledger.state();
    int made = 0;
    {
        std::lock_guard<std::mutex> resolving(s.resolveMu);
        made = resolveKeyed(s, orderOf);
        made += resolveRecovered(s, stateOf, false);
    }
    s.log.Compact();
    return made;
}

int ResolvePending(Ledger& ledger, const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = ledger.state();
    if (!Pending(ledger)) return 0;
    std::lock_guard<std::mutex> resolving(s.resolveMu);
    return resolveKeyed(s, orderOf) + resolveRecovered(s, stateOf, true);
}

bool Pending(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [id, r] : s.orders)
        if (r.credit == Stage::Earlier || r.reversal == Stage::Earlier) return true;
    for (const auto& [key, intent] : s.keyed)
        if (!intent.held()) return true;
    return false;
}

namespace {

// What an agent's payment fires on its order intent: begun from none, or
// again after a failed insert or an earlier run; its order stored, or its
// insert failed (with its credit kept or none); left open by an exception
// before its order is stored or after; ended once it is stored, or once its
// insert certainly stored nothing.
static_assert(KeyListed(KeyStage::None, KeyEvent::Begin, kLive) && KeyListed(KeyStage::NotStored, KeyEvent::Begin, kLive) &&
              KeyListed(KeyStage::Earlier, KeyEvent::Begin, kLive) &&
              KeyListed(KeyStage::InFlight, KeyEvent::Stored, kLive) &&
              KeyListed(KeyStage::InFlight, KeyEvent::NotStored, kLive) &&
              KeyListed(KeyStage::InFlight, KeyEvent::NotStoredBare, kLive) &&
              KeyListed(KeyStage::InFlight, KeyEvent::LeaveOpen, kLive) &&
              KeyListed(KeyStage::Stored, KeyEvent::LeaveOpen, kLive) && KeyListed(KeyStage::Stored, KeyEvent::End, kLive) &&
              KeyListed(KeyStage::InFlight, KeyEvent::End, kLive));

// What a credit begins from: none, or held not sent (the hand-over sends it).
static_assert(Listed(Move::Credit, Stage::None, Event::Begin) && Listed(Move::Credit, Stage::NotSent, Event::Begin) &&
              Listed(Move::Reversal, Stage::None, Event::Begin));

bool beginIntentHere(State& s, Move move, int64_t orderID) {
    std::unique_lock<std::mutex> lock(s.mu);
    const char* what = moveName(move);
    if (s.stopped != Bar::None) {
        const std::string reason = s.stopReason;
        lock.unlock();
        logging::Error(std::string("Payment order ") + what + " not sent to core: " + reason +
                       ", order id: " + std::to_string(orderID));
        return false;
    }
    // A new intent only where the table lists one: nothing of this move under
    // way or held (a credit held not sent may begin: it never left). Not on
    // disk, it never began.
    const Fired begun = fire(s, lock, move, orderID, Event::Begin, {}, false);
    if (!begun.listed || begun.saved) return begun.listed;
    logging::Error(std::string("Payment order ") + what + " not sent to core, its intent could not be saved to " +
                   s.log.Path() + ": " + begun.error + ", order id: " + std::to_string(orderID));
    return false;
}

bool beginOrderIntentHere(State& s, const std::string& name, const std::string& transactionID) {
    const Key key{name, transactionID};
    std::unique_lock<std::mutex> lock(s.mu);
    auto found = s.keyed.find(key);
    // An insert of this run under the key whose outcome is unknown may still
    // be carried out: an order stored beside it would make two of one
    // payment (SettleUnknownInsert first).
    if (found != s.keyed.end() && found->second.insertPending(s.options.now())) {
        lock.unlock();
        logging::Error("Payment order intent not begun, an earlier insert under the key may still store its order, "
                       "transaction_id: " + transactionID + ", payment system: " + name);
        return false;
    }
    // Not on disk: it never began (the intent as it was before, if any).
    const Fired begun = fireKey(s, lock, key, KeyEvent::Begin, {}, false);
    if (!begun.listed || begun.saved) return begun.listed;
    logging::Error("Payment order intent could not be saved to " + s.log.Path() + ": " + begun.error +
                   ", transaction_id: " + transactionID + ", payment system: " + name);
    return false;
}

}  // namespace

// In a fiber with no worker free the intent is not made (nothing may be sent),
// as for one that could not be saved.
bool BeginIntent(Ledger& ledger, Move move, int64_t orderID) {
    bool saved = false;
    if (!runtime::fiber::RunOffLoop([&] { saved = beginIntentHere(ledger.state(), move, orderID); }))
        logging::Error(std::string("Payment order ") + moveName(move) +
                       " not sent to core, no worker free to save its intent, order id: " + std::to_string(orderID));
    return saved;
}

bool BeginOrderIntent(Ledger& ledger, const std::string& name, const std::string& transactionID) {
    bool saved = false;
    if (!runtime::fiber::RunOffLoop([&] { saved = beginOrderIntentHere(ledger.state(), name, transactionID); }))
        logging::Error("Payment order intent not saved, no worker free to save it, transaction_id: " + transactionID +
                       ", payment system: " + name);
    return saved;
}

void OrderStored(Ledger& ledger, const std::string& name, const std::string& transactionID, int64_t orderID) {
    State& s = ledger.state();
    std::unique_lock<std::mutex> lock(s.mu);
    fireKey(s, lock, Key{name, transactionID}, KeyEvent::Stored, KeyChange{orderID, {}, false, {}});
}

bool CoveredByOrderIntent(Ledger& ledger, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    return r && r->covered;
}

void EndOrderIntent(Ledger& ledger, const std::string& name, const std::string& transactionID) {
    State& s = ledger.state();
    std::unique_lock<std::mutex> lock(s.mu);
    fireKey(s, lock, Key{name, transactionID}, KeyEvent::End, {});
}

void LeaveOrderIntentOpen(Ledger& ledger, const std::string& name, const std::string& transactionID) {
    State& s = ledger.state();
    std::unique_lock<std::mutex> lock(s.mu);
    fireKey(s, lock, Key{name, transactionID}, KeyEvent::LeaveOpen, {});
}

namespace {

void orderNotStoredHere(State& s, const std::string& name, const std::string& transactionID, bool outcomeUnknown,
                        const std::string& credit, const std::string& session) {
    const Key key{name, transactionID};
    // A credit no line can hold is not kept: an order found is then held as
    // of unknown outcome.
    const bool kept = lines::TakesText(Word::OrderNotSent, credit);
    const KeyEvent event = kept ? KeyEvent::NotStored : KeyEvent::NotStoredBare;
    const KeyChange change{-1, kept ? credit : std::string(), outcomeUnknown, session};
    // On disk before the agent is answered: a restart holds an order found
    // under the key not sent, with this credit. Not on disk: held so in this
    // run only (a restart finds the order intent).
    std::unique_lock<std::mutex> lock(s.mu);
    const Fired fired = fireKey(s, lock, key, event, change, false);
    if (!fired.listed || fired.saved) return;
    logging::Error("Payment order credit not stored with its intent in " + s.log.Path() + ": " + fired.error +
                   "; after a restart an order found under it is held as of unknown outcome, transaction_id: " +
                   transactionID + ", payment system: " + name);
}

}  // namespace

void OrderNotStored(Ledger& ledger, const std::string& name, const std::string& transactionID, bool outcomeUnknown,
                    const std::string& credit, const std::string& session) {
    offLoop([&] { orderNotStoredHere(ledger.state(), name, transactionID, outcomeUnknown, credit, session); });
}

bool SettleUnknownInsert(Ledger& ledger, const std::string& name, const std::string& transactionID,
                         std::string* why) {
    std::string reason;
    const bool settled = settleInsert(ledger.state(), Key{name, transactionID}, &reason);
    if (why) *why = reason;
    return settled;
}

bool OrderUnresolved(Ledger& ledger, const std::string& name, const std::string& transactionID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.keyed.find(Key{name, transactionID});
    return it != s.keyed.end() && it->second.stage == KeyStage::Earlier;
}

bool InsertUnresolved(Ledger& ledger, const std::string& name, const std::string& transactionID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.keyed.find(Key{name, transactionID});
    return it != s.keyed.end() && it->second.stage == KeyStage::NotStored;
}

bool EarlierOrderIntentsOpen(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [key, intent] : s.keyed)
        if (intent.stage == KeyStage::Earlier) return true;
    return false;
}

void EarlierInsertsSettled(Ledger& ledger, bool ended) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    const auto until = s.settleAfterNow();
    for (auto& [key, intent] : s.keyed)
        if (intent.stage == KeyStage::Earlier)
            intent.settleAfter = ended ? std::chrono::steady_clock::time_point{} : std::max(intent.settleAfter, until);
}

KeyStage KeyStageOf(Ledger& ledger, const std::string& name, const std::string& transactionID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.keyed.find(Key{name, transactionID});
    return it == s.keyed.end() ? KeyStage::None : it->second.stage;
}

void LeaveOpen(Ledger& ledger, Move move, int64_t orderID) { fireStep(ledger.state(), move, orderID, Event::Abandon); }

void MarkAccepted(Ledger& ledger, Move move, int64_t orderID) { fireStep(ledger.state(), move, orderID, Event::Accept); }

bool Accepted(Ledger& ledger, Move move, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.stage(move, orderID) == Stage::Accepted;
}

void EndIntent(Ledger& ledger, Move move, int64_t orderID) { fireStep(ledger.state(), move, orderID, Event::Close); }

void StateWritten(Ledger& ledger, Move move, int64_t orderID) {
    fireStep(ledger.state(), move, orderID, Event::Written);
}

void CreditUndone(Ledger& ledger, int64_t orderID) { fireStep(ledger.state(), Move::Credit, orderID, Event::Undone); }

}  // namespace ledger
