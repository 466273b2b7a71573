/*
 * Answers the agent's check and pay requests in two layers. The outer handlers look up this
 * dialect's settings entry and refuse a peer that it does not admit, then the WithEntry steps do
 * the work on whatever entry they are given, so that another dialect can reuse them with its own
 * entry and order naming. A check only looks the account up, while a payment goes on to create an
 * order through the ledger. Each step writes one reply and returns at the first failure, so the
 * order of the tests decides which refusal the agent sees.
 */
#include "agents/sberbank.hpp"

#include "log/redact.hpp"
#include "http/message.hpp"
#include "core/settings.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/xml_reply.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "SberbankV2";
constexpr const char* kOrderName = dictionary::OrderName("SberbankV2");

// The struct holds string views, so both texts must outlive it; kOrderName is a constexpr pointer
// and can only point at static storage.
const SberbankOrders kOrders{kOrderName, ""};

// Refusals pass just the result and comment; the other three elements are still added, with empty
// text.
void PayReply(http::Response& resp, const std::string& result, const std::string& comment,
              const std::string& osmpTxnID = {}, const std::string& prvTxn = {}, const std::string& sum = {}) {
    XmlElement reply("response");
    reply.Text("osmp_txn_id", osmpTxnID).Text("prv_txn", prvTxn).Text("sum", sum).Text("result", result).Text(
        "comment", comment);
    WriteXmlReply(resp, reply);
}

// An ID of 0 marks an empty entry, and a disabled entry is treated just like one that does not
// exist.
bool entryFound(const core::PaymentSystem& ps) { return ps.ID != 0 && ps.FindIsEnabled(); }

}  // namespace

void SberbankCheckReply(http::Response& resp, const std::string& result, const std::string& comment) {
    XmlElement reply("response");
    reply.Text("result", result).Text("comment", comment);
    WriteXmlReply(resp, reply);
}

void SberbankPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    std::string command;
    if (!GetUrlParamWithError(req, "command", command, nullptr)) return;  // an empty 200
    // An unknown command matches neither branch, so nothing is written to the reply.
    if (command == "pay")
        SberbankPay(ledger, req, resp);
    else if (command == "check")
        SberbankCheck(req, resp);
}

void SberbankCheck(http::Request& req, http::Response& resp) {
    const auto psHeld = core::GetPaymentSystem(kSettingsName, {});
    // A reference into what psHeld holds, so psHeld must stay in scope until the step has
    // returned.
    const core::PaymentSystem& ps = *psHeld;
    // The peer is tested only against a usable entry; without one the request goes on to the step,
    // which has its own refusal for that case.
    if (entryFound(ps) && !PeerAllowed(req, ps)) {
        SberbankCheckReply(resp, "2", "Access denied");
        return;
    }
    SberbankCheckWithEntry(req, resp, ps);
}

void SberbankPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    const auto psHeld = core::GetPaymentSystem(kSettingsName, {});
    const core::PaymentSystem& ps = *psHeld;
    if (entryFound(ps) && !PeerAllowed(req, ps)) {
        PayReply(resp, "1", "Access denied");
        return;
    }
    SberbankPayWithEntry(ledger, req, resp, ps, kOrders);
}

void SberbankCheckWithEntry(http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    if (!entryFound(ps)) {
        // Separates settings that could not be loaded from an entry that is absent or disabled:
        // both give result 2, but the comment differs.
        if (SettingsNotLoaded(kSettingsName)) {
            SberbankCheckReply(resp, "2", "Internal error");
            return;
        }
        logging::Error("Settings with group_id: 0 not found");
        SberbankCheckReply(resp, "2", "Payment system disabled");
        return;
    }
    const std::string authType = ReadAuthorizationType(ps);
    std::string account, error;
    if (!GetUrlParamWithError(req, "account", account, &error)) {
        SberbankCheckReply(resp, "2", error);
        return;
    }
    const AccountLookup code = FindUserViaAuthType(authType, account).code;
    if (code == AccountLookup::Found) {
        SberbankCheckReply(resp, "0", "ok");
        return;
    }
    // A database failure gets the pay's internal error: the agent asks again.
    const AccountRefusal r = RefuseAccount(code, "User not found: " + account);
    SberbankCheckReply(resp, r.database ? "1" : "2", r.comment);
}

void SberbankPayWithEntry(ledger::Ledger& ledger, http::Request& req, http::Response& resp,
                          const core::PaymentSystem& ps, const SberbankOrders& orders) {
    if (!entryFound(ps)) {
        logging::Error("Settings with group_id: 0 not found");
        PayReply(resp, "1", "Internal error");
        return;
    }
    PaySettings settings;
    // Read before the account lookup and the order, so a payment that lacks its settings ends with
    // result 1 and creates nothing.
    if (!ReadPaySettings(ps, settings)) {
        PayReply(resp, "1", "Internal error");
        return;
    }
    const std::string authType = ReadAuthorizationType(ps);
    std::string account, txnID, sumText, error;
    if (!GetUrlParamWithError(req, "account", account, &error)) {
        PayReply(resp, "2", error);
        return;
    }
    FoundUser found = FindUserViaAuthType(authType, account);
    if (found.code != AccountLookup::Found) {
        AccountRefusal r = RefuseAccount(found.code, "Account with ID: " + account + ", not found");
        PayReply(resp, r.internal ? "1" : "2", r.comment);
        return;
    }
    // The second read is skipped when the first fails, so with both parameters missing the error
    // is the one for txn_id.
    if (!GetUrlParamWithError(req, "txn_id", txnID, &error) || !GetUrlParamWithError(req, "sum", sumText, &error)) {
        PayReply(resp, "2", error);
        return;
    }
    // Only a finite sum above zero is paid: anything else would credit
    // nothing, or debit the account.
    double sum = 0;
    if (!ParseSum(sumText, sum) || !IsCreditableAmount(sum)) {
        logging::Error("Param 'sum' is inccorect");
        PayReply(resp, "2", "Param 'sum' not found");
        return;
    }
    const double fee = ReadPaymentFee(ps);

    // The order carries the sum less the fee, while the reply further down reports the sum as the
    // agent sent it.
    const double amount = AmountLessFee(sum, fee);
    const std::string key = std::string(orders.keyPrefix) + txnID;
    CreatedOrder created = CreatePaymentOrderAndSendToCore(ledger, std::string(orders.orderName), found.accountID,
                                                           amount, settings.currencyID, key, settings.turnOnInet,
                                                           settings.paymentMethodID);
    // A duplicate leaves the switch without a log line and gets the same success reply as a new
    // order, so an agent repeating a txn_id after a lost reply sees result 0. Only Failed is
    // answered with result 1.
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            break;
        case OrderOutcome::Created:
            logging::Info("Making payment with transactionID: " + logging::Bounded(txnID) + ", to account: " +
                          std::to_string(found.accountID) + ", amount: " + FormatAmount(amount));
            break;
        case OrderOutcome::Failed:
            PayReply(resp, "1", "Internal error");
            return;
    }
    PayReply(resp, "0", "payment successful", txnID, std::to_string(created.orderID), FormatAmount(sum));
}

}  // namespace osmp
