#include "core/holds.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "core/holds_kept.hpp"
#include "db/orders.hpp"
#include "http/message.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"
#include "wal/append_log.hpp"

namespace core::holds {

namespace {

// An open order intent.
// kUnknownInsertSettle in milliseconds (tests shorten it).
std::atomic<int64_t> unknownInsertSettle{std::chrono::milliseconds(kUnknownInsertSettle).count()};

struct KeyIntent {
    bool inflight = false;  // a payment of this run stores and credits the order now
    bool earlier = false;   // left open by an earlier run
    uint64_t generation = 0;  // changes whenever a payment begins it again
    int64_t orderID = -1;     // the order this run stored under it
    // Not closed for want of an order before then (an insert of this run
    // whose outcome is unknown).
    std::chrono::steady_clock::time_point settleAfter{};
    // The credit of the order whose insert reported a failure in this run
    // (empty: not known): an order found under the key is held not sent.
    std::string credit;
};

const char* setWord(Kind kind) {
    switch (kind) {
        case Kind::CreditUnknown: return "unknown";
        case Kind::CreditedUnwritten: return "credited";
        case Kind::ReversalUnknown: return "reversal-unknown";
        case Kind::ReversedUnwritten: return "reversed";
    }
    return "";
}

Move moveOf(Kind kind) {
    return kind == Kind::CreditUnknown || kind == Kind::CreditedUnwritten ? Move::Credit : Move::Reversal;
}

const char* intentWord(Move move) { return move == Move::Credit ? "credit-intent" : "reversal-intent"; }
const char* closedWord(Move move) { return move == Move::Credit ? "credit-closed" : "reversal-closed"; }

std::string line(const char* word, int64_t id) { return std::string(word) + " " + std::to_string(id) + "\n"; }

constexpr const char* kOrderIntent = "order-intent";
constexpr const char* kOrderClosed = "order-closed";
constexpr const char* kNotSent = "not-sent";
constexpr const char* kNotSentClosed = "not-sent-closed";

std::string keyLine(const char* word, const std::string& token) { return std::string(word) + " " + token + "\n"; }

// The bytes a key part keeps as they are; any other is percent-encoded.
constexpr std::string_view kPlainKeyBytes = "-._~:";

bool plainKeyByte(unsigned char c) {
    return std::isalnum(c) || kPlainKeyBytes.find(static_cast<char>(c)) != std::string_view::npos;
}

void encodeKeyPart(const std::string& text, std::string& out) { out += http::PercentEncodeExcept(text, kPlainKeyBytes); }

// "<name>/<transaction id>", each percent-encoded: one word without blanks.
std::string keyToken(const std::string& name, const std::string& transactionID) {
    std::string token;
    encodeKeyPart(name, token);
    token += '/';
    encodeKeyPart(transactionID, token);
    return token;
}

bool decodeKeyPart(std::string_view text, std::string& out) {
    for (char c : text)
        if (c != '%' && !plainKeyByte(static_cast<unsigned char>(c))) return false;
    bool ok = false;
    out = http::PercentDecode(text, false, &ok);
    return ok;
}

// The name and transaction id of a token, as keyToken wrote it.
bool parseKeyToken(std::string_view token, std::string& name, std::string& transactionID) {
    const size_t slash = token.find('/');
    if (slash == std::string_view::npos) return false;
    return decodeKeyPart(token.substr(0, slash), name) && decodeKeyPart(token.substr(slash + 1), transactionID);
}

// "not-sent N <credit>": the credit percent-encoded, one word.
std::string notSentLine(int64_t id, const std::string& credit) {
    std::string text = std::string(kNotSent) + " " + std::to_string(id) + " ";
    encodeKeyPart(credit, text);
    return text + "\n";
}

// "credited N <transaction id>": the id percent-encoded, one word.
std::string creditedLine(int64_t id, const std::string& transactionID) {
    std::string text = std::string(setWord(Kind::CreditedUnwritten)) + " " + std::to_string(id) + " ";
    encodeKeyPart(transactionID, text);
    return text + "\n";
}

struct State;
std::string snapshotOf(const State& s);

struct State {
    // The hold file. A record changes before the line that records it is
    // appended: a rewrite's snapshot that misses the change is followed by
    // the line.
    wal::AppendLog log{wal::AppendLog::Options{"Payment order hold file", "hold file",
                                               "Payment order closing lines not saved to", [this] {
                                                   std::lock_guard<std::mutex> lock(mu);
                                                   return snapshotOf(*this);
                                               }}};
    // Guards the records below (never held while the file is written or synced).
    std::mutex mu;
    std::set<std::pair<Kind, int64_t>> held;
    // The transaction ids held with CreditedUnwritten holds, by order id.
    std::map<int64_t, std::string> creditedTransactions;
    // Intents an earlier run left open, not yet resolved: they hold their orders.
    std::set<std::pair<Move, int64_t>> recovered;
    // Intents of this run still open; true once the core took the request.
    std::map<std::pair<Move, int64_t>, bool> inflight;
    // Open order intents, by their key's token. `covered` maps the id of an
    // order stored under one of this run's open order intents to its token.
    std::map<std::string, KeyIntent> keyed;
    std::map<int64_t, std::string> covered;
    // Intents whose unreadable order was already logged: a later try that
    // fails again logs nothing more.
    std::set<std::string> unreadLogged;
    // Set: no credit or reversal may begin (StopMoves); lasting: not in this run.
    std::string stopped;
    bool stoppedLasting = false;
    // Orders held not sent, with their credits; credits of this run parked
    // until one may begin.
    std::map<int64_t, std::string> unsent;
    std::set<int64_t> unsaved;  // held not sent, its line not yet (or never) on disk
    std::set<int64_t> waiting;
    std::function<void()> wakeSender;
};

// What is still open, one line each: the holds, the unresolved intents of an
// earlier run, this run's open intents and the open order intents.
std::string snapshotOf(const State& s) {
    std::string text;
    for (const auto& [kind, id] : s.held) {
        auto txn = s.creditedTransactions.find(id);
        text += kind == Kind::CreditedUnwritten && txn != s.creditedTransactions.end() ? creditedLine(id, txn->second)
                                                                                       : line(setWord(kind), id);
    }
    // Ahead of the intents: a credit intent ends the hold of its order.
    for (const auto& [id, credit] : s.unsent) text += notSentLine(id, credit);
    for (const auto& [move, id] : s.recovered) text += line(intentWord(move), id);
    for (const auto& [key, accepted] : s.inflight) text += line(intentWord(key.first), key.second);
    for (const auto& [token, open] : s.keyed) text += keyLine(kOrderIntent, token);
    text += detail::KeptSnapshot();
    return text;
}

State& state() {
    static auto* s = new State;
    return *s;
}

// Appends a line of the records changed under `lock`, and with sync waits
// until it is on disk; `lock` is let go first, so that nothing that reads the
// records waits for the disk. False, with the error, when it is not known to
// be on disk.
bool saveLine(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, std::string* error) {
    lock.unlock();
    const std::optional<uint64_t> written = s.log.Append(text, error);
    return written && (!sync || s.log.WaitDurable(*written, error));
}

// Appends a hold line, logging it at Error when it is not saved. Returns with
// `lock` released.
void appendOrLog(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, int64_t id) {
    std::string error;
    if (saveLine(s, lock, text, sync, &error)) return;
    logging::Error("Payment order hold not saved to " + s.log.Path() + ": " + error +
                   ", order id: " + std::to_string(id));
}

}  // namespace

bool Load(const std::string& path, std::string* error) {
    State& s = state();
    s.log.Reopen(path);
    std::unique_lock<std::mutex> lock(s.mu);
    s.held.clear();
    s.creditedTransactions.clear();
    s.recovered.clear();
    s.inflight.clear();
    s.keyed.clear();
    s.covered.clear();
    s.unreadLogged.clear();
    s.unsent.clear();
    s.unsaved.clear();
    s.waiting.clear();
    detail::ResetKept();
    // Each line sets or clears one entry; a line that is not whole and known
    // fails the load.
    return s.log.Replay(
        [&](std::string_view text) {
            if (const std::optional<bool> kept = detail::ReplayKept(text)) return *kept;
            std::istringstream fields{std::string(text)};
            std::string word, rest;
            int64_t id = 0;
            if (!(fields >> word)) return false;
            if (word == kOrderIntent || word == kOrderClosed) {
                std::string token, name, transactionID;
                if (!(fields >> token) || (fields >> rest) || !parseKeyToken(token, name, transactionID))
                    return false;
                token = keyToken(name, transactionID);
                if (word == kOrderIntent) {
                    KeyIntent open;
                    open.earlier = true;
                    s.keyed[token] = open;
                } else {
                    s.keyed.erase(token);
                }
                return true;
            }
            if (!(fields >> id)) return false;
            if (word == kNotSent) {
                std::string token, credit;
                if (!(fields >> token) || (fields >> rest) || !decodeKeyPart(token, credit)) return false;
                s.unsent[id] = credit;
                return true;
            }
            if (word == setWord(Kind::CreditedUnwritten)) {
                // Written before the transaction id was held with it, the line has none.
                std::string token, transactionID;
                if (fields >> token) {
                    if ((fields >> rest) || !decodeKeyPart(token, transactionID)) return false;
                    s.creditedTransactions[id] = transactionID;
                } else {
                    s.creditedTransactions.erase(id);
                }
                s.held.insert({Kind::CreditedUnwritten, id});
                s.recovered.erase({Move::Credit, id});
                return true;
            }
            if (fields >> rest) return false;
            if (word == kNotSentClosed) {
                s.unsent.erase(id);
            } else if (word == "written") {
                s.held.erase({Kind::CreditedUnwritten, id});
                s.creditedTransactions.erase(id);
            } else if (word == "reversal-written") {
                s.held.erase({Kind::ReversedUnwritten, id});
            } else if (word == intentWord(Move::Credit)) {
                s.recovered.insert({Move::Credit, id});
                s.unsent.erase(id);
            } else if (word == intentWord(Move::Reversal)) {
                s.recovered.insert({Move::Reversal, id});
            } else if (word == closedWord(Move::Credit)) {
                s.recovered.erase({Move::Credit, id});
            } else if (word == closedWord(Move::Reversal)) {
                s.recovered.erase({Move::Reversal, id});
            } else {
                bool matched = false;
                for (Kind k :
                     {Kind::CreditUnknown, Kind::CreditedUnwritten, Kind::ReversalUnknown, Kind::ReversedUnwritten})
                    if (word == setWord(k)) {
                        s.held.insert({k, id});
                        s.recovered.erase({moveOf(k), id});
                        matched = true;
                    }
                if (!matched) return false;
            }
            return true;
        },
        error);
}

namespace {

// Resolves the open order intents that no payment of this run holds (all of
// them at start-up): by the order stored under the key. Order intents go
// first, so that an order whose credit intent is open as well is resolved by
// that intent's own rule.
int resolveKeyed(State& s, const KeyReader& orderOf) {
    if (!orderOf) return 0;
    std::vector<std::pair<std::string, uint64_t>> open;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (const auto& [token, intent] : s.keyed)
            if (!intent.inflight) open.emplace_back(token, intent.generation);
    }
    int made = 0;
    for (const auto& [token, generation] : open) {
        std::string name, transactionID;
        if (!parseKeyToken(token, name, transactionID)) continue;  // written by keyToken: never
        const std::string forKey = "transaction_id: " + transactionID + ", payment system: " + name;
        const std::optional<KeyedOrder> order = orderOf(name, transactionID);
        std::unique_lock<std::mutex> lock(s.mu);
        auto it = s.keyed.find(token);
        // A payment of the same key began it again meanwhile: it is that payment's now.
        if (it == s.keyed.end() || it->second.inflight || it->second.generation != generation) continue;
        if (!order) {
            if (!s.unreadLogged.insert("order " + token).second) continue;
            lock.unlock();
            logging::Error("Payment order intent not resolved, its order could not be read; held until it is, " +
                           forKey);
            continue;
        }
        const bool earlier = it->second.earlier;
        const std::string credit = it->second.credit;
        // No order yet, but the insert may still be carried out: looked for again later.
        if (order->id < 0 && std::chrono::steady_clock::now() < it->second.settleAfter) continue;
        bool hold = false;
        if (order->id >= 0 && order->state == db::order_state::wait) {
            const int64_t id = order->id;
            // Its credit is held (not sent, too), or under an intent that is
            // resolved by its own rule, or the order is a payment's of this run
            // under way (the database finds keys without regard to letter case).
            hold = !s.held.count({Kind::CreditUnknown, id}) && !s.held.count({Kind::CreditedUnwritten, id}) &&
                   !s.unsent.count(id) && !s.recovered.count({Move::Credit, id}) &&
                   !s.inflight.count({Move::Credit, id}) && !s.covered.count(id);
        }
        s.keyed.erase(it);
        s.unreadLogged.erase("order " + token);
        if (hold && !earlier && !credit.empty()) {
            // This run stored it and sent nothing of it: its credit may go.
            const int64_t id = order->id;
            s.unsent[id] = credit;
            appendOrLog(s, lock, notSentLine(id, credit), true, id);
            ++made;
            logging::Error("Payment order stored although its insert reported a failure, nothing sent to core; held "
                           "not sent, it is sent once credits may be sent: " + std::to_string(id) + ", " + forKey);
            lock.lock();
        } else if (hold) {
            const int64_t id = order->id;
            s.held.insert({Kind::CreditUnknown, id});
            appendOrLog(s, lock, line(setWord(Kind::CreditUnknown), id), true, id);
            ++made;
            if (earlier)
                logging::Error("Payment order stored before a restart without a recorded credit outcome; held and not "
                               "credited again: " + std::to_string(id) + ", " + forKey);
            else
                logging::Error("Payment order stored although its insert reported a failure, nothing sent to core; "
                               "held, to be settled by hand: " + std::to_string(id) + ", " + forKey);
            lock.lock();
        }
        appendOrLog(s, lock, keyLine(kOrderClosed, token), false, order->id);
    }
    return made;
}

// Resolves the open intents of an earlier run by their orders' states.
// quiet: an order already logged as unreadable is not logged again.
int resolveRecovered(State& s, const StateReader& stateOf, bool quiet) {
    std::vector<std::pair<Move, int64_t>> open;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        open.assign(s.recovered.begin(), s.recovered.end());
    }
    int made = 0;
    for (const auto& [move, id] : open) {
        const std::string ref = std::to_string(id);
        const char* what = move == Move::Credit ? "credit" : "reversal";
        const std::optional<int64_t> orderState = stateOf(id);
        if (!orderState) {
            bool first = true;
            if (quiet) {
                std::lock_guard<std::mutex> lock(s.mu);
                first = s.unreadLogged.insert(std::string(what) + " " + ref).second;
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
        } else if (move == Move::Credit) {
            before = *orderState == db::order_state::wait;
        } else {
            before = *orderState == db::order_state::success || (*orderState == db::order_state::wait && Has(Kind::CreditedUnwritten, id));
        }
        std::unique_lock<std::mutex> lock(s.mu);
        if (!s.recovered.erase({move, id})) continue;
        s.unreadLogged.erase(std::string(what) + " " + ref);
        if (before) {
            const Kind kind = move == Move::Credit ? Kind::CreditUnknown : Kind::ReversalUnknown;
            s.held.insert({kind, id});
            appendOrLog(s, lock, line(setWord(kind), id), true, id);
            ++made;
            if (move == Move::Credit)
                logging::Error("Payment order credit sent to core before a restart without a recorded outcome; held "
                               "and not credited again: " + ref);
            else
                logging::Error("Payment order reversal sent to core before a restart without a recorded outcome; "
                               "held and not reversed again: " + ref);
        } else {
            appendOrLog(s, lock, line(closedWord(move), id), false, id);
        }
    }
    return made;
}

}  // namespace

bool Rewrite(std::string* error) { return state().log.Compact(error); }

bool Damaged() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.Damaged();
}

int ResolveIntents(const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = state();
    int made = resolveKeyed(s, orderOf);
    made += resolveRecovered(s, stateOf, false);
    s.log.Compact();
    return made;
}

int ResolvePending(const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = state();
    if (!Pending()) return 0;
    return resolveKeyed(s, orderOf) + resolveRecovered(s, stateOf, true);
}

bool Pending() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.recovered.empty()) return true;
    for (const auto& [token, intent] : s.keyed)
        if (!intent.inflight) return true;
    return false;
}

bool Known() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.Readable();
}

bool Has(Kind kind, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.held.count({kind, orderID}) > 0) return true;
    // An intent of an earlier run not yet resolved may have moved the money.
    if (kind == Kind::CreditUnknown) return s.recovered.count({Move::Credit, orderID}) > 0;
    if (kind == Kind::ReversalUnknown) return s.recovered.count({Move::Reversal, orderID}) > 0;
    return false;
}

namespace {

void setHere(Kind kind, int64_t orderID, const std::string& transactionID) {
    State& s = state();
    const bool withTransaction = kind == Kind::CreditedUnwritten && !transactionID.empty();
    const std::string text = withTransaction ? creditedLine(orderID, transactionID) : line(setWord(kind), orderID);
    std::unique_lock<std::mutex> lock(s.mu);
    s.inflight.erase({moveOf(kind), orderID});
    if (!s.held.insert({kind, orderID}).second) return;
    if (withTransaction) s.creditedTransactions[orderID] = transactionID;
    appendOrLog(s, lock, text, true, orderID);
}

void clearHere(Kind kind, int64_t orderID) {
    const char* word = kind == Kind::CreditedUnwritten   ? "written"
                       : kind == Kind::ReversedUnwritten ? "reversal-written"
                                                         : nullptr;
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.held.erase({kind, orderID}) == 0 || !word) return;
    if (kind == Kind::CreditedUnwritten) s.creditedTransactions.erase(orderID);
    appendOrLog(s, lock, line(word, orderID), true, orderID);
}

bool beginIntentHere(Move move, int64_t orderID) {
    State& s = state();
    const std::string text = line(intentWord(move), orderID);
    std::unique_lock<std::mutex> lock(s.mu);
    const char* what = move == Move::Credit ? "credit" : "reversal";
    if (!s.stopped.empty()) {
        const std::string reason = s.stopped;
        lock.unlock();
        logging::Error(std::string("Payment order ") + what + " not sent to core: " + reason +
                       ", order id: " + std::to_string(orderID));
        return false;
    }
    s.inflight[{move, orderID}] = false;
    // The credit of an order stored under an open order intent: that intent,
    // on disk already, names it.
    const bool covered = move == Move::Credit && s.covered.count(orderID) > 0;
    // Its line ends the order's not-sent hold: kept until it is on disk.
    std::optional<std::string> unsent;
    if (auto it = s.unsent.find(orderID); move == Move::Credit && it != s.unsent.end()) {
        unsent = std::move(it->second);
        s.unsent.erase(it);
    }
    std::string error;
    if (saveLine(s, lock, text, !covered, &error)) return true;
    lock.lock();
    s.inflight.erase({move, orderID});
    if (unsent) s.unsent.emplace(orderID, std::move(*unsent));
    const std::string path = s.log.Path();
    lock.unlock();
    logging::Error(std::string("Payment order ") + what + " not sent to core, its intent could not be saved to " +
                   path + ": " + error + ", order id: " + std::to_string(orderID));
    return false;
}

bool beginOrderIntentHere(const std::string& name, const std::string& transactionID) {
    State& s = state();
    const std::string token = keyToken(name, transactionID);
    const std::string text = keyLine(kOrderIntent, token);
    std::unique_lock<std::mutex> lock(s.mu);
    KeyIntent& open = s.keyed[token];
    open.inflight = true;
    open.earlier = false;
    open.orderID = -1;
    open.credit.clear();
    const uint64_t generation = ++open.generation;
    std::string error;
    if (saveLine(s, lock, text, true, &error)) return true;
    lock.lock();
    // Not on disk: nothing is stored, so nothing is left open.
    auto it = s.keyed.find(token);
    if (it != s.keyed.end() && it->second.generation == generation) s.keyed.erase(it);
    const std::string path = s.log.Path();
    lock.unlock();
    logging::Error("Payment order intent could not be saved to " + path + ": " + error +
                   ", transaction_id: " + transactionID + ", payment system: " + name);
    return false;
}

void endIntentHere(Move move, int64_t orderID) {
    State& s = state();
    const std::string text = line(closedWord(move), orderID);
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.inflight.erase({move, orderID}) == 0) return;
    appendOrLog(s, lock, text, false, orderID);
}

bool onLoop() { return runtime::fiber::InFiber() || runtime::fiber::OnLoopThread(); }

// How long a fiber that found no worker free waits before it asks again.
constexpr auto kNoWorkerPause = std::chrono::milliseconds(20);

// What writes the file runs where it may wait for the disk, never on an I/O
// loop: in a fiber on a worker, the fiber parked meanwhile, and while no
// worker takes it the fiber waits parked (its loop serving the others) and
// asks again; outside a fiber here.
void offLoop(const std::function<void()>& write) {
    while (!runtime::fiber::RunOffLoop(write))
        runtime::fiber::Park([](runtime::fiber::Waker) {}, std::chrono::steady_clock::now() + kNoWorkerPause,
                          runtime::fiber::WhileParked::GivePlace);
}

}  // namespace

void Set(Kind kind, int64_t orderID, const std::string& transactionID) {
    offLoop([&] { setHere(kind, orderID, transactionID); });
}

std::optional<std::string> CreditedTransaction(int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.creditedTransactions.find(orderID);
    if (it == s.creditedTransactions.end() || !s.held.count({Kind::CreditedUnwritten, orderID})) return std::nullopt;
    return it->second;
}

void Clear(Kind kind, int64_t orderID) {
    offLoop([&] { clearHere(kind, orderID); });
}

// In a fiber with no worker free the intent is not made (nothing may be sent),
// as for one that could not be saved.
bool BeginIntent(Move move, int64_t orderID) {
    bool saved = false;
    if (!runtime::fiber::RunOffLoop([&] { saved = beginIntentHere(move, orderID); }))
        logging::Error(std::string("Payment order ") + (move == Move::Credit ? "credit" : "reversal") +
                       " not sent to core, no worker free to save its intent, order id: " + std::to_string(orderID));
    return saved;
}

bool BeginOrderIntent(const std::string& name, const std::string& transactionID) {
    bool saved = false;
    if (!runtime::fiber::RunOffLoop([&] { saved = beginOrderIntentHere(name, transactionID); }))
        logging::Error("Payment order intent not saved, no worker free to save it, transaction_id: " + transactionID +
                       ", payment system: " + name);
    return saved;
}

namespace {

// The order intent under that key that a payment of this run holds, or
// nullptr; s.mu held.
KeyIntent* inflightIntent(State& s, const std::string& token) {
    auto it = s.keyed.find(token);
    return it == s.keyed.end() || !it->second.inflight ? nullptr : &it->second;
}

}  // namespace

void OrderStored(const std::string& name, const std::string& transactionID, int64_t orderID) {
    State& s = state();
    const std::string token = keyToken(name, transactionID);
    std::lock_guard<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, token);
    if (!open) return;
    open->orderID = orderID;
    s.covered[orderID] = token;
}

namespace {

void endOrderIntentHere(const std::string& name, const std::string& transactionID, bool queue) {
    State& s = state();
    const std::string token = keyToken(name, transactionID);
    std::unique_lock<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, token);
    if (!open) return;
    const int64_t orderID = open->orderID;
    std::string text;
    if (orderID >= 0) {
        s.covered.erase(orderID);
        // The credit of the order, still open: closed in the same write.
        if (s.inflight.erase({Move::Credit, orderID}) > 0) text = line(closedWord(Move::Credit), orderID);
    }
    s.keyed.erase(token);
    if (queue)
        s.log.Queue(text + keyLine(kOrderClosed, token));
    else
        appendOrLog(s, lock, text + keyLine(kOrderClosed, token), false, orderID);
}

}  // namespace

void EndOrderIntent(const std::string& name, const std::string& transactionID) {
    endOrderIntentHere(name, transactionID, onLoop());
}

void OrderNotStored(const std::string& name, const std::string& transactionID, bool outcomeUnknown,
                    const std::string& credit) {
    State& s = state();
    const std::string token = keyToken(name, transactionID);
    std::lock_guard<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, token);
    if (!open) return;
    if (open->orderID >= 0) s.covered.erase(open->orderID);
    open->inflight = false;
    open->orderID = -1;
    open->credit = credit;
    if (outcomeUnknown)
        open->settleAfter =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(unknownInsertSettle.load());
}

void SetUnknownInsertSettleForTests(std::chrono::milliseconds settle) {
    unknownInsertSettle = settle.count() >= 0 ? settle.count() : std::chrono::milliseconds(kUnknownInsertSettle).count();
}

bool OrderUnresolved(const std::string& name, const std::string& transactionID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.keyed.find(keyToken(name, transactionID));
    return it != s.keyed.end() && it->second.earlier;
}

bool InsertUnresolved(const std::string& name, const std::string& transactionID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.keyed.find(keyToken(name, transactionID));
    return it != s.keyed.end() && !it->second.inflight && !it->second.earlier;
}

std::vector<int64_t> List(Kind kind) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<int64_t> out;
    for (const auto& [k, id] : s.held)
        if (k == kind) out.push_back(id);
    return out;
}

void MarkAccepted(Move move, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.inflight.find({move, orderID});
    if (it != s.inflight.end()) it->second = true;
}

bool Accepted(Move move, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.inflight.find({move, orderID});
    return it != s.inflight.end() && it->second;
}

void EndIntent(Move move, int64_t orderID) {
    if (!onLoop()) return endIntentHere(move, orderID);
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.inflight.erase({move, orderID}) == 0) return;
    s.log.Queue(line(closedWord(move), orderID));
}

void WriteQueued() { state().log.WriteQueued(); }

void StopMoves(const std::string& reason, bool lasting) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    const bool resumed = reason.empty() && !s.stopped.empty();
    s.stopped = reason;
    s.stoppedLasting = !reason.empty() && lasting;
    const std::function<void()> wake = resumed ? s.wakeSender : nullptr;
    lock.unlock();
    if (wake) wake();
}

Bar MovesBarred() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.stopped.empty()) return {s.stopped, s.stoppedLasting};
    if (!s.log.Readable()) return {"the payment hold file " + s.log.Path() + " could not be read", true};
    if (s.log.Broken()) return {"a line of the payment hold file " + s.log.Path() + " could not be written", true};
    return {};
}

namespace {

bool holdNotSentHere(int64_t orderID, const std::string& credit) {
    State& s = state();
    const std::string text = notSentLine(orderID, credit);
    std::unique_lock<std::mutex> lock(s.mu);
    s.unsent[orderID] = credit;
    s.unsaved.insert(orderID);
    std::string error;
    if (saveLine(s, lock, text, true, &error)) {
        lock.lock();
        s.unsaved.erase(orderID);
        // Saved: what hands held credits on (to the database) goes at once.
        const std::function<void()> wake = s.wakeSender;
        lock.unlock();
        if (wake) wake();
        return true;
    }
    logging::Error("Payment order hold not saved to " + s.log.Path() + ": " + error +
                   ", order id: " + std::to_string(orderID));
    return false;
}

void endNotSentHere(int64_t orderID) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.unsent.erase(orderID) == 0) return;
    // A file that failed takes no line (its hold, if on disk, finds the order
    // gone or moved on after the restart).
    if (s.log.Broken()) return;
    appendOrLog(s, lock, line(kNotSentClosed, orderID), false, orderID);
}

}  // namespace

bool HoldNotSent(int64_t orderID, const std::string& credit) {
    bool saved = false;
    offLoop([&] { saved = holdNotSentHere(orderID, credit); });
    return saved;
}

void EndNotSent(int64_t orderID) {
    offLoop([&] { endNotSentHere(orderID); });
}

std::vector<std::pair<int64_t, std::string>> NotSentCredits() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return {s.unsent.begin(), s.unsent.end()};
}

std::vector<std::pair<int64_t, std::string>> SavedNotSentCredits() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::pair<int64_t, std::string>> out;
    if (s.log.Broken() || !s.log.Readable()) return out;
    for (const auto& [id, credit] : s.unsent)
        if (!s.unsaved.count(id)) out.emplace_back(id, credit);
    return out;
}

void CreditWaits(int64_t orderID, bool waits) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (waits)
        s.waiting.insert(orderID);
    else
        s.waiting.erase(orderID);
}

bool CreditNotSent(int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.unsent.count(orderID) > 0 || s.waiting.count(orderID) > 0;
}

void SetNotSentWaker(std::function<void()> wake) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.wakeSender = std::move(wake);
}

namespace detail {

wal::AppendLog& HoldFile() { return state().log; }
std::mutex& HoldMutex() { return state().mu; }

std::string EncodeWord(const std::string& text) {
    std::string out;
    encodeKeyPart(text, out);
    return out;
}

bool DecodeWord(std::string_view text, std::string& out) { return decodeKeyPart(text, out); }

}  // namespace detail

void SetCompactionThresholdForTests(size_t lines) { state().log.SetCompactionThreshold(lines); }

void SetSyncForTests(int (*sync)(int fd)) { state().log.SetSync(sync); }

void SetWriteForTests(ssize_t (*write)(int fd, const void* data, size_t size)) { state().log.SetWrite(write); }

}  // namespace core::holds
