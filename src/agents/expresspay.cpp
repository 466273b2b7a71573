/*
 * Answers an agent's check and pay requests by handing both to the shared CheckStep and PayStep
 * under one rule set. ExpressPayPush reads the command first, so a request without one is answered
 * before the settings are looked up; then it finds the entry, tests the credentials and picks the
 * step. The two step functions make no credential test of their own here, so a new caller of
 * either must do that first.
 */
#include "agents/expresspay.hpp"

#include <string>

#include "http/message.hpp"
#include "db/users.hpp"
#include "log/log.hpp"
#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/xml_reply.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "ExpressPay";
constexpr const char* kOrderName = dictionary::OrderName("ExpressPay");

// The check step's reply (responseCheck): <response> with result, comment,
// balance, sum, osmp_txn_id, each always written.
void checkBalanceReply(http::Response& resp, const CheckAnswer& a) {
    XmlElement reply("response");
    reply.Text("result", a.result)
        .Text("comment", a.comment)
        .Text("balance", a.balance)
        .Text("sum", a.sum)
        .Text("osmp_txn_id", a.osmpTxnID);
    WriteXmlReply(resp, reply);
}

// The OSMP codes; a failed resolution echoes no txn_id. The check answers the
// balance and echoes the sum without reading it.
const CheckPayRules& expressPayRules() {
    // Built once, on first use, then shared read-only by the check and the pay of every request.
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.missingParam = "300";
        r.account.missingCode = "4";
        r.paySumNotNumber = "300";
        r.internalError = "8";
        r.accountNotNumber = "4";
        r.userNotFound = "5";
        r.authNotSupported = "8";
        r.echoTxnOnRefusal = false;
        r.checkSum = CheckSum::Echo;
        r.checkReadsBalance = true;
        r.checkBoundsAccount = true;
        r.checkSuccessLog = "Success ExpressPay request";
        r.checkReply = checkBalanceReply;
        return r;
    }();
    return rules;
}

}  // namespace

void ExpressPayPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got ExpressPay request");
    std::string command;
    if (!GetUrlParamWithError(req, "command", command, nullptr)) {
        WriteXmlDeclarationOnly(resp);
        return;
    }
    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        // The check and the pay are not yet told apart here, so a pay is refused in the check's
        // reply form too.
        CheckReply(resp, EntryCode(entry.status, "2", expressPayRules().internalError), EntryRefusal(entry.status));
        return;
    }
    // Only Failed stops the request; the other results go on to the command.
    if (CheckAgentBasicAuth(req, *entry.ps) == AgentAuth::Failed) {
        CheckReply(resp, "8", "Basic auth failed");
        return;
    }
    if (command == "pay") {
        ExpressPayPay(ledger, req, resp, *entry.ps);
    } else if (command == "check") {
        ExpressPayCheck(req, resp, *entry.ps);
    } else {
        CheckReply(resp, "2", "Command is invalid");
    }
}

void ExpressPayCheck(http::Request& req, http::Response& resp, const core::PaymentSystem& entry) {
    CheckStep(expressPayRules(), entry, req, resp);
}

void ExpressPayPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const core::PaymentSystem& entry) {
    // The empty string is the key prefix, where FSG passes "FSG:"; the order name alone keeps
    // these keys apart from other protocols' keys.
    PayStep(ledger, expressPayRules(), entry, kOrderName, "", req, resp);
}

}  // namespace osmp
