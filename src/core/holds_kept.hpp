#pragma once
// Transaction ids kept in the hold file: what a provider's return brought for
// an order that could not take it then (the database failed, the provider
// could not confirm it), and that the order needs in order to be credited
// (RFI's tid: nothing else ever tells the order its transaction). Kept
// before the return is answered and stored on the order once it can be
// (payments::SettleHeldOrders); a restart reads them from the file again.
//
// File lines, "<word> <order id> <transaction id>", the transaction id
// percent-encoded as the keyed lines' parts are:
//   transaction-kept          the order's transaction id is kept (synced)
//   transaction-kept-closed   stored on the order, or found not to be its own,
//                             or the order no longer waits for it
//
// Same mutex and file as the holds (core/holds.hpp); nothing here writes the
// file on an I/O loop.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wal {
class AppendLog;
}

namespace core::holds {

struct KeptTransaction {
    int64_t orderID = 0;
    std::string transactionID;
};

// At most this many transaction ids are kept for one order, and this many in
// all: a flood of returns while the database fails cannot grow the file and
// the walk over what is kept without end. A file of an earlier run that holds
// more is read whole.
inline constexpr size_t kMostKeptPerOrder = 4;
inline constexpr size_t kMostKept = 10000;

// Keeps the order's transaction id: one synced line. False (the reason in
// *error) when it could not be saved, or when the bounds above are reached
// (an id kept already is kept again): nothing is kept. With no hold file
// (path empty) it is kept in this process only. In a fiber the line is
// written on a worker; with none free it is not kept.
bool KeepTransaction(int64_t orderID, const std::string& transactionID, std::string* error);
// Ends a kept transaction id (not synced; not on a loop).
void EndKeptTransaction(int64_t orderID, const std::string& transactionID);
// What is kept, by order id.
std::vector<KeptTransaction> KeptTransactions();

namespace detail {
// For the holds themselves (holds.cpp), with the holds' mutex held:
// forgets what is kept (a load begins); reads one line of the file (nullopt:
// not a line of these kinds; false: one of them, not whole); the lines of
// what is still kept, for a rewrite.
void ResetKept();
std::optional<bool> ReplayKept(std::string_view line);
std::string KeptSnapshot();

// Of holds.cpp: the hold file, the mutex of the holds' records, and its
// encoding of one word of a line.
wal::AppendLog& HoldFile();
std::mutex& HoldMutex();
std::string EncodeWord(const std::string& text);
bool DecodeWord(std::string_view text, std::string& out);
}  // namespace detail

}  // namespace core::holds
