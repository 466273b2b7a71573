/*
 * Serves an agent's check and pay through the shared CheckStep and PayStep, each under its own
 * rule set. FSGPush looks up the entry before it reads the command, so a failed lookup is answered
 * even when the command is missing too. Each step then tests the credentials itself, which lets it
 * write that refusal in its own reply form.
 */
#include "agents/fsg.hpp"

#include <string>

#include "log/log.hpp"
#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/xml_reply.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "FSG";
constexpr const char* kOrderName = dictionary::OrderName("FSG");
// A txn_id of 15 is filed under the key "FSG:15".
constexpr const char* kKeyPrefix = "FSG:";

// The check answers with the OSMP codes; a failed resolution echoes no txn_id.
const CheckPayRules& fsgCheckRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.account.missingCode = "4";
        r.missingParam = "300";
        r.accountNotNumber = "4";
        r.userNotFound = "5";
        r.authNotSupported = "8";
        r.checkSuccessLog = "Success FSG request";
        r.checkSum = CheckSum::Skip;
        r.echoTxnOnRefusal = false;
        return r;
    }();
    return rules;
}

// Every refusal of the pay is "2"; its log lines name txn_id as sent.
const CheckPayRules& fsgPayRules() {
    // Kept apart from the check's rules: codes not set here stay at the CheckPayRules defaults
    // instead of the check's 4, 5, 8 and 300.
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.echoTxnOnRefusal = false;
        r.logBareTxnID = true;
        return r;
    }();
    return rules;
}

}  // namespace

void FSGPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got FSG request");
    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        // The command is not read yet, so the refusal takes the check's form; neither rule set
        // changes internalError, so its default is passed.
        CheckReply(resp, EntryCode(entry.status, "8", fsgPayRules().internalError), EntryRefusal(entry.status));
        return;
    }
    std::string command;
    if (!GetUrlParamWithError(req, "command", command, nullptr)) {
        WriteXmlDeclarationOnly(resp);
        return;
    }
    if (command == "pay") {
        FsgPay(ledger, req, resp, *entry.ps);
    } else if (command == "check") {
        FsgCheck(req, resp, *entry.ps);
    } else {
        CheckReply(resp, "2", "Command is invalid");
    }
}

void FsgCheck(http::Request& req, http::Response& resp, const core::PaymentSystem& entry) {
    if (CheckAgentBasicAuth(req, entry) == AgentAuth::Failed) {
        CheckReply(resp, "8", "Basic auth failed");
        return;
    }
    CheckStep(fsgCheckRules(), entry, req, resp);
}

void FsgPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const core::PaymentSystem& entry) {
    // Tested before PayStep, so a request with wrong credentials does not get as far as the
    // ledger.
    if (CheckAgentBasicAuth(req, entry) == AgentAuth::Failed) {
        PayReply(resp, "8", "Basic auth failed");
        return;
    }
    PayStep(ledger, fsgPayRules(), entry, kOrderName, kKeyPrefix, req, resp);
}

}  // namespace osmp
