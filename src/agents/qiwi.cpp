/*
 * Answers the QIWI agent's GET: QiwiPush reads the command and hands the request to QiwiCheck or
 * QiwiPay. Both look up the settings entry first, and only a Found one goes on to the shared
 * CheckStep or PayStep, together with the rules table built here. Those steps read the other
 * parameters, resolve the customer and write the reply; the pay step also credits the payment.
 */
#include "agents/qiwi.hpp"

#include <string>

#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "QIWI";
constexpr const char* kOrderName = dictionary::OrderName("qiwi_push");

const CheckPayRules& qiwiRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.checkSuccessLog = "Success qiwi request";
        return r;
    }();
    return rules;
}

}  // namespace

void QiwiPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got QIWI request");
    std::string command;
    // A missing command gets "300" here, whereas a missing account, txn_id or sum gets "2", the
    // default missingParam that qiwiRules leaves unchanged.
    if (!GetUrlParamWithError(req, "command", command, nullptr)) {
        CheckReply(resp, "300", "Url Param 'command' is missing");
        return;
    }
    if (command == "check") {
        QiwiCheck(req, resp);
    } else if (command == "pay") {
        QiwiPay(ledger, req, resp);
    } else {
        CheckReply(resp, "2", "Command is invalid");
    }
}

void QiwiCheck(http::Request& req, http::Response& resp) {
    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        CheckReply(resp, "2", EntryRefusal(entry.status));
        return;
    }
    CheckStep(qiwiRules(), *entry.ps, req, resp);
}

void QiwiPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        PayReply(resp, "2", EntryRefusal(entry.status));
        return;
    }
    PayStep(ledger, qiwiRules(), *entry.ps, kOrderName, "", req, resp);
}

}  // namespace osmp
