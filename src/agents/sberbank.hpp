#pragma once
// The Sberbank agent protocol: GET with the query parameters command (check
// or pay), account, txn_id and sum; XML replies. A request without a known
// command gets an empty body.
//
// Its check and pay steps also serve the Sberbank v1B dialect, which hands
// them the entry it looked up and names its own orders.

#include <string>
#include <string_view>

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/sberbank (and "Sberbank", "SberbankV2" on
// the agent servers); always reads the entry "SberbankV2".
void SberbankPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void SberbankCheck(http::Request& req, http::Response& resp);
void SberbankPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// Where a dialect's payments go: the order name and the prefix put before the
// agent's txn_id to make the transaction key (whose lock the payment takes).
struct SberbankOrders {
    std::string_view orderName;
    std::string_view keyPrefix;
};

// The steps with an entry already looked up (an empty one when none was found).
void SberbankCheckWithEntry(http::Request& req, http::Response& resp, const core::PaymentSystem& ps);
void SberbankPayWithEntry(ledger::Ledger& ledger, http::Request& req, http::Response& resp,
                          const core::PaymentSystem& ps, const SberbankOrders& orders);

// The check reply: <response><result/><comment/></response>.
void SberbankCheckReply(http::Response& resp, const std::string& result, const std::string& comment);

}  // namespace osmp
