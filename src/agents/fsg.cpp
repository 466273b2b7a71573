#include "agents/fsg.hpp"

#include <string>

#include "log/log.hpp"
#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/xml_reply.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "FSG";
constexpr const char* kOrderName = "FSG";
constexpr const char* kKeyPrefix = "FSG:";

// The check answers with the OSMP codes; a failed resolution echoes no txn_id.
const CheckPayRules& fsgCheckRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.missingAccount = "4";
        r.missingParam = "300";
        r.accountNotNumber = "4";
        r.userNotFound = "5";
        r.authNotSupported = "8";
        r.checkSuccessLog = "Success FSG request";
        r.checkReadsSum = false;
        r.echoTxnOnRefusal = false;
        return r;
    }();
    return rules;
}

// Every refusal of the pay is "2"; its log lines name txn_id as sent.
const CheckPayRules& fsgPayRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.echoTxnOnRefusal = false;
        r.logBareTxnID = true;
        return r;
    }();
    return rules;
}

}  // namespace

void FSGPush(http::Request& req, http::Response& resp) {
    logging::Info("Got FSG request");
    AgentEntry entry = lookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        checkReply(resp, "8", entryRefusal(entry.status));
        return;
    }
    std::string command;
    if (!getUrlParamWithError(req, "command", command, nullptr)) {
        WriteXmlDeclarationOnly(resp);
        return;
    }
    if (command == "pay") {
        fsgPay(req, resp, *entry.ps);
    } else if (command == "check") {
        fsgCheck(req, resp, *entry.ps);
    } else {
        checkReply(resp, "2", "Command is invalid");
    }
}

void fsgCheck(http::Request& req, http::Response& resp, const core::PaymentSystem& entry) {
    if (checkAgentBasicAuth(req, entry) == AgentAuth::Failed) {
        checkReply(resp, "8", "Basic auth failed");
        return;
    }
    checkStep(fsgCheckRules(), entry, req, resp);
}

void fsgPay(http::Request& req, http::Response& resp, const core::PaymentSystem& entry) {
    if (checkAgentBasicAuth(req, entry) == AgentAuth::Failed) {
        payReply(resp, "8", "Basic auth failed");
        return;
    }
    payStep(fsgPayRules(), entry, kOrderName, kKeyPrefix, req, resp);
}

}  // namespace osmp
