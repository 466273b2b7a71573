#pragma once
// The Commerzbank Tajikistan agent protocol: GET with the query parameter
// action ("1" pay, "2" payment status, "5" balance); one XML element
// <response> back, its <code> the outcome ("0" success, "3" failure, "6"
// payment unknown, "7" already paid, "10" action unsupported).
//
// Pay and balance requests are signed: sign is the lower-case hexadecimal
// MD5 of Login + tranid + number + Password (pay) or of
// Login + Password + number (balance), with the entry's Login and Password.
// Orders are filed under "commerzbank_tajikistan_push" with tranid as the key.

#include <string>

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/commerzbanktajikistan
void CBTJPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

void CBTJPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void CBTJCheck(http::Request& req, http::Response& resp);
void CBTJCheckBalance(http::Request& req, http::Response& resp);
// Whether the request only looks something up (first action "2", a payment's
// status, or "5", an account's balance): it waits on nothing but the database.
bool IsCBTJCheck(const http::Request& req);

// A balance as the protocol writes it: the shortest mantissa that reads back
// to the same number, one digit before the point, "E", the exponent's sign
// and at least two digits (1234.5 -> "1.2345E+03", 0 -> "0E+00").
std::string CBTJBalanceNotation(double balance);

}  // namespace osmp
