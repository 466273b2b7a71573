#pragma once
// Credits held back from the core, handed from server to server. A credit
// this server held not sent (ledger::HoldNotSent: our own refusal, or an
// agent's credit that did not reach the core; it never left) is written to the database (`payment_orders_unsent`) once the
// database answers, so that it is sent even when this server never credits
// again (another server took the instance lock). The server that may credit
// (it holds the lock) sends every waiting row once: the credit's intent is
// synced to its hold file first, then the row taken up in a statement that
// only a waiting row matches, and only then the credit leaves. A failure
// before the row is taken sends nothing; a crash after the intent leaves an
// unknown hold of the order, never a second credit.
//
// The hold in the file of the server that wrote the row stays until the row
// is taken up (by this server's send, or by another server: then it ends
// here); meanwhile, and while the row waits, an agent's repeat of the payment
// is not a payment made (osmp::FindDuplicate).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"

namespace ledger {

// This run of this server, as the rows it takes up or begins name it: never
// the same for two runs (a pid is used again after a restart).
const std::string& RunName();

// Removes the begun rows whose order's state has moved on (db::EndSettledMoves),
// once a pass; an Error line when the database failed.
void EndSettledMoves(Ledger& ledger);

// Writes this server's held credits to the database and ends those another
// server took up; then, while credits may begin and the core takes a
// connection (nothing is begun while it does not), sends the waiting ones of
// every server, each under its order's transaction key lock and settlement
// lock, and writes its order's state. Before a pass begins the core is asked
// something that moves no money (Billing::coreReachable): a core that does
// not answer it gets nothing. One that does not reach the core waits again
// and ends the pass; one sent without a reply (or a gateway's 502 or 504)
// stays of unknown outcome, named, and ends the pass too, the rest waiting
// for the next pass (true: no failure of ours to back off from). A row whose
// order no longer waits (or is gone, or one whose credit this server knows
// may have left) is taken up without a send. A pass looks at up to the
// ledger's heldSendBatch rows; *more (when given) is set when it went
// through a full batch without a failure and moved rows on: more may wait,
// and the next pass may follow at once. stop: asked between two orders, true
// ends the pass. False when something is left for a later try.
bool SettleUnsentCredits(Ledger& ledger, const std::function<bool()>& stop, bool* more = nullptr);

// Writes the order's credit, just held not sent here (its line on disk), to
// the database at once, so that another server may send it even when this
// one never hands it on; a failure is left to the held-orders writer. False
// when it was not written.
bool HandOnHeldCredit(Ledger& ledger, int64_t orderID, const std::string& credit);


// The graceful stop: hands on at once what this server holds not sent and
// has not handed to the database yet (one failure ends the tries). The
// orders left, which only this server's hold file keeps, are named on
// standard error and in an Error line with the hold file, to be run again.
std::vector<int64_t> HandOnBeforeStop(Ledger& ledger);

}  // namespace ledger
