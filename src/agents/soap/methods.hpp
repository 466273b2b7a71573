#pragma once
// The five methods of the SOAP agent protocol, shared by every member. The
// member's entry point calls one of them after the login check; the method
// decodes the body again with its own fields and writes the whole reply.

#include <string>

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp::soap {

// Where a member files its orders.
struct Member {
    std::string orderName;   // payment_system_name of its orders
    std::string keyPrefix;   // put before the agent's transactionId to make the transaction key
    std::string cancelName;  // named in the reversal comment and its log line
    std::string stateName;   // named in the log line of an order the cancellation cannot handle
    bool sharedName = false;  // the order name is the path's, under which universal QIWI files too
};

enum class KeyOwner {
    Member,         // the member's own
    OtherProtocol,  // universal QIWI's form under the member's order name
    Unknown,        // not compared (the database did not answer)
};

// Whose a transaction key under the member's order name is: a member of an
// order name of its own owns every key under it; the universal member not
// those that begin with its name and ":" (agents/key_spaces.hpp).
KeyOwner OwnerOfKey(const Member& m, const std::string& key, std::string* error);

// A transactionId that Perform, Check and Cancel refuse before they read or
// write anything: its key is another protocol's ("603", "Request is
// inccorrect"), or whose it is could not be told ("102", "Internal error");
// both logged at Error. Null status when the key is the member's own.
struct TransactionRefusal {
    const char* status = nullptr;
    const char* message = nullptr;
};
TransactionRefusal RefuseForeignTransaction(const Member& m, const std::string& transactionID);

// The methods, each handed the ledger the member's money moves in (the
// payment and the cancellation use it).
// PerformTransactionArguments: pays into the account named by clientid.
void PerformTransaction(ledger::Ledger& ledger, const Member& m, http::Response& w, const std::string& body,
                        const core::PaymentSystem& settings);
// CheckTransactionArguments: the order of a transactionId and whether it was cancelled.
void CheckTransaction(ledger::Ledger& ledger, const Member& m, http::Response& w, const std::string& body,
                      const core::PaymentSystem& settings);
// CancelTransactionArguments: cancels an order, reversing it in the core when it was credited.
void CancelTransaction(ledger::Ledger& ledger, const Member& m, http::Response& w, const std::string& body,
                       const core::PaymentSystem& settings);
// GetStatementArguments: the member's orders whose transaction time lies in a period.
void GetStatement(ledger::Ledger& ledger, const Member& m, http::Response& w, const std::string& body,
                  const core::PaymentSystem& settings);
// GetInformationArguments: the balance of the account named by clientid.
void GetInformation(ledger::Ledger& ledger, const Member& m, http::Response& w, const std::string& body,
                    const core::PaymentSystem& settings);

}  // namespace osmp::soap
