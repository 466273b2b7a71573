// The ledger's tables are its machine: every pair of the stages' table and
// of the notes' table, driven through the ledger's own calls, makes its row's
// change (stage, line, sync) or is refused with its Error line, nothing
// written, changed or sent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/client.hpp"
#include "db/orders.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/test_ledger.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "ledger/transfer.hpp"
#include "order_holds_fixture.hpp"

namespace {

using ledger::Event;
using ledger::HoldKind;
using ledger::Move;
using ledger::Stage;
using ledger::lines::Word;
using logging::Level;
using testenv::LogCapture;
using testenv::TestLedger;

using orderholds::countingSync;
using orderholds::kCanceled;
using orderholds::kSuccess;
using orderholds::kWait;
using orderholds::syncCount;

// The hold file's fixture, with a ledger that counts its syncs and a core
// that would receive whatever a refusal let through.
class LedgerTable : public orderholds::HoldFile {
protected:
    void SetUp() override {
        HoldFile::SetUp();
        ledger::Ledger::Options options;
        options.sync = countingSync;
        testenv::NewLedger(std::move(options));
        // Whatever a refusal let through would reach it.
        core::SetBaseAddress("127.0.0.1", std::to_string(coreFake.Port()));
        coreFake.SetDefault({200, "{}"});
    }

    fakes::FakeServer coreFake;
};

HoldKind unknownKind(Move move) { return move == Move::Credit ? HoldKind::CreditUnknown : HoldKind::ReversalUnknown; }

const char* moveName(Move move) { return move == Move::Credit ? "credit" : "reversal"; }

// The state of the order as it was before the move, and once it moved on.
int64_t stateBefore(Move move) { return move == Move::Credit ? kWait : kSuccess; }
int64_t stateMovedOn(Move move) { return move == Move::Credit ? kSuccess : kCanceled; }

// Every (move, stage, event) pair of the stages' table. Each stage is reached
// as a run reaches it (an intent of an earlier run: read back from the file),
// each event driven through the call that fires it. A listed pair makes its
// row's stage and writes its row's line with its row's sync; an unlisted one
// is refused: an Error line names the order, the stage and the event, and the
// stage and the file stay as they were, nothing synced and nothing sent (a
// begin refused is a transfer's, whose post never leaves). The resolutions
// (Resolve, MovedOn, ByHand) and the load (Loaded) fire on what they list (an
// intent of an earlier run, an unknown hold, what the file leaves open): from
// any other stage they leave the order as it is, writing nothing.
TEST_F(LedgerTable, EveryPairOfTheStagesTableIsItsRowOrRefused) {
    const std::vector<Stage> stages = {Stage::None,    Stage::Open,      Stage::Accepted, Stage::Earlier,
                                       Stage::Unknown, Stage::Unwritten, Stage::NotSent};
    const std::vector<Event> events = {Event::Begin,   Event::Accept,      Event::Close,      Event::Written,
                                       Event::Undone,  Event::NoReply,     Event::Unwritten,  Event::HoldNotSent,
                                       Event::EndNotSent, Event::Abandon,  Event::Resolve,    Event::MovedOn,
                                       Event::ByHand,  Event::Loaded};
    const auto creditOnly = [](Event event) {
        return event == Event::Undone || event == Event::HoldNotSent || event == Event::EndNotSent;
    };
    const auto selective = [](Event event) {
        return event == Event::Resolve || event == Event::MovedOn || event == Event::ByHand || event == Event::Loaded;
    };
    int64_t id = 1000;
    // Reaches the stage of the move of the order.
    const auto reach = [&](Move move, Stage stage, int64_t order) {
        std::filesystem::remove(path);
        if (stage == Stage::Earlier) Write(ledger::lines::Format(ledger::SnapshotWord(move, stage), order));
        ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
        if (stage == Stage::Open || stage == Stage::Accepted || stage == Stage::Unknown || stage == Stage::Unwritten) {
            ASSERT_TRUE(ledger::BeginIntent(TestLedger(), move, order));
        }
        if (stage == Stage::Accepted || stage == Stage::Unwritten) ledger::MarkAccepted(TestLedger(), move, order);
        if (stage == Stage::Unknown) ledger::SetHold(TestLedger(), unknownKind(move), order);
        if (stage == Stage::Unwritten) ledger::Transfer(TestLedger(), move, order).Record(db::StateWrite::Failed);
        if (stage == Stage::NotSent) {
            ASSERT_TRUE(ledger::HoldNotSent(TestLedger(), order, "c"));
        }
        ASSERT_EQ(ledger::StageOf(TestLedger(), move, order), stage);
    };
    size_t listed = 0, refused = 0, pairs = 0;
    for (Move move : {Move::Credit, Move::Reversal}) {
        for (Stage stage : stages) {
            if (move == Move::Reversal && stage == Stage::NotSent) continue;
            for (Event event : events) {
                if (move == Move::Reversal && creditOnly(event)) continue;
                const int64_t order = ++id;
                SCOPED_TRACE(std::string(moveName(move)) + " / " + ledger::StageName(stage) + " / " +
                             ledger::EventName(event));
                ++pairs;
                reach(move, stage, order);
                const std::string before = Read();
                // The load fires on what the file shows of the stage.
                const Stage from = event == Event::Loaded ? ledger::FileStage(stage) : stage;
                const ledger::Transition* row =
                    ledger::TransitionOf(move, from, event, event == Event::Loaded ? ledger::kReplay : ledger::kLive);
                const size_t requests = coreFake.Requests().size();
                syncCount = 0;
                LogCapture log;
                switch (event) {
                    case Event::Begin:
                        if (row) {
                            EXPECT_TRUE(ledger::BeginIntent(TestLedger(), move, order));
                        } else {
                            core::CorePayment payment;
                            payment.AccountID = 101;
                            payment.PaymentIncurrency = move == Move::Credit ? 10 : -10;
                            ledger::Transfer transfer(TestLedger(), move, order, payment);
                            EXPECT_EQ(transfer.Send(), core::PaymentOutcome::NotBegun);
                        }
                        break;
                    case Event::Accept: ledger::MarkAccepted(TestLedger(), move, order); break;
                    case Event::Close: ledger::EndIntent(TestLedger(), move, order); break;
                    case Event::Written:
                        ledger::Transfer(TestLedger(), move, order).Record(db::StateWrite::Written);
                        break;
                    case Event::Undone: ledger::CreditUndone(TestLedger(), order); break;
                    case Event::NoReply: ledger::SetHold(TestLedger(), unknownKind(move), order); break;
                    case Event::Unwritten:
                        ledger::Transfer(TestLedger(), move, order).Record(db::StateWrite::Failed);
                        break;
                    case Event::HoldNotSent:
                        EXPECT_EQ(ledger::HoldNotSent(TestLedger(), order, "c"), row != nullptr);
                        break;
                    case Event::EndNotSent: ledger::EndNotSent(TestLedger(), order); break;
                    case Event::Abandon:
                        try {
                            ledger::Transfer transfer(TestLedger(), move, order);
                            throw std::runtime_error("through the transfer");
                        } catch (const std::runtime_error&) {
                        }
                        break;
                    case Event::Resolve:
                        ledger::ResolvePending(TestLedger(), [&](int64_t) { return std::optional(stateBefore(move)); },
                                               {});
                        break;
                    case Event::MovedOn:
                        ledger::ResolvePending(TestLedger(), [&](int64_t) { return std::optional(stateMovedOn(move)); },
                                               {});
                        break;
                    case Event::ByHand:
                        ledger::EndSettledHolds(TestLedger(), [&](int64_t) { return std::optional(stateMovedOn(move)); });
                        break;
                    case Event::Loaded: ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr)); break;
                }
                const std::string refusal = std::string("Payment order ") + moveName(move) +
                                            " change refused, the ledger does not list it: stage " +
                                            ledger::StageName(from) + ", event " + ledger::EventName(event) +
                                            ", order id: " + std::to_string(order) + "; nothing sent";
                EXPECT_EQ(coreFake.Requests().size(), requests);
                if (row) {
                    ++listed;
                    EXPECT_EQ(ledger::StageOf(TestLedger(), move, order), row->to);
                    std::string line;
                    if (row->writes)
                        line = row->word == Word::NotSent ? ledger::lines::Format(row->word, order, "c")
                                                          : ledger::lines::Format(row->word, order);
                    EXPECT_EQ(Read(), before + line);
                    EXPECT_EQ(syncCount.load(), row->writes && row->sync != ledger::Sync::No ? 1 : 0);
                    EXPECT_FALSE(log.HasPrefix(Level::Error, std::string("Payment order ") + moveName(move) +
                                                                 " change refused"))
                        << log.All();
                } else {
                    EXPECT_EQ(ledger::StageOf(TestLedger(), move, order), from);
                    EXPECT_EQ(Read(), before);
                    EXPECT_EQ(syncCount.load(), 0);
                    if (selective(event)) {
                        EXPECT_FALSE(log.HasPrefix(Level::Error, std::string("Payment order ") + moveName(move) +
                                                                     " change refused"))
                            << log.All();
                    } else {
                        ++refused;
                        EXPECT_TRUE(log.Has(Level::Error, refusal)) << log.All();
                    }
                }
            }
        }
    }
    EXPECT_EQ(pairs, 7u * 14 + 6u * 11);
    EXPECT_GT(listed, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_TRUE(coreFake.Requests().empty());
}

// The credit of an order stored under an open order intent is covered by it:
// its intent (from none, or from held not sent) waits for no sync of its
// own, the order intent on disk naming it; once the order intent has ended,
// the next one is synced again.
TEST_F(LedgerTable, ACoveredCreditIntentWaitsForNoSyncOfItsOwn) {
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    int64_t order = 2000;
    for (Stage from : {Stage::None, Stage::NotSent}) {
        SCOPED_TRACE(ledger::StageName(from));
        const std::string key = "covered-" + std::to_string(++order);
        const ledger::Transition* row = ledger::LiveTransition(Move::Credit, from, Event::Begin);
        ASSERT_NE(row, nullptr);
        if (from == Stage::NotSent) {
            ASSERT_TRUE(ledger::HoldNotSent(TestLedger(), order, "c"));
        }
        ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", key));
        ledger::OrderStored(TestLedger(), "QIWI", key, order);
        syncCount = 0;
        ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, order));
        EXPECT_EQ(syncCount.load(), row->sync == ledger::Sync::Yes ? 1 : 0);
        // Its state written closes it; the order intent ends after it.
        ledger::MarkAccepted(TestLedger(), Move::Credit, order);
        ledger::Transfer(TestLedger(), Move::Credit, order).Record(db::StateWrite::Written);
        EXPECT_TRUE(ledger::CoveredByOrderIntent(TestLedger(), order));
        ledger::EndOrderIntent(TestLedger(), "QIWI", key);
        EXPECT_FALSE(ledger::CoveredByOrderIntent(TestLedger(), order));
        const std::string id = std::to_string(order);
        EXPECT_NE(Read().find("order-intent QIWI/" + key + "\ncredit-intent " + id + "\ncredit-closed " + id +
                              "\norder-closed QIWI/" + key + "\n"),
                  std::string::npos)
            << Read();
        syncCount = 0;
        ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, order));
        EXPECT_EQ(syncCount.load(), row->sync == ledger::Sync::No ? 0 : 1);
        ledger::EndIntent(TestLedger(), Move::Credit, order);
    }
}

// Every pair of the notes' table (a transaction id kept for an order, a claim
// of its row of held credits), driven through the ledger's calls: a listed
// pair makes its row's change and line with its sync; an unlisted one is
// refused with its Error line, nothing written.
TEST_F(LedgerTable, EveryPairOfTheNotesTableIsItsRowOrRefused) {
    using ledger::Note;
    using ledger::NoteEvent;
    using ledger::NoteStage;
    int64_t order = 3000;
    const auto held = [](Note note, int64_t id) {
        if (note == Note::Kept) {
            for (const auto& k : ledger::ListKept(TestLedger()))
                if (k.orderID == id && k.transactionID == "t") return true;
            return false;
        }
        for (const auto& [claimed, who] : ledger::HeldClaims(TestLedger()))
            if (claimed == id && who == "me") return true;
        return false;
    };
    const auto keep = [](Note note, int64_t id) {
        std::string error;
        return note == Note::Kept ? ledger::KeepTransaction(TestLedger(), id, "t", &error)
                                  : ledger::HoldClaim(TestLedger(), id, "me");
    };
    size_t refused = 0;
    for (Note note : {Note::Kept, Note::Claim}) {
        for (NoteStage stage : {NoteStage::None, NoteStage::Held}) {
            for (NoteEvent event : {NoteEvent::Keep, NoteEvent::End}) {
                const int64_t id = ++order;
                SCOPED_TRACE(std::string(ledger::NoteName(note)) + " / " + ledger::NoteStageName(stage) + " / " +
                             ledger::NoteEventName(event));
                std::filesystem::remove(path);
                ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
                if (stage == NoteStage::Held) {
                    ASSERT_TRUE(keep(note, id));
                }
                ASSERT_EQ(held(note, id), stage == NoteStage::Held);
                const std::string before = Read();
                const ledger::NoteTransition* row = ledger::NoteTransitionOf(note, stage, event, ledger::kLive);
                syncCount = 0;
                LogCapture log;
                if (event == NoteEvent::Keep)
                    EXPECT_EQ(keep(note, id), row != nullptr);
                else if (note == Note::Kept)
                    ledger::EndKeptTransaction(TestLedger(), id, "t");
                else
                    ledger::EndClaim(TestLedger(), id);
                if (row) {
                    EXPECT_EQ(held(note, id), row->to == NoteStage::Held);
                    const std::string text = note == Note::Kept ? "t" : event == NoteEvent::Keep ? "me" : "";
                    EXPECT_EQ(Read(), before + (text.empty() ? ledger::lines::Format(row->word, id)
                                                             : ledger::lines::Format(row->word, id, text)));
                    EXPECT_EQ(syncCount.load(), row->synced ? 1 : 0);
                    EXPECT_FALSE(log.HasPrefix(Level::Error, "")) << log.All();
                } else {
                    ++refused;
                    EXPECT_EQ(held(note, id), stage == NoteStage::Held);
                    EXPECT_EQ(Read(), before);
                    EXPECT_TRUE(log.HasPrefix(Level::Error, std::string("Payment order ") + ledger::NoteName(note) +
                                                                " change refused, the ledger does not list it: stage " +
                                                                ledger::NoteStageName(stage) + ", event " +
                                                                ledger::NoteEventName(event) + ", order id: " +
                                                                std::to_string(id)))
                        << log.All();
                }
            }
        }
    }
    EXPECT_GT(refused, 0u);
}

// The gate names what holds a move, or what bars every move: a request of
// this run under way is held under its own kind, apart from one of unknown
// outcome.
TEST_F(LedgerTable, TheGateNamesItsHoldOrItsBar) {
    using ledger::Bar;
    using ledger::Verdict;
    struct Case {
        const char* name;
        std::string file;  // the hold file the ledger loads
        std::function<void()> then;
        Move move;
        Verdict verdict;
        HoldKind kind;  // Held
        Bar bar;        // Barred
    };
    const std::vector<Case> cases = {
        {"nothing held", "", {}, Move::Credit, Verdict::Go, HoldKind::CreditUnknown, Bar::None},
        {"credit under way", "", [] { ledger::BeginIntent(TestLedger(), Move::Credit, 5); }, Move::Credit,
         Verdict::Held, HoldKind::CreditUnderWay, Bar::None},
        {"reversal under way", "", [] { ledger::BeginIntent(TestLedger(), Move::Reversal, 5); }, Move::Reversal,
         Verdict::Held, HoldKind::ReversalUnderWay, Bar::None},
        {"credit accepted, state not recorded", "",
         [] {
             ledger::BeginIntent(TestLedger(), Move::Credit, 5);
             ledger::MarkAccepted(TestLedger(), Move::Credit, 5);
         },
         Move::Credit, Verdict::Held, HoldKind::CreditUnderWay, Bar::None},
        {"credit of unknown outcome", "unknown 5\n", {}, Move::Credit, Verdict::Held, HoldKind::CreditUnknown,
         Bar::None},
        {"credit intent of an earlier run", "credit-intent 5\n", {}, Move::Credit, Verdict::Held,
         HoldKind::CreditUnknown, Bar::None},
        {"reversal of unknown outcome", "reversal-unknown 5\n", {}, Move::Reversal, Verdict::Held,
         HoldKind::ReversalUnknown, Bar::None},
        {"credited, state unwritten", "credited 5\n", {}, Move::Credit, Verdict::Held, HoldKind::CreditedUnwritten,
         Bar::None},
        {"reversed, state unwritten", "reversed 5\n", {}, Move::Reversal, Verdict::Held,
         HoldKind::ReversedUnwritten, Bar::None},
        {"agent's payment of an earlier run under its key", "order-intent QIWI/K5\n", {}, Move::Credit,
         Verdict::Held, HoldKind::CreditEarlierKey, Bar::None},
        {"credits stopped", "unknown 5\n", [] { ledger::StopMoves(TestLedger(), "lock lost"); }, Move::Credit,
         Verdict::Barred, HoldKind::CreditUnknown, Bar::Stopped},
        {"credits stopped for good", "", [] { ledger::StopMoves(TestLedger(), "lock taken", true); },
         Move::Reversal, Verdict::Barred, HoldKind::CreditUnknown, Bar::StoppedLasting},
        {"hold file unread", "no such line\n", {}, Move::Credit, Verdict::Barred, HoldKind::CreditUnknown,
         Bar::FileUnread},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::NewLedger();
        Write(c.file);
        ledger::Load(TestLedger(), path, nullptr);
        if (c.then) c.then();
        db::PaymentOrder order;
        order.ID = 5;
        order.PaymentSystemName = "QIWI";
        order.TransactionID = "K5";
        const ledger::Gate gate = ledger::MayMove(TestLedger(), c.move, order);
        EXPECT_EQ(gate.verdict, c.verdict);
        EXPECT_EQ(gate.bar, c.bar);
        // The gate's own kinds are no holds of the file.
        const bool gateOnly = c.kind == HoldKind::CreditUnderWay || c.kind == HoldKind::ReversalUnderWay ||
                              c.kind == HoldKind::CreditEarlierKey;
        if (c.verdict == Verdict::Held) {
            EXPECT_EQ(gate.kind, c.kind);
            EXPECT_EQ(ledger::HasHold(TestLedger(), c.kind, 5), !gateOnly);
        }
    }
}

}  // namespace
