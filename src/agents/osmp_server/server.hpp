#pragma once
// The agent servers: extra HTTP or HTTPS listeners, one per port named in the
// payment-system settings, serving the agent protocols by entry name. They
// follow the settings that the core client hands over on a channel: whenever
// the servers a list calls for differ in anything from the running ones, all
// are stopped gracefully (requests in progress finish) and opened again.
// Their protocols' handlers are bound to the ledger handed to Init (the
// process's; a test hands its own to SetNewOSMPSettings, the same at every
// call), which outlives them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/client.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "ledger/ledger.hpp"

namespace osmp_server {

class AgentServer;

// One agent server (one port).
struct ServerSetting {
    std::string Port;
    std::string CertificateFilePath;         // TLS when this and the key path are both set
    std::string CertificatePrivKeyFilePath;
    bool CheckClientCertificate = false;     // clients must show a certificate of a trusted root
    bool UseRSAPrivateKeyFile = false;       // the key file holds a PKCS#1 block, maybe encrypted
    std::string PrivateKeyPassphrase;
    std::shared_ptr<AgentServer> Server;     // none when its start was refused
    core::PaymentSystems PaymentSystems;     // the entries served, in list order
};

// Creates the unbuffered channel for payment-system lists and starts the task
// that applies each list received; returns the channel.
std::shared_ptr<core::SettingsChannel> Init(ledger::Ledger& ledger);

// Applies one list: filter, group by port, compare, restart when different.
// One list at a time.
void SetNewOSMPSettings(ledger::Ledger& ledger, const core::PaymentSystems& list);

// Items of an entry that the agent servers read: its port, its TLS values and
// the path it is served at on its port instead of its default one.
inline constexpr const char* kItemPort = "Port";
inline constexpr const char* kItemAgentFlag = "OSMPFLAG";
inline constexpr const char* kItemCertificateFile = "Certificate file path";
inline constexpr const char* kItemPrivateKeyFile = "Certificate private key file path";
inline constexpr const char* kItemPrivateKeyPassphrase = "Private key passphrase";
inline constexpr const char* kItemCheckClientCertificate = "Check client certificate";
inline constexpr const char* kItemRSAPrivateKeyFile = "Use RSA private key file";
inline constexpr const char* kItemCustomURL = "Custom URL";
inline constexpr const char* kListenerItems[] = {kItemPort,
                                                 kItemAgentFlag,
                                                 kItemCertificateFile,
                                                 kItemPrivateKeyFile,
                                                 kItemPrivateKeyPassphrase,
                                                 kItemCheckClientCertificate,
                                                 kItemRSAPrivateKeyFile,
                                                 kItemCustomURL};

// The entry names of the name table: the entries an agent server serves on a
// port of their own, in table order.
std::vector<std::string> ListenerEntryNames();

// Whether the entry gets an agent server: a "Port" that is set and differs
// from api_port, "OSMPFLAG" "1" and "Enabled" "yes" (any item of each name).
bool CheckPS(const core::PaymentSystem& ps);
// Whether the entry demands a client certificate on a port of its own: it
// gets an agent server (CheckPS) and "Check client certificate" is "1" (any
// item). Such an entry is served only where a client certificate was checked
// (osmp::PeerAllowed).
bool DemandsClientCertificate(const core::PaymentSystem& ps);
// The listener values an entry gives its port: "Port", the two paths and the
// pass phrase (the last item of each name), and the two flags (any item "1").
// PaymentSystems and Server are left empty.
ServerSetting ListenerValues(const core::PaymentSystem& ps);
// Whether a port of these values checks client certificates: the demand,
// with TLS (both paths set).
bool ChecksClientCertificate(const ServerSetting& values);
// Whether the name table serves the name on an agent server.
bool ServedOnAgentServers(const std::string& name);
// The entry names whose requests the handler of this name serves: the names
// of the name table with the same handler ("Sberbank" and "SberbankV2"), or
// the name alone when the table has no row for it.
std::vector<std::string> NamesServedAlike(const std::string& name);
// The entries grouped by port, in order of first appearance. False with
// "Settings has equal port and different certificate settings" when two
// entries of one port differ in their TLS values.
bool PrepareServerSettings(const core::PaymentSystems& list, std::vector<ServerSetting>& out, std::string* error);
// Equal ports, TLS values and entries (every field); Server not compared.
bool CompareSettings(const std::vector<ServerSetting>& newSettings, const std::vector<ServerSetting>& running);
// The copy kept as the running list: shares nothing, Server left empty.
std::vector<ServerSetting> DeepCopy(const std::vector<ServerSetting>& list);
// Starts again, each on its own, the running ports whose listener could not
// open (a certificate or key missing or unreadable, the port in use): run
// when a list arrives that equals the running one, so that a port opens at
// the first settings reload after its cause is mended.
void RetryFailedServers(ledger::Ledger& ledger);
// Stops the running servers, makes the list the running one, starts its servers.
void RestartServers(ledger::Ledger& ledger, const std::vector<ServerSetting>& newSettings);
// Shuts every running server down gracefully, one after the other.
void StopServers();
// Builds the port's router and starts its listener task; none when an entry's
// name is not in the name table ("Unknown terminal payment system").
std::shared_ptr<AgentServer> StartServer(ledger::Ledger& ledger, const ServerSetting& setting);

// The logging middleware of the agent servers.
http::Handler BasicMiddleware(http::Handler next);

// The route options of an agent protocol whose body is a document (SOAP, the
// CKassa form): at most the small body limit. A larger body is logged at Error
// and gets the protocol's refusal of a body that cannot be decoded: refusal's
// reply (it runs on the server's I/O thread and must not block), or, without
// one, an empty 200.
http::RouteOptions AgentDocumentRoute(http::Handler refusal = {});

// The process is stopping: no settings list is applied any more, and every
// agent server begins its graceful stop (listeners closed, idle connections
// closed, requests in progress finish).
void BeginShutdown();
// Waits until every agent server has stopped, or the deadline; true when all have.
bool WaitStopped(std::chrono::steady_clock::time_point deadline);

}  // namespace osmp_server
