#include "payments/osmp/qiwi.hpp"

#include <mutex>
#include <string>

#include "core/settings.hpp"
#include "log/log.hpp"
#include "payments/osmp/common.hpp"
#include "payments/osmp/xml_reply.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "QIWI";
constexpr const char* kOrderName = "qiwi_push";

// QIWI payments are made one at a time.
std::mutex qiwiPayMutex;

void checkReply(http::Response& resp, const std::string& result, const std::string& comment,
                const std::string& osmpTxnID = {}) {
    XmlElement reply("response");
    reply.Text("result", result).Text("comment", comment).Text("osmp_txn_id", osmpTxnID);
    WriteXmlReply(resp, reply);
}

void payReply(http::Response& resp, const std::string& result, const std::string& comment,
              const std::string& osmpTxnID = {}, const std::string& prvTxn = {}, const std::string& sum = {}) {
    XmlElement reply("response");
    reply.Text("osmp_txn_id", osmpTxnID).Text("prv_txn", prvTxn).Text("sum", sum).Text("result", result).Text(
        "comment", comment);
    WriteXmlReply(resp, reply);
}

// The settings entry, or nothing after the refusal has been logged.
std::optional<core::PaymentSystem> settingsFor(const http::Request& req, bool* denied) {
    core::PaymentSystem ps = core::GetPaymentSystem(kSettingsName, {});
    *denied = false;
    if (!ps.FindIsEnabled()) {
        logging::Error("Settings with group_id: 0 not found");
        return std::nullopt;
    }
    if (!peerAllowed(req, ps)) {
        *denied = true;
        return std::nullopt;
    }
    return ps;
}

}  // namespace

void QiwiPush(http::Request& req, http::Response& resp) {
    logging::Info("Got QIWI request");
    std::string command;
    if (!getUrlParamWithError(req, "command", command, nullptr)) {
        checkReply(resp, "300", "Url Param 'command' is missing");
        return;
    }
    if (command == "check") {
        qiwiCheck(req, resp);
    } else if (command == "pay") {
        qiwiPay(req, resp);
    } else {
        checkReply(resp, "2", "Command is invalid");
    }
}

void qiwiCheck(http::Request& req, http::Response& resp) {
    bool denied = false;
    auto ps = settingsFor(req, &denied);
    if (!ps) {
        checkReply(resp, "2", denied ? "Access denied" : "Payment system disabled");
        return;
    }
    const std::string authType = readAuthorizationType(*ps);

    std::string account, txnID, sumText, error;
    if (!getUrlParamWithError(req, "account", account, &error) || !getUrlParamWithError(req, "txn_id", txnID, &error)) {
        checkReply(resp, "2", error);
        return;
    }
    if (!getUrlParamWithError(req, "sum", sumText, &error)) {
        logging::Error("Param 'sum' is inccorect");
        checkReply(resp, "2", error);
        return;
    }
    double sum = 0;
    if (!parseSum(sumText, sum)) {
        logging::Error("Param 'sum' is inccorect");
        checkReply(resp, "2", "Param 'sum' not found");
        return;
    }

    FoundUser found = findUserViaAuthType(authType, account);
    switch (found.code) {
        case NO_ERROR:
            logging::Info("Success qiwi request");
            checkReply(resp, "0", "ok", txnID);
            return;
        case USER_NOT_FOUND:
            logging::Error("Account with ID: " + account + ", not found");
            checkReply(resp, "2", "User not found", txnID);
            return;
        case PARAM_NOT_NUMBER:
            logging::Error("Account ID have invalid format");
            checkReply(resp, "2", "Account ID have invalid format", txnID);
            return;
        default:
            logging::Error("Auth type not supported");
            checkReply(resp, "2", "Internal error");
            return;
    }
}

void qiwiPay(http::Request& req, http::Response& resp) {
    bool denied = false;
    auto ps = settingsFor(req, &denied);
    if (!ps) {
        payReply(resp, "2", denied ? "Access denied" : "Payment system disabled");
        return;
    }

    std::string txnID, sumText, account, error;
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
    PaySettings settings;
    if (!readPaySettings(*ps, settings)) {
        payReply(resp, "2", "Internal error");
        return;
    }
    const std::string authType = readAuthorizationType(*ps);
    if (!getUrlParamWithError(req, "account", account, &error)) {
        payReply(resp, "2", error);
        return;
    }

    FoundUser found = findUserViaAuthType(authType, account);
    switch (found.code) {
        case NO_ERROR:
            break;
        case USER_NOT_FOUND:
            logging::Error("Account with ID: " + account + ", not found");
            payReply(resp, "2", "User not found", txnID);
            return;
        case PARAM_NOT_NUMBER:
            logging::Error("Account ID have invalid format");
            payReply(resp, "2", "Account ID have invalid format", txnID);
            return;
        default:
            logging::Error("Auth type not supported");
            payReply(resp, "2", "Internal error");
            return;
    }
    const double fee = readPaymentFee(*ps);

    std::lock_guard<std::mutex> lock(qiwiPayMutex);
    const double amount = amountLessFee(sum, fee);
    CreatedOrder created = createPaymentOrderAndSendToCore(kOrderName, found.accountID, amount, settings.currencyID,
                                                           txnID, settings.turnOnInet, settings.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            logging::Info("Payment with transaction_id: " + txnID + ", already exists");
            break;
        case OrderOutcome::Created:
            logging::Info("Making payment with transactionID: " + txnID + ", to account: " +
                          std::to_string(found.accountID) + ", amount: " + formatAmount(amount));
            break;
        case OrderOutcome::Failed:
            payReply(resp, "2", "Internal error");
            return;
    }
    payReply(resp, "0", "OK", txnID, std::to_string(created.orderID), formatAmount(sum));
}

}  // namespace osmp
