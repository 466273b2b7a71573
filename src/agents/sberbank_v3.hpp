#pragma once
// The Sberbank v3 agent protocol: GET with ACTION (check or payment),
// ACCOUNT, PAY_ID, PAY_DATE and AMOUNT; replies with CODE and MESSAGE. The
// successful check carries the customer's name, address and balance and is
// sent in Windows-1251. HTTP Basic authentication as in v1B (CODE 7).

#include <string>

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/sberbankv3 (and "SberbankV3" on the agent servers).
void SberbankV3Push(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void SberbankV3Check(http::Request& req, http::Response& resp, const core::PaymentSystem& ps);
void SberbankV3Pay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const core::PaymentSystem& ps);
// Whether the request is an account check (first ACTION "check"): it waits on
// nothing but the database.
bool IsSberbankV3Check(const http::Request& req);

// A balance as the check reply writes it: the shortest text that reads back
// as the same number, plain for decimal exponents -4 to 5 (1500.5, 100, -15),
// otherwise with an exponent of at least two digits (2.5e+06, 1e-05).
std::string FormatBalance(double value);

}  // namespace osmp
