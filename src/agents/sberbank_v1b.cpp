#include "agents/sberbank_v1b.hpp"


#include "core/settings.hpp"
#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/sberbank.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "SberbankV1B";

const SberbankOrders kOrders{"SberbankV1B", "SberbankV1B:"};

}  // namespace

void SberbankV1Push(http::Request& req, http::Response& resp) {
    const auto psHeld = core::GetPaymentSystem(kSettingsName, {});
    const core::PaymentSystem& ps = *psHeld;
    // Peers and credentials are tested before the command is read, so they
    // answer every request.
    if (!peerAllowed(req, ps)) {
        sberbankCheckReply(resp, "2", "Access denied");
        return;
    }
    if (checkAgentBasicAuth(req, ps) == AgentAuth::Failed) {
        sberbankCheckReply(resp, "7", "Basic auth failed");
        return;
    }
    std::string command;
    if (!getUrlParamWithError(req, "command", command, nullptr)) return;  // an empty 200
    if (command == "pay")
        sberbankV1Pay(req, resp, ps);
    else if (command == "check")
        sberbankV1Check(req, resp, ps);
}

void sberbankV1Check(http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    sberbankCheckWithEntry(req, resp, ps);
}

void sberbankV1Pay(http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    sberbankPayWithEntry(req, resp, ps, kOrders);
}

}  // namespace osmp
