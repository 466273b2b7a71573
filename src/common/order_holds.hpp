#pragma once
// Payment orders on hold: money moves whose outcome is not settled in the
// database and which must therefore never be repeated, whatever later
// requests or passes ask. Kept in memory and, one line per change, in the hold
// file, so that a restart forgets none of them.
//
// File lines: "<kind> <order id>" sets a hold, "written <order id>" and
// "reversal-written <order id>" end the two holds that end by themselves once
// the order's state is written. The operator ends the others by settling the
// order by hand (its state no longer `wait`, or `canceled`).

#include <cstdint>
#include <string>

namespace common::holds {

enum class Kind {
    CreditUnknown,      // the credit reached the core without a reply: credited or not, nobody knows
    CreditedUnwritten,  // the core took the credit; the order's state success is not written yet
    ReversalUnknown,    // the reversal of a credit reached the core without a reply
    ReversedUnwritten,  // the core took the reversal; the state canceled is not written yet
};

// Reads the hold file (path empty: holds live in memory only) and replaces
// every hold with what it says. A file that exists but cannot be read, or
// holds a line that is not whole and known, is an error: Known() is then false
// until a later Load succeeds.
bool Load(const std::string& path, std::string* error);

// False while the holds could not be read: then any order might be on hold.
bool Known();

bool Has(Kind kind, int64_t orderID);

// Sets a hold and appends its line to the file (synced). A line that cannot
// be written is logged at Error with the order id; the hold still applies in
// this process.
void Set(Kind kind, int64_t orderID);

// Ends a hold of kind CreditedUnwritten or ReversedUnwritten once the state is
// written.
void Clear(Kind kind, int64_t orderID);

}  // namespace common::holds
