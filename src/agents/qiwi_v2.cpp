#include "agents/qiwi_v2.hpp"

#include <string>

#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "QIWIV2";
constexpr const char* kOrderName = "QIWIV2";

const CheckPayRules& qiwiV2Rules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.missingParam = "300";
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

void QiwiV2Push(http::Request& req, http::Response& resp) {
    logging::Info("Got QIWI V2 request");
    std::string command;
    if (!getUrlParamWithError(req, "command", command, nullptr)) {
        checkReply(resp, "300", "Url Param 'command' is missing");
        return;
    }
    if (command == "check") {
        qiwiV2Check(req, resp);
    } else if (command == "pay") {
        qiwiV2Pay(req, resp);
    } else {
        checkReply(resp, "2", "Command is invalid");
    }
}

void qiwiV2Check(http::Request& req, http::Response& resp) {
    AgentEntry entry = lookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        checkReply(resp, "2", entryRefusal(entry.status));
        return;
    }
    checkStep(qiwiV2Rules(), *entry.ps, req, resp);
}

void qiwiV2Pay(http::Request& req, http::Response& resp) {
    AgentEntry entry = lookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        payReply(resp, "2", entryRefusal(entry.status));
        return;
    }
    payStep(qiwiV2Rules(), *entry.ps, kOrderName, "", req, resp);
}

}  // namespace osmp
