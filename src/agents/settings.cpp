#include "agents/settings.hpp"

#include <arpa/inet.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/accounts.hpp"
#include "common/redact.hpp"
#include "common/strconv.hpp"
#include "config/config.hpp"
#include "log/log.hpp"

namespace osmp {

namespace {

// ---- addresses ----

using Address = std::array<unsigned char, 16>;  // IPv4 as ::ffff:a.b.c.d

std::optional<Address> ParseAddress(std::string_view text) {
    std::string s(text);
    if (size_t pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // zone of a link-local address
    Address a{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        a[10] = a[11] = 0xFF;
        std::copy(v4, v4 + 4, a.begin() + 12);
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
    return std::nullopt;
}

struct Range {
    Address base{};
    int bits = 128;
};

std::optional<Range> ParseRange(std::string_view text) {
    Range r;
    std::string_view host = text;
    int bits = -1;
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
        host = text.substr(0, slash);
        int64_t n = 0;
        if (!common::ParseInt(text.substr(slash + 1), n, nullptr) || n < 0 || n > 128) return std::nullopt;
        bits = static_cast<int>(n);
    }
    auto addr = ParseAddress(host);
    if (!addr) return std::nullopt;
    const bool v4 = host.find(':') == std::string_view::npos;
    if (bits < 0) bits = v4 ? 32 : 128;
    if (v4) {
        if (bits > 32) return std::nullopt;
        bits += 96;
    }
    r.base = *addr;
    r.bits = bits;
    return r;
}

bool InRange(const Address& a, const Range& r) {
    for (int i = 0; i < r.bits; ++i) {
        const int mask = 0x80 >> (i % 8);
        if ((a[i / 8] & mask) != (r.base[i / 8] & mask)) return false;
    }
    return true;
}

std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The ranges of a list; entries that do not read are logged and left out.
std::vector<Range> ParseRanges(std::string_view text, const std::string& what) {
    std::vector<Range> out;
    for (const auto& entry : SplitList(text)) {
        if (auto r = ParseRange(entry))
            out.push_back(*r);
        else
            logging::Error(what + " holds an entry that is no address: '" + entry + "'");
    }
    return out;
}

bool InAny(const Address& a, const std::vector<Range>& ranges) {
    for (const auto& r : ranges)
        if (InRange(a, r)) return true;
    return false;
}

// "1.2.3.4:5678" or "[::1]:5678" -> the host part.
std::string_view PeerHost(std::string_view remote) {
    if (!remote.empty() && remote.front() == '[') {
        size_t close = remote.find(']');
        return close == std::string_view::npos ? remote.substr(1) : remote.substr(1, close - 1);
    }
    size_t colon = remote.rfind(':');
    return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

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
        if (!common::ParseInt(ps.Find(name), *target, nullptr)) {
            logging::Error(std::string(failedPrefix) + name + std::string(failedSuffix));
            return false;
        }
    }
    return true;
}

double ReadPaymentFee(const core::PaymentSystem& ps) {
    double fee = 0;
    if (!common::ParseFloat(ps.Find(kItemPaymentFee), fee, nullptr) || !std::isfinite(fee)) {
        logging::Info("Payment fee not setted");
        return 0;
    }
    return fee;
}

double AmountLessFee(double sum, double fee) {
    const double part = (fee / 100) * sum;
    return sum - part;
}

bool ParseSum(const std::string& text, double& sum) { return common::ParseFloat(text, sum, nullptr); }

bool IsCreditableAmount(double amount) { return std::isfinite(amount) && amount > 0; }

std::string FormatAmount(double amount) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

// ---- peers ----

bool PeerAllowed(const http::Request& req, const core::PaymentSystem& ps) {
    const std::string allowed = ps.Find(kItemAllowedPeers);
    if (allowed.empty()) return true;

    std::string_view client = PeerHost(req.remote_addr);
    std::string forwarded;  // client may point into it: it lives as long
    auto peer = ParseAddress(client);
    if (peer) {
        const std::string proxies = config::Get(kTrustedProxiesKey);
        if (!proxies.empty() && InAny(*peer, ParseRanges(proxies, std::string("Config param '") + kTrustedProxiesKey + "'"))) {
            forwarded = req.headers.Get("X-Real-Ip");
            if (TrimBlanks(forwarded).empty()) {
                forwarded = req.headers.Get("X-Forwarded-For");
                if (size_t comma = forwarded.rfind(','); comma != std::string::npos) forwarded.erase(0, comma + 1);
            }
            if (!TrimBlanks(forwarded).empty()) {
                client = TrimBlanks(forwarded);
                peer = ParseAddress(client);
            }
        }
    }
    if (peer && InAny(*peer, ParseRanges(allowed, "Param '" + std::string(kItemAllowedPeers) + "' of " + ps.Name)))
        return true;
    logging::Warn("Agent request refused, address not allowed: '" + common::Bounded(client) + "', payment system: " +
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
