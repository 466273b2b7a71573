#pragma once
// The steps every payment-agent protocol is built from: reading a request
// parameter, finding the customer by the settings' "Authorization type", the
// settings items most protocols read, the fee, the duplicate rule and the
// creation of a payment order credited at once through the core.
//
// A protocol calls them in this order: its parameter reads, then
// findUserViaAuthType, then (for a payment) one of the two creation steps.
// The creation steps apply the duplicate rule themselves, under the lock of
// the (order name, transaction key) pair, so a payment is credited at most
// once whatever locks the caller holds. A cancellation holds the same lock
// (TransactionKeyLock) from its lookup of the order until its state write.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/payment_system.hpp"
#include "db/orders.hpp"
#include "db/users.hpp"
#include "http/message.hpp"

namespace osmp {

// Result codes of findUserViaAuthType.
inline constexpr int NO_ERROR = 0;
inline constexpr int PARAM_NOT_NUMBER = 1;
inline constexpr int USER_NOT_FOUND = 2;
inline constexpr int AUTH_TYPE_NOT_SUPPORTED = 3;
// The database could not tell whether the customer exists (any failure of a
// lookup but a missing row): never answered as a customer not found, but with
// the protocol's internal error, so that the agent asks again.
inline constexpr int DATABASE_ERROR = 4;

// Authorization types (compared byte for byte).
inline constexpr const char* kAuthAccountID = "Account ID";
inline constexpr const char* kAuthLogin = "Login";
inline constexpr const char* kAuthExternalID = "External ID";

// Settings items of an agent entry.
inline constexpr const char* kItemAuthorizationType = "Authorization type";
inline constexpr const char* kItemCurrencyID = "Internal currency ID";
inline constexpr const char* kItemPaymentMethodID = "Payment method ID";
inline constexpr const char* kItemTurnOnInet = "Turn on inet after payment(1,0)";
inline constexpr const char* kItemPaymentFee = "Payment fees(Percent)";
// Optional: the addresses agent requests may come from (see peerAllowed).
inline constexpr const char* kItemAllowedPeers = "Allowed peer addresses";
// Configuration key: proxies whose X-Real-Ip / X-Forwarded-For are believed.
inline constexpr const char* kTrustedProxiesKey = "agent_trusted_proxies";

// Keeps the agents' settings record (trusted proxies, the main server's port);
// calling it again replaces it.
void Configure(const config::AgentSettings& settings);
// The record last handed to Configure.
std::shared_ptr<const config::AgentSettings> CurrentSettings();

// ---- Request parameters ----

// Whether the first value of the query parameter `name`, read as
// getUrlParamWithError reads it (pairs separated by "&" or ";", decoded, the
// first pair of the name counting even when empty), is exactly one of values.
// Agent routes use it to tell from the head alone the requests that only look
// something up, so that they may run on the I/O loop.
bool firstUrlParamIsOneOf(const http::Request& req, std::string_view name,
                          std::initializer_list<std::string_view> values);

// Whether the request's first "command" value is "check" or "pay": the account
// check and the payment of the protocols that name them so (the QIWI family,
// FSG, Sberbank v2 and v1B, ExpressPay, MKB v2.1), which wait on nothing but the
// database, the payment's intent and its call to the core being made on a
// worker.
bool isCheckOrPayCommand(const http::Request& req);

// The first value of the query parameter `name` (pairs separated by "&" or
// ";", percent- and plus-decoded, a pair that does not decode skipped). An
// absent name or an empty first value: false, the error
// "Url Param '<name>' is missing" (logged at Info) and an empty value.
bool getUrlParamWithError(const http::Request& req, const std::string& name, std::string& value, std::string* error);

// The value of the first item "name=value" of a body split at "&", the name
// matched without regard to ASCII letter case and the value returned as it
// stands (an empty value is found). None: false, Error log
// "Not found '<name>' in request body" and the error
// "the '<name>' parameter was not found".
bool findParamInStringWithLog(const std::vector<std::string>& inStr, const std::string& paramName, std::string& value,
                              std::string* error);
// The same over the body itself, split at "&" as it is read (nothing kept).
bool findParamInBodyWithLog(std::string_view body, const std::string& paramName, std::string& value,
                            std::string* error);

// ---- The customer ----

struct FoundUser {
    std::optional<db::User> user;  // set with NO_ERROR only
    int64_t accountID = 0;         // set with NO_ERROR only
    int code = AUTH_TYPE_NOT_SUPPORTED;
};

// Resolves the agent's account string by the authorization type ("Account ID",
// "Login" or "External ID"). Failures are logged at Error; a lookup that fails
// for another reason than a missing row is DATABASE_ERROR ("Account lookup
// failed" with the account string and the error).
FoundUser findUserViaAuthType(const std::string& authType, const std::string& authString);

// What the agent is told when findUserViaAuthType failed with code: the
// comment, and whether it is an internal error (an authorization type not
// supported, or a database failure) rather than an account refused. The
// protocol step's line is logged at Error: notFoundLine for a missing
// customer, the shared lines "Account ID have invalid format" and "Auth type
// not supported" otherwise (a database failure was logged by the lookup).
// A protocol answers a database failure with the internal or temporary error
// it gives a failed duplicate check.
struct AccountRefusal {
    bool internal = false;
    bool database = false;  // DATABASE_ERROR: the agent should ask again
    std::string comment;
};
AccountRefusal refuseAccount(int code, const std::string& notFoundLine);

// The balance lookup of an agent's check after the customer was found:
// Found, Missing (no live account: the protocol's "not found", logged by the
// caller as it logs it), or Failed (the database could not tell; logged here
// at Error "Account lookup failed": the protocol's internal error).
enum class AccountRow { Found, Missing, Failed };
AccountRow findAccountRow(int64_t accountID, db::Account& out);

// ---- Settings items ----

// "Authorization type"; empty: Warn "Authorization type not setted, will auth
// via Account ID" and "Account ID".
std::string readAuthorizationType(const core::PaymentSystem& ps);

struct PaySettings {
    int64_t currencyID = 0;
    int64_t paymentMethodID = 0;
    int64_t turnOnInet = 0;
};
// "Internal currency ID", "Payment method ID", "Turn on inet after
// payment(1,0)" read in that order as decimal integers; the first that does
// not read: Error "Param '<item>' is inccorect" (the dialects name it
// "Error while fetching '<item>'": failedPrefix and failedSuffix) and false.
bool readPaySettings(const core::PaymentSystem& ps, PaySettings& out, std::string_view failedPrefix = "Param '",
                     std::string_view failedSuffix = "' is inccorect");

// "Payment fees(Percent)" as a 64-bit number; one that does not read (or is
// not finite): Info "Payment fee not setted" and 0.
double readPaymentFee(const core::PaymentSystem& ps);

// The amount credited: sum - (fee / 100) * sum, in that order.
double amountLessFee(double sum, double fee);

// The agent's sum as a 64-bit floating-point number (decimal, optional sign,
// fraction and exponent).
bool parseSum(const std::string& text, double& sum);
// A finite amount above zero: the only kind a payment may credit.
bool isCreditableAmount(double amount);
// Fixed point with two decimals, rounded to nearest ("10.00", "100.00" for 99.999).
std::string formatAmount(double amount);

// ---- Peers ----

// Whether the request may be served for the entry. Without the item
// "Allowed peer addresses" every peer may. With it, the client's address must
// be one of its addresses or lie in one of its ranges (IPv4 or IPv6, "a.b.c.d"
// or "a.b.c.d/n", separated by commas or blanks). The client's address is the
// connection's peer; only when the peer is one of the proxies of the
// configuration value agent_trusted_proxies is it taken from X-Real-Ip, else
// from the last address of X-Forwarded-For. A refusal is logged at Warn.
bool peerAllowed(const http::Request& req, const core::PaymentSystem& ps);

// Logs a Warn for each enabled entry of the list that serves agent requests
// without the item "Allowed peer addresses": an entry with "OSMPFLAG" "1"
// (the agent listeners), and the entry an agent route reads (the first
// enabled entry of group 0 with the name of an agent protocol). Online
// payment entries that no agent route reads are not named.
void warnAgentsWithoutPeerList(const core::PaymentSystems& list);

// ---- Duplicates, the key lock and order creation ----

enum class DuplicateStatus { New, Found, Failed };

struct DuplicateCheck {
    DuplicateStatus status = DuplicateStatus::Failed;
    db::PaymentOrder order;  // the existing order when Found
};

// The duplicate rule: an order of that transaction key and order name, in any
// state, deleted or not, compared as the database compares texts, is Found;
// "no row" is New; any other failure of the lookup is Failed (logged at Error).
DuplicateCheck findDuplicate(const std::string& transactionID, const std::string& orderName);

// The lock of one (order name, transaction key) pair, the two texts folded as
// the database compares them (utf8mb4_general_ci: letter case and trailing
// blanks ignored), so that two keys the database takes as equal share a lock.
// A thread may take a lock it already holds.
class TransactionKeyLock {
public:
    TransactionKeyLock() = default;
    ~TransactionKeyLock();
    TransactionKeyLock(const TransactionKeyLock&) = delete;
    TransactionKeyLock& operator=(const TransactionKeyLock&) = delete;

    // Waits for the pair's lock. False (with the error) when the texts could
    // not be folded; nothing is held then.
    bool Lock(const std::string& orderName, const std::string& transactionID, std::string* error);
    void Unlock();

private:
    std::string key_;
    bool held_ = false;
};

// The comparison form of a text under utf8mb4_general_ci: trailing blanks
// dropped, then the collation weight of each character as four hexadecimal
// digits. Pure ASCII is folded here (letters upper-cased); any other text by
// the database itself (WEIGHT_STRING), so the form is exact for every text.
bool foldTextKey(std::string_view text, std::string& out, std::string* error);

enum class OrderOutcome {
    Created,    // a new order; credited when the core accepted it, else left in wait
    Duplicate,  // an order with that key exists: nothing written, nothing sent
    Failed,     // nothing sent to the core: the protocol answers its internal error
};

struct CreatedOrder {
    OrderOutcome outcome = OrderOutcome::Failed;
    int64_t orderID = 0;    // the new order, or the existing one
    bool credited = false;  // the core accepted the payment
};

// Under the pair's lock: the duplicate rule; for a new key an order in wait
// (type 0, the name, account, amount, currency), the transaction key and time
// written to it, the CorePayment sent, and the state success written when the
// core accepted it. The core's refusal leaves the order in wait (Error
// "Payment created but not sent to core, try after delay" with the order id)
// and is Created all the same. Failed when the order name or the transaction
// key is not UTF-8 text of at most 255 characters (checked before anything is
// written), the amount is not finite and above zero, the lookup fails, the
// order cannot be inserted or its transaction key cannot be written; then
// nothing is sent.
CreatedOrder createPaymentOrderAndSendToCore(const std::string& paymentSystemName, int64_t accountID, double amount,
                                             int64_t currencyID, const std::string& transactionID, int64_t turnOnInet,
                                             int64_t paymentMethodID);
// The same with the transaction time stored in the order and an empty admin comment.
CreatedOrder createPaymentOrderWithTimeAndSendToCore(const std::string& paymentSystemName, int64_t accountID,
                                                     double amount, int64_t currencyID,
                                                     const std::string& transactionID, int64_t transactionTime,
                                                     int64_t turnOnInet, int64_t paymentMethodID);

}  // namespace osmp
