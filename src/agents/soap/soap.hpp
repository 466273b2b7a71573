#pragma once
// The SOAP payment-agent protocol: one SOAP 1.1 protocol served for five
// payment-system entries. Every request is a POST whose envelope names the
// method (PerformTransaction, CheckTransaction, CancelTransaction,
// GetStatement, GetInformation) and carries the agent's username and
// password. A request that fails before its method runs (no document, the
// entry missing or disabled, a peer not allowed, wrong credentials, an
// unknown method) gets an empty reply; a method always answers an envelope
// whose status carries the outcome.

#include <string>

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// POST /customer_api/callbacks/osmp/payme: the entry "Payme".
void PaymePush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
// POST /customer_api/callbacks/osmp/clickuz: the entry "ClickUZ".
void ClickUZPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
// POST /customer_api/callbacks/osmp/capital_bank_uz: the entry "CapitalBankUZ".
void CapitalBankUZPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
// POST /customer_api/callbacks/osmp/uzpaynet: the entry "Uzpaynet".
void UzpaynetPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
// POST /customer_api/callbacks/osmp/universal_uzpaynet/{PaymentSystemName}[/]:
// the credentials of the entry "Universal uzpaynet", orders filed under the
// name in the path with the bare transactionId as key; an id that begins with
// that name and ":" is universal QIWI's (agents/key_spaces.hpp) and refused.
void UniversalUzpaynetPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// The login check of the SOAP members: the settings "Login" and "Password"
// must be set and equal the request's username and password byte for byte.
// False with "Login in settings is empty", "Password in settings is empty"
// or "Login or password is inccorect".
bool CheckUserPassword(const core::PaymentSystem& settings, const std::string& username, const std::string& password,
                       std::string* error);

}  // namespace osmp
