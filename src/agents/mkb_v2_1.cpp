#include "agents/mkb_v2_1.hpp"

#include <string>

#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "MKBv2.1";
constexpr const char* kOrderName = "MKBv2.1";

const CheckPayRules& mkbv21Rules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.checkSuccessLog = "Success MKBv2.1 request";
        r.checkReadsSum = false;
        r.echoTxnOnRefusal = false;
        return r;
    }();
    return rules;
}

}  // namespace

void MKBv21Push(http::Request& req, http::Response& resp) {
    logging::Info("Got MKBv2.1 request");
    std::string command;
    if (!getUrlParamWithError(req, "command", command, nullptr)) {
        // Nothing is written: an empty reply of status 200.
        resp.status = 200;
        return;
    }
    if (command == "pay") {
        mkbv21Pay(req, resp);
    } else if (command == "check") {
        mkbv21Check(req, resp);
    } else {
        checkReply(resp, "2", "Command is invalid");
    }
}

void mkbv21Check(http::Request& req, http::Response& resp) {
    AgentEntry entry = lookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        checkReply(resp, "2", entryRefusal(entry.status));
        return;
    }
    checkStep(mkbv21Rules(), *entry.ps, req, resp);
}

void mkbv21Pay(http::Request& req, http::Response& resp) {
    AgentEntry entry = lookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        payReply(resp, "2", entryRefusal(entry.status));
        return;
    }
    payStep(mkbv21Rules(), *entry.ps, kOrderName, "", req, resp);
}

}  // namespace osmp
