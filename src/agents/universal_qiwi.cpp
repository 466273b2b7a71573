/*
 * Serves check and pay for agents told apart by the name in the path. A request passes the name
 * check, then the lookup of the one shared settings entry, and only then is its command read; a
 * refusal on the way is written as a check reply and ends it. Pay needs the name, for the orders
 * and their key prefix, while check works from the settings entry alone. Both steps run under the
 * same rules object.
 */
#include "agents/universal_qiwi.hpp"


#include "log/redact.hpp"
#include "http/message.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/key_spaces.hpp"
#include "agents/qiwi_family.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "Universal qiwi";

// Built on first use and then handed out by reference, so it lives as long as the process.
const CheckPayRules& universalQiwiRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.checkSuccessLog = "Success request";
        r.checkSum = CheckSum::Skip;
        return r;
    }();
    return rules;
}

}  // namespace

void UniversalQiwiPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got Universal qiwi request");
    const auto var = req.vars.find("PaymentSystemName");
    const std::string name = var == req.vars.end() ? std::string() : var->second;
    logging::Info("Payment system: " + logging::Bounded(name));
    // Another protocol's order name would reach that protocol's orders.
    if (!UniversalOrderNameAllowed(name, req.path)) {
        CheckReply(resp, "2", "Payment system disabled");
        return;
    }

    AgentEntry entry = LookUpAgentEntry(req, kSettingsName);
    if (entry.status != EntryStatus::Found) {
        CheckReply(resp, "2", EntryRefusal(entry.status));
        return;
    }
    std::string command;
    if (!GetUrlParamWithError(req, "command", command, nullptr)) {
        CheckReply(resp, "300", "Url Param 'command' is missing");
        return;
    }
    if (command == "pay") {
        UniversalQiwiPay(ledger, req, resp, *entry.ps, name);
    } else if (command == "check") {
        UniversalQiwiCheck(req, resp, *entry.ps);
    } else {
        CheckReply(resp, "2", "Command is invalid");
    }
}

void UniversalQiwiCheck(http::Request& req, http::Response& resp, const core::PaymentSystem& entry) {
    CheckStep(universalQiwiRules(), entry, req, resp);
}

void UniversalQiwiPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp,
                      const core::PaymentSystem& entry, const std::string& name) {
    // The route gives a name of one segment or more; without one no order
    // could tell its agent.
    if (name.empty()) {
        logging::Error("Universal qiwi payment without a payment system name");
        PayReply(resp, "2", "Internal error");
        return;
    }
    // For the name "shop" the keys begin with "shop:", the form that OwnerOfKey assigns to another
    // protocol when the SOAP universal member meets it under the same name.
    PayStep(ledger, universalQiwiRules(), entry, name, UniversalQiwiKeyPrefix(name), req, resp);
}

}  // namespace osmp
