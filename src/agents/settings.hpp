#pragma once
// The items of an agent's settings entry: the authorization type, the items of
// a payment, the fee and the sums it applies to, and the peers the entry
// takes requests from.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "dictionary/payment_system.hpp"
#include "http/message.hpp"

namespace osmp {

// Keeps the agents' settings record (trusted proxies, the main server's port);
// calling it again replaces it.
void Configure(const config::AgentSettings& settings);
// The record last handed to Configure.
std::shared_ptr<const config::AgentSettings> CurrentSettings();

// Settings items of an agent entry.
inline constexpr const char* kItemAuthorizationType = "Authorization type";
inline constexpr const char* kItemCurrencyID = core::kItemCurrencyID;
inline constexpr const char* kItemPaymentMethodID = core::kItemPaymentMethodID;
inline constexpr const char* kItemTurnOnInet = core::kItemTurnOnInet;
inline constexpr const char* kItemPaymentFee = core::kItemPaymentFee;
// Optional: the addresses agent requests may come from (see PeerAllowed).
inline constexpr const char* kItemAllowedPeers = "Allowed peer addresses";

// Whether the payment-system settings were never loaded (the core has not
// answered since the start): then an agent entry that is not found says
// nothing of the entry, and the request is answered the protocol's internal
// error (the agent asks again; never "disabled", which would refuse a
// payment perhaps answered as paid before). True with a Warn line naming the
// entry; false (nothing logged) once a load has succeeded.
bool SettingsNotLoaded(std::string_view entryName);

// "Authorization type"; empty: "Account ID", and Warn "Authorization type not
// setted, will auth via Account ID" once per entry and load of the list.
std::string ReadAuthorizationType(const core::PaymentSystem& ps);

struct PaySettings {
    int64_t currencyID = 0;
    int64_t paymentMethodID = 0;
    int64_t turnOnInet = 0;
};
// "Internal currency ID", "Payment method ID", "Turn on inet after
// payment(1,0)" read in that order as decimal integers; the first that does
// not read: Error "Param '<item>' is inccorect" (the dialects name it
// "Error while fetching '<item>'": failedPrefix and failedSuffix) and false.
bool ReadPaySettings(const core::PaymentSystem& ps, PaySettings& out, std::string_view failedPrefix = "Param '",
                     std::string_view failedSuffix = "' is inccorect");

// "Payment fees(Percent)" as a 64-bit number; one that does not read (or is
// not finite): Info "Payment fee not setted" and 0.
double ReadPaymentFee(const core::PaymentSystem& ps);

// The amount credited: sum - (fee / 100) * sum, in that order.
double AmountLessFee(double sum, double fee);

// The agent's sum as a 64-bit floating-point number (decimal, optional sign,
// fraction and exponent).
bool ParseSum(const std::string& text, double& sum);
// A finite amount above zero: the only kind a payment may credit.
bool IsCreditableAmount(double amount);
// Fixed point with two decimals, rounded to nearest ("10.00", "100.00" for 99.999).
std::string FormatAmount(double amount);

// ---- Peers ----

// The agent server a request came on, as the route of its protocol marks it
// in the request's context under kAgentListenerKey; the main listener marks
// none.
struct AgentListener {
    std::string port;
    bool checkedClientCertificate = false;  // its handshake demanded a client certificate of a trusted root
    // The entries of this port that opened the route the request matched.
    std::shared_ptr<const core::PaymentSystems> openedBy;
};
inline constexpr const char* kAgentListenerKey = "agent listener";

// Whether the request may be served, ps being the entry the protocol's
// handler reads. One rule for every protocol and listener: each entry that
// decides must allow.
// - The entries that decide: on an agent server, ps and the entries of that
//   port that opened the route, whichever of them the handler reads; on the
//   main listener, ps, and for the client certificate also every entry that
//   could serve the protocol there (the names one handler serves,
//   NamesServedAlike, in any group).
// - An entry that demands a client certificate on a port of its own
//   (osmp_server::DemandsClientCertificate) allows only a request that came
//   on an agent server that checked one.
// - An entry with "Allowed peer addresses" allows only a client address that
//   is one of its addresses or lies in one of its ranges (IPv4 or IPv6,
//   "a.b.c.d" or "a.b.c.d/n", separated by commas or blanks). The client's
//   address is that of http::ClientAddress (the peer, or the address a
//   trusted proxy forwarded), without its port; a request without one (the
//   proxy forwarded a value that is no address) is refused. Without the
//   item, every address. An entry of the item that is no address is left
//   out, and named at Error ("Param 'Allowed peer addresses' of <name> holds
//   an entry that is no address: '<entry>'") once per load of the list.
// A refusal is logged at Error, naming the entry and the listener; the
// protocol answers it as an agent not allowed, with nothing written.
bool PeerAllowed(const http::Request& req, const core::PaymentSystem& ps);

// Logs a Warn for each enabled entry of the list that serves agent requests
// without the item "Allowed peer addresses": an entry with "OSMPFLAG" "1"
// (the agent listeners), and the entry an agent route reads (the first
// enabled entry of group 0 with the name of an agent protocol). Online
// payment entries that no agent route reads are not named.
void WarnAgentsWithoutPeerList(const core::PaymentSystems& list);

// Logs a Warn for each enabled entry of the list whose peer list or
// certificate demand cannot apply to what it serves: a demand without a port
// of its own, a demand on a port without TLS (every request that it decides
// is refused), a port whose name the agent servers do not serve, and a peer
// list of an entry that decides no request (not read by an agent route, and
// without a port of its own that the agent servers serve).
void WarnAgentAccessThatCannotApply(const core::PaymentSystems& list);

}  // namespace osmp
