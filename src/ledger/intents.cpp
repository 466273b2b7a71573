#include "ledger/state.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/orders.hpp"
#include "ledger/steps.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"

namespace ledger {

namespace {

std::string keyText(const Key& key) { return "transaction_id: " + key.second + ", payment system: " + key.first; }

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

// Resolves the open order intents that no payment of this run holds (all of
// them at start-up): by the order stored under the key. Order intents go
// first, so that an order whose credit intent is open as well is resolved by
// that intent's own rule.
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
        const KeyEvent event = !hold ? KeyEvent::Closed : credit.empty() ? KeyEvent::HeldUnknown : KeyEvent::HeldNotSent;
        std::string refusal;
        const KeyTransition* closed = changeKey(s, key, event, kLive, {}, &refusal);  // listed from both stages
        if (!closed) {
            lock.unlock();
            logging::Error(refusal);
            continue;
        }
        if (event == KeyEvent::HeldNotSent) {
            // Stored (by this run, or by one before a restart) and nothing of
            // it sent: its credit may go.
            const int64_t id = order->id;
            change(s, Move::Credit, id, Event::HoldNotSent, &refusal);  // listed from none
            s.at(id).heldCredit = credit;
            appendOrLog(s, lock, Format(Word::NotSent, id, credit), true, id);
            ++made;
            logging::Error(std::string("Payment order stored although its insert reported a failure") +
                           (earlier ? " before a restart" : "") +
                           ", nothing sent to core; held not sent, it is sent once credits may be sent: " +
                           std::to_string(id) + ", " + forKey);
            lock.lock();
        } else if (event == KeyEvent::HeldUnknown) {
            const int64_t id = order->id;
            change(s, Move::Credit, id, Event::NoReply, &refusal);  // listed from none
            appendOrLog(s, lock, Format(Word::Unknown, id), true, id);
            ++made;
            if (earlier)
                logging::Error("Payment order stored before a restart without a recorded credit outcome; held and not "
                               "credited again: " + std::to_string(id) + ", " + forKey);
            else
                logging::Error("Payment order stored although its insert reported a failure, nothing sent to core; "
                               "held, to be settled by hand: " + std::to_string(id) + ", " + forKey);
            lock.lock();
        }
        appendOrLog(s, lock, Format(closed->word, name, transactionID), closed->synced, order->id);
    }
    return made;
}

// Resolves the open intents of an earlier run by their orders' states.
// quiet: an order already logged as unreadable is not logged again.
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
        std::unique_lock<std::mutex> lock(s.mu);
        Record* r = s.find(id);
        if (!r || r->of(move) != Stage::Earlier) continue;
        r->unreadLogged(move) = false;
        std::string refusal;
        const Transition* t = change(s, move, id, before ? Event::Resolve : Event::MovedOn, &refusal);
        if (before) {
            appendOrLog(s, lock, Format(t->word, id), true, id);
            ++made;
            if (move == Move::Credit)
                logging::Error("Payment order credit sent to core before a restart without a recorded outcome; held "
                               "and not credited again: " + ref);
            else
                logging::Error("Payment order reversal sent to core before a restart without a recorded outcome; "
                               "held and not reversed again: " + ref);
        } else {
            s.tidy(id);
            appendOrLog(s, lock, Format(t->word, id), false, id);
        }
    }
    return made;
}

}  // namespace

int ResolveIntents(Ledger& ledger, const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = ledger.state();
    int made = resolveKeyed(s, orderOf);
    made += resolveRecovered(s, stateOf, false);
    s.log.Compact();
    return made;
}

int ResolvePending(Ledger& ledger, const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = ledger.state();
    if (!Pending(ledger)) return 0;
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

bool beginIntentHere(State& s, Move move, int64_t orderID) {
    const std::string text = Format(intentWord(move), orderID);
    std::unique_lock<std::mutex> lock(s.mu);
    const char* what = moveName(move);
    if (!s.stopped.empty()) {
        const std::string reason = s.stopped;
        lock.unlock();
        logging::Error(std::string("Payment order ") + what + " not sent to core: " + reason +
                       ", order id: " + std::to_string(orderID));
        return false;
    }
    const Stage before = s.stage(move, orderID);
    // A new intent only where the table lists one: nothing of this move under
    // way or held (a credit held not sent may begin: it never left).
    std::string refusal;
    if (!change(s, move, orderID, Event::Begin, &refusal)) {
        s.tidy(orderID);
        lock.unlock();
        logging::Error(refusal);
        return false;
    }
    Record& r = s.at(orderID);
    // The credit of an order stored under an open order intent: that intent,
    // on disk already, names it.
    const bool covered = move == Move::Credit && r.covered;
    // Its line ends the order's not-sent hold: kept until it is on disk.
    std::string unsent;
    if (before == Stage::NotSent) unsent = std::move(r.heldCredit);
    r.heldCredit.clear();
    std::string error;
    if (saveLine(s, lock, text, !covered, &error)) return true;
    lock.lock();
    Record& again = s.at(orderID);
    // Not on disk: it never began (its stage as before).
    if (again.of(move) == Stage::Open) {
        again.of(move) = before;
        if (before == Stage::NotSent) again.heldCredit = std::move(unsent);
    }
    s.tidy(orderID);
    const std::string path = s.log.Path();
    lock.unlock();
    logging::Error(std::string("Payment order ") + what + " not sent to core, its intent could not be saved to " +
                   path + ": " + error + ", order id: " + std::to_string(orderID));
    return false;
}

bool beginOrderIntentHere(State& s, const std::string& name, const std::string& transactionID) {
    const Key key{name, transactionID};
    std::unique_lock<std::mutex> lock(s.mu);
    auto found = s.keyed.find(key);
    const std::optional<KeyIntent> before =
        found == s.keyed.end() ? std::nullopt : std::optional<KeyIntent>(found->second);
    // An insert of this run under the key whose outcome is unknown may still
    // be carried out: an order stored beside it would make two of one
    // payment (SettleUnknownInsert first).
    if (before && before->insertPending(s.options.now())) {
        lock.unlock();
        logging::Error("Payment order intent not begun, an earlier insert under the key may still store its order, "
                       "transaction_id: " + transactionID + ", payment system: " + name);
        return false;
    }
    std::string refusal;
    const KeyTransition* t = changeKey(s, key, KeyEvent::Begin, kLive, {}, &refusal);
    if (!t) {
        lock.unlock();
        logging::Error(refusal);
        return false;
    }
    const uint64_t generation = s.keyed[key].generation;
    std::string error;
    if (saveLine(s, lock, Format(t->word, name, transactionID), t->synced, &error)) return true;
    lock.lock();
    // Not on disk: it never began (the intent as it was before, if any).
    auto it = s.keyed.find(key);
    if (it != s.keyed.end() && it->second.generation == generation) {
        if (before) {
            it->second = *before;
            it->second.generation = generation;
        } else {
            s.keyed.erase(it);
        }
    }
    const std::string path = s.log.Path();
    lock.unlock();
    logging::Error("Payment order intent could not be saved to " + path + ": " + error +
                   ", transaction_id: " + transactionID + ", payment system: " + name);
    return false;
}

}  // namespace

bool endOpen(State& s, Move move, int64_t orderID) {
    Record* r = s.find(orderID);
    if (!r || (r->of(move) != Stage::Open && r->of(move) != Stage::Accepted)) return false;
    std::string refusal;
    change(s, move, orderID, Event::Close, &refusal);  // listed from both
    s.tidy(orderID);
    return true;
}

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

void uncover(State& s, int64_t orderID) {
    if (Record* r = s.find(orderID)) {
        r->covered = false;
        s.tidy(orderID);
    }
}

namespace {

// The row of a change of the order intent under the key, or nullptr with the
// refusal; nothing changed.
const KeyTransition* keyRow(const State& s, const Key& key, KeyEvent event, unsigned origin, std::string* refusal) {
    auto it = s.keyed.find(key);
    const KeyStage from = it == s.keyed.end() ? KeyStage::None : it->second.stage;
    if (const KeyTransition* t = KeyTransitionOf(from, event, origin)) return t;
    if (origin == kReplay)
        *refusal = "Payment order hold file line refused, the ledger does not list its change: " + keyText(key) +
                   ", order intent stage " + KeyStageName(from) + ", event " + KeyEventName(event);
    else
        *refusal = std::string("Payment order intent change refused, the ledger does not list it: stage ") +
                   KeyStageName(from) + ", event " + KeyEventName(event) + ", " + keyText(key) + "; nothing changed";
    return nullptr;
}

}  // namespace

const KeyTransition* changeKey(State& s, const Key& key, KeyEvent event, unsigned origin, const KeyChange& change,
                               std::string* refusal) {
    const KeyTransition* t = keyRow(s, key, event, origin, refusal);
    if (!t) return nullptr;
    auto it = s.keyed.find(key);
    // Its order's credit is covered by it no longer.
    if (t->from == KeyStage::Stored && it->second.orderID >= 0) uncover(s, it->second.orderID);
    if (t->to == KeyStage::None) {
        if (it != s.keyed.end()) s.keyed.erase(it);
        return t;
    }
    KeyIntent& open = s.keyed[key];
    // Read back: what its line says, nothing of what was before.
    if (origin == kReplay) open = KeyIntent{};
    open.stage = t->to;
    switch (event) {
        case KeyEvent::Begin:
            if (origin == kReplay) break;
            ++open.generation;
            open.orderID = -1;
            open.credit.clear();
            break;
        case KeyEvent::Stored:
            open.orderID = change.orderID;
            s.at(change.orderID).covered = true;
            break;
        case KeyEvent::NotStored:
        case KeyEvent::NotStoredBare:
            open.orderID = -1;
            open.credit = change.credit;
            open.session = change.outcomeUnknown ? change.session : std::string();
            open.settling = false;
            open.unsettledLogged = false;
            if (change.outcomeUnknown)
                open.settleAfter = s.settleAfterNow();
            break;
        case KeyEvent::LeaveOpen: open.orderID = -1; break;
        default: break;
    }
    return t;
}

void OrderStored(Ledger& ledger, const std::string& name, const std::string& transactionID, int64_t orderID) {
    State& s = ledger.state();
    std::unique_lock<std::mutex> lock(s.mu);
    std::string refusal;
    if (changeKey(s, Key{name, transactionID}, KeyEvent::Stored, kLive, KeyChange{orderID, {}, false, {}}, &refusal))
        return;
    lock.unlock();
    logging::Error(refusal);
}

bool CoveredByOrderIntent(Ledger& ledger, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    return r && r->covered;
}

void EndOrderIntent(Ledger& ledger, const std::string& name, const std::string& transactionID) {
    State& s = ledger.state();
    const Key key{name, transactionID};
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.keyed.find(key);
    const int64_t orderID = it != s.keyed.end() && it->second.stage == KeyStage::Stored ? it->second.orderID : -1;
    std::string refusal;
    const KeyTransition* t = changeKey(s, key, KeyEvent::End, kLive, {}, &refusal);
    if (!t) {
        lock.unlock();
        logging::Error(refusal);
        return;
    }
    std::string text;
    // The credit of the order, still open: closed in the same write.
    if (orderID >= 0 && endOpen(s, Move::Credit, orderID)) text = Format(Word::CreditClosed, orderID);
    text += Format(t->word, name, transactionID);
    if (onLoop())
        s.log.Queue(text);
    else
        appendOrLog(s, lock, text, t->synced, orderID);
}

void LeaveOrderIntentOpen(Ledger& ledger, const std::string& name, const std::string& transactionID) {
    State& s = ledger.state();
    std::unique_lock<std::mutex> lock(s.mu);
    std::string refusal;
    if (changeKey(s, Key{name, transactionID}, KeyEvent::LeaveOpen, kLive, {}, &refusal)) return;
    lock.unlock();
    logging::Error(refusal);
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
    std::unique_lock<std::mutex> lock(s.mu);
    std::string refusal;
    const KeyTransition* t = keyRow(s, key, event, kLive, &refusal);
    if (!t) {
        lock.unlock();
        logging::Error(refusal);
        return;
    }
    if (!t->writes) {
        changeKey(s, key, event, kLive, change, &refusal);
        return;
    }
    const uint64_t generation = s.keyed[key].generation;
    // On disk before the agent is answered: a restart holds an order found
    // under the key not sent, with this credit. Not on disk: held so in this
    // run only (a restart finds the order intent).
    std::string error;
    const bool saved = saveLine(s, lock, Format(t->word, name, transactionID, credit), t->synced, &error);
    lock.lock();
    auto it = s.keyed.find(key);
    if (it != s.keyed.end() && it->second.generation == generation &&
        !changeKey(s, key, event, kLive, change, &refusal)) {
        lock.unlock();
        logging::Error(refusal);
        return;
    }
    if (saved) return;
    const std::string path = s.log.Path();
    lock.unlock();
    logging::Error("Payment order credit not stored with its intent in " + path + ": " + error +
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

void LeaveOpen(Ledger& ledger, Move move, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    std::string refusal;
    if (r && (r->of(move) == Stage::Open || r->of(move) == Stage::Accepted) &&
        change(s, move, orderID, Event::Abandon, &refusal)) {
        // Resolved by its own rule, no longer with an order intent.
        if (move == Move::Credit) r->covered = false;
    }
}

void MarkAccepted(Ledger& ledger, Move move, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    std::string refusal;
    if (r && r->of(move) == Stage::Open) change(s, move, orderID, Event::Accept, &refusal);
}

bool Accepted(Ledger& ledger, Move move, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.stage(move, orderID) == Stage::Accepted;
}

void EndIntent(Ledger& ledger, Move move, int64_t orderID) {
    State& s = ledger.state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (!endOpen(s, move, orderID)) return;
    if (onLoop())
        s.log.Queue(Format(closedWord(move), orderID));
    else
        appendOrLog(s, lock, Format(closedWord(move), orderID), false, orderID);
}

const char* KeyStageName(KeyStage stage) {
    switch (stage) {
        case KeyStage::None: return "none";
        case KeyStage::InFlight: return "in flight";
        case KeyStage::Stored: return "stored";
        case KeyStage::NotStored: return "not stored";
        case KeyStage::Earlier: return "earlier";
    }
    return "?";
}

const char* KeyEventName(KeyEvent event) {
    switch (event) {
        case KeyEvent::Begin: return "begin";
        case KeyEvent::Stored: return "stored";
        case KeyEvent::NotStored: return "not stored";
        case KeyEvent::NotStoredBare: return "not stored, no credit kept";
        case KeyEvent::LeaveOpen: return "leave open";
        case KeyEvent::End: return "end";
        case KeyEvent::HeldUnknown: return "resolve as held unknown";
        case KeyEvent::HeldNotSent: return "resolve as held not sent";
        case KeyEvent::Closed: return "resolve as closed";
    }
    return "?";
}

}  // namespace ledger
