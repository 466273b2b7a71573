/*
 * Serves the QIWI v2 agent: QiwiV2Push picks the check or pay handler by command, the handler
 * looks up its settings entry, and a Found entry goes to the shared CheckStep or PayStep with the
 * rules built here. An entry that is not Found is refused before those steps, in the reply form of
 * the command. The constant rules table is the only state kept between requests.
 */
#include "agents/qiwi_v2.hpp"

#include <string>

#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "QIWIV2";
constexpr const char* kOrderName = dictionary::OrderName("QIWIV2");

const CheckPayRules& qiwiV2Rules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.missingParam = "300";
        // Only the check's unreadable sum is moved to "300"; paySumNotNumber keeps its default. A
        // sum that does not read therefore gets "300" from a check and "2" from a pay, while a
        // missing sum gets "300" from both.
        r.checkSumNotNumber = "300";
        r.accountNotNumber = "4";
        r.userNotFound = "5";
        r.authNotSupported = "8";
        r.checkSuccessLog = "Success qiwi request";
        return r;
    }();
    return rules;
}

}  // namespace

void QiwiV2Push(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got QIWI V2 request");
    std::string command;
    if (!GetUrlParamWithError(req, "command", command, nullptr)) {
        CheckReply(resp, "300", "Url Param 'command' is missing");
        return;
    }
    if (command == "check") {
        QiwiV2Check(req, resp);
    } else if (command == "pay") {
        QiwiV2Pay(ledger, req, resp);
    } else {
        CheckReply(resp, "2", "Command is invalid");
    }
}

void QiwiV2Check(http::Request& req, http::Response& resp) {
    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        CheckReply(resp, "2", EntryRefusal(entry.status));
        return;
    }
    CheckStep(qiwiV2Rules(), *entry.ps, req, resp);
}

void QiwiV2Pay(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        PayReply(resp, "2", EntryRefusal(entry.status));
        return;
    }
    PayStep(ledger, qiwiV2Rules(), *entry.ps, kOrderName, "", req, resp);
}

}  // namespace osmp
