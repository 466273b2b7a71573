/*
 * Keeps the payment agents' listening ports in step with the settings. A background thread takes
 * each new list of payment systems, filters it, groups it by port and compares it with the running
 * list; a changed list closes the old ports and opens the new ones, and an unchanged one only
 * retries ports that failed to open. Each port gets a router built from the name table and a
 * listener thread, which reads the TLS files and serves until shutdown. The running list is
 * guarded by one mutex, the set of live servers and the stop flag by another, so a process stop
 * need not wait for a settings change in progress.
 */
#include "agents/osmp_server/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "agents/cbtj.hpp"
#include "agents/ckassa/ckassa.hpp"
#include "agents/common.hpp"
#include "agents/eleksnet.hpp"
#include "agents/expresspay.hpp"
#include "agents/fsg.hpp"
#include "agents/kassiranet.hpp"
#include "agents/osmp_server/tls_key.hpp"
#include "agents/qiwi.hpp"
#include "agents/sberbank.hpp"
#include "agents/sberbank_v1b.hpp"
#include "agents/sberbank_v3.hpp"
#include "agents/soap/soap.hpp"

namespace osmp_server {

namespace {

// The agent servers alive, for the graceful stop of the process.
std::mutex g_live_mu;
// Plain pointers, valid because the destructor takes its server out under g_live_mu before the
// object goes. The stop functions walk this set rather than running(), whose lock may be held
// while old ports drain.
std::set<AgentServer*> g_live;
// Once set it stays set: later lists are ignored, and a server built afterwards is shut down in
// its constructor.
bool g_stopping = false;  // under g_live_mu

}  // namespace

// An HTTP server and the task that listens with it.
class AgentServer {
public:
    explicit AgentServer(std::shared_ptr<const http::Router> router)
        : http_(std::make_shared<http::Server>(std::move(router))) {
        // Joining the set and reading the flag under one lock leaves no gap: either BeginShutdown
        // finds this server in the set, or this constructor sees the flag.
        std::lock_guard lk(g_live_mu);
        g_live.insert(this);
        if (g_stopping) http_->BeginShutdown();  // never serves
    }
    ~AgentServer() {
        // Stop comes before the lock because it can wait for requests, and BeginShutdown and
        // WaitStopped need the mutex meanwhile. It also joins the thread, which must not be
        // joinable when it is destroyed.
        Stop();
        std::lock_guard lk(g_live_mu);
        g_live.erase(this);
    }
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    // Runs the listener task on a thread of its own; the task tells whether
    // the port opened (false: it logged why, and the port stays closed).
    void Start(std::function<bool(http::Server&)> task) {
        // To be called once per object, since assigning over a joinable thread ends the process.
        // The task may use this because Stop joins the thread before the members are destroyed.
        listener_ = std::thread([this, server = http_, task = std::move(task)] {
            logging::PrepareThread("agent listener");
            if (!task(*server)) failed_.store(true, std::memory_order_release);
        });
    }
    // Whether the listener could not open (and may be tried again).
    bool Failed() const { return failed_.load(std::memory_order_acquire); }
    // Closes the listener and idle connections, waits for the requests in progress.
    void Stop() {
        // The shutdown must come first: it makes Serve return, and without that the join would
        // wait for a task still serving. A second call, as from the destructor after StopServers,
        // finds nothing to join.
        http_->Shutdown();
        if (listener_.joinable()) listener_.join();
    }
    const std::shared_ptr<http::Server>& Http() const { return http_; }

private:
    // Shared, so that the listener task and WaitStopped can hold the HTTP server independently of
    // this object.
    std::shared_ptr<http::Server> http_;
    std::thread listener_;
    std::atomic<bool> failed_{false};
};

namespace {

// A protocol's handler, which works in the ledger it is handed (its agent
// server binds the one it was started with).
using AgentHandler = void (*)(ledger::Ledger&, http::Request&, http::Response&);
using RefusalHandler = void (*)(http::Request&, http::Response&);

// Which protocol an entry's name gives: the handler, its default path under
// kPrefix and its one method. A protocol adds its row when it is built.
struct NameTableRow {
    // Compared exactly, case included, with the Name of a payment system entry.
    std::string_view name;
    AgentHandler handler;
    std::string_view path;
    std::string_view method;
    bool document = false;  // the body is a document: AgentDocumentRoute
    RefusalHandler tooLarge = nullptr;  // a document's refusal above the body limit, if not an empty 200
};

constexpr std::string_view kPrefix = "/customer_api/callbacks/osmp";

// Two names may share a handler and a path, as Sberbank and SberbankV2 do; NamesServedAlike groups
// them by the handler, and on one port they give the same route.
const NameTableRow kNameTable[] = {
    {"FSG", osmp::FSGPush, "/fsg", "GET"},
    {"QIWI", osmp::QiwiPush, "/qiwi", "GET"},
    {"Sberbank", osmp::SberbankPush, "/sberbank", "GET"},
    {"SberbankV2", osmp::SberbankPush, "/sberbank", "GET"},
    {"SberbankV3", osmp::SberbankV3Push, "/sberbankv3", "GET"},
    {"SberbankV1B", osmp::SberbankV1Push, "/sberbankv1b", "GET"},
    {"KassiraNet", osmp::KassiraNetPush, "/kassiranet", "GET"},
    {"PSCB", osmp::PSCBPush, "/pscb", "GET"},
    {"PSCB EC", osmp::PSCBECPush, "/pscbec", "GET"},
    {"Unikassa", osmp::UnikassaPush, "/unikassa", "GET"},
    {"CKassa", osmp::CKassaPush, "/ckassa", "POST", true, osmp::CKassaBodyTooLarge},
    {"Eleksnet v3.5", osmp::EleksnetPush, "/eleksnet", "POST"},
    {"CommerzbankTajikistan", osmp::CBTJPush, "/commerzbanktajikistan", "GET"},
    {"ExpressPay", osmp::ExpressPayPush, "/expresspay", "GET"},
    {"Payme", osmp::PaymePush, "/payme", "POST", true},
    {"ClickUZ", osmp::ClickUZPush, "/clickuz", "POST", true},
    {"Uzpaynet", osmp::UzpaynetPush, "/uzpaynet", "POST", true},
};

// The pointer leads into the constant table, so it stays valid for the life of the process. Null
// means that no protocol here has the name.
const NameTableRow* findRow(const std::string& name) {
    for (const auto& row : kNameTable)
        if (row.name == name) return &row;
    return nullptr;
}

// Held by SetNewOSMPSettings for the whole change, restarts included. StopServers, RestartServers
// and RetryFailedServers take no lock of their own and rely on their caller for it. Where both
// mutexes are needed, this one is taken before g_live_mu.
std::mutex g_apply;  // one list at a time

// serverSettings, the running list: touched only under g_apply. Never
// destroyed, so that the end of the process does not wait for agent requests.
std::vector<ServerSetting>& running() {
    static auto* list = new std::vector<ServerSetting>;
    return *list;
}

// Flags count as set when one item of that name passes the test, whatever its repeats say: with
// "1" followed by "0", a test for "1" is true, while lastItem would return "0".
bool anyItem(const core::PaymentSystem& ps, std::string_view name, bool (*test)(const std::string&)) {
    for (const auto& d : ps.Data)
        if (d.Name == name && test(d.Value)) return true;
    return false;
}

// Among repeated items the last one wins, even if it is empty; a missing item also gives an empty
// text.
std::string lastItem(const core::PaymentSystem& ps, std::string_view name) {
    std::string value;
    for (const auto& d : ps.Data)
        if (d.Name == name) value = d.Value;
    return value;
}

// The port is left out because callers pair the settings by port first. File paths are compared,
// not file contents, so new contents under the same path do not count as a change.
bool sameTls(const ServerSetting& a, const ServerSetting& b) {
    return a.CertificateFilePath == b.CertificateFilePath &&
           a.CertificatePrivKeyFilePath == b.CertificatePrivKeyFilePath &&
           a.CheckClientCertificate == b.CheckClientCertificate && a.UseRSAPrivateKeyFile == b.UseRSAPrivateKeyFile &&
           a.PrivateKeyPassphrase == b.PrivateKeyPassphrase;
}

// Data items are compared position by position, so the same items in another order make a
// different entry and cause the ports to be reopened.
bool sameEntry(const core::PaymentSystem& a, const core::PaymentSystem& b) {
    if (a.ID != b.ID || a.GroupID != b.GroupID || a.Name != b.Name || a.Data.size() != b.Data.size()) return false;
    for (size_t i = 0; i < a.Data.size(); ++i) {
        const auto &x = a.Data[i], &y = b.Data[i];
        if (x.ID != y.ID || x.PaymentSystemID != y.PaymentSystemID || x.Value != y.Value || x.Name != y.Name ||
            x.Description != y.Description)
            return false;
    }
    return true;
}

// The whole file; false with the system's text of the error.
bool readFile(const std::string& path, std::string& out, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The error text is taken at once, before another call can change errno; the read failure
        // below does the same before it closes the file.
        error = std::strerror(errno);
        return false;
    }
    out.clear();
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before it gave data; this is not a failure, so it is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// An unknown path is answered with an empty 200, not a 404. The body reaches the log only through
// RedactBody.
void notFound(http::Request& req, http::Response& resp) {
    logging::Debug("Request error: not found, " + http::RequestForLog(req));
    logging::Debug("Body:" + logging::RedactBody(req.body));
    resp.status = 200;
}

void methodNotAllowed(http::Request& req, http::Response& resp) {
    logging::Debug("Request error: not allowed, " + http::RequestForLog(req));
    resp.status = 200;
}

// "QIWI (id 7), FSG (id 8)": the entries an agent port serves.
std::string entriesOf(const ServerSetting& setting) {
    std::string names;
    for (const auto& ps : setting.PaymentSystems)
        names += (names.empty() ? "" : ", ") + ps.Name + " (id " + std::to_string(ps.ID) + ")";
    return names;
}

// The listener task of one port: the key pair for TLS, then serving until
// the server is shut down. False when the port could not open: its reason is
// logged at Error with the port and the entries it serves, and the port is
// tried again at the next settings load (RetryFailedServers).
bool listenTask(const ServerSetting& values, const std::string& entries, http::Server& server) {
    const std::string& port = values.Port;
    std::string error;
    // Returns false so that a failing step can log its reason and leave the task in one statement.
    const auto notOpened = [&](const std::string& reason) {
        logging::Error("Agent port " + port + " of " + entries + " not opened: " + reason +
                       "; tried again at the next settings reload");
        return false;
    };
    bool listening = false;
    // TLS needs both files; with either path empty the port opens as plain HTTP.
    // ChecksClientCertificate follows the same condition, and the two must change together.
    if (values.CertificateFilePath.empty() || values.CertificatePrivKeyFilePath.empty()) {
        logging::Info("Opening additional port: " + port);
        listening = server.Listen("", port, &error);
        // Serve holds this thread until the server is shut down, and its closing text then
        // replaces the empty error.
        if (listening) error = server.Serve();
    } else {
        http::TlsSettings tls;
        if (!readFile(values.CertificateFilePath, tls.cert_pem, error)) {
            logging::Error("Certificate file not found in path: " + values.CertificateFilePath);
            return notOpened("certificate file " + values.CertificateFilePath + ": " + error);
        }
        if (!readFile(values.CertificatePrivKeyFilePath, tls.key_pem, error)) {
            logging::Error("Certificate private key file not found in path: " + values.CertificatePrivKeyFilePath);
            return notOpened("private key file " + values.CertificatePrivKeyFilePath + ": " + error);
        }
        if (values.UseRSAPrivateKeyFile) {
            auto key = DecodeRSAPrivateKey(tls.key_pem, values.PrivateKeyPassphrase);
            if (!key)
                return notOpened("private key file " + values.CertificatePrivKeyFilePath +
                                 " not read as a PKCS#1 key (the line before tells why)");
            // The decoded key replaces the file's text in memory, so the pair check and the
            // listener below both work with the decoded form.
            tls.key_pem = std::move(*key);
        }
        // Checked before the port is opened, so a certificate and key that do not match are
        // reported as such and nothing listens.
        if (!CheckKeyPair(tls.cert_pem, tls.key_pem, &error)) {
            logging::Error("Error while loading certificate: " + error);
            return notOpened("certificate " + values.CertificateFilePath + " and key " +
                             values.CertificatePrivKeyFilePath + ": " + error);
        }
        // Client certificates must verify against the host's trusted roots.
        tls.require_client_cert = values.CheckClientCertificate;
        if (values.CheckClientCertificate)
            logging::Info("Opening additional secure port with check client certificate: " + port);
        else
            logging::Info("Opening additional secure port: " + port);
        listening = server.ListenTls("", port, tls, &error);
        if (listening) error = server.Serve();
    }
    // A port that a stop closed before it listened did not fail.
    const bool failed = !listening && !server.ShuttingDown();
    // Failures before this point have already logged and returned; what remains here is a port
    // that could not be opened for listening.
    if (failed) notOpened(error);
    if (error.empty()) error = "http: Server closed";
    logging::Debug("Port closed: " + port + ", msg: " + error);
    // True also for a port closed by a stop before it listened, so that Failed() stays false and
    // RetryFailedServers does not open it again.
    return !failed;
}

}  // namespace

http::RouteOptions AgentDocumentRoute(http::Handler refusal) {
    http::RouteOptions options;
    options.too_large = [refusal = std::move(refusal)](http::Request& req, http::Response& resp) {
        logging::Error("Request body above " + std::to_string(http::kSmallBodyLimit) + " bytes refused, " +
                       http::RequestForLog(req));
        // Set before the refusal runs, so a protocol's own refusal can still change the status;
        // with an empty handler the answer is just this 200.
        resp.status = 200;
        if (refusal) refusal(req, resp);
    };
    return options;
}

// Only starts the stop and does not wait; WaitStopped does the waiting. The flag is set under the
// same lock as the walk, so a server being created at this moment is caught by one or the other.
void BeginShutdown() {
    std::lock_guard lk(g_live_mu);
    g_stopping = true;
    for (AgentServer* server : g_live) server->Http()->BeginShutdown();
}

bool WaitStopped(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<http::Server>> servers;
    {
        // The servers are copied out and the lock released before the wait, because AgentServer
        // destructors need the mutex. The shared pointers keep the HTTP servers alive even if
        // their owners go meanwhile.
        std::lock_guard lk(g_live_mu);
        for (AgentServer* server : g_live) servers.push_back(server->Http());
    }
    bool all = true;
    // The call stands left of the &&, so the remaining servers are still waited for after one has
    // missed the deadline.
    for (auto& server : servers) all = server->WaitStopped(deadline) && all;
    return all;
}

http::Handler BasicMiddleware(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& resp) {
        logging::Debug("Request " + http::RequestForLog(req));
        next(req, resp);
    };
}

std::vector<std::string> ListenerEntryNames() {
    std::vector<std::string> names;
    for (const auto& row : kNameTable) names.emplace_back(row.name);
    return names;
}

// An entry is served when it has a non-empty port other than the main API's, the agent flag "1"
// and the enabled item "yes". The values are compared literally: a flag of "true" does not pass.
bool CheckPS(const core::PaymentSystem& ps) {
    const std::string apiPort = osmp::CurrentSettings()->api_port;
    bool port = false;
    for (const auto& d : ps.Data)
        if (d.Name == kItemPort && !d.Value.empty() && d.Value != apiPort) port = true;
    return port && anyItem(ps, kItemAgentFlag, [](const std::string& v) { return v == "1"; }) &&
           anyItem(ps, core::kItemEnabled, [](const std::string& v) { return v == "yes"; });
}

bool DemandsClientCertificate(const core::PaymentSystem& ps) {
    return CheckPS(ps) && anyItem(ps, kItemCheckClientCertificate, [](const std::string& v) { return v == "1"; });
}

// Texts come from the last item of a name, flags from whichever item says "1".
ServerSetting ListenerValues(const core::PaymentSystem& ps) {
    ServerSetting s;
    s.Port = lastItem(ps, kItemPort);
    s.CertificateFilePath = lastItem(ps, kItemCertificateFile);
    s.CertificatePrivKeyFilePath = lastItem(ps, kItemPrivateKeyFile);
    s.PrivateKeyPassphrase = lastItem(ps, kItemPrivateKeyPassphrase);
    const auto isOne = [](const std::string& v) { return v == "1"; };
    s.CheckClientCertificate = anyItem(ps, kItemCheckClientCertificate, isOne);
    s.UseRSAPrivateKeyFile = anyItem(ps, kItemRSAPrivateKeyFile, isOne);
    return s;
}

// Tells what the listener really does, unlike DemandsClientCertificate, which reads only the
// entry's items: without both files the port is plain HTTP and no certificate is verified.
bool ChecksClientCertificate(const ServerSetting& values) {
    return values.CheckClientCertificate && !values.CertificateFilePath.empty() &&
           !values.CertificatePrivKeyFilePath.empty();
}

bool ServedOnAgentServers(const std::string& name) { return findRow(name) != nullptr; }

// Rows are matched by handler, so "SberbankV2" gives "Sberbank" and "SberbankV2". A name outside
// the table gives itself alone.
std::vector<std::string> NamesServedAlike(const std::string& name) {
    const NameTableRow* own = findRow(name);
    if (!own) return {name};
    std::vector<std::string> names;
    for (const auto& row : kNameTable)
        if (row.handler == own->handler) names.emplace_back(row.name);
    return names;
}

// Makes one setting per port, in order of first appearance: entries A on 9001, B on 9002 and C on
// 9001 give 9001 with A and C, then 9002 with B. Entries sharing a port must agree on all TLS
// values, since one listener serves them.
bool PrepareServerSettings(const core::PaymentSystems& list, std::vector<ServerSetting>& out, std::string* error) {
    out.clear();
    for (const auto& ps : list) {
        ServerSetting s = ListenerValues(ps);
        // Looked up afresh for each entry, because push_back may move the elements of out and
        // leave an older pointer dangling.
        ServerSetting* existing = nullptr;
        for (auto& o : out)
            if (o.Port == s.Port) existing = &o;
        if (!existing) {
            s.PaymentSystems.push_back(ps);
            out.push_back(std::move(s));
            continue;
        }
        if (!sameTls(*existing, s)) {
            // Emptied so that a caller never sees a partly grouped list.
            out.clear();
            const char* text = "Settings has equal port and different certificate settings";
            logging::Error(text);
            if (error) *error = text;
            return false;
        }
        existing->PaymentSystems.push_back(ps);
    }
    return true;
}

// The order of the ports does not matter, but the order of entries within a port does, since the
// first registration of a path serves it. Equal sizes and matching by port suffice because
// PrepareServerSettings yields each port once.
bool CompareSettings(const std::vector<ServerSetting>& newSettings, const std::vector<ServerSetting>& running) {
    if (newSettings.size() != running.size()) return false;
    for (const auto& n : newSettings) {
        const ServerSetting* r = nullptr;
        for (const auto& candidate : running)
            if (candidate.Port == n.Port) r = &candidate;
        if (!r || !sameTls(n, *r) || n.PaymentSystems.size() != r->PaymentSystems.size()) return false;
        for (size_t i = 0; i < n.PaymentSystems.size(); ++i)
            if (!sameEntry(n.PaymentSystems[i], r->PaymentSystems[i])) return false;
    }
    return true;
}

// Copying a setting also copies its shared pointer to the server; it is cleared so that the copy
// does not keep a listener alive.
std::vector<ServerSetting> DeepCopy(const std::vector<ServerSetting>& list) {
    std::vector<ServerSetting> copy = list;
    for (auto& s : copy) s.Server.reset();
    return copy;
}

// Closes the ports one after another, each waiting for its requests in progress. The entries stay
// in the list with their stopped servers; the caller replaces or clears them. A null server is a
// port that StartServer refused.
void StopServers() {
    for (auto& s : running()) {
        if (!s.Server) continue;
        logging::Info("Closing port: " + s.Port);
        s.Server->Stop();
    }
}

// Returns before the port is open: opening happens on the listener thread, and its failure shows
// later through Failed(). Null means an entry's name is not in the table; then the whole port
// stays closed, its other entries included. The handlers keep a reference to the ledger, which
// must outlive them.
std::shared_ptr<AgentServer> StartServer(ledger::Ledger& ledger, const ServerSetting& setting) {
    auto root = std::make_shared<http::Router>();
    root->Use(BasicMiddleware);
    const http::RouteOptions onLoop{http::kSmallBodyLimit, true, nullptr, {}};  // they only log
    root->SetNotFound(notFound, onLoop);
    root->SetMethodNotAllowed(methodNotAllowed, onLoop);
    http::Router& osmp = root->Sub(std::string(kPrefix));
    // Each entry's route and the path it is served at: its "Custom URL", or
    // its row's default path.
    struct Route {
        const NameTableRow* row;
        std::string path;
        bool custom;
    };
    std::vector<Route> routes;
    for (const auto& ps : setting.PaymentSystems) {
        const NameTableRow* row = findRow(ps.Name);
        if (!row) {
            logging::Error("Unknown terminal payment system");
            return nullptr;
        }
        const std::string customURL = ps.Find(kItemCustomURL);
        // The full path is stored in both cases, so a custom URL that equals another entry's
        // default path is recognised as the same route below. Each entry adds exactly one route,
        // which keeps the indexes of routes and setting.PaymentSystems aligned.
        routes.push_back({row, customURL.empty() ? std::string(kPrefix) + std::string(row->path) : customURL,
                          !customURL.empty()});
    }
    const bool checked = ChecksClientCertificate(setting);
    for (size_t i = 0; i < routes.size(); ++i) {
        const Route& route = routes[i];
        // The listener as the protocols see it (osmp::PeerAllowed): the port,
        // whether it checked a client certificate, and the entries that opened
        // this route. Where two entries of the port give one path, the first
        // registration serves it, for both: each of them must allow.
        auto openedBy = std::make_shared<core::PaymentSystems>();
        // Sberbank and SberbankV2 on one port without custom URLs both give GET on the same path,
        // so the list holds both entries whichever registration serves. The same path with another
        // method is a separate route.
        for (size_t j = 0; j < routes.size(); ++j)
            if (routes[j].path == route.path && routes[j].row->method == route.row->method)
                openedBy->push_back(setting.PaymentSystems[j]);
        osmp::AgentListener listener{setting.Port, checked, std::move(openedBy)};
        http::Handler handler = [&ledger, listener = std::move(listener), serve = route.row->handler](
                                    http::Request& req, http::Response& resp) {
            // Set before the protocol runs, because its peer check reads the listener from the
            // request's context.
            req.context[osmp::kAgentListenerKey] = listener;
            serve(ledger, req, resp);
        };
        // A null tooLarge makes an empty handler: the empty 200.
        const http::RouteOptions options =
            route.row->document ? AgentDocumentRoute(route.row->tooLarge) : http::RouteOptions{};
        if (route.custom)
            root->Handle(route.path, {std::string(route.row->method)}, std::move(handler), options);
        else
            osmp.Handle(route.path, {std::string(route.row->method)}, std::move(handler), options);
    }
    auto server = std::make_shared<AgentServer>(root);
    // The task gets its own copy, as the list holding the setting may change while the thread
    // runs. The server pointer and the entries are dropped from it; the log needs only the
    // entries' names, passed as text.
    ServerSetting values = setting;
    values.Server.reset();
    values.PaymentSystems.clear();
    server->Start([values, entries = entriesOf(setting)](http::Server& http) {
        return listenTask(values, entries, http);
    });
    return server;
}

void RestartServers(ledger::Ledger& ledger, const std::vector<ServerSetting>& newSettings) {
    if (newSettings.empty()) {
        // An empty list closes every port and leaves nothing for a later retry.
        StopServers();
        running().clear();
        return;
    }
    if (running().empty()) {
        logging::Info("Opening additional terminal payments ports");
    } else {
        logging::Info("Was found new settings, additional terminal payments ports will be reopened");
        // The old listeners must be closed before the new ones open, since a port present in both
        // lists could not be bound while still in use. One changed entry therefore reopens all the
        // ports.
        StopServers();
    }
    running() = DeepCopy(newSettings);
    // The server is stored in the running list, where later stops and retries find it; a refused
    // port stays there with a null server.
    for (auto& s : running()) s.Server = StartServer(ledger, s);
}

void SetNewOSMPSettings(ledger::Ledger& ledger, const core::PaymentSystems& list) {
    std::lock_guard<std::mutex> lock(g_apply);
    {
        // The lock ends with this block because the AgentServer constructor takes the same mutex
        // further down. A stop that begins after this check is caught by that constructor.
        std::lock_guard lk(g_live_mu);
        if (g_stopping) return;
    }
    // The warnings look at the whole list, before the entries not served on agent ports are
    // filtered out.
    osmp::WarnAgentsWithoutPeerList(list);
    osmp::WarnAgentAccessThatCannotApply(list);
    core::PaymentSystems served;
    for (const auto& ps : list)
        if (CheckPS(ps)) served.push_back(ps);
    std::vector<ServerSetting> prepared;
    // A list with conflicting TLS settings changes nothing: the ports already running go on with
    // the previous settings.
    if (!PrepareServerSettings(served, prepared, nullptr)) return;
    if (CompareSettings(prepared, running())) {
        RetryFailedServers(ledger);
        return;
    }
    RestartServers(ledger, prepared);
}

// Reopens only the ports whose listener reported failure, leaving the others undisturbed. A port
// refused for an unknown name has no server and is skipped; it is tried again only when the
// settings change.
void RetryFailedServers(ledger::Ledger& ledger) {
    for (auto& s : running()) {
        if (!s.Server || !s.Server->Failed()) continue;
        logging::Info("Opening again agent port " + s.Port + " of " + entriesOf(s));
        s.Server.reset();  // its listener task has ended
        s.Server = StartServer(ledger, s);
    }
}

// The thread is detached and loops for the life of the process, so the ledger must last as long.
// It shares ownership of the channel, which stays alive even if the caller drops it. Lists are
// applied one by one on this thread.
std::shared_ptr<core::SettingsChannel> Init(ledger::Ledger& ledger) {
    auto channel = std::make_shared<core::SettingsChannel>();
    std::thread([&ledger, channel] {
        logging::PrepareThread("agent settings");
        for (;;) SetNewOSMPSettings(ledger, channel->Receive());
    }).detach();
    return channel;
}

}  // namespace osmp_server
