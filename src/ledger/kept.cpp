#include "ledger/state.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "ledger/steps.hpp"
#include "runtime/fiber.hpp"

namespace ledger {

namespace {

bool keepHere(State& s, int64_t orderID, const std::string& transactionID, std::string* error) {
    if (!lines::TakesText(Word::TransactionKept, transactionID)) {
        *error = "the transaction id is empty";
        return false;
    }
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.log.Readable()) {
        // The next start would not read it either.
        *error = "the payment hold file " + s.log.Path() + " could not be read";
        return false;
    }
    Record& r = s.at(orderID);
    if (!r.kept.count(transactionID)) {
        std::string refusal;
        if (r.kept.size() >= kMostKeptPerOrder)
            refusal = std::to_string(kMostKeptPerOrder) + " transaction ids are kept for the order already";
        else if (s.keptCount >= kMostKept)
            refusal = std::to_string(kMostKept) + " transaction ids are kept already";
        if (!refusal.empty()) {
            s.tidy(orderID);
            *error = refusal;
            return false;
        }
    }
    // The line is written even when the id is kept already: its line may
    // still be on its way to the disk.
    const bool added = r.kept.insert(transactionID).second;
    if (added) ++s.keptCount;
    const std::string text = Format(Word::TransactionKept, orderID, transactionID);
    if (saveLine(s, lock, text, true, error)) return true;
    lock.lock();
    if (Record* again = s.find(orderID); added && again && again->kept.erase(transactionID)) {
        --s.keptCount;
        s.tidy(orderID);
    }
    *error = "the payment hold file " + s.log.Path() + ": " + *error;
    return false;
}

}  // namespace

bool KeepTransaction(Ledger& ledger, int64_t orderID, const std::string& transactionID, std::string* error) {
    bool saved = false;
    if (!runtime::fiber::RunOffLoop([&] { saved = keepHere(ledger.state(), orderID, transactionID, error); })) {
        *error = "no worker free to write the payment hold file";
        return false;
    }
    return saved;
}

void EndKeptTransaction(Ledger& ledger, int64_t orderID, const std::string& transactionID) {
    State& s = ledger.state();
    std::unique_lock<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    if (!r || r->kept.erase(transactionID) == 0) return;
    --s.keptCount;
    s.tidy(orderID);
    lock.unlock();
    // Not synced: a lost closing line only has the id looked at again.
    std::string error;
    s.log.Append(Format(Word::TransactionKeptClosed, orderID, transactionID), &error);
}

std::vector<KeptTransaction> KeptTransactions(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<KeptTransaction> out;
    for (const auto& [id, r] : s.orders)
        for (const std::string& txn : r.kept) out.push_back({id, txn});
    return out;
}

}  // namespace ledger
