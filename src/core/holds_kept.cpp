/*
 * Holds the kept pairs of order and transaction id in a set and mirrors each change as a line of
 * the payment hold file. Keeping a pair checks the bounds and inserts it under the mutex, then
 * appends the line and waits for the disk with the mutex released; a failed write takes the pair
 * out again. Ending a pair erases it first and appends the closing line after. Replaying the lines
 * in file order rebuilds the set.
 */
#include "core/holds_kept.hpp"

#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "runtime/fiber.hpp"
#include "wal/append_log.hpp"

namespace core::holds {

namespace {

constexpr const char* kKept = "transaction-kept";
constexpr const char* kKeptClosed = "transaction-kept-closed";

// Guarded by the holds' mutex.
std::set<std::pair<int64_t, std::string>>& kept() {
    // Never freed, so it stays usable while static objects are destroyed at exit.
    static auto* records = new std::set<std::pair<int64_t, std::string>>;
    return *records;
}

std::string keptLine(const char* word, int64_t orderID, const std::string& transactionID) {
    return std::string(word) + " " + std::to_string(orderID) + " " + detail::EncodeWord(transactionID) + "\n";
}

bool keepHere(int64_t orderID, const std::string& transactionID, std::string* error) {
    wal::AppendLog& log = detail::HoldFile();
    std::unique_lock<std::mutex> lock(detail::HoldMutex());
    if (!log.Readable()) {
        // The next start would not read it either.
        *error = "the payment hold file " + log.Path() + " could not be read";
        return false;
    }
    // A pair kept already skips both bounds, since it adds nothing to the set.
    if (!kept().count({orderID, transactionID})) {
        size_t ofOrder = 0;
        // The empty string sorts before any other id, so the walk starts at the order's first
        // pair. It stops at the bound, even if an earlier file brought more.
        for (auto it = kept().lower_bound({orderID, std::string()});
             it != kept().end() && it->first == orderID && ofOrder < kMostKeptPerOrder; ++it)
            ++ofOrder;
        if (ofOrder >= kMostKeptPerOrder) {
            *error = std::to_string(kMostKeptPerOrder) + " transaction ids are kept for the order already";
            return false;
        }
        if (kept().size() >= kMostKept) {
            *error = std::to_string(kMostKept) + " transaction ids are kept already";
            return false;
        }
    }
    // The line is written even when the pair is kept already: its line may
    // still be on its way to the disk.
    const bool added = kept().insert({orderID, transactionID}).second;
    // Released before the disk work, so that others needing the mutex do not wait for a sync.
    lock.unlock();
    const std::optional<uint64_t> written = log.Append(keptLine(kKept, orderID, transactionID), error);
    if (written && log.WaitDurable(*written, error)) return true;
    lock.lock();
    // Only the call that inserted the pair takes it back.
    if (added) kept().erase({orderID, transactionID});
    *error = "the payment hold file " + log.Path() + ": " + *error;
    return false;
}

}  // namespace

bool KeepTransaction(int64_t orderID, const std::string& transactionID, std::string* error) {
    bool saved = false;
    if (!runtime::fiber::RunOffLoop([&] { saved = keepHere(orderID, transactionID, error); })) {
        *error = "no worker free to write the payment hold file";
        return false;
    }
    return saved;
}

void EndKeptTransaction(int64_t orderID, const std::string& transactionID) {
    std::unique_lock<std::mutex> lock(detail::HoldMutex());
    // Ending a pair that is not kept writes no line, so a repeated call leaves the file alone.
    if (kept().erase({orderID, transactionID}) == 0) return;
    lock.unlock();
    // Not synced: a lost closing line only has the id looked at again.
    std::string error;
    detail::HoldFile().Append(keptLine(kKeptClosed, orderID, transactionID), &error);
}

std::vector<KeptTransaction> KeptTransactions() {
    std::lock_guard<std::mutex> lock(detail::HoldMutex());
    std::vector<KeptTransaction> out;
    for (const auto& [orderID, transactionID] : kept()) out.push_back({orderID, transactionID});
    return out;
}

namespace detail {

void ResetKept() { kept().clear(); }

std::optional<bool> ReplayKept(std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string word, token, transactionID, rest;
    int64_t orderID = 0;
    if (!(fields >> word) || (word != kKept && word != kKeptClosed)) return std::nullopt;
    // A further word after the id makes the line not whole. "transaction-kept 42 abc" inserts (42,
    // "abc"), and a later closed line with the same two fields erases it.
    if (!(fields >> orderID >> token) || (fields >> rest) || !DecodeWord(token, transactionID)) return false;
    if (word == kKept)
        kept().insert({orderID, transactionID});
    else
        kept().erase({orderID, transactionID});
    return true;
}

// Closed pairs have left the set already, so a rewrite drops both of their lines.
std::string KeptSnapshot() {
    std::string text;
    for (const auto& [orderID, transactionID] : kept()) text += keptLine(kKept, orderID, transactionID);
    return text;
}

}  // namespace detail

}  // namespace core::holds
