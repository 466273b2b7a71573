/*
 * Runs an agent's check and pay through the shared CheckStep and PayStep with one rule set for
 * both. MKBv21Push only reads the command and picks the step; it does not touch the settings
 * entry. Each step looks the entry up itself, so a missing command or an unknown one is answered
 * without a lookup.
 */
#include "agents/mkb_v2_1.hpp"

#include <string>

#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "MKBv2.1";
constexpr const char* kOrderName = dictionary::OrderName("MKBv2.1");

const CheckPayRules& mkbv21Rules() {
    static const CheckPayRules rules = [] {
        // Codes not set here keep the CheckPayRules defaults.
        CheckPayRules r;
        r.checkSuccessLog = "Success MKBv2.1 request";
        r.checkSum = CheckSum::Skip;
        r.echoTxnOnRefusal = false;
        return r;
    }();
    return rules;
}

}  // namespace

void MKBv21Push(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got MKBv2.1 request");
    std::string command;
    if (!GetUrlParamWithError(req, "command", command, nullptr)) {
        // Nothing is written: an empty reply of status 200.
        resp.status = 200;
        return;
    }
    if (command == "pay") {
        MKBv21Pay(ledger, req, resp);
    } else if (command == "check") {
        MKBv21Check(req, resp);
    } else {
        CheckReply(resp, "2", "Command is invalid");
    }
}

void MKBv21Check(http::Request& req, http::Response& resp) {
    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        // Every failed lookup is answered "2", whatever its status; only the message tells the
        // cases apart.
        CheckReply(resp, "2", EntryRefusal(entry.status));
        return;
    }
    CheckStep(mkbv21Rules(), *entry.ps, req, resp);
}

void MKBv21Pay(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        // The same refusal as in the check, but written in the pay's reply form.
        PayReply(resp, "2", EntryRefusal(entry.status));
        return;
    }
    PayStep(ledger, mkbv21Rules(), *entry.ps, kOrderName, "", req, resp);
}

}  // namespace osmp
