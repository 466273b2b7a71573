#pragma once
// The check and pay steps of the agent protocols that read a customer, a
// transaction and a sum (QIWI, QIWI v2, universal QIWI, MKB v2.1, FSG,
// ExpressPay, RNCB, Sberbank v3, Cyberplat), built on the common agent steps.
// A protocol gives its settings entry and a rules table: its result codes,
// its parameters, the order of its reads, its reply writers and the few rules
// in which it departs from QIWI; it keeps its own dispatcher and order name.
//
// Check: "Authorization type", account, (txn_id), (sum), the account resolved,
//        (the account's balance).
// Pay:   txn_id, (an echoed parameter), sum, then the three integer items,
//        "Authorization type", account, (a time), the account resolved (or
//        these first and then txn_id and sum); the fee; (under the key's
//        lock, the duplicate looked for;) then, under the lock of the order
//        name and transaction key, the duplicate rule and the order credited
//        through the core.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/users.hpp"
#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// The comment of a request from a peer outside "Allowed peer addresses".
inline constexpr const char* kAccessDenied = "Access denied";

// The check reply (ResponseCheck): <response> with result, comment,
// osmp_txn_id, each always written.
void CheckReply(http::Response& resp, const std::string& result, const std::string& comment,
                const std::string& osmpTxnID = {});

// The pay reply (ResponsePay): <response> with osmp_txn_id, prv_txn, sum,
// result, comment, each always written.
void PayReply(http::Response& resp, const std::string& result, const std::string& comment,
              const std::string& osmpTxnID = {}, const std::string& prvTxn = {}, const std::string& sum = {});

// NotLoaded: no entry, and the settings never loaded (SettingsNotLoaded).
enum class EntryStatus { Found, Disabled, Denied, NotLoaded };

struct AgentEntry {
    EntryStatus status = EntryStatus::Disabled;
    std::shared_ptr<const core::PaymentSystem> ps;  // set when Found
};

// The enabled group-0 entry of that name, for a peer it allows. No such
// entry: Error "Settings with group_id: 0 not found" and Disabled, or
// NotLoaded while the settings were never loaded; a peer outside its
// "Allowed peer addresses": Denied (logged by PeerAllowed).
AgentEntry LookUpAgentEntry(const http::Request& req, const std::string& name);

// The comment that refuses a request whose entry was not Found:
// "Payment system disabled", kAccessDenied, or "Internal error" (NotLoaded).
const char* EntryRefusal(EntryStatus status);
// The result code of such a request: the protocol's refusal code, or its
// internal error's while the settings were never loaded.
std::string EntryCode(EntryStatus status, const std::string& refused, const std::string& internal);

// What a check or a payment answers; a protocol's reply writer writes the
// fields its reply has.
struct CheckAnswer {
    std::string result{};
    std::string comment{};
    std::string osmpTxnID{};  // the echoed txn_id
    std::string balance{};    // a check that reads the balance: the account's balance
    std::string sum{};        // a check that echoes the sum: the sum as sent
    std::string fullName{};   // the customer found
    const db::User* user = nullptr;  // the customer found (success only)
    double balanceValue = 0;         // the balance as a number (success of a check that reads it)
};
struct PayAnswer {
    std::string result{};
    std::string comment{};
    std::string osmpTxnID{};  // the echoed txn_id
    std::string prvTxn{};     // the order's id
    std::string sum{};
    std::string echo{};       // the payEcho parameter as sent
};
using CheckReplyWriter = void (*)(http::Response& resp, const CheckAnswer& answer);
using PayReplyWriter = void (*)(http::Response& resp, const PayAnswer& answer);

// A time parameter of the payment, read after the account; false with the
// comment of its refusal (answered with missingParam).
using TimeReader = bool (*)(const http::Request& req, int64_t& out, std::string& comment);

// A request parameter the steps read, and the answer when it is missing.
struct ParamRule {
    const char* name = nullptr;            // nullptr: not read
    std::string missingCode;               // empty: the rules' missingParam
    const char* missingComment = nullptr;  // nullptr: the reader's "Url Param '<name>' is missing"
    const char* missingLog = nullptr;      // an Error line of its own when missing
};

// What the check does with the sum parameter.
enum class CheckSum {
    Skip,   // not read
    Parse,  // a missing or unreadable sum refused (Error "Param 'sum' is inccorect")
    Echo,   // a missing sum refused; echoed as sent in the reply
};

// How a protocol answers. Every refusal not named here is "2"; success "0".
struct CheckPayRules {
    std::string missingParam = "2";       // account, txn_id or sum missing
    std::string checkSumNotNumber = "2";  // the check's sum does not read
    std::string paySumNotNumber = "2";    // the pay's sum does not read, or would credit nothing
    std::string internalError = "2";      // pay: an integer item unreadable, or the order not made;
                                          // check and pay: the account lookup failed in the database
    std::string accountNotNumber = "2";   // AccountLookup::NotNumber
    std::string userNotFound = "2";       // AccountLookup::UserNotFound
    std::string authNotSupported = "2";   // AccountLookup::AuthTypeNotSupported
    std::string checkSuccessLog;          // Info line of an account found
    CheckSum checkSum = CheckSum::Parse;  // the check's sum
    bool checkReadsBalance = false;       // the check answers the account's balance (a missing row: userNotFound)
    bool echoTxnOnRefusal = true;         // a customer not found or an account not a number echoes txn_id
    bool logBareTxnID = false;            // the pay's log lines name txn_id as sent, not the prefixed key
    bool checkBoundsAccount = false;      // the check's "not found" line names the account cut to the log's bound

    // The parameters.
    ParamRule account{"account", {}};
    ParamRule txn{"txn_id", {}};  // the check may read none
    ParamRule sum{"sum", {}};
    const char* sumRefusalLog = "Param 'sum' is inccorect";  // Error line of a sum that does not read
    const char* sumRefusalComment = "Param 'sum' not found";
    const char* settingsFailedSuffix = "' is inccorect";  // of the Error line of an unreadable payment item
    bool notFoundNamesAccount = false;  // a customer not found: the comment is the "not found" line
    // The check's Error line of a customer not found; nullptr: "Account with
    // ID: <account>, not found".
    std::string (*checkNotFoundLine)(const std::string& account) = nullptr;
    bool logMissingRow = true;  // Error "Account with ID: <id>, not found" when the balance's row is missing
    TimeReader payTime = nullptr;  // set: the order stores that time (and no admin comment)
    ParamRule payEcho{};           // the pay's parameter read after txn and echoed in its reply
    // The pay reads the payment items, the account and the customer first, then
    // the transaction and the sum (else the transaction and the sum first).
    bool payAccountFirst = false;

    // The pay's outcome. duplicateCode empty: a duplicate is answered as a
    // success. duplicateFirst: the key's lock is taken and the duplicate
    // looked for before the order is made (a lock not taken: Error
    // "Payment not created, transaction_id: <txn_id>: <error>", internalError).
    std::string paySuccessComment = "OK";
    std::string duplicateCode;
    std::string duplicateComment;  // empty: the "already exists" line
    std::string checkSuccessComment = "ok";
    bool duplicateFirst = false;
    bool logDuplicate = true;  // Info "Payment with transaction_id: <txn_id>, already exists"

    CheckReplyWriter checkReply = nullptr;  // nullptr: the QIWI check reply
    PayReplyWriter payReply = nullptr;      // nullptr: the QIWI pay reply
};

// The check, the entry already looked up. Takes no lock, writes nothing.
void CheckStep(const CheckPayRules& rules, const core::PaymentSystem& ps, const http::Request& req,
               http::Response& resp);

// The payment, the entry already looked up, credited through the ledger:
// orders under orderName with the transaction key keyPrefix + txn_id, under
// that key's lock (taken by the shared creation step; payments of other keys
// go on meanwhile). The reply echoes txn_id as sent and the request's sum,
// whether the core accepted the payment or not and for a duplicate alike
// (unless the rules give a duplicate its own code); only a payment that was
// not sent at all (the order not stored, a sum or fee that would credit
// nothing) is the internal error.
void PayStep(ledger::Ledger& ledger, const CheckPayRules& rules, const core::PaymentSystem& ps,
             const std::string& orderName, const std::string& keyPrefix, const http::Request& req,
             http::Response& resp);

}  // namespace osmp
