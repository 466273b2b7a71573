#include "agents/expresspay.hpp"

#include <string>

#include "common/redact.hpp"
#include "db/users.hpp"
#include "log/log.hpp"
#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/xml_reply.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "ExpressPay";
constexpr const char* kOrderName = "ExpressPay";

// The pay answers with the OSMP codes; a failed resolution echoes no txn_id.
const CheckPayRules& expressPayRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.missingParam = "300";
        r.missingAccount = "4";
        r.paySumNotNumber = "300";
        r.internalError = "8";
        r.accountNotNumber = "4";
        r.userNotFound = "5";
        r.authNotSupported = "8";
        r.echoTxnOnRefusal = false;
        return r;
    }();
    return rules;
}

// The check step's reply (responseCheck): <response> with result, comment,
// balance, sum, osmp_txn_id, each always written.
void checkBalanceReply(http::Response& resp, const std::string& result, const std::string& comment,
                       const std::string& balance = {}, const std::string& sum = {},
                       const std::string& osmpTxnID = {}) {
    XmlElement reply("response");
    reply.Text("result", result)
        .Text("comment", comment)
        .Text("balance", balance)
        .Text("sum", sum)
        .Text("osmp_txn_id", osmpTxnID);
    WriteXmlReply(resp, reply);
}

}  // namespace

void ExpressPayPush(http::Request& req, http::Response& resp) {
    logging::Info("Got ExpressPay request");
    std::string command;
    if (!GetUrlParamWithError(req, "command", command, nullptr)) {
        WriteXmlDeclarationOnly(resp);
        return;
    }
    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        CheckReply(resp, "2", EntryRefusal(entry.status));
        return;
    }
    if (CheckAgentBasicAuth(req, *entry.ps) == AgentAuth::Failed) {
        CheckReply(resp, "8", "Basic auth failed");
        return;
    }
    if (command == "pay") {
        ExpressPayPay(req, resp, *entry.ps);
    } else if (command == "check") {
        ExpressPayCheck(req, resp, *entry.ps);
    } else {
        CheckReply(resp, "2", "Command is invalid");
    }
}

void ExpressPayCheck(http::Request& req, http::Response& resp, const core::PaymentSystem& entry) {
    const std::string authType = ReadAuthorizationType(entry);

    std::string account, txnID, sum, error;
    if (!GetUrlParamWithError(req, "account", account, &error)) {
        checkBalanceReply(resp, "4", error);
        return;
    }
    if (!GetUrlParamWithError(req, "txn_id", txnID, &error) || !GetUrlParamWithError(req, "sum", sum, &error)) {
        checkBalanceReply(resp, "300", error);
        return;
    }

    FoundUser found = FindUserViaAuthType(authType, account);
    switch (found.code) {
        case AccountLookup::Found:
            break;
        case AccountLookup::UserNotFound:
            logging::Error("Account with ID: " + common::Bounded(account) + ", not found");
            checkBalanceReply(resp, "5", "User not found");
            return;
        case AccountLookup::NotNumber:
            logging::Error("Account ID have invalid format");
            checkBalanceReply(resp, "4", "Account ID have invalid format");
            return;
        case AccountLookup::DatabaseError:
            checkBalanceReply(resp, "8", "Internal error");
            return;
        default:
            logging::Error("Auth type not supported");
            checkBalanceReply(resp, "8", "Internal error");
            return;
    }

    db::Account row;
    switch (FindAccountRow(found.accountID, row)) {
        case AccountRow::Found:
            break;
        case AccountRow::Missing:
            logging::Error("Account with ID: " + std::to_string(found.accountID) + ", not found");
            checkBalanceReply(resp, "5", "User not found");
            return;
        case AccountRow::Failed:
            checkBalanceReply(resp, "8", "Internal error");
            return;
    }
    logging::Info("Success ExpressPay request");
    // The sum is echoed as sent: the check does not read it as a number.
    checkBalanceReply(resp, "0", "ok", FormatAmount(row.Balance), sum, txnID);
}

void ExpressPayPay(http::Request& req, http::Response& resp, const core::PaymentSystem& entry) {
    PayStep(expressPayRules(), entry, kOrderName, "", req, resp);
}

}  // namespace osmp
