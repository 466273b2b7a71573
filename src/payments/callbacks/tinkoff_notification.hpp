#pragma once
// The Tinkoff bank's server notification about a payment. Served without the
// session check; answered "OK" (status 200) unless what it brought (the
// order's settlement, the card's rebill id) is neither stored nor kept: then
// "ERROR" (status 500) with an Error line naming the order and what was not
// stored, so that the bank sends it again. A paid order whose subscription
// has no card yet takes the card of its own payment from such a repeat.
//
// Nothing is changed unless the notification's token is the one the
// terminal's password gives (compared in constant time) and its terminal is
// the order's. Then the card's rebill id, when the notification names one,
// is kept in the account's Tinkoff subscription, and the order is settled
// under the order's lock by the bank's answer to a state query: the
// notification's own status decides nothing.
//
// The order is the one whose transaction id names the notification's
// PaymentId; failing that, the one whose id is the notification's OrderId,
// provided the order's "Order number prefix" followed by its id gives that
// OrderId again. Only a waiting order named "tinkoff" is settled.

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace callbacks {

// POST /customer_api/callbacks/tinkoff_notification
void TinkoffNotification(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace callbacks
