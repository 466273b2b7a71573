// The firing functions of the ledger's three tables (ledger/internal/stages.hpp): the
// only code that changes a stage of an order's credit or reversal, an order
// intent, or a note kept with an order. Each looks up its row, refuses what
// its table does not list (Error line, nothing changed or written), makes the
// row's change and writes the row's word with the row's sync; read back from
// the file, the same rows carry each line into the records.

#include <mutex>
#include <optional>
#include <string>

#include "ledger/internal/state.hpp"
#include "log/log.hpp"

namespace ledger {

namespace {

// The text a stage keeps and its line carries after the order id: the credit
// held not sent, the transaction id a credit's state write was to store.
std::string stageText(const Record& r, Move move) {
    if (move != Move::Credit) return {};
    if (r.credit == Stage::NotSent) return r.heldCredit;
    if (r.credit == Stage::Unwritten && r.creditedTransaction) return *r.creditedTransaction;
    return {};
}

std::string orderLine(Word word, int64_t id, const std::string& text) {
    return Format(lines::Line{word, id, text.empty() ? std::nullopt : std::optional<std::string>(text), {}, {}});
}

// Makes the row's change of the record: its stage, and what goes with the
// stage it reaches (text, from the change's line) or leaves.
void apply(Record& r, Move move, const Transition& t, const std::optional<std::string>& text) {
    r.of(move) = t.to;
    if (move == Move::Credit && t.writes) {
        if (t.to == Stage::NotSent) r.heldCredit = text.value_or("");
        // A line written before the transaction id was held with it has none.
        if (t.to == Stage::Unwritten) r.creditedTransaction = text && !text->empty() ? text : std::nullopt;
    }
    if (r.credit != Stage::NotSent) {
        r.heldCredit.clear();
        r.unsaved = false;
    }
    if (r.credit != Stage::Unwritten) r.creditedTransaction.reset();
}

// Writes the line of a change made under lock (let go here) as its row
// says: synced, on disk before it returns; a line of a row that never waits
// for the disk (closing), queued on an I/O loop (the next line written
// carries it, or a worker writes it), and none to a file that failed (what it
// closes is resolved from the order's state after the restart); any other,
// appended. False, with the error, when it is not saved.
bool writeLine(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, bool closing,
               std::string* error) {
    if (closing && s.log.Broken()) {
        lock.unlock();
        return true;
    }
    if (closing && onLoop()) {
        s.log.Queue(text);
        lock.unlock();
        return true;
    }
    return saveLine(s, lock, text, sync, error);
}

void logUnsavedLine(const std::string& path, const std::string& error, int64_t id) {
    logging::Error("Payment order hold not saved to " + path + ": " + error + ", order id: " + std::to_string(id));
}

std::string keyText(const Key& key) { return "transaction_id: " + key.second + ", payment system: " + key.first; }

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

// Makes the row's change of the order intent under the key (made from none,
// dropped at none), with what the change carries; the credit of the order it
// covered is covered no more unless the row covers it.
void applyKey(State& s, const Key& key, const KeyTransition& t, unsigned origin, const KeyChange& change) {
    auto it = s.keyed.find(key);
    if (it != s.keyed.end() && it->second.orderID >= 0 && !t.covers) {
        if (Record* r = s.find(it->second.orderID)) {
            r->covered = false;
            s.tidy(it->second.orderID);
        }
        it->second.orderID = -1;
    }
    if (t.to == KeyStage::None) {
        if (it != s.keyed.end()) s.keyed.erase(it);
        return;
    }
    KeyIntent& open = s.keyed[key];
    // Read back: what its line says, nothing of what was before.
    if (origin == kReplay) open = KeyIntent{};
    open.stage = t.to;
    if (t.covers) {
        open.orderID = change.orderID;
        s.at(change.orderID).covered = true;
    }
    switch (t.event) {
        case KeyEvent::Begin:
            if (origin == kReplay) break;
            ++open.generation;
            open.credit.clear();
            break;
        case KeyEvent::NotStored:
        case KeyEvent::NotStoredBare:
            open.credit = change.credit;
            open.session = change.outcomeUnknown ? change.session : std::string();
            open.settling = false;
            open.unsettledLogged = false;
            if (change.outcomeUnknown) open.settleAfter = s.settleAfterNow();
            break;
        default: break;
    }
}

uint64_t generationOf(const State& s, const Key& key) {
    auto it = s.keyed.find(key);
    return it == s.keyed.end() ? 0 : it->second.generation;
}

// Whether the note of the order is held.
NoteStage noteStage(const State& s, Note note, int64_t id, const std::string& text) {
    const Record* r = s.find(id);
    if (!r) return NoteStage::None;
    const bool held = note == Note::Kept ? r->kept.count(text) > 0 : !r->claimant.empty();
    return held ? NoteStage::Held : NoteStage::None;
}

// Makes the note of the order the stage (held: with its text).
void applyNote(State& s, Note note, int64_t id, NoteStage to, const std::string& text) {
    Record& r = s.at(id);
    if (note == Note::Kept) {
        if (to == NoteStage::Held && r.kept.insert(text).second) ++s.keptCount;
        if (to == NoteStage::None && r.kept.erase(text)) --s.keptCount;
    } else {
        r.claimant = to == NoteStage::Held ? text : std::string();
    }
    s.tidy(id);
}

}  // namespace

Fired fire(State& s, std::unique_lock<std::mutex>& lock, Move move, int64_t id, Event event, const std::string& text,
           bool logUnsaved, bool mayWait) {
    Fired out;
    const Stage from = s.stage(move, id);
    const Transition* t = LiveTransition(move, from, event);
    if (!t) {
        const std::string refusal = std::string("Payment order ") + moveName(move) +
                                    " change refused, the ledger does not list it: stage " + StageName(from) +
                                    ", event " + EventName(event) + ", order id: " + std::to_string(id) +
                                    "; nothing sent";
        lock.unlock();
        logging::Error(refusal);
        return out;
    }
    Record& r = s.at(id);
    const bool sync = t->writes && (t->sync == Sync::Yes || (t->sync == Sync::UnlessCovered && !r.covered));
    if (sync && !mayWait) {
        s.tidy(id);
        lock.unlock();
        out.toWorker = true;
        return out;
    }
    out.listed = true;
    // What the change undoes when its line cannot be saved (Save::Undo).
    struct {
        Stage stage;
        std::string heldCredit;
        bool unsaved = false;
        std::optional<std::string> creditedTransaction;
    } before{from, {}, false, {}};
    if (t->save == Save::Undo) before = {from, r.heldCredit, r.unsaved, r.creditedTransaction};
    apply(r, move, *t, text);
    // A credit held not sent is known saved once its line is.
    if (sync && move == Move::Credit && t->to == Stage::NotSent) r.unsaved = true;
    const bool marked = r.unsaved;
    const std::string line = t->writes ? orderLine(t->word, id, stageText(r, move)) : std::string();
    s.tidy(id);
    if (!t->writes) {
        lock.unlock();
        return out;
    }
    out.saved = writeLine(s, lock, line, sync, t->sync == Sync::No, &out.error);
    if (out.saved && !marked) return out;
    lock.lock();
    if (Record* again = s.find(id)) {
        if (out.saved) {
            again->unsaved = false;
        } else if (t->save == Save::Undo && again->of(move) == t->to) {
            // Not on disk: it never began (its stage as before).
            again->of(move) = before.stage;
            again->heldCredit = before.heldCredit;
            again->unsaved = before.unsaved;
            again->creditedTransaction = before.creditedTransaction;
        }
        s.tidy(id);
    }
    const std::string path = s.log.Path();
    lock.unlock();
    if (!out.saved && logUnsaved) logUnsavedLine(path, out.error, id);
    return out;
}

Fired fireStep(State& s, Move move, int64_t id, Event event, const std::string& text) {
    std::unique_lock<std::mutex> lock(s.mu);
    Fired out = fire(s, lock, move, id, event, text, true, !onLoop());
    if (!out.toWorker) return out;
    offLoop([&] {
        std::unique_lock<std::mutex> here(s.mu);
        out = fire(s, here, move, id, event, text);
    });
    return out;
}

Fired fireKey(State& s, std::unique_lock<std::mutex>& lock, const Key& key, KeyEvent event, const KeyChange& change,
              bool logUnsaved) {
    Fired out;
    std::string refusal;
    const KeyTransition* t = keyRow(s, key, event, kLive, &refusal);
    if (!t) {
        lock.unlock();
        logging::Error(refusal);
        return out;
    }
    out.listed = true;
    const std::string line =
        t->writes ? Format(lines::Line{t->word, 0,
                                       change.credit.empty() ? std::nullopt : std::optional<std::string>(change.credit),
                                       key.first, key.second})
                  : std::string();
    if (t->save == Save::After) {
        // Held by its payment until its line is written; then changed, unless
        // a payment began it again meanwhile.
        const uint64_t generation = generationOf(s, key);
        out.saved = writeLine(s, lock, line, t->synced, !t->synced, &out.error);
        lock.lock();
        if (generationOf(s, key) == generation) {
            if (const KeyTransition* now = keyRow(s, key, event, kLive, &refusal)) {
                applyKey(s, key, *now, kLive, change);
            } else {
                lock.unlock();
                logging::Error(refusal);
                return out;
            }
        }
        const std::string path = s.log.Path();
        lock.unlock();
        if (!out.saved && logUnsaved)
            logging::Error("Payment order hold not saved to " + path + ": " + out.error + ", " + keyText(key));
        return out;
    }
    auto found = s.keyed.find(key);
    const std::optional<KeyIntent> before =
        found == s.keyed.end() ? std::nullopt : std::optional<KeyIntent>(found->second);
    applyKey(s, key, *t, kLive, change);
    if (!t->writes) {
        lock.unlock();
        return out;
    }
    const uint64_t generation = generationOf(s, key);
    out.saved = writeLine(s, lock, line, t->synced, !t->synced, &out.error);
    if (out.saved) return out;
    lock.lock();
    auto it = s.keyed.find(key);
    if (t->save == Save::Undo && it != s.keyed.end() && it->second.generation == generation) {
        // Not on disk: it never began (the intent as it was before, if any).
        if (before) {
            it->second = *before;
            it->second.generation = generation;
        } else {
            s.keyed.erase(it);
        }
    }
    const std::string path = s.log.Path();
    lock.unlock();
    if (logUnsaved) logging::Error("Payment order hold not saved to " + path + ": " + out.error + ", " + keyText(key));
    return out;
}

Fired fireNote(State& s, std::unique_lock<std::mutex>& lock, Note note, int64_t id, NoteEvent event,
               const std::string& text, bool logUnsaved, bool mayWait) {
    Fired out;
    const NoteStage from = noteStage(s, note, id, text);
    const NoteTransition* t = NoteTransitionOf(note, from, event, kLive);
    if (!t) {
        std::string refusal = std::string("Payment order ") + NoteName(note) +
                              " change refused, the ledger does not list it: stage " + NoteStageName(from) +
                              ", event " + NoteEventName(event) + ", order id: " + std::to_string(id);
        if (note == Note::Kept) refusal += ", transaction id: " + text;
        lock.unlock();
        logging::Error(refusal + "; nothing written");
        return out;
    }
    if (t->synced && !mayWait) {
        lock.unlock();
        out.toWorker = true;
        return out;
    }
    out.listed = true;
    if (note == Note::Kept && from == NoteStage::None && t->to == NoteStage::Held) {
        // What is kept is bounded.
        const Record* r = s.find(id);
        if (r && r->kept.size() >= kMostKeptPerOrder)
            out.error = std::to_string(kMostKeptPerOrder) + " transaction ids are kept for the order already";
        else if (s.keptCount >= kMostKept)
            out.error = std::to_string(kMostKept) + " transaction ids are kept already";
        if (!out.error.empty()) {
            lock.unlock();
            out.saved = false;
            out.full = true;
            return out;
        }
    }
    // A claim's text is its claimant, a closing line's none.
    const std::string held = note == Note::Claim && t->to == NoteStage::None ? std::string() : text;
    applyNote(s, note, id, t->to, held);
    const std::string line = held.empty() ? Format(t->word, id) : Format(t->word, id, held);
    out.saved = writeLine(s, lock, line, t->synced, !t->synced, &out.error);
    if (out.saved) return out;
    lock.lock();
    // Not on disk: not kept (one kept before stays).
    if (t->save == Save::Undo && from == NoteStage::None && noteStage(s, note, id, text) == t->to)
        applyNote(s, note, id, from, text);
    const std::string path = s.log.Path();
    lock.unlock();
    if (logUnsaved) logUnsavedLine(path, out.error, id);
    return out;
}

Fired fireNoteStep(State& s, Note note, int64_t id, NoteEvent event, const std::string& text) {
    std::unique_lock<std::mutex> lock(s.mu);
    Fired out = fireNote(s, lock, note, id, event, text, true, !onLoop());
    if (!out.toWorker) return out;
    offLoop([&] {
        std::unique_lock<std::mutex> here(s.mu);
        out = fireNote(s, here, note, id, event, text);
    });
    return out;
}

bool replayLine(State& s, const lines::Line& line) {
    if (KeyWord(line.word)) {
        // An order-not-sent line: its insert reported a failure, so an order
        // found under the key is held not sent, and not closed for want of an
        // order before the insert can no longer be carried out.
        const Key key{line.name, line.transactionID};
        std::string refusal;
        if (const KeyTransition* t = keyRow(s, key, KeyEventOfWord(line.word), kReplay, &refusal)) {
            applyKey(s, key, *t, kReplay, KeyChange{-1, line.text.value_or(""), true, {}});
            return true;
        }
        logging::Error(refusal + ", line " + Format(line.word, line.name, line.transactionID));
        return false;
    }
    const int64_t id = line.id;
    if (NoteWord(line.word)) {
        const Note note = NoteOfWord(line.word);
        const std::string text = line.text.value_or("");
        const NoteStage from = noteStage(s, note, id, text);
        const NoteTransition* t = NoteTransitionOf(note, from, NoteEventOfWord(line.word), kReplay);
        if (!t) {
            logging::Error(std::string("Payment order hold file line refused, the ledger does not list its change: "
                                       "order id: ") + std::to_string(id) + ", " + NoteName(note) + " stage " +
                           NoteStageName(from) + ", line " + Format(line));
            return false;
        }
        applyNote(s, note, id, t->to, text);
        return true;
    }
    const Move move = MoveOfWord(line.word);
    const Stage from = s.stage(move, id);
    const Transition* t = ReplayedTransition(line.word, from);
    if (!t) {
        logging::Error(std::string("Payment order hold file line refused, the ledger does not list its change: "
                                   "order id: ") + std::to_string(id) + ", " + moveName(move) + " stage " +
                       StageName(from) + ", line " + Format(line.word, id));
        return false;
    }
    apply(s.at(id), move, *t, line.text);
    s.tidy(id);
    return true;
}

void endOfLoad(State& s) {
    for (const Transition& t : kTransitions) {
        if (t.event != Event::Loaded || !(t.origin & kReplay)) continue;
        for (auto& [id, r] : s.orders)
            if (r.of(t.move) == t.from) apply(r, t.move, t, std::nullopt);
    }
}

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::None: return "none";
        case Stage::Open: return "open";
        case Stage::Accepted: return "accepted";
        case Stage::Earlier: return "earlier";
        case Stage::Unknown: return "unknown";
        case Stage::Unwritten: return "unwritten";
        case Stage::NotSent: return "not sent";
    }
    return "?";
}

const char* EventName(Event event) {
    switch (event) {
        case Event::Begin: return "begin";
        case Event::Accept: return "accept";
        case Event::Close: return "close";
        case Event::Written: return "state written";
        case Event::Undone: return "undone by its reversal";
        case Event::NoReply: return "no reply";
        case Event::Unwritten: return "state not written";
        case Event::HoldNotSent: return "hold not sent";
        case Event::EndNotSent: return "end not sent";
        case Event::Abandon: return "abandon";
        case Event::Resolve: return "resolve as held";
        case Event::MovedOn: return "resolve as moved on";
        case Event::ByHand: return "settled by hand";
        case Event::Loaded: return "file read";
    }
    return "?";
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

const char* NoteName(Note note) { return note == Note::Kept ? "kept transaction" : "held credit claim"; }

const char* NoteStageName(NoteStage stage) { return stage == NoteStage::Held ? "held" : "none"; }

const char* NoteEventName(NoteEvent event) { return event == NoteEvent::Keep ? "keep" : "end"; }

}  // namespace ledger
