#include "ledger/state.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ledger/steps.hpp"
#include "log/log.hpp"

namespace ledger {

namespace {

bool holdNotSentHere(State& s, int64_t orderID, const std::string& credit) {
    if (!lines::TakesText(Word::NotSent, credit)) {
        logging::Error("Payment order hold not saved, its credit is empty, order id: " + std::to_string(orderID));
        return false;
    }
    const std::string text = Format(Word::NotSent, orderID, credit);
    std::unique_lock<std::mutex> lock(s.mu);
    std::string refusal;
    if (!change(s, Move::Credit, orderID, Event::HoldNotSent, &refusal)) {
        s.tidy(orderID);
        lock.unlock();
        logging::Error(refusal);
        return false;
    }
    Record& r = s.at(orderID);
    r.heldCredit = credit;
    r.unsaved = true;
    std::string error;
    if (saveLine(s, lock, text, true, &error)) {
        lock.lock();
        if (Record* saved = s.find(orderID)) {
            saved->unsaved = false;
            s.tidy(orderID);
        }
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

void endNotSentHere(State& s, int64_t orderID) {
    std::unique_lock<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    if (!r || r->credit != Stage::NotSent) return;
    std::string refusal;
    change(s, Move::Credit, orderID, Event::EndNotSent, &refusal);  // listed from not sent
    r->heldCredit.clear();
    s.tidy(orderID);
    // A file that failed takes no line (its hold, if on disk, finds the order
    // gone or moved on after the restart).
    if (s.log.Broken()) return;
    appendOrLog(s, lock, Format(Word::NotSentClosed, orderID), false, orderID);
}

}  // namespace

bool HoldNotSent(Ledger& ledger, int64_t orderID, const std::string& credit) {
    bool saved = false;
    offLoop([&] { saved = holdNotSentHere(ledger.state(), orderID, credit); });
    return saved;
}

void EndNotSent(Ledger& ledger, int64_t orderID) {
    if (StageOf(ledger, Move::Credit, orderID) != Stage::NotSent) return;
    offLoop([&] { endNotSentHere(ledger.state(), orderID); });
}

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

namespace {

bool holdClaimHere(State& s, int64_t orderID, const std::string& claimant) {
    std::unique_lock<std::mutex> lock(s.mu);
    s.at(orderID).claimant = claimant;
    std::string error;
    if (saveLine(s, lock, Format(Word::UnsentClaimed, orderID, claimant), true, &error)) return true;
    logging::Error("Payment order hold not saved to " + s.log.Path() + ": " + error +
                   ", order id: " + std::to_string(orderID));
    return false;
}

void endClaimHere(State& s, int64_t orderID) {
    std::unique_lock<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    if (!r || r->claimant.empty()) return;
    r->claimant.clear();
    s.tidy(orderID);
    appendOrLog(s, lock, Format(Word::UnsentReleased, orderID), false, orderID);
}

}  // namespace

bool HoldClaim(Ledger& ledger, int64_t orderID, const std::string& claimant) {
    if (!lines::TakesText(Word::UnsentClaimed, claimant)) return false;
    bool saved = false;
    offLoop([&] { saved = holdClaimHere(ledger.state(), orderID, claimant); });
    return saved;
}

void EndClaim(Ledger& ledger, int64_t orderID) {
    offLoop([&] { endClaimHere(ledger.state(), orderID); });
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
