#include "agents/entry_items.hpp"

#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include "agents/agent_auth.hpp"
#include "agents/ckassa/ckassa.hpp"
#include "agents/osmp_server/server.hpp"
#include "agents/settings.hpp"

namespace osmp {

namespace {

// What a protocol reads of its entry, beyond the every-entry items.
enum Reads : unsigned {
    kPeers = 1,     // PeerAllowed: every protocol's first step
    kPay = 2,       // ReadAuthorizationType and ReadPaySettings
    kLogin = 4,     // "Login" (Basic authentication, a credential or a signature input)
    kPassword = 8,  // "Password"
};

struct Row {
    const char* name;
    unsigned reads;
};

constexpr unsigned kAgent = kPeers | kPay;
constexpr unsigned kAgentWithLogin = kAgent | kLogin | kPassword;

const Row kRows[] = {
    {"QIWI", kAgent},
    {"QIWIV2", kAgent},
    {"Universal qiwi", kAgent},
    {"MKBv2.1", kAgent},
    {"FSG", kAgentWithLogin},
    {"ExpressPay", kAgentWithLogin},
    {"SberbankV2", kAgent},
    // The name table serves an entry "Sberbank" with the handler of the entry
    // "SberbankV2": only its own agent server reads it, for its peers and its
    // certificate demand.
    {"Sberbank", kPeers},
    {"SberbankV1B", kAgentWithLogin},
    {"SberbankV3", kAgentWithLogin},
    {"KassiraNet", kAgentWithLogin},
    {"PSCB", kAgentWithLogin},
    {"PSCB EC", kAgentWithLogin},
    {"Unikassa", kAgentWithLogin},
    {ckassa::kName, kAgent | kPassword},
    {"CommerzbankTajikistan", kAgentWithLogin},
    {"Cyberplat", kAgent},
    {"Eleksnet v3.5", kAgentWithLogin},
    {"RNCB", kAgent},
    {"Payme", kAgentWithLogin},
    {"ClickUZ", kAgentWithLogin},
    {"CapitalBankUZ", kAgentWithLogin},
    {"Uzpaynet", kAgentWithLogin},
    {"Universal uzpaynet", kAgentWithLogin},
};

void add(std::vector<std::string>& items, std::initializer_list<const char*> names) {
    items.insert(items.end(), names.begin(), names.end());
}

}  // namespace

bool ReadByAgentRoute(const std::string& name) {
    for (const Row& row : kRows)
        if (row.name == name) return (row.reads & kPay) != 0;
    return false;
}

std::vector<core::EntryItems> AgentEntryItems() {
    const std::vector<std::string> onListeners = osmp_server::ListenerEntryNames();
    std::vector<core::EntryItems> entries;
    for (const Row& row : kRows) {
        core::EntryItems entry{row.name, {}};
        if (row.reads & kPay)
            add(entry.items, {kItemAuthorizationType, kItemCurrencyID, kItemPaymentMethodID, kItemTurnOnInet});
        if (row.reads & kLogin) add(entry.items, {kItemLogin});
        if (row.reads & kPassword) add(entry.items, {kItemPassword});
        if (row.reads & kPeers) add(entry.items, {kItemAllowedPeers});
        for (const std::string& name : onListeners) {
            if (name != row.name) continue;
            entry.items.insert(entry.items.end(), std::begin(osmp_server::kListenerItems),
                               std::end(osmp_server::kListenerItems));
            break;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace osmp
