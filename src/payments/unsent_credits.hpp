#pragma once
// Credits held back from the core, handed from server to server. A credit
// this server held not sent (core::holds::HoldNotSent: our own refusal, it
// never left) is written to the database (`payment_orders_unsent`) once the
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

#include <functional>

namespace payments {

// Writes this server's held credits to the database and ends those another
// server took up; then, while credits may begin, sends the waiting ones of
// every server, each under its order's transaction key lock and settlement
// lock, and writes its order's state. A row whose order no longer waits (or
// is gone, or one whose credit this server knows may have left) is taken up
// without a send. stop: asked between two orders, true ends the pass. False
// when something is left for a later try.
bool SettleUnsentCredits(const std::function<bool()>& stop);

}  // namespace payments
