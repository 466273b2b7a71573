#include "ledger/state.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/steps.hpp"
#include "log/log.hpp"

namespace ledger {

namespace {

// Carries one line of the file into the records: false when the table does
// not list its change from the order's stage (Error line; the file is then
// damaged).
bool replay(State& s, const lines::Line& line) {
    if (KeyWord(line.word)) {
        // An order-not-sent line: its insert reported a failure, so an order
        // found under the key is held not sent, and not closed for want of an
        // order before the insert can no longer be carried out.
        std::string refusal;
        if (changeKey(s, Key{line.name, line.transactionID}, KeyEventOfWord(line.word), kReplay,
                      KeyChange{-1, line.text.value_or(""), true, {}}, &refusal))
            return true;
        logging::Error(refusal + ", line " + Format(line.word, line.name, line.transactionID));
        return false;
    }
    const int64_t id = line.id;
    Record& r = s.at(id);
    if (StageWord(line.word)) {
        const Move move = MoveOfWord(line.word);
        const Transition* t = ReplayedTransition(line.word, r.of(move));
        if (!t) {
            logging::Error(std::string("Payment order hold file line refused, the ledger does not list its change: "
                                       "order id: ") + std::to_string(id) + ", " + moveName(move) + " stage " +
                           StageName(r.of(move)) + ", line " + Format(line.word, id));
            s.tidy(id);
            return false;
        }
        r.of(move) = t->to;
    }
    switch (line.word) {
        case Word::Credited:
            // Written before the transaction id was held with it, the line has none.
            r.creditedTransaction = line.text;
            break;
        case Word::NotSent: r.heldCredit = line.text.value_or(""); break;
        case Word::TransactionKept:
            if (r.kept.insert(*line.text).second) ++s.keptCount;
            break;
        case Word::TransactionKeptClosed:
            if (r.kept.erase(*line.text)) --s.keptCount;
            break;
        case Word::UnsentClaimed: r.claimant = line.text.value_or(""); break;
        case Word::UnsentReleased: r.claimant.clear(); break;
        default: break;
    }
    if (r.credit != Stage::NotSent) r.heldCredit.clear();
    if (r.credit != Stage::Unwritten) r.creditedTransaction.reset();
    s.tidy(id);
    return true;
}

}  // namespace

bool Load(Ledger& ledger, const std::string& path, std::string* error) {
    State& s = ledger.state();
    s.log.Reopen(path);
    std::unique_lock<std::mutex> lock(s.mu);
    // The hand-over's marks are of this run's database rows, not of the file.
    for (auto it = s.orders.begin(); it != s.orders.end();) {
        const unsigned marks = it->second.marks;
        it->second = Record{};
        it->second.marks = marks;
        it = it->second.empty() ? s.orders.erase(it) : std::next(it);
    }
    s.keyed.clear();
    s.keptCount = 0;
    // Each line sets or clears one thing; a line that is not whole and known
    // fails the load.
    const bool read = s.log.Replay(
        [&](std::string_view text) {
            const std::optional<lines::Line> line = lines::Parse(text);
            return line && replay(s, *line);
        },
        error);
    // What the file leaves open was left by a run that ended.
    for (auto& [id, r] : s.orders)
        for (Move move : {Move::Credit, Move::Reversal})
            if (r.of(move) == Stage::Open || r.of(move) == Stage::Accepted) r.of(move) = Stage::Earlier;
    return read;
}

std::string FilePath(Ledger& ledger) { return ledger.state().log.Path(); }

bool Rewrite(Ledger& ledger, std::string* error) { return ledger.state().log.Compact(error); }

bool Damaged(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.Damaged();
}

bool Known(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.Readable();
}

void WriteQueued(Ledger& ledger) { ledger.state().log.WriteQueued(); }

}  // namespace ledger
