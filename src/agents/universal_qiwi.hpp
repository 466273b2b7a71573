#pragma once
// The universal QIWI agent protocol: QIWI's check and pay for any number of
// agents, each named by the last segment of the request path. The name is the
// order name of the agent's orders and, followed by ":", the prefix of their
// transaction keys; all names share the settings entry "Universal qiwi".

#include <string>

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/universal_qiwi/{PaymentSystemName}[/]
// (main listener only).
void UniversalQiwiPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void UniversalQiwiCheck(http::Request& req, http::Response& resp, const core::PaymentSystem& entry);
void UniversalQiwiPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp,
                      const core::PaymentSystem& entry, const std::string& name);

}  // namespace osmp
