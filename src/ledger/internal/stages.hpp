#pragma once
// The stages of an order's credit and reversal, and every change between them,
// in one table: (move, stage, event) -> (stage, hold-file word, sync). Only
// ledger/ includes this. The table is the machine: one function fires it
// (ledger/internal/fire.cpp), for a change of this run (live) and for a line read back
// from the file (replay) alike. It looks up the row; a pair the table does
// not list is refused (live: an Error line names the order, the stage and the
// event, and nothing is written or sent; read back: the file is damaged); a
// listed one makes the row's stage and writes the row's word with the row's
// sync. No other code changes a stage, writes a stage's word or chooses its
// sync, and a row the code relies on is named in a build check beside the
// code that fires it (Listed).
//
// An intent read back from the file is open: once the whole file is read,
// every intent still open is one of an earlier run (Event::Loaded).
//
// The agents' order intents, named by their key before their order exists,
// have a second table below, as explicit (kKeyTransitions); what an order
// keeps beside its stages (a transaction id kept for it, a claim of its row of
// held credits) a third (kNoteTransitions).

#include <array>
#include <cstddef>

#include "ledger/ledger.hpp"
#include "ledger/internal/lines.hpp"

namespace ledger {

enum class Event {
    Begin,        // its intent is written ahead: it may leave now
    Accept,       // the core took it (in memory only)
    Close,        // its outcome is recorded: refused, nothing sent (or the state written)
    Written,      // the order's state is written (or found moved on): its intent closed, or its hold ended
    Undone,       // (credit) the order's reversal is written: a state still to be written for it is not
    NoReply,      // sent without a reply: never sent again
    Unwritten,    // the core took it; the order's state could not be written
    HoldNotSent,  // our own refusal: it never left and waits, with its credit
    EndNotSent,   // the order no longer waits for a credit held not sent (here, or by another server)
    Abandon,      // an exception unwound through its transfer: no outcome recorded
    Resolve,      // an intent of an earlier run whose order is as before the request
    MovedOn,      // an intent of an earlier run whose order moved on
    ByHand,       // an unknown hold whose order was settled by hand
    Loaded,       // the file is read whole: what it leaves open was left by a run that ended
};

// Which changes a row lists: made by this run, read back from the file, both.
enum Origin : unsigned { kLive = 1, kReplay = 2, kBoth = 3 };

// When a row's line is on disk: not waited for (on an I/O loop it is queued
// for the next write; a file that failed takes none); before the caller goes
// on; or before it goes on unless an open order intent covers the credit (that
// intent, on disk already, names it).
enum class Sync { No, Yes, UnlessCovered };

// How a change meets its line: made first, and kept when its line cannot be
// saved (a hold is never less safe: it applies in this run); made first, and
// undone when its line cannot be saved (it never began); made once its line
// is written, saved or not (the payment holds its intent meanwhile, so that
// nothing resolves it before its line is on disk).
enum class Save { Keep, Undo, After };

struct Transition {
    Move move;
    Stage from;
    Event event;
    Stage to;
    bool writes;       // a line is written (live) or read back (replay)
    lines::Word word;  // that line's word
    Sync sync;
    unsigned origin;
    Save save;
};

using lines::Word;
constexpr Move C = Move::Credit;
constexpr Move R = Move::Reversal;
constexpr Sync kNo = Sync::No;
constexpr Sync kYes = Sync::Yes;
constexpr Sync kCover = Sync::UnlessCovered;
constexpr Save kKeep = Save::Keep;
constexpr Save kUndo = Save::Undo;
constexpr Save kAfter = Save::After;

// clang-format off
inline constexpr std::array kTransitions = {
//  move  from              event               to                line   word                    sync    origin   save
    Transition{C, Stage::None,      Event::Begin,       Stage::Open,      true,  Word::CreditIntent,     kCover, kBoth,   kUndo},
    Transition{C, Stage::NotSent,   Event::Begin,       Stage::Open,      true,  Word::CreditIntent,     kCover, kBoth,   kUndo},
    // A rewrite's copy of an intent, followed by the intent's own line.
    Transition{C, Stage::Open,      Event::Begin,       Stage::Open,      true,  Word::CreditIntent,     kYes,   kReplay, kKeep},
    Transition{C, Stage::Open,      Event::Accept,      Stage::Accepted,  false, Word::CreditIntent,     kNo,    kLive,   kKeep},
    Transition{C, Stage::Open,      Event::Close,       Stage::None,      true,  Word::CreditClosed,     kNo,    kBoth,   kKeep},
    Transition{C, Stage::Accepted,  Event::Close,       Stage::None,      true,  Word::CreditClosed,     kNo,    kLive,   kKeep},
    // A closing line after a rewrite that no longer had its intent.
    Transition{C, Stage::None,      Event::Close,       Stage::None,      true,  Word::CreditClosed,     kNo,    kReplay, kKeep},
    // The state written after the core took it; a hold of a state not written ended.
    Transition{C, Stage::Accepted,  Event::Written,     Stage::None,      true,  Word::CreditClosed,     kNo,    kLive,   kKeep},
    Transition{C, Stage::Unwritten, Event::Written,     Stage::None,      true,  Word::Written,          kYes,   kBoth,   kKeep},
    Transition{C, Stage::None,      Event::Written,     Stage::None,      true,  Word::Written,          kYes,   kReplay, kKeep},
    // The reversal of a credited order written: its credit's state is not to be written any more.
    Transition{C, Stage::None,      Event::Undone,      Stage::None,      false, Word::Written,          kNo,    kLive,   kKeep},
    Transition{C, Stage::Unwritten, Event::Undone,      Stage::None,      true,  Word::Written,          kYes,   kLive,   kKeep},
    Transition{C, Stage::Open,      Event::NoReply,     Stage::Unknown,   true,  Word::Unknown,          kYes,   kBoth,   kKeep},
    Transition{C, Stage::Accepted,  Event::NoReply,     Stage::Unknown,   true,  Word::Unknown,          kYes,   kLive,   kKeep},
    // An agent's order found under its key with nothing of it recorded; a rewrite's hold.
    Transition{C, Stage::None,      Event::NoReply,     Stage::Unknown,   true,  Word::Unknown,          kYes,   kBoth,   kKeep},
    Transition{C, Stage::Unknown,   Event::NoReply,     Stage::Unknown,   true,  Word::Unknown,          kYes,   kReplay, kKeep},
    Transition{C, Stage::Accepted,  Event::Unwritten,   Stage::Unwritten, true,  Word::Credited,         kYes,   kLive,   kKeep},
    Transition{C, Stage::Open,      Event::Unwritten,   Stage::Unwritten, true,  Word::Credited,         kYes,   kReplay, kKeep},
    // A rewrite's hold; set up by hand (tests, tools): a hold is never less safe.
    Transition{C, Stage::None,      Event::Unwritten,   Stage::Unwritten, true,  Word::Credited,         kYes,   kBoth,   kKeep},
    Transition{C, Stage::Unwritten, Event::Unwritten,   Stage::Unwritten, true,  Word::Credited,         kYes,   kReplay, kKeep},
    Transition{C, Stage::None,      Event::HoldNotSent, Stage::NotSent,   true,  Word::NotSent,          kYes,   kBoth,   kKeep},
    Transition{C, Stage::NotSent,   Event::HoldNotSent, Stage::NotSent,   true,  Word::NotSent,          kYes,   kBoth,   kKeep},
    Transition{C, Stage::NotSent,   Event::EndNotSent,  Stage::None,      true,  Word::NotSentClosed,    kNo,    kBoth,   kKeep},
    Transition{C, Stage::None,      Event::EndNotSent,  Stage::None,      true,  Word::NotSentClosed,    kNo,    kReplay, kKeep},
    // A held credit's row taken up (by another server's run, a cancellation)
    // while nothing of it is held not sent here: nothing to end.
    Transition{C, Stage::None,      Event::EndNotSent,  Stage::None,      false, Word::NotSentClosed,    kNo,    kLive,   kKeep},
    Transition{C, Stage::Earlier,   Event::EndNotSent,  Stage::Earlier,   false, Word::NotSentClosed,    kNo,    kLive,   kKeep},
    Transition{C, Stage::Unknown,   Event::EndNotSent,  Stage::Unknown,   false, Word::NotSentClosed,    kNo,    kLive,   kKeep},
    Transition{C, Stage::Unwritten, Event::EndNotSent,  Stage::Unwritten, false, Word::NotSentClosed,    kNo,    kLive,   kKeep},
    Transition{C, Stage::Open,      Event::Abandon,     Stage::Earlier,   false, Word::CreditIntent,     kNo,    kLive,   kKeep},
    Transition{C, Stage::Accepted,  Event::Abandon,     Stage::Earlier,   false, Word::CreditIntent,     kNo,    kLive,   kKeep},
    // An exception through a transfer with no intent open: nothing to leave open.
    Transition{C, Stage::None,      Event::Abandon,     Stage::None,      false, Word::CreditIntent,     kNo,    kLive,   kKeep},
    Transition{C, Stage::Earlier,   Event::Abandon,     Stage::Earlier,   false, Word::CreditIntent,     kNo,    kLive,   kKeep},
    Transition{C, Stage::Unknown,   Event::Abandon,     Stage::Unknown,   false, Word::CreditIntent,     kNo,    kLive,   kKeep},
    Transition{C, Stage::Unwritten, Event::Abandon,     Stage::Unwritten, false, Word::CreditIntent,     kNo,    kLive,   kKeep},
    Transition{C, Stage::NotSent,   Event::Abandon,     Stage::NotSent,   false, Word::CreditIntent,     kNo,    kLive,   kKeep},
    Transition{C, Stage::Earlier,   Event::Resolve,     Stage::Unknown,   true,  Word::Unknown,          kYes,   kLive,   kKeep},
    Transition{C, Stage::Earlier,   Event::MovedOn,     Stage::None,      true,  Word::CreditClosed,     kNo,    kLive,   kKeep},
    Transition{C, Stage::Unknown,   Event::ByHand,      Stage::None,      true,  Word::CreditClosed,     kNo,    kBoth,   kKeep},
    Transition{C, Stage::Open,      Event::Loaded,      Stage::Earlier,   false, Word::CreditIntent,     kNo,    kReplay, kKeep},

    Transition{R, Stage::None,      Event::Begin,       Stage::Open,      true,  Word::ReversalIntent,   kYes,   kBoth,   kUndo},
    Transition{R, Stage::Open,      Event::Begin,       Stage::Open,      true,  Word::ReversalIntent,   kYes,   kReplay, kKeep},
    Transition{R, Stage::Open,      Event::Accept,      Stage::Accepted,  false, Word::ReversalIntent,   kNo,    kLive,   kKeep},
    Transition{R, Stage::Open,      Event::Close,       Stage::None,      true,  Word::ReversalClosed,   kNo,    kBoth,   kKeep},
    Transition{R, Stage::Accepted,  Event::Close,       Stage::None,      true,  Word::ReversalClosed,   kNo,    kLive,   kKeep},
    Transition{R, Stage::None,      Event::Close,       Stage::None,      true,  Word::ReversalClosed,   kNo,    kReplay, kKeep},
    Transition{R, Stage::Accepted,  Event::Written,     Stage::None,      true,  Word::ReversalClosed,   kNo,    kLive,   kKeep},
    Transition{R, Stage::Unwritten, Event::Written,     Stage::None,      true,  Word::ReversalWritten,  kYes,   kBoth,   kKeep},
    Transition{R, Stage::None,      Event::Written,     Stage::None,      true,  Word::ReversalWritten,  kYes,   kReplay, kKeep},
    Transition{R, Stage::Open,      Event::NoReply,     Stage::Unknown,   true,  Word::ReversalUnknown,  kYes,   kBoth,   kKeep},
    Transition{R, Stage::Accepted,  Event::NoReply,     Stage::Unknown,   true,  Word::ReversalUnknown,  kYes,   kLive,   kKeep},
    Transition{R, Stage::None,      Event::NoReply,     Stage::Unknown,   true,  Word::ReversalUnknown,  kYes,   kBoth,   kKeep},
    Transition{R, Stage::Unknown,   Event::NoReply,     Stage::Unknown,   true,  Word::ReversalUnknown,  kYes,   kReplay, kKeep},
    Transition{R, Stage::Accepted,  Event::Unwritten,   Stage::Unwritten, true,  Word::Reversed,         kYes,   kLive,   kKeep},
    Transition{R, Stage::Open,      Event::Unwritten,   Stage::Unwritten, true,  Word::Reversed,         kYes,   kReplay, kKeep},
    Transition{R, Stage::None,      Event::Unwritten,   Stage::Unwritten, true,  Word::Reversed,         kYes,   kBoth,   kKeep},
    Transition{R, Stage::Unwritten, Event::Unwritten,   Stage::Unwritten, true,  Word::Reversed,         kYes,   kReplay, kKeep},
    Transition{R, Stage::Open,      Event::Abandon,     Stage::Earlier,   false, Word::ReversalIntent,   kNo,    kLive,   kKeep},
    Transition{R, Stage::Accepted,  Event::Abandon,     Stage::Earlier,   false, Word::ReversalIntent,   kNo,    kLive,   kKeep},
    Transition{R, Stage::None,      Event::Abandon,     Stage::None,      false, Word::ReversalIntent,   kNo,    kLive,   kKeep},
    Transition{R, Stage::Earlier,   Event::Abandon,     Stage::Earlier,   false, Word::ReversalIntent,   kNo,    kLive,   kKeep},
    Transition{R, Stage::Unknown,   Event::Abandon,     Stage::Unknown,   false, Word::ReversalIntent,   kNo,    kLive,   kKeep},
    Transition{R, Stage::Unwritten, Event::Abandon,     Stage::Unwritten, false, Word::ReversalIntent,   kNo,    kLive,   kKeep},
    Transition{R, Stage::Earlier,   Event::Resolve,     Stage::Unknown,   true,  Word::ReversalUnknown,  kYes,   kLive,   kKeep},
    Transition{R, Stage::Earlier,   Event::MovedOn,     Stage::None,      true,  Word::ReversalClosed,   kNo,    kLive,   kKeep},
    Transition{R, Stage::Unknown,   Event::ByHand,      Stage::None,      true,  Word::ReversalClosed,   kNo,    kBoth,   kKeep},
    Transition{R, Stage::Open,      Event::Loaded,      Stage::Earlier,   false, Word::ReversalIntent,   kNo,    kReplay, kKeep},
};
// clang-format on

// Whether a pair of that origin (kLive, kReplay) is listed (a bool: a pointer
// into the table is no constant expression where the build checks pointers,
// as under UBSan). The code names the rows it relies on with it, in build
// checks beside the calls that fire them: removing such a row fails the build.
constexpr bool Listed(Move move, Stage from, Event event, unsigned origin = kLive) {
    for (const Transition& t : kTransitions)
        if ((t.origin & origin) && t.move == move && t.from == from && t.event == event) return true;
    return false;
}

// The row of a pair of that origin, or nullptr: not listed.
constexpr const Transition* TransitionOf(Move move, Stage from, Event event, unsigned origin) {
    for (const Transition& t : kTransitions)
        if ((t.origin & origin) && t.move == move && t.from == from && t.event == event) return &t;
    return nullptr;
}

// The row of a change of this run, or nullptr: not listed.
constexpr const Transition* LiveTransition(Move move, Stage from, Event event) {
    return TransitionOf(move, from, event, kLive);
}

// Whether a line of that word is read back from the stage.
constexpr bool ReplayListed(Word word, Stage from) {
    for (const Transition& t : kTransitions)
        if ((t.origin & kReplay) && t.writes && t.word == word && t.from == from) return true;
    return false;
}

// The row of a line read back, or nullptr: not listed (the file is damaged).
constexpr const Transition* ReplayedTransition(Word word, Stage from) {
    for (const Transition& t : kTransitions)
        if ((t.origin & kReplay) && t.writes && t.word == word && t.from == from) return &t;
    return nullptr;
}

// Whether the word is the line of some change of the table (of either table below).
template <class Rows>
constexpr bool WritesWord(const Rows& rows, Word word) {
    for (const auto& t : rows)
        if (t.writes && t.word == word) return true;
    return false;
}
constexpr bool StageWord(Word word) { return WritesWord(kTransitions, word); }

// The move a word of the table is about.
constexpr Move MoveOfWord(Word word) {
    for (const Transition& t : kTransitions)
        if (t.writes && t.word == word) return t.move;
    return Move::Credit;
}

// Every line read back is a change of one move: one word, one move; and of
// one row from each stage.
static_assert([] {
    for (size_t i = 0; i < kTransitions.size(); ++i)
        for (size_t j = 0; j < kTransitions.size(); ++j) {
            const Transition& a = kTransitions[i];
            const Transition& b = kTransitions[j];
            if (!a.writes || !b.writes || a.word != b.word) continue;
            if (a.move != b.move) return false;
            if (i != j && (a.origin & kReplay) && (b.origin & kReplay) && a.from == b.from) return false;
        }
    return true;
}());

// One row for each change: no pair is listed twice for the same origin (of either table below).
constexpr bool samePair(const Transition& a, const Transition& b) {
    return a.move == b.move && a.from == b.from && a.event == b.event;
}
template <class Rows>
constexpr bool OneRowEach(const Rows& rows) {
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = i + 1; j < rows.size(); ++j)
            if (samePair(rows[i], rows[j]) && (rows[i].origin & rows[j].origin)) return false;
    return true;
}
static_assert(OneRowEach(kTransitions));

// A row that writes no line waits for no disk.
static_assert([] {
    for (const Transition& t : kTransitions)
        if (!t.writes && t.sync != Sync::No) return false;
    return true;
}());

// The stage a file shows of a stage: an intent under way, accepted, or of an
// earlier run is an open intent on disk.
constexpr Stage FileStage(Stage stage) {
    return stage == Stage::Accepted || stage == Stage::Earlier ? Stage::Open : stage;
}

// The line a rewrite copies of a stage: the word of the line that reads back
// to it from none.
constexpr Word SnapshotWord(Move move, Stage stage) {
    for (const Transition& t : kTransitions)
        if ((t.origin & kReplay) && t.writes && t.move == move && t.from == Stage::None && t.to == FileStage(stage))
            return t.word;
    return Word::CreditIntent;
}
constexpr bool SnapshotListed(Move move, Stage stage) {
    for (const Transition& t : kTransitions)
        if ((t.origin & kReplay) && t.writes && t.move == move && t.from == Stage::None && t.to == FileStage(stage))
            return true;
    return false;
}

// Every line this run writes reads back: from the stage its change left (as
// the file shows it) and from the one it reached (a rewrite's copy of that
// stage, then the line), to the stage it reached. Every stage a move reaches
// has its line for a rewrite.
static_assert([] {
    auto readsBack = [](Word word, Stage from, Stage to) {
        for (const Transition& r : kTransitions)
            if ((r.origin & kReplay) && r.writes && r.word == word && r.from == from) return r.to == to;
        return false;
    };
    for (const Transition& t : kTransitions) {
        if (t.to != Stage::None && !SnapshotListed(t.move, t.to)) return false;
        if (!(t.origin & kLive) || !t.writes) continue;
        if (!readsBack(t.word, FileStage(t.from), FileStage(t.to))) return false;
        if (!readsBack(t.word, FileStage(t.to), FileStage(t.to))) return false;
    }
    return true;
}());

const char* StageName(Stage stage);
const char* EventName(Event event);

// The agents' order intents: an agent's payment named by its key (payment
// system name and transaction id) before its order is stored, in a table of
// its own, as explicit: (stage, event) -> (stage, hold-file word, synced or
// not). A change of this run and a line read back go through its one firing
// function alike (fireKey, ledger/internal/fire.cpp); a pair that it does not list is
// refused: live, an Error line names the key, the stage and the event, and
// nothing changes (a payment refused its intent stores nothing, so sends
// nothing); read back, the file is damaged. An intent read back is one of an
// earlier run at once: nothing of this run holds it. The link to the order's
// credit is a column: in a stage a row marks `covers`, the intent covers the
// credit of the order stored under it (that credit's intent is written
// without a sync of its own, Sync::UnlessCovered), and no other.
enum class KeyStage {
    None,       // no order intent under the key
    InFlight,   // a payment of this run under the key: its intent on disk, its order not stored yet
    Stored,     // that payment's order is stored with its id: the intent covers the order's credit intent
    NotStored,  // that payment's insert reported a failure, nothing sent: an order may still turn up under
                // the key (not looked for in vain before its insert can no longer be carried out); the
                // credit kept with it, if known
    Earlier,    // left open by an earlier run, or by an exception through its payment
};

enum class KeyEvent {
    Begin,          // a payment under the key begins: its intent written ahead of its insert
    Stored,         // its order is stored, with its id
    NotStored,      // its insert reported a failure: nothing sent; its credit kept with the intent
    NotStoredBare,  // the same with no credit to keep (none known, or none a line can hold)
    LeaveOpen,      // an exception unwinds through the payment: no outcome recorded
    End,            // the order's outcome is recorded: its credit closed or held, or nothing sent
    HeldUnknown,    // resolved: its order waits, and its credit may have left: held unknown
    HeldNotSent,    // resolved: its order waits, and nothing of it left: held not sent with the credit
    Closed,         // resolved: no order (nor can one turn up any more), or one moved on or held otherwise
};

struct KeyTransition {
    KeyStage from;
    KeyEvent event;
    KeyStage to;
    bool writes;       // a line is written (live) or read back (replay)
    lines::Word word;  // that line's word
    bool synced;       // on disk before the caller goes on
    unsigned origin;
    bool covers;       // in the stage it reaches, it covers its order's credit
    Save save;
};

using KS = KeyStage;
using KE = KeyEvent;

// clang-format off
inline constexpr std::array kKeyTransitions = {
//  from          event             to            line   word                synced origin  covers save
    KeyTransition{KS::None,      KE::Begin,        KS::InFlight,  true,  Word::OrderIntent,  true,  kLive,   false, kUndo},
    // A repeat of the payment, after its insert failed or after an earlier run.
    KeyTransition{KS::NotStored, KE::Begin,        KS::InFlight,  true,  Word::OrderIntent,  true,  kLive,   false, kUndo},
    KeyTransition{KS::Earlier,   KE::Begin,        KS::InFlight,  true,  Word::OrderIntent,  true,  kLive,   false, kUndo},
    KeyTransition{KS::None,      KE::Begin,        KS::Earlier,   true,  Word::OrderIntent,  true,  kReplay, false, kKeep},
    // The payment begun again; a rewrite's copy of an intent, then its own line.
    KeyTransition{KS::Earlier,   KE::Begin,        KS::Earlier,   true,  Word::OrderIntent,  true,  kReplay, false, kKeep},
    KeyTransition{KS::InFlight,  KE::Stored,       KS::Stored,    false, Word::OrderIntent,  false, kLive,   true,  kKeep},
    KeyTransition{KS::InFlight,  KE::NotStored,    KS::NotStored, true,  Word::OrderNotSent, true,  kLive,   false, kAfter},
    KeyTransition{KS::InFlight,  KE::NotStoredBare,KS::NotStored, false, Word::OrderIntent,  false, kLive,   false, kKeep},
    // A rewrite's copy (with no intent line before it), or the line after its intent.
    KeyTransition{KS::None,      KE::NotStored,    KS::Earlier,   true,  Word::OrderNotSent, true,  kReplay, false, kKeep},
    KeyTransition{KS::Earlier,   KE::NotStored,    KS::Earlier,   true,  Word::OrderNotSent, true,  kReplay, false, kKeep},
    // An exception before its order was stored, or after.
    KeyTransition{KS::InFlight,  KE::LeaveOpen,    KS::Earlier,   false, Word::OrderIntent,  false, kLive,   false, kKeep},
    KeyTransition{KS::Stored,    KE::LeaveOpen,    KS::Earlier,   false, Word::OrderIntent,  false, kLive,   false, kKeep},
    KeyTransition{KS::Stored,    KE::End,          KS::None,      true,  Word::OrderClosed,  false, kLive,   false, kKeep},
    // Ended before any order was stored under it: nothing of it stored or sent.
    KeyTransition{KS::InFlight,  KE::End,          KS::None,      true,  Word::OrderClosed,  false, kLive,   false, kKeep},
    KeyTransition{KS::Earlier,   KE::End,          KS::None,      true,  Word::OrderClosed,  false, kReplay, false, kKeep},
    // A closing line after a rewrite that no longer had its intent.
    KeyTransition{KS::None,      KE::End,          KS::None,      true,  Word::OrderClosed,  false, kReplay, false, kKeep},
    // Resolved by the order found under the key: only an intent no payment holds.
    KeyTransition{KS::NotStored, KE::HeldUnknown,  KS::None,      true,  Word::OrderClosed,  false, kLive,   false, kKeep},
    KeyTransition{KS::Earlier,   KE::HeldUnknown,  KS::None,      true,  Word::OrderClosed,  false, kLive,   false, kKeep},
    KeyTransition{KS::NotStored, KE::HeldNotSent,  KS::None,      true,  Word::OrderClosed,  false, kLive,   false, kKeep},
    KeyTransition{KS::Earlier,   KE::HeldNotSent,  KS::None,      true,  Word::OrderClosed,  false, kLive,   false, kKeep},
    KeyTransition{KS::NotStored, KE::Closed,       KS::None,      true,  Word::OrderClosed,  false, kLive,   false, kKeep},
    KeyTransition{KS::Earlier,   KE::Closed,       KS::None,      true,  Word::OrderClosed,  false, kLive,   false, kKeep},
};
// clang-format on

// The row of a change of an order intent of that origin (kLive, kReplay), or nullptr: not listed.
constexpr const KeyTransition* KeyTransitionOf(KeyStage from, KeyEvent event, unsigned origin) {
    for (const KeyTransition& t : kKeyTransitions)
        if ((t.origin & origin) && t.from == from && t.event == event) return &t;
    return nullptr;
}

// Whether the table lists the pair (a bool: a pointer into the table is no
// constant expression where the build checks pointers, as under UBSan).
constexpr bool KeyListed(KeyStage from, KeyEvent event, unsigned origin) {
    for (const KeyTransition& t : kKeyTransitions)
        if ((t.origin & origin) && t.from == from && t.event == event) return true;
    return false;
}

// Whether the word is the line of some change of the order intents' table.
constexpr bool KeyWord(Word word) { return WritesWord(kKeyTransitions, word); }

// The event a line of the order intents' table stands for when read back.
constexpr KeyEvent KeyEventOfWord(Word word) {
    for (const KeyTransition& t : kKeyTransitions)
        if ((t.origin & kReplay) && t.word == word) return t.event;
    return KeyEvent::End;
}

constexpr bool samePair(const KeyTransition& a, const KeyTransition& b) {
    return a.from == b.from && a.event == b.event;
}
static_assert(OneRowEach(kKeyTransitions));

// The order words are the lines of this table and of no row of the stage
// table; a line read back stands for one event.
static_assert(KeyWord(Word::OrderIntent) && KeyWord(Word::OrderClosed) && KeyWord(Word::OrderNotSent));
static_assert([] {
    for (const Transition& t : kTransitions)
        if (t.writes && KeyWord(t.word)) return false;
    for (const KeyTransition& a : kKeyTransitions)
        for (const KeyTransition& b : kKeyTransitions)
            if ((a.origin & kReplay) && (b.origin & kReplay) && a.word == b.word && a.event != b.event) return false;
    return true;
}());

// A line read back leaves no intent of this run, and is read from every stage
// a file reaches: the lines of one key follow each other in any order a
// rewrite (a copy of what is open, then the lines written meanwhile) and a
// payment begun again leave.
static_assert([] {
    for (const KeyTransition& t : kKeyTransitions) {
        if (!(t.origin & kReplay)) continue;
        if (!t.writes || (t.to != KeyStage::None && t.to != KeyStage::Earlier)) return false;
        for (KeyStage from : {KeyStage::None, KeyStage::Earlier})
            if (!KeyListed(from, t.event, kReplay)) return false;
    }
    return true;
}());

// The covered credit: an intent covers its order's credit exactly in the
// stage its order is stored in; a row that writes no line waits for no disk.
static_assert([] {
    for (const KeyTransition& t : kKeyTransitions) {
        if (t.covers != (t.to == KeyStage::Stored)) return false;
        if (!t.writes && t.synced) return false;
    }
    return true;
}());

// The line a rewrite copies of an open order intent: the line that reads back
// to it from none, with its credit (the event NotStored) or without (Begin).
constexpr Word KeySnapshotWord(KeyEvent event) {
    for (const KeyTransition& t : kKeyTransitions)
        if ((t.origin & kReplay) && t.from == KeyStage::None && t.event == event) return t.word;
    return Word::OrderIntent;
}
static_assert(KeyListed(KeyStage::None, KeyEvent::Begin, kReplay) && KeyListed(KeyStage::None, KeyEvent::NotStored, kReplay));

const char* KeyStageName(KeyStage stage);
const char* KeyEventName(KeyEvent event);

// What an order keeps beside its stages, each named in the file by lines of
// its own: a transaction id a provider's return brought for it (one note per
// id), and a claim of its row of held credits by a server run whose outcome
// is not known (one per order). Each is held or not, in a table of its own,
// fired as the stages' are (fireNote, ledger/internal/fire.cpp): (note, stage, event)
// -> (stage, hold-file word, synced or not).
enum class Note { Kept, Claim };
enum class NoteStage { None, Held };
enum class NoteEvent {
    Keep,  // kept (again: its line may still be on its way to the disk), with its text
    End,   // stored, refused or no longer needed; the row waits again (or was never taken up)
};

struct NoteTransition {
    Note note;
    NoteStage from;
    NoteEvent event;
    NoteStage to;
    bool writes;       // every row writes its line
    lines::Word word;
    bool synced;
    unsigned origin;
    Save save;
};

using NS = NoteStage;
using NE = NoteEvent;

// clang-format off
inline constexpr std::array kNoteTransitions = {
//  note              from      event     to        line  word                         synced origin   save
    // Bounded: an id not kept yet counts against kMostKeptPerOrder and kMostKept.
    NoteTransition{Note::Kept,  NS::None, NE::Keep, NS::Held, true, Word::TransactionKept,       true,  kBoth,   kUndo},
    NoteTransition{Note::Kept,  NS::Held, NE::Keep, NS::Held, true, Word::TransactionKept,       true,  kBoth,   kUndo},
    NoteTransition{Note::Kept,  NS::Held, NE::End,  NS::None, true, Word::TransactionKeptClosed, false, kBoth,   kKeep},
    // A closing line after a rewrite that no longer had it.
    NoteTransition{Note::Kept,  NS::None, NE::End,  NS::None, true, Word::TransactionKeptClosed, false, kReplay, kKeep},
    // Kept in this run when its line cannot be saved: the row is let go all the same.
    NoteTransition{Note::Claim, NS::None, NE::Keep, NS::Held, true, Word::UnsentClaimed,         true,  kBoth,   kKeep},
    NoteTransition{Note::Claim, NS::Held, NE::Keep, NS::Held, true, Word::UnsentClaimed,         true,  kBoth,   kKeep},
    NoteTransition{Note::Claim, NS::Held, NE::End,  NS::None, true, Word::UnsentReleased,        false, kBoth,   kKeep},
    NoteTransition{Note::Claim, NS::None, NE::End,  NS::None, true, Word::UnsentReleased,        false, kReplay, kKeep},
};
// clang-format on

constexpr bool NoteListed(Note note, NoteStage from, NoteEvent event, unsigned origin = kLive) {
    for (const NoteTransition& t : kNoteTransitions)
        if ((t.origin & origin) && t.note == note && t.from == from && t.event == event) return true;
    return false;
}
constexpr const NoteTransition* NoteTransitionOf(Note note, NoteStage from, NoteEvent event, unsigned origin) {
    for (const NoteTransition& t : kNoteTransitions)
        if ((t.origin & origin) && t.note == note && t.from == from && t.event == event) return &t;
    return nullptr;
}

constexpr bool NoteWord(Word word) { return WritesWord(kNoteTransitions, word); }

// The note and the event a line of the notes' table stands for when read back.
constexpr Note NoteOfWord(Word word) {
    for (const NoteTransition& t : kNoteTransitions)
        if (t.word == word) return t.note;
    return Note::Kept;
}
constexpr NoteEvent NoteEventOfWord(Word word) {
    for (const NoteTransition& t : kNoteTransitions)
        if (t.word == word) return t.event;
    return NoteEvent::End;
}

// The line a rewrite copies of a held note: the line that reads back to it from none.
constexpr Word NoteSnapshotWord(Note note) {
    for (const NoteTransition& t : kNoteTransitions)
        if ((t.origin & kReplay) && t.note == note && t.from == NoteStage::None && t.to == NoteStage::Held)
            return t.word;
    return Word::TransactionKept;
}

constexpr bool samePair(const NoteTransition& a, const NoteTransition& b) {
    return a.note == b.note && a.from == b.from && a.event == b.event;
}
static_assert(OneRowEach(kNoteTransitions));

// A word of the notes is one note's and one event's, of no other table; each
// line reads back from either stage (a rewrite's copy, then the lines written
// meanwhile), and every note held has its line for a rewrite.
static_assert([] {
    for (const NoteTransition& a : kNoteTransitions) {
        if (!a.writes || StageWord(a.word) || KeyWord(a.word)) return false;
        for (const NoteTransition& b : kNoteTransitions)
            if (a.word == b.word && (a.note != b.note || a.event != b.event)) return false;
        for (NoteStage from : {NoteStage::None, NoteStage::Held})
            if (!NoteListed(a.note, from, a.event, kReplay)) return false;
        if (!NoteListed(a.note, NoteStage::None, NoteEvent::Keep, kReplay)) return false;
    }
    return true;
}());

const char* NoteName(Note note);
const char* NoteStageName(NoteStage stage);
const char* NoteEventName(NoteEvent event);

}  // namespace ledger
