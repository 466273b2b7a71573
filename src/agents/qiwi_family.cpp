#include "agents/qiwi_family.hpp"

#include "common/redact.hpp"
#include "core/settings.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/xml_reply.hpp"

namespace osmp {

namespace {

// A failed account resolution: logged, and the result and comment it gets.
struct Refusal {
    std::string result;
    std::string comment;
    bool echoTxn = false;
};

Refusal refuseResolution(const CheckPayRules& rules, AccountLookup code, const std::string& account) {
    AccountRefusal r = RefuseAccount(code, "Account with ID: " + account + ", not found");
    if (r.database) return {rules.internalError, r.comment, false};
    if (r.internal) return {rules.authNotSupported, r.comment, false};
    return {code == AccountLookup::UserNotFound ? rules.userNotFound : rules.accountNotNumber, r.comment, rules.echoTxnOnRefusal};
}

const std::string& missingAccountCode(const CheckPayRules& rules) {
    return rules.missingAccount.empty() ? rules.missingParam : rules.missingAccount;
}

}  // namespace

void CheckReply(http::Response& resp, const std::string& result, const std::string& comment,
                const std::string& osmpTxnID) {
    XmlElement reply("response");
    reply.Text("result", result).Text("comment", comment).Text("osmp_txn_id", osmpTxnID);
    WriteXmlReply(resp, reply);
}

void PayReply(http::Response& resp, const std::string& result, const std::string& comment,
              const std::string& osmpTxnID, const std::string& prvTxn, const std::string& sum) {
    XmlElement reply("response");
    reply.Text("osmp_txn_id", osmpTxnID).Text("prv_txn", prvTxn).Text("sum", sum).Text("result", result).Text(
        "comment", comment);
    WriteXmlReply(resp, reply);
}

AgentEntry LookUpAgentEntry(const http::Request& req, const std::string& name) {
    AgentEntry entry;
    std::shared_ptr<const core::PaymentSystem> ps = core::GetPaymentSystem(name, {});
    if (!ps->FindIsEnabled()) {
        logging::Error("Settings with group_id: 0 not found");
        entry.status = EntryStatus::Disabled;
    } else if (!PeerAllowed(req, *ps)) {
        entry.status = EntryStatus::Denied;
    } else {
        entry.status = EntryStatus::Found;
        entry.ps = std::move(ps);
    }
    return entry;
}

const char* EntryRefusal(EntryStatus status) {
    return status == EntryStatus::Denied ? kAccessDenied : "Payment system disabled";
}

void CheckStep(const CheckPayRules& rules, const core::PaymentSystem& ps, const http::Request& req,
               http::Response& resp) {
    const std::string authType = ReadAuthorizationType(ps);

    std::string account, txnID, error;
    if (!GetUrlParamWithError(req, "account", account, &error)) {
        CheckReply(resp, missingAccountCode(rules), error);
        return;
    }
    if (!GetUrlParamWithError(req, "txn_id", txnID, &error)) {
        CheckReply(resp, rules.missingParam, error);
        return;
    }
    if (rules.checkReadsSum) {
        std::string sumText;
        if (!GetUrlParamWithError(req, "sum", sumText, &error)) {
            logging::Error("Param 'sum' is inccorect");
            CheckReply(resp, rules.missingParam, error);
            return;
        }
        double sum = 0;
        if (!ParseSum(sumText, sum)) {
            logging::Error("Param 'sum' is inccorect");
            CheckReply(resp, rules.checkSumNotNumber, "Param 'sum' not found");
            return;
        }
    }

    FoundUser found = FindUserViaAuthType(authType, account);
    if (found.code != AccountLookup::Found) {
        Refusal refusal = refuseResolution(rules, found.code, account);
        CheckReply(resp, refusal.result, refusal.comment, refusal.echoTxn ? txnID : "");
        return;
    }
    logging::Info(rules.checkSuccessLog);
    CheckReply(resp, "0", "ok", txnID);
}

void PayStep(const CheckPayRules& rules, const core::PaymentSystem& ps, const std::string& orderName,
             const std::string& keyPrefix, const http::Request& req, http::Response& resp) {
    std::string txnID, sumText, account, error;
    if (!GetUrlParamWithError(req, "txn_id", txnID, &error) || !GetUrlParamWithError(req, "sum", sumText, &error)) {
        PayReply(resp, rules.missingParam, error);
        return;
    }
    // Only a finite sum above zero is paid: anything else would credit
    // nothing, or debit the account.
    double sum = 0;
    if (!ParseSum(sumText, sum) || !IsCreditableAmount(sum)) {
        logging::Error("Param 'sum' is inccorect");
        PayReply(resp, rules.paySumNotNumber, "Param 'sum' not found");
        return;
    }
    PaySettings settings;
    if (!ReadPaySettings(ps, settings)) {
        PayReply(resp, rules.internalError, "Internal error");
        return;
    }
    const std::string authType = ReadAuthorizationType(ps);
    if (!GetUrlParamWithError(req, "account", account, &error)) {
        PayReply(resp, missingAccountCode(rules), error);
        return;
    }

    FoundUser found = FindUserViaAuthType(authType, account);
    if (found.code != AccountLookup::Found) {
        Refusal refusal = refuseResolution(rules, found.code, account);
        PayReply(resp, refusal.result, refusal.comment, refusal.echoTxn ? txnID : "");
        return;
    }
    const double amount = AmountLessFee(sum, ReadPaymentFee(ps));

    const std::string key = keyPrefix + txnID;
    const std::string& logged = rules.logBareTxnID ? txnID : key;
    CreatedOrder created = CreatePaymentOrderAndSendToCore(orderName, found.accountID, amount, settings.currencyID, key,
                                                           settings.turnOnInet, settings.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            logging::Info("Payment with transaction_id: " + common::Bounded(logged) + ", already exists");
            break;
        case OrderOutcome::Created:
            logging::Info("Making payment with transactionID: " + common::Bounded(logged) + ", to account: " +
                          std::to_string(found.accountID) + ", amount: " + FormatAmount(amount));
            break;
        case OrderOutcome::Failed:
            PayReply(resp, rules.internalError, "Internal error");
            return;
    }
    PayReply(resp, "0", "OK", txnID, std::to_string(created.orderID), FormatAmount(sum));
}

}  // namespace osmp
