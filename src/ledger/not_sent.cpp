#include "ledger/internal/state.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ledger/internal/steps.hpp"
#include "log/log.hpp"

namespace ledger {

// What a credit that did not begin is held from: none, or held not sent
// already; and what the hand-over ends: a credit held not sent here, or none
// held here (taken up by another server's run, or a credit of it held
// otherwise here).
static_assert(Listed(Move::Credit, Stage::None, Event::HoldNotSent) &&
              Listed(Move::Credit, Stage::NotSent, Event::HoldNotSent));
static_assert([] {
    for (Stage from : {Stage::NotSent, Stage::None, Stage::Earlier, Stage::Unknown, Stage::Unwritten})
        if (!Listed(Move::Credit, from, Event::EndNotSent)) return false;
    return true;
}());

bool HoldNotSent(Ledger& ledger, int64_t orderID, const std::string& credit) {
    if (!lines::TakesText(Word::NotSent, credit)) {
        logging::Error("Payment order hold not saved, its credit is empty, order id: " + std::to_string(orderID));
        return false;
    }
    State& s = ledger.state();
    const Fired held = fireStep(s, Move::Credit, orderID, Event::HoldNotSent, credit);
    if (!held.listed || !held.saved) return false;
    // Saved: what hands held credits on (to the database) goes at once.
    std::unique_lock<std::mutex> lock(s.mu);
    const std::function<void()> wake = s.wakeSender;
    lock.unlock();
    if (wake) wake();
    return true;
}

void EndNotSent(Ledger& ledger, int64_t orderID) { fireStep(ledger.state(), Move::Credit, orderID, Event::EndNotSent); }

std::vector<std::pair<int64_t, std::string>> NotSentCredits(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& [id, r] : s.orders)
        if (r.credit == Stage::NotSent) out.emplace_back(id, r.heldCredit);
    return out;
}

std::vector<std::pair<int64_t, std::string>> SavedNotSentCredits(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::pair<int64_t, std::string>> out;
    if (s.log.Broken() || !s.log.Readable()) return out;
    for (const auto& [id, r] : s.orders)
        if (r.credit == Stage::NotSent && !r.unsaved) out.emplace_back(id, r.heldCredit);
    return out;
}

void CreditWaits(Ledger& ledger, int64_t orderID, bool waits) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (waits) {
        s.at(orderID).waits = true;
    } else if (Record* r = s.find(orderID)) {
        r->waits = false;
        s.tidy(orderID);
    }
}

bool CreditNotSent(Ledger& ledger, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    return r && (r->credit == Stage::NotSent || r->waits);
}

void SetNotSentWaker(Ledger& ledger, std::function<void()> wake) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.wakeSender = std::move(wake);
}

// A claim is held again while the row may stand taken up, and let go once it
// waits again.
static_assert(NoteListed(Note::Claim, NoteStage::None, NoteEvent::Keep) &&
              NoteListed(Note::Claim, NoteStage::Held, NoteEvent::Keep) &&
              NoteListed(Note::Claim, NoteStage::Held, NoteEvent::End));

bool HoldClaim(Ledger& ledger, int64_t orderID, const std::string& claimant) {
    if (!lines::TakesText(Word::UnsentClaimed, claimant)) return false;
    const Fired held = fireNoteStep(ledger.state(), Note::Claim, orderID, NoteEvent::Keep, claimant);
    return held.listed && held.saved;
}

void EndClaim(Ledger& ledger, int64_t orderID) {
    fireNoteStep(ledger.state(), Note::Claim, orderID, NoteEvent::End, {});
}

std::vector<std::pair<int64_t, std::string>> HeldClaims(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& [id, r] : s.orders)
        if (!r.claimant.empty()) out.emplace_back(id, r.claimant);
    return out;
}

}  // namespace ledger
