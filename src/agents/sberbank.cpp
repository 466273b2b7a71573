#include "agents/sberbank.hpp"

#include "common/redact.hpp"
#include "core/settings.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/xml_reply.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "SberbankV2";
constexpr const char* kOrderName = "SberbankV2";

const SberbankOrders kOrders{kOrderName, ""};

void payReply(http::Response& resp, const std::string& result, const std::string& comment,
              const std::string& osmpTxnID = {}, const std::string& prvTxn = {}, const std::string& sum = {}) {
    XmlElement reply("response");
    reply.Text("osmp_txn_id", osmpTxnID).Text("prv_txn", prvTxn).Text("sum", sum).Text("result", result).Text(
        "comment", comment);
    WriteXmlReply(resp, reply);
}

bool entryFound(const core::PaymentSystem& ps) { return ps.ID != 0 && ps.FindIsEnabled(); }

}  // namespace

void sberbankCheckReply(http::Response& resp, const std::string& result, const std::string& comment) {
    XmlElement reply("response");
    reply.Text("result", result).Text("comment", comment);
    WriteXmlReply(resp, reply);
}

void SberbankPush(http::Request& req, http::Response& resp) {
    std::string command;
    if (!getUrlParamWithError(req, "command", command, nullptr)) return;  // an empty 200
    if (command == "pay")
        sberbankPay(req, resp);
    else if (command == "check")
        sberbankCheck(req, resp);
}

void sberbankCheck(http::Request& req, http::Response& resp) {
    const auto psHeld = core::GetPaymentSystem(kSettingsName, {});
    const core::PaymentSystem& ps = *psHeld;
    if (entryFound(ps) && !peerAllowed(req, ps)) {
        sberbankCheckReply(resp, "2", "Access denied");
        return;
    }
    sberbankCheckWithEntry(req, resp, ps);
}

void sberbankPay(http::Request& req, http::Response& resp) {
    const auto psHeld = core::GetPaymentSystem(kSettingsName, {});
    const core::PaymentSystem& ps = *psHeld;
    if (entryFound(ps) && !peerAllowed(req, ps)) {
        payReply(resp, "1", "Access denied");
        return;
    }
    sberbankPayWithEntry(req, resp, ps, kOrders);
}

void sberbankCheckWithEntry(http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    if (!entryFound(ps)) {
        logging::Error("Settings with group_id: 0 not found");
        sberbankCheckReply(resp, "2", "Payment system disabled");
        return;
    }
    const std::string authType = readAuthorizationType(ps);
    std::string account, error;
    if (!getUrlParamWithError(req, "account", account, &error)) {
        sberbankCheckReply(resp, "2", error);
        return;
    }
    const AccountLookup code = findUserViaAuthType(authType, account).code;
    if (code == AccountLookup::Found) {
        sberbankCheckReply(resp, "0", "ok");
        return;
    }
    // A database failure gets the pay's internal error: the agent asks again.
    const AccountRefusal r = refuseAccount(code, "User not found: " + account);
    sberbankCheckReply(resp, r.database ? "1" : "2", r.comment);
}

void sberbankPayWithEntry(http::Request& req, http::Response& resp, const core::PaymentSystem& ps,
                          const SberbankOrders& orders) {
    if (!entryFound(ps)) {
        logging::Error("Settings with group_id: 0 not found");
        payReply(resp, "1", "Internal error");
        return;
    }
    PaySettings settings;
    if (!readPaySettings(ps, settings)) {
        payReply(resp, "1", "Internal error");
        return;
    }
    const std::string authType = readAuthorizationType(ps);
    std::string account, txnID, sumText, error;
    if (!getUrlParamWithError(req, "account", account, &error)) {
        payReply(resp, "2", error);
        return;
    }
    FoundUser found = findUserViaAuthType(authType, account);
    if (found.code != AccountLookup::Found) {
        AccountRefusal r = refuseAccount(found.code, "Account with ID: " + account + ", not found");
        payReply(resp, r.internal ? "1" : "2", r.comment);
        return;
    }
    if (!getUrlParamWithError(req, "txn_id", txnID, &error) || !getUrlParamWithError(req, "sum", sumText, &error)) {
        payReply(resp, "2", error);
        return;
    }
    // Only a finite sum above zero is paid: anything else would credit
    // nothing, or debit the account.
    double sum = 0;
    if (!parseSum(sumText, sum) || !isCreditableAmount(sum)) {
        logging::Error("Param 'sum' is inccorect");
        payReply(resp, "2", "Param 'sum' not found");
        return;
    }
    const double fee = readPaymentFee(ps);

    const double amount = amountLessFee(sum, fee);
    const std::string key = std::string(orders.keyPrefix) + txnID;
    CreatedOrder created = createPaymentOrderAndSendToCore(std::string(orders.orderName), found.accountID, amount,
                                                           settings.currencyID, key, settings.turnOnInet,
                                                           settings.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            break;
        case OrderOutcome::Created:
            logging::Info("Making payment with transactionID: " + common::Bounded(txnID) + ", to account: " +
                          std::to_string(found.accountID) + ", amount: " + formatAmount(amount));
            break;
        case OrderOutcome::Failed:
            payReply(resp, "1", "Internal error");
            return;
    }
    payReply(resp, "0", "payment successful", txnID, std::to_string(created.orderID), formatAmount(sum));
}

}  // namespace osmp
