/*
 * Puts a peer test and Basic authentication in front of the shared Sberbank steps. The entry is
 * looked up once per request and handed down, so the tests and the step work from the same
 * settings.
 */
#include "agents/sberbank_v1b.hpp"


#include "core/settings.hpp"
#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/sberbank.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "SberbankV1B";

// The prefix gives this dialect transaction keys of its own: txn_id 77 becomes "SberbankV1B:77".
// Changing it would stop a repeated txn_id from matching the key of an order already stored.
const SberbankOrders kOrders{dictionary::OrderName("SberbankV1B"), "SberbankV1B:"};

}  // namespace

void SberbankV1Push(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    const auto psHeld = core::GetPaymentSystem(kSettingsName, {});
    const core::PaymentSystem& ps = *psHeld;
    // Peers and credentials are tested before the command is read, so they
    // answer every request.
    if (!PeerAllowed(req, ps)) {
        SberbankCheckReply(resp, "2", "Access denied");
        return;
    }
    // Runs after the peer test, so a peer that is not admitted gets result 2 whatever credentials
    // it sends.
    if (CheckAgentBasicAuth(req, ps) == AgentAuth::Failed) {
        SberbankCheckReply(resp, "7", "Basic auth failed");
        return;
    }
    std::string command;
    if (!GetUrlParamWithError(req, "command", command, nullptr)) return;  // an empty 200
    if (command == "pay")
        SberbankV1Pay(ledger, req, resp, ps);
    else if (command == "check")
        SberbankV1Check(req, resp, ps);
}

void SberbankV1Check(http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    SberbankCheckWithEntry(req, resp, ps);
}

void SberbankV1Pay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    SberbankPayWithEntry(ledger, req, resp, ps, kOrders);
}

}  // namespace osmp
