#include "agents/settings.hpp"

#include <any>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/accounts.hpp"
#include "agents/osmp_server/server.hpp"
#include "log/redact.hpp"
#include "http/client_address.hpp"
#include "http/message.hpp"
#include "text/strconv.hpp"
#include "log/log.hpp"

namespace osmp {

namespace {

config::Shared<config::AgentSettings> g_settings;

// The names of the entries that the agent protocols serve.
// ("PSCB" is left out: an acquiring provider has that name too; an agent
// entry of it with a port of its own carries OSMPFLAG.)
constexpr std::array<std::string_view, 23> kAgentEntryNames = {
    "QIWI",          "QIWIV2",     "Universal qiwi",        "MKBv2.1",   "FSG",
    "ExpressPay",    "Sberbank",   "SberbankV2",            "SberbankV3", "SberbankV1B",
    "PSCB EC",       "KassiraNet", "Unikassa",              "CKassa",    "Eleksnet v3.5",
    "Cyberplat",     "RNCB",       "CommerzbankTajikistan", "Payme",     "ClickUZ",
    "Uzpaynet",      "CapitalBankUZ", "Universal uzpaynet"};

bool HasItemValue(const core::PaymentSystem& ps, std::string_view name, std::string_view value) {
    for (const auto& d : ps.Data)
        if (d.Name == name && d.Value == value) return true;
    return false;
}
}  // namespace

void Configure(const config::AgentSettings& settings) { g_settings.Set(settings); }

std::shared_ptr<const config::AgentSettings> CurrentSettings() { return g_settings.Get(); }

std::string ReadAuthorizationType(const core::PaymentSystem& ps) {
    std::string type = ps.Find(kItemAuthorizationType);
    if (type.empty()) {
        logging::Warn("Authorization type not setted, will auth via Account ID");
        type = kAuthAccountID;
    }
    return type;
}

bool ReadPaySettings(const core::PaymentSystem& ps, PaySettings& out, std::string_view failedPrefix,
                     std::string_view failedSuffix) {
    const std::pair<const char*, int64_t*> items[] = {
        {kItemCurrencyID, &out.currencyID},
        {kItemPaymentMethodID, &out.paymentMethodID},
        {kItemTurnOnInet, &out.turnOnInet},
    };
    for (const auto& [name, target] : items) {
        if (!text::ParseInt(ps.Find(name), *target, nullptr)) {
            logging::Error(std::string(failedPrefix) + name + std::string(failedSuffix));
            return false;
        }
    }
    return true;
}

double ReadPaymentFee(const core::PaymentSystem& ps) {
    double fee = 0;
    if (!text::ParseFloat(ps.Find(kItemPaymentFee), fee, nullptr) || !std::isfinite(fee)) {
        logging::Info("Payment fee not setted");
        return 0;
    }
    return fee;
}

double AmountLessFee(double sum, double fee) {
    const double part = (fee / 100) * sum;
    return sum - part;
}

bool ParseSum(const std::string& text, double& sum) { return text::ParseFloat(text, sum, nullptr); }

bool IsCreditableAmount(double amount) { return std::isfinite(amount) && amount > 0; }

std::string FormatAmount(double amount) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

// ---- peers ----

namespace {

// The listener the request came on, as its Error line names it.
std::string listenerOf(const http::Request& req, bool& checkedClientCertificate) {
    checkedClientCertificate = false;
    const auto it = req.context.find(kAgentListenerKey);
    const auto* listener = it == req.context.end() ? nullptr : std::any_cast<AgentListener>(&it->second);
    if (!listener) return "the main listener";
    checkedClientCertificate = listener->checkedClientCertificate;
    return "agent port " + listener->port +
           (listener->checkedClientCertificate ? "" : ", which checks no client certificate");
}

}  // namespace

bool PeerAllowed(const http::Request& req, const core::PaymentSystem& ps) {
    if (osmp_server::DemandsClientCertificate(ps)) {
        bool checked = false;
        const std::string listener = listenerOf(req, checked);
        if (!checked) {
            logging::Error("Agent request refused: payment system " + ps.Name + " (id " + std::to_string(ps.ID) +
                           ") demands a client certificate on its port " + ps.Find(osmp_server::kItemPort) +
                           ", the request came on " + listener);
            return false;
        }
    }
    const std::string allowed = ps.Find(kItemAllowedPeers);
    if (allowed.empty()) return true;

    const std::string address = http::ClientAddress(req);
    const std::string_view client = http::AddressWithoutPort(address);
    const auto peer = http::ParseIPAddress(client);
    if (peer &&
        http::InAnyRange(*peer, http::ParseIPRanges(allowed, "Param '" + std::string(kItemAllowedPeers) + "' of " + ps.Name)))
        return true;
    logging::Warn("Agent request refused, address not allowed: '" + logging::Bounded(client) + "', payment system: " +
                  ps.Name);
    return false;
}

void WarnAgentsWithoutPeerList(const core::PaymentSystems& list) {
    // The agent routes read, by name, the first enabled entry of group 0 (the
    // lookup without groups); entries of other groups, and later ones of the
    // same name, serve online payments only.
    std::set<std::string> routed;
    for (const auto& ps : list) {
        if (!ps.FindIsEnabled()) continue;
        bool agentRoute = false;
        if (ps.GroupID == 0)
            for (std::string_view name : kAgentEntryNames)
                if (ps.Name == name) agentRoute = routed.insert(ps.Name).second;
        const bool listener = HasItemValue(ps, "OSMPFLAG", "1");
        if ((agentRoute || listener) && ps.Find(kItemAllowedPeers).empty())
            logging::Warn("Payment system " + ps.Name + " (id " + std::to_string(ps.ID) +
                          ") takes agent requests from any address: '" + kItemAllowedPeers + "' is not set");
    }
}
}  // namespace osmp
