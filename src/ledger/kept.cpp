#include "ledger/internal/state.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "ledger/internal/steps.hpp"
#include "runtime/fiber.hpp"

namespace ledger {

// An id is kept (again), and ended once stored, refused or no longer needed.
static_assert(NoteListed(Note::Kept, NoteStage::None, NoteEvent::Keep) &&
              NoteListed(Note::Kept, NoteStage::Held, NoteEvent::Keep) &&
              NoteListed(Note::Kept, NoteStage::Held, NoteEvent::End));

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
    // The line is written even when the id is kept already: its line may
    // still be on its way to the disk. Not on disk, a new id is not kept.
    const Fired kept = fireNote(s, lock, Note::Kept, orderID, NoteEvent::Keep, transactionID, false);
    if (kept.listed && kept.saved) return true;
    *error = kept.full ? kept.error : "the payment hold file " + s.log.Path() + ": " + kept.error;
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

// Not synced: a lost closing line only has the id looked at again.
void EndKeptTransaction(Ledger& ledger, int64_t orderID, const std::string& transactionID) {
    fireNoteStep(ledger.state(), Note::Kept, orderID, NoteEvent::End, transactionID);
}

std::vector<KeptTransaction> ListKept(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<KeptTransaction> out;
    for (const auto& [id, r] : s.orders)
        for (const std::string& txn : r.kept) out.push_back({id, txn});
    return out;
}

bool KeptTransactions::Keep(int64_t orderID, const std::string& transactionID, std::string* error) {
    return KeepTransaction(ledger_, orderID, transactionID, error);
}

void KeptTransactions::End(int64_t orderID, const std::string& transactionID) {
    EndKeptTransaction(ledger_, orderID, transactionID);
}

std::vector<KeptTransaction> KeptTransactions::List() const { return ListKept(ledger_); }

void KeptTransactions::StoreWith(Store store) { SetKeptTransactionsStore(ledger_, store); }

}  // namespace ledger
