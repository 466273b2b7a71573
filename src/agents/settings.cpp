/*
 * Reads what an agent's settings entry configures and decides which clients may use it. The item
 * readers keep nothing between calls: each looks its item up in the entry it is given and falls
 * back or fails on the spot. PeerAllowed gathers the entries that decide a request, then runs the
 * certificate test over them before the address test. The two Warn functions walk a whole list and
 * only log, so they can run on each list without side effects on requests. The agents' settings
 * record is the state held here, replaced by Configure and read through CurrentSettings.
 */
#include "agents/settings.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/accounts.hpp"
#include "agents/entry_items.hpp"
#include "agents/osmp_server/server.hpp"
#include "core/settings.hpp"
#include "log/redact.hpp"
#include "http/client_address.hpp"
#include "http/message.hpp"
#include "text/strconv.hpp"
#include "log/log.hpp"

namespace osmp {

bool SettingsNotLoaded(std::string_view entryName) {
    if (core::SettingsLoaded()) return false;
    logging::Warn("Agent request of " + logging::Bounded(entryName) +
                  " answered the internal error: the payment-system settings are not loaded yet (the core has not "
                  "answered since the start); asked again every few seconds");
    return true;
}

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

// Walks the items itself, so an entry that repeats a name matches when one of the repeats has the
// value. The comparison is exact text: "1" matches, "01" or "1 " does not.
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
        constexpr const char* line = "Authorization type not setted, will auth via Account ID";
        // Only the log line depends on the first report; the default type below is applied on each
        // call.
        if (core::FirstReportOfLoad(ps, line)) logging::Warn(line);
        type = kAuthAccountID;
    }
    return type;
}

bool ReadPaySettings(const core::PaymentSystem& ps, PaySettings& out, std::string_view failedPrefix,
                     std::string_view failedSuffix) {
    // The targets are written one after another, so a false return can leave out half filled: if
    // the second item does not read, currencyID already has its new value and turnOnInet still has
    // its old one. Use out only after true.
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
    // The finite test matters because a NaN or infinite fee would carry through AmountLessFee into
    // the credited amount.
    if (!text::ParseFloat(ps.Find(kItemPaymentFee), fee, nullptr) || !std::isfinite(fee)) {
        logging::Info("Payment fee not setted");
        return 0;
    }
    return fee;
}

double AmountLessFee(double sum, double fee) {
    // With a fee of 2.5 and a sum of 200 the part is 0.025 * 200 = 5, and 195 is credited.
    // Floating-point results depend on the order of operations, so regrouping this can change the
    // last digits.
    const double part = (fee / 100) * sum;
    return sum - part;
}

bool ParseSum(const std::string& text, double& sum) { return text::ParseFloat(text, sum, nullptr); }

// Infinity is above zero, so the comparison alone would let it through; NaN fails both tests.
bool IsCreditableAmount(double amount) { return std::isfinite(amount) && amount > 0; }

std::string FormatAmount(double amount) {
    // The largest double has 309 digits before the point; with sign, point, two decimals and the
    // terminator it still fits.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

// ---- peers ----

namespace {

// "QIWI (id 7)".
std::string entryName(const core::PaymentSystem& ps) { return ps.Name + " (id " + std::to_string(ps.ID) + ")"; }

// The agent server the request came on; nullptr: the main listener.
const AgentListener* agentListenerOf(const http::Request& req) {
    const auto it = req.context.find(kAgentListenerKey);
    // The pointer form of any_cast gives nullptr instead of throwing when the value has another
    // type, and such a request then counts as one of the main listener. The result points into
    // req.context and is valid only as long as that entry is.
    return it == req.context.end() ? nullptr : std::any_cast<AgentListener>(&it->second);
}

// The listener as the Error lines name it.
std::string listenerName(const AgentListener* listener) {
    return listener ? "agent port " + listener->port : "the main listener";
}

// Whether the entry allows the request by its certificate demand; a refusal logged.
bool certificateAllows(const core::PaymentSystem& ps, const AgentListener* listener) {
    // Any agent port that checked a certificate satisfies the demand, not just the port named by
    // this entry. Without a listener a demand can't be met, so the main listener refuses.
    if (!osmp_server::DemandsClientCertificate(ps) || (listener && listener->checkedClientCertificate)) return true;
    logging::Error("Agent request refused: payment system " + entryName(ps) +
                   " demands a client certificate on its port " + ps.Find(osmp_server::kItemPort) +
                   ", the request came on " + listenerName(listener) +
                   (listener ? ", which checks no client certificate" : ""));
    return false;
}

// Whether the entry allows the client's address by its peer list; a refusal logged.
bool addressAllows(const core::PaymentSystem& ps, const http::Request& req, const AgentListener* listener) {
    const std::string allowed = ps.Find(kItemAllowedPeers);
    if (allowed.empty()) return true;
    const std::optional<std::string> address = http::ClientAddress(req);
    // Entries without a list have returned above, so a missing client address refuses the request
    // only where there is a list to compare it with.
    if (!address) {
        logging::Error("Agent request refused, no client address: the trusted proxy forwarded none, payment system: " +
                       entryName(ps) + ", the request came on " + listenerName(listener));
        return false;
    }
    const http::IPRanges ranges = http::ReadIPRanges(allowed);
    // Unreadable parts can only narrow the list: if none of it reads, no range is left and each
    // address is refused, unlike an empty item, which allows all.
    for (const std::string& entry : ranges.unreadable) {
        const std::string line =
            http::UnreadableEntryLine("Param '" + std::string(kItemAllowedPeers) + "' of " + ps.Name, entry);
        if (core::FirstReportOfLoad(ps, line)) logging::Error(line);
    }
    const std::string_view client = http::AddressWithoutPort(*address);
    const auto peer = http::ParseIPAddress(client);
    // An address that does not parse is refused like one outside the ranges.
    if (peer && http::InAnyRange(*peer, ranges.ranges)) return true;
    logging::Error("Agent request refused, address not allowed: '" + logging::Bounded(client) +
                   "', payment system: " + entryName(ps) + ", the request came on " + listenerName(listener));
    return false;
}

}  // namespace

bool PeerAllowed(const http::Request& req, const core::PaymentSystem& ps) {
    const AgentListener* listener = agentListenerOf(req);
    // The entries whose demand and peer list decide: the handler's, and on an
    // agent server the entries that opened the route (each entry once).
    std::vector<const core::PaymentSystem*> deciding{&ps};
    // The vector holds plain pointers to ps and to elements of openedBy, both of which outlive
    // this call. ID and name together identify an entry, so ps is not tested and logged twice when
    // it also opened the route.
    if (listener && listener->openedBy)
        for (const auto& opener : *listener->openedBy)
            if (opener.ID != ps.ID || opener.Name != ps.Name) deciding.push_back(&opener);
    for (const auto* entry : deciding)
        if (!certificateAllows(*entry, listener)) return false;
    if (!listener) {
        // The main listener checks no certificate: a protocol that any of its
        // entries serves only with one is not served here.
        const std::vector<std::string> names = osmp_server::NamesServedAlike(ps.Name);
        // listener is null here, so certificateAllows is false for each entry with a demand. If ps
        // has none but another entry of a name served alike has one, the request is refused
        // although ps allowed it. The loop tests names only, so an entry's group or enabled flag
        // makes no difference.
        const auto all = core::CurrentPaymentSystems();
        for (const auto& entry : *all)
            if (std::find(names.begin(), names.end(), entry.Name) != names.end() &&
                !certificateAllows(entry, listener))
                return false;
    }
    // Peer lists are taken from the deciding entries only; the entries served alike that were
    // scanned above add no address rule.
    for (const auto* entry : deciding)
        if (!addressAllows(*entry, req, listener)) return false;
    return true;
}

void WarnAgentsWithoutPeerList(const core::PaymentSystems& list) {
    // The agent routes read, by name, the first enabled entry of group 0 (the
    // lookup without groups); entries of other groups, and later ones of the
    // same name, serve online payments only.
    std::set<std::string> routed;
    for (const auto& ps : list) {
        // Skipped before its name is recorded, so a disabled entry leaves the name to the next
        // enabled one.
        if (!ps.FindIsEnabled()) continue;
        // insert(...).second is true only for the first insertion of a name: of two enabled group
        // 0 entries called "QIWI", the first is marked as the route's entry and the second is not.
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

void WarnAgentAccessThatCannotApply(const core::PaymentSystems& list) {
    std::set<std::string> read;  // the names whose entry an agent route reads, met so far
    for (const auto& ps : list) {
        if (!ps.FindIsEnabled()) continue;
        // insert has to stay last in the chain: an entry of another group must not claim the name
        // before the group 0 entry that the route reads.
        const bool routeReads = ps.GroupID == 0 && ReadByAgentRoute(ps.Name) && read.insert(ps.Name).second;
        const bool ownPort = osmp_server::CheckPS(ps);
        const bool served = ownPort && osmp_server::ServedOnAgentServers(ps.Name);
        const std::string entry = "Payment system " + entryName(ps);
        const osmp_server::ServerSetting values = osmp_server::ListenerValues(ps);
        const std::string& port = values.Port;
        // At most one of these lines is logged per entry, for the first obstacle met: no port,
        // then a name that is not served, then a port without certificate and key.
        if (values.CheckClientCertificate) {
            if (!ownPort)
                logging::Warn(entry +
                              " demands a client certificate, but has no port of its own: no listener checks one");
            else if (!served)
                logging::Warn(entry + " demands a client certificate on its port " + port +
                              ", which does not open (no agent server serves that name): every request it decides "
                              "is refused");
            else if (!osmp_server::ChecksClientCertificate(values))
                logging::Warn(entry + " demands a client certificate on its port " + port +
                              ", which has no certificate and key: every request it decides is refused");
        }
        // Independent of the certificate branch, so one entry can get both warnings, for example
        // when it has a demand, a peer list and a port under a name that neither agent servers nor
        // routes use.
        if (!ps.Find(kItemAllowedPeers).empty() && !served && !routeReads)
            logging::Warn(entry + " has '" + kItemAllowedPeers +
                          "' that decide no request: no agent route reads the entry, and no agent server serves it "
                          "on a port of its own");
    }
}

}  // namespace osmp
