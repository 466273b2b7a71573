#pragma once
// The Sberbank v1B agent protocol: the Sberbank protocol under the entry
// "SberbankV1B", behind HTTP Basic authentication (result 7 on failure), with
// orders of its own keyed "SberbankV1B:" + txn_id.

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/sberbankv1b (and "SberbankV1B" on the agent servers).
void SberbankV1Push(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void SberbankV1Check(http::Request& req, http::Response& resp, const core::PaymentSystem& ps);
void SberbankV1Pay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const core::PaymentSystem& ps);

}  // namespace osmp
