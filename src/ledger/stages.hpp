#pragma once
// The stages of an order's credit and reversal, and every change between them,
// in one table: (move, stage, event) -> (stage, hold-file word, synced or
// not). Only ledger/ includes this. A change of this run (live) and a line
// read back from the file (replay) both go through the table; a pair that
// it does not list is refused: live, an Error line names the order, the
// stage and the event, and nothing is sent; read back, the file is damaged.
//
// An intent read back from the file is open: once the whole file is read,
// every intent still open is one of an earlier run (Stage::Earlier).
//
// The agents' order intents, named by their key before their order exists,
// have a second table below, as explicit (kKeyTransitions).

#include <array>
#include <cstddef>

#include "ledger/ledger.hpp"
#include "ledger/lines.hpp"

namespace ledger {

enum class Event {
    Begin,        // its intent is written ahead: it may leave now
    Accept,       // the core took it (in memory only)
    Close,        // its outcome is recorded: the state written, refused, nothing sent
    NoReply,      // sent without a reply: never sent again
    Unwritten,    // the core took it; the order's state could not be written
    Written,      // that state is written now
    HoldNotSent,  // our own refusal: it never left and waits, with its credit
    EndNotSent,   // the order no longer waits for that credit
    Abandon,      // an exception unwound through it: no outcome recorded
    Resolve,      // an intent of an earlier run whose order is as before the request
    MovedOn,      // an intent of an earlier run whose order moved on
    ByHand,       // an unknown hold whose order was settled by hand
};

// Which changes a row lists: made by this run, read back from the file, both.
enum Origin : unsigned { kLive = 1, kReplay = 2, kBoth = 3 };

struct Transition {
    Move move;
    Stage from;
    Event event;
    Stage to;
    bool writes;       // a line is written (live) or read back (replay)
    lines::Word word;  // that line's word
    bool synced;       // on disk before the caller goes on
    unsigned origin;
};

using lines::Word;
constexpr Move C = Move::Credit;
constexpr Move R = Move::Reversal;

// clang-format off
inline constexpr std::array kTransitions = {
//  move  from              event               to                line   word                    synced origin
    Transition{C, Stage::None,      Event::Begin,       Stage::Open,      true,  Word::CreditIntent,     true,  kBoth},
    Transition{C, Stage::NotSent,   Event::Begin,       Stage::Open,      true,  Word::CreditIntent,     true,  kBoth},
    // A rewrite's copy of an intent, followed by the intent's own line.
    Transition{C, Stage::Open,      Event::Begin,       Stage::Open,      true,  Word::CreditIntent,     true,  kReplay},
    Transition{C, Stage::Open,      Event::Accept,      Stage::Accepted,  false, Word::CreditIntent,     false, kLive},
    Transition{C, Stage::Open,      Event::Close,       Stage::None,      true,  Word::CreditClosed,     false, kBoth},
    Transition{C, Stage::Accepted,  Event::Close,       Stage::None,      true,  Word::CreditClosed,     false, kLive},
    // A closing line after a rewrite that no longer had its intent.
    Transition{C, Stage::None,      Event::Close,       Stage::None,      true,  Word::CreditClosed,     false, kReplay},
    Transition{C, Stage::Open,      Event::NoReply,     Stage::Unknown,   true,  Word::Unknown,          true,  kBoth},
    Transition{C, Stage::Accepted,  Event::NoReply,     Stage::Unknown,   true,  Word::Unknown,          true,  kLive},
    // An agent's order found under its key with nothing of it recorded; a rewrite's hold.
    Transition{C, Stage::None,      Event::NoReply,     Stage::Unknown,   true,  Word::Unknown,          true,  kBoth},
    Transition{C, Stage::Unknown,   Event::NoReply,     Stage::Unknown,   true,  Word::Unknown,          true,  kReplay},
    Transition{C, Stage::Accepted,  Event::Unwritten,   Stage::Unwritten, true,  Word::Credited,         true,  kLive},
    Transition{C, Stage::Open,      Event::Unwritten,   Stage::Unwritten, true,  Word::Credited,         true,  kReplay},
    // A rewrite's hold; set up by hand (tests, tools): a hold is never less safe.
    Transition{C, Stage::None,      Event::Unwritten,   Stage::Unwritten, true,  Word::Credited,         true,  kBoth},
    Transition{C, Stage::Unwritten, Event::Unwritten,   Stage::Unwritten, true,  Word::Credited,         true,  kReplay},
    Transition{C, Stage::Unwritten, Event::Written,     Stage::None,      true,  Word::Written,          true,  kBoth},
    Transition{C, Stage::None,      Event::Written,     Stage::None,      true,  Word::Written,          true,  kReplay},
    Transition{C, Stage::None,      Event::HoldNotSent, Stage::NotSent,   true,  Word::NotSent,          true,  kBoth},
    Transition{C, Stage::NotSent,   Event::HoldNotSent, Stage::NotSent,   true,  Word::NotSent,          true,  kBoth},
    Transition{C, Stage::NotSent,   Event::EndNotSent,  Stage::None,      true,  Word::NotSentClosed,    false, kBoth},
    Transition{C, Stage::None,      Event::EndNotSent,  Stage::None,      true,  Word::NotSentClosed,    false, kReplay},
    Transition{C, Stage::Open,      Event::Abandon,     Stage::Earlier,   false, Word::CreditIntent,     false, kLive},
    Transition{C, Stage::Accepted,  Event::Abandon,     Stage::Earlier,   false, Word::CreditIntent,     false, kLive},
    Transition{C, Stage::Earlier,   Event::Resolve,     Stage::Unknown,   true,  Word::Unknown,          true,  kLive},
    Transition{C, Stage::Earlier,   Event::MovedOn,     Stage::None,      true,  Word::CreditClosed,     false, kLive},
    Transition{C, Stage::Unknown,   Event::ByHand,      Stage::None,      true,  Word::CreditClosed,     false, kBoth},

    Transition{R, Stage::None,      Event::Begin,       Stage::Open,      true,  Word::ReversalIntent,   true,  kBoth},
    Transition{R, Stage::Open,      Event::Begin,       Stage::Open,      true,  Word::ReversalIntent,   true,  kReplay},
    Transition{R, Stage::Open,      Event::Accept,      Stage::Accepted,  false, Word::ReversalIntent,   false, kLive},
    Transition{R, Stage::Open,      Event::Close,       Stage::None,      true,  Word::ReversalClosed,   false, kBoth},
    Transition{R, Stage::Accepted,  Event::Close,       Stage::None,      true,  Word::ReversalClosed,   false, kLive},
    Transition{R, Stage::None,      Event::Close,       Stage::None,      true,  Word::ReversalClosed,   false, kReplay},
    Transition{R, Stage::Open,      Event::NoReply,     Stage::Unknown,   true,  Word::ReversalUnknown,  true,  kBoth},
    Transition{R, Stage::Accepted,  Event::NoReply,     Stage::Unknown,   true,  Word::ReversalUnknown,  true,  kLive},
    Transition{R, Stage::None,      Event::NoReply,     Stage::Unknown,   true,  Word::ReversalUnknown,  true,  kBoth},
    Transition{R, Stage::Unknown,   Event::NoReply,     Stage::Unknown,   true,  Word::ReversalUnknown,  true,  kReplay},
    Transition{R, Stage::Accepted,  Event::Unwritten,   Stage::Unwritten, true,  Word::Reversed,         true,  kLive},
    Transition{R, Stage::Open,      Event::Unwritten,   Stage::Unwritten, true,  Word::Reversed,         true,  kReplay},
    Transition{R, Stage::None,      Event::Unwritten,   Stage::Unwritten, true,  Word::Reversed,         true,  kBoth},
    Transition{R, Stage::Unwritten, Event::Unwritten,   Stage::Unwritten, true,  Word::Reversed,         true,  kReplay},
    Transition{R, Stage::Unwritten, Event::Written,     Stage::None,      true,  Word::ReversalWritten,  true,  kBoth},
    Transition{R, Stage::None,      Event::Written,     Stage::None,      true,  Word::ReversalWritten,  true,  kReplay},
    Transition{R, Stage::Open,      Event::Abandon,     Stage::Earlier,   false, Word::ReversalIntent,   false, kLive},
    Transition{R, Stage::Accepted,  Event::Abandon,     Stage::Earlier,   false, Word::ReversalIntent,   false, kLive},
    Transition{R, Stage::Earlier,   Event::Resolve,     Stage::Unknown,   true,  Word::ReversalUnknown,  true,  kLive},
    Transition{R, Stage::Earlier,   Event::MovedOn,     Stage::None,      true,  Word::ReversalClosed,   false, kLive},
    Transition{R, Stage::Unknown,   Event::ByHand,      Stage::None,      true,  Word::ReversalClosed,   false, kBoth},
};
// clang-format on

// The row of a change of this run, or nullptr: not listed.
constexpr const Transition* LiveTransition(Move move, Stage from, Event event) {
    for (const Transition& t : kTransitions)
        if ((t.origin & kLive) && t.move == move && t.from == from && t.event == event) return &t;
    return nullptr;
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

// Every line read back is a change of one move: one word, one move.
static_assert([] {
    for (const Transition& a : kTransitions)
        for (const Transition& b : kTransitions)
            if (a.writes && b.writes && a.word == b.word && a.move != b.move) return false;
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

const char* StageName(Stage stage);
const char* EventName(Event event);

// The agents' order intents: an agent's payment named by its key (payment
// system name and transaction id) before its order is stored, in a table of
// its own, as explicit: (stage, event) -> (stage, hold-file word, synced or
// not). A change of this run and a line read back go through it alike
// (changeKey); a pair that it does not list is refused: live, an Error line
// names the key, the stage and the event, and nothing changes (a payment
// refused its intent stores nothing, so sends nothing); read back, the file
// is damaged. An intent read back is one of an earlier run at once: nothing
// of this run holds it.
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
};

using KS = KeyStage;
using KE = KeyEvent;

// clang-format off
inline constexpr std::array kKeyTransitions = {
//  from           event               to             line   word                 synced origin
    KeyTransition{KS::None,      KE::Begin,         KS::InFlight,  true,  Word::OrderIntent,  true,  kLive},
    // A repeat of the payment, after its insert failed or after an earlier run.
    KeyTransition{KS::NotStored, KE::Begin,         KS::InFlight,  true,  Word::OrderIntent,  true,  kLive},
    KeyTransition{KS::Earlier,   KE::Begin,         KS::InFlight,  true,  Word::OrderIntent,  true,  kLive},
    KeyTransition{KS::None,      KE::Begin,         KS::Earlier,   true,  Word::OrderIntent,  true,  kReplay},
    // The payment begun again; a rewrite's copy of an intent, then its own line.
    KeyTransition{KS::Earlier,   KE::Begin,         KS::Earlier,   true,  Word::OrderIntent,  true,  kReplay},
    KeyTransition{KS::InFlight,  KE::Stored,        KS::Stored,    false, Word::OrderIntent,  false, kLive},
    KeyTransition{KS::InFlight,  KE::NotStored,     KS::NotStored, true,  Word::OrderNotSent, true,  kLive},
    KeyTransition{KS::InFlight,  KE::NotStoredBare, KS::NotStored, false, Word::OrderIntent,  false, kLive},
    // A rewrite's copy (with no intent line before it), or the line after its intent.
    KeyTransition{KS::None,      KE::NotStored,     KS::Earlier,   true,  Word::OrderNotSent, true,  kReplay},
    KeyTransition{KS::Earlier,   KE::NotStored,     KS::Earlier,   true,  Word::OrderNotSent, true,  kReplay},
    // An exception before its order was stored, or after.
    KeyTransition{KS::InFlight,  KE::LeaveOpen,     KS::Earlier,   false, Word::OrderIntent,  false, kLive},
    KeyTransition{KS::Stored,    KE::LeaveOpen,     KS::Earlier,   false, Word::OrderIntent,  false, kLive},
    KeyTransition{KS::Stored,    KE::End,           KS::None,      true,  Word::OrderClosed,  false, kLive},
    // Ended before any order was stored under it: nothing of it stored or sent.
    KeyTransition{KS::InFlight,  KE::End,           KS::None,      true,  Word::OrderClosed,  false, kLive},
    KeyTransition{KS::Earlier,   KE::End,           KS::None,      true,  Word::OrderClosed,  false, kReplay},
    // A closing line after a rewrite that no longer had its intent.
    KeyTransition{KS::None,      KE::End,           KS::None,      true,  Word::OrderClosed,  false, kReplay},
    // Resolved by the order found under the key: only an intent no payment holds.
    KeyTransition{KS::NotStored, KE::HeldUnknown,   KS::None,      true,  Word::OrderClosed,  false, kLive},
    KeyTransition{KS::Earlier,   KE::HeldUnknown,   KS::None,      true,  Word::OrderClosed,  false, kLive},
    KeyTransition{KS::NotStored, KE::HeldNotSent,   KS::None,      true,  Word::OrderClosed,  false, kLive},
    KeyTransition{KS::Earlier,   KE::HeldNotSent,   KS::None,      true,  Word::OrderClosed,  false, kLive},
    KeyTransition{KS::NotStored, KE::Closed,        KS::None,      true,  Word::OrderClosed,  false, kLive},
    KeyTransition{KS::Earlier,   KE::Closed,        KS::None,      true,  Word::OrderClosed,  false, kLive},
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

const char* KeyStageName(KeyStage stage);
const char* KeyEventName(KeyEvent event);

}  // namespace ledger
