#include "agents/qiwi.hpp"

#include <string>

#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "QIWI";
constexpr const char* kOrderName = "qiwi_push";

const CheckPayRules& qiwiRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.checkSuccessLog = "Success qiwi request";
        return r;
    }();
    return rules;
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
    AgentEntry entry = lookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        checkReply(resp, "2", entryRefusal(entry.status));
        return;
    }
    checkStep(qiwiRules(), *entry.ps, req, resp);
}

void qiwiPay(http::Request& req, http::Response& resp) {
    AgentEntry entry = lookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        payReply(resp, "2", entryRefusal(entry.status));
        return;
    }
    payStep(qiwiRules(), *entry.ps, kOrderName, "", req, resp);
}

}  // namespace osmp
