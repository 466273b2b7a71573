#include "app/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/osmp_server/server.hpp"
#include "app/cmdline.hpp"
#include "app/configure.hpp"
#include "app/routes.hpp"
#include "build_info.hpp"
#include "caches/captive/captive.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "core/client.hpp"
#include "db/begun_moves.hpp"
#include "db/database.hpp"
#include "db/init.hpp"
#include "db/instance_lock.hpp"
#include "db/orders.hpp"
#include "db/unsent_credits.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "log/log.hpp"
#include "payments/payments.hpp"
#include "portal/oauth.hpp"
#include "runtime/phases.hpp"
#include "session/session.hpp"
#include "stats/report_cache.hpp"
#include "text/strconv.hpp"
#include "tschat/hub.hpp"
#include "wal/file_lock.hpp"

namespace app {

namespace {

// The settings read at start, after the configuration file was loaded.
config::Settings g_settings;

void initLogging() {
    std::string path = g_settings.server.log_file_path;
    if (path == "console") {
        logging::SetupConsole();
    } else {
        std::string file = path + "customer_portal.log";
        std::string error;
        if (!logging::SetupFile(file, &error)) {
            logging::StartupError("log_file_path: the log file " + file + " cannot be opened: " + error +
                                  "; not started");
            logging::Fatal("Error when create log file in path: " + file);
        }
    }
    logging::Info("Logging started");
}

// The keys of the configuration file that no part reads: a typing error
// (api_prot) would otherwise leave its setting unset without a word.
void warnUnknownKeys(const std::string& file, const std::vector<std::string>& keys) {
    std::vector<std::string> warned;
    for (const auto& key : keys) {
        if (config::IsKnownKey(key) || std::find(warned.begin(), warned.end(), key) != warned.end()) continue;
        warned.push_back(key);
        logging::Warn("Unknown setting " + key + " in the configuration file " + file + ": not used");
    }
}

// A TCP port: a whole number from 1 to 65535, digits only.
bool isPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

// The settings without which the server cannot do its work: a main listener
// on a port of its own choosing (0 or none would be a random one) and the
// core's address. Each one missing or wrong is named; then exit code 1.
void checkRequiredSettings() {
    bool ok = true;
    auto refuse = [&ok](const std::string& line) {
        logging::StartupError(line + "; not started");
        ok = false;
    };
    auto port = [&refuse](const char* key, const std::string& value, const char* what) {
        if (value.empty())
            refuse(std::string(key) + " is not set: " + what + " has no port");
        else if (!isPort(value))
            refuse(std::string(key) + " is not a port (a whole number from 1 to 65535): " + value);
    };
    port("api_port", g_settings.server.api_port, "the main listener");
    if (g_settings.core.rest_api_host.empty()) refuse("core_rest_api_host is not set: the core has no address");
    port("core_rest_api_port", g_settings.core.rest_api_port, "the core's address");
    if (!ok) logging::Exit(1);
}

using Clock = std::chrono::steady_clock;

// The HTTP servers' time-outs and workers.
void configureServers() {
    http::ServerSettings settings;
    settings.header_timeout = std::chrono::seconds(
        config::WholeNumber("http_header_timeout", g_settings.server.header_timeout, 60, 1, 86400));
    settings.idle_timeout = std::chrono::seconds(
        config::WholeNumber("http_idle_timeout", g_settings.server.idle_timeout, 120, 1, 86400));
    settings.body_timeout = std::chrono::seconds(
        config::WholeNumber("http_body_timeout", g_settings.server.body_timeout, 60, 1, 86400));
    settings.write_timeout = std::chrono::seconds(
        config::WholeNumber("http_write_timeout", g_settings.server.write_timeout, 60, 1, 86400));
    settings.max_workers = static_cast<size_t>(
        config::WholeNumber("http_max_workers", g_settings.server.max_workers, 1024, 1, 100000));
    http::Configure(settings);
}

std::string limitText(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

// Every connection holds a descriptor: the soft limit on open files (often
// 1,024) is raised to the hard one, which only the administrator sets.
void raiseOpenFilesLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logging::Error(std::string("Open files limit not read: ") + std::strerror(errno));
        return;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            logging::Warn("Open files limit not raised to " + limitText(limit.rlim_max) + ": " +
                          std::strerror(errno));
        }
    }
    logging::Info("Open files limit: soft " + limitText(limit.rlim_cur) + ", hard " + limitText(limit.rlim_max));
}

// How long a server waits for another to let go of the hold file and of
// the database: instance_lock_wait seconds.
std::chrono::seconds lockWait() {
    static const std::chrono::seconds wait(
        config::WholeNumber("instance_lock_wait", g_settings.server.instance_lock_wait, 60, 0, 86400));
    return wait;
}

// One server per hold file: an exclusive lock on the file beside it
// ("<hold file>.lock": the hold file itself is renamed over at each rewrite),
// taken before the instance lock and held for the life of the process. A
// second server on the same file waits for it up to instance_lock_wait
// seconds, then ends with code 1 (a restart on one host thus overlaps the
// graceful stop of the server before it). A lock file that cannot be opened
// is left to the hold file's own check, which names the folder's fault.
void lockHoldFile() {
    const std::string holdFile = payments::HoldFilePath();
    if (holdFile.empty()) return;
    const std::string lockFile = holdFile + ".lock";
    std::string error;
    if (wal::LockFileExclusive(
            lockFile, lockWait(),
            [&] {
                logging::Warn("The hold file " + holdFile + " is in use by another server (its lock file " +
                              lockFile + " is held): waiting up to " + std::to_string(lockWait().count()) + " s");
            },
            &error) != wal::FileLockResult::Busy)
        return;
    logging::StartupError("payment_orders_hold_file: the hold file " + holdFile + " is in use by another server: its "
                          "lock file " + lockFile + " was not free within " + std::to_string(lockWait().count()) +
                          " s; not started");
    logging::Exit(1);
}

// One server per billing database: its instance lock, held for the life of
// the process, waited for up to instance_lock_wait seconds (a restart thus
// overlaps the graceful stop of the server before it). Not had in time: exit
// code 3. Lost later and not taken again: no credit or reversal goes out.
void takeInstanceLock(ledger::Ledger& orders) {
    const db::Options options = db::SettingsOptions();
    const std::chrono::seconds wait = lockWait();
    // Kept for the life of the process: no exit handler lets it go before the end.
    static auto* held = new std::unique_ptr<db::InstanceLock>();
    std::string error;
    unsigned code = 0;
    switch (db::InstanceLock::Take(
        options, wait,
        [orders = &orders](db::InstanceLockChange change, const std::string& reason) {
            ledger::StopMoves(*orders, change == db::InstanceLockChange::TakenAgain ? "" : reason,
                              change == db::InstanceLockChange::GivenUp);
        },
        *held, &error, &code)) {
        case db::InstanceLockResult::Taken:
            return;
        case db::InstanceLockResult::Busy:
            logging::StartupError("Database " + options.database + " is in use by another server: its instance "
                                  "lock was not free within " + std::to_string(wait.count()) + " s; not started");
            logging::Exit(3);
        case db::InstanceLockResult::NoFence:
            logging::StartupError("Database " + options.database + ": " + error +
                                  " (is deploy/schema.sql loaded?); not started");
            logging::Exit(3);
        case db::InstanceLockResult::Failed:
            logging::Info("Not possible to setup connection with database");
            logging::Info(error);
            logging::StartupError(db::ConnectFailureText(options, code, error));
            logging::Exit(3);
    }
}

// The hold file, once the instance lock is held: read, and rewritten to prove
// that credits can be made durable there; no start when it cannot.
void initOrderHolds(ledger::Ledger& orders) {
    std::string refusal;
    if (ledger::Start(orders, payments::HoldFilePath(), payments::CurrentSettings()->hold_file.has_value(),
                               &refusal))
        return;
    logging::StartupError(refusal);
    logging::Exit(1);
}

// ---- Agent ports --------------------------------------------------------------

// The payment-system lists on their way from the settings reloader to the
// agent servers. The reloader starts with the core client, before the
// database is open; the agent ports open only once the start-up has resolved
// the order intents of an earlier run: until then the last list received
// waits here, and the first one to wait is logged.
class AgentPortsGate {
public:
    explicit AgentPortsGate(std::shared_ptr<core::SettingsChannel> agents)
        : in_(std::make_shared<core::SettingsChannel>()), agents_(std::move(agents)) {
        std::thread([this] {
            logging::PrepareThread("agent settings gate");
            for (;;) {
                core::PaymentSystems list = in_->Receive();
                std::lock_guard<std::mutex> lock(mu_);
                if (!open_) {
                    if (!waiting_)
                        logging::Info("Additional terminal payments ports wait for the start-up to resolve the "
                                      "payment order intents");
                    waiting_ = std::move(list);
                    continue;
                }
                // Under the lock: no list overtakes the one Open hands on.
                agents_->Send(std::move(list));
            }
        }).detach();
    }

    // The channel the reloader sends on.
    std::shared_ptr<core::SettingsChannel> Channel() const { return in_; }

    // From now on every list goes on to the agent servers, the one waiting first.
    void Open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        if (waiting_) agents_->Send(std::move(*waiting_));
        waiting_.reset();
    }

private:
    std::shared_ptr<core::SettingsChannel> in_;
    std::shared_ptr<core::SettingsChannel> agents_;
    std::mutex mu_;
    bool open_ = false;                            // under mu_
    std::optional<core::PaymentSystems> waiting_;  // under mu_
};

// ---- Signals ----------------------------------------------------------------

// Signals are handed by their handler to one thread through a pipe:
// SIGHUP and SIGUSR1 reopen the log file (a rotation moved it), SIGTERM and
// SIGINT, once the server listens, begin the graceful stop.
int g_signalPipe[2] = {-1, -1};
std::mutex g_stopMu;
std::function<void()> g_stop;  // under g_stopMu; run once
std::atomic<bool> g_stopping{false};
std::atomic<Clock::rep> g_stopDeadline{0};

extern "C" void onSignal(int signo) {
    const unsigned char b = static_cast<unsigned char>(signo);
    const int saved = errno;
    if (::write(g_signalPipe[1], &b, 1) < 0) {
        // nothing to do: the pipe is full of signals not yet handled
    }
    errno = saved;
}

void handleWith(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signo, &action, nullptr);
}

// After logrotate moved the file (create, postrotate kill -USR1 or -HUP): the
// lines go to a new file under the configured name. With copytruncate
// nothing needs to be done (the file is written O_APPEND), and a signal is
// harmless all the same.
void reopenLog() {
    const std::string path = logging::FilePath();
    if (path.empty()) {
        logging::Info("Log reopening asked for: the log is not a file, nothing reopened");
        return;
    }
    std::string error;
    if (logging::Reopen(&error))
        logging::Info("Log file reopened: " + path);
    else
        logging::Error("Log file " + path + " not reopened: " + error + "; the lines go on to the file opened before");
}

// The reopenings asked for and not yet begun; the thread that does them.
// A reopening waits for the writer to write the lines before it: it runs on
// a thread of its own, so that the signal thread never waits on the log (a
// SIGTERM that comes while the writer is held in a write begins the
// graceful stop all the same).
std::mutex g_reopenMu;
std::condition_variable g_reopenAsked;
bool g_reopenPending = false;  // under g_reopenMu

void askReopen() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            logging::PrepareThread("log reopener");
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(g_reopenMu);
                    g_reopenAsked.wait(lock, [] { return g_reopenPending; });
                    g_reopenPending = false;
                }
                reopenLog();
            }
        }).detach();
    });
    {
        std::lock_guard<std::mutex> lock(g_reopenMu);
        g_reopenPending = true;  // signals that come during one reopening make one more
    }
    g_reopenAsked.notify_one();
}

// Installed once logging is set up: from then on SIGHUP and SIGUSR1 reopen
// the log and never end the process; SIGUSR2 is ignored.
void watchSignals() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        logging::Error(std::string("Signals not watched: cannot create a pipe: ") + std::strerror(errno));
        return;
    }
    // The reading end blocks; the handler's end never does (a full pipe
    // already holds signals to handle).
    ::fcntl(g_signalPipe[0], F_SETFL, ::fcntl(g_signalPipe[0], F_GETFL) & ~O_NONBLOCK);
    std::thread([] {
        logging::PrepareThread("signals");
        for (;;) {
            unsigned char b;
            const ssize_t n = ::read(g_signalPipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (b == SIGHUP || b == SIGUSR1) {
                askReopen();
                continue;
            }
            std::function<void()> stop;
            {
                std::lock_guard<std::mutex> lock(g_stopMu);
                stop = std::move(g_stop);
                g_stop = nullptr;
            }
            if (stop) stop();
        }
    }).detach();
    ::signal(SIGUSR2, SIG_IGN);
    handleWith(SIGHUP, onSignal);
    handleWith(SIGUSR1, onSignal);
}

// SIGTERM and SIGINT run stop once, on the signal thread.
void watchStopSignals(std::function<void()> stop) {
    if (g_signalPipe[1] < 0) return;  // not watched: the signals keep their default action
    {
        std::lock_guard<std::mutex> lock(g_stopMu);
        g_stop = std::move(stop);
    }
    handleWith(SIGTERM, onSignal);
    handleWith(SIGINT, onSignal);
}

// ---- Graceful stop ----------------------------------------------------------

// Every listener stops accepting, idle connections and chat sockets are
// closed, requests in progress go on until the deadline.
void beginStop(http::Server& server, ledger::Ledger& orders, std::chrono::seconds grace) {
    logging::Info("Shutting down");
    const Clock::time_point deadline = Clock::now() + grace;
    g_stopDeadline = deadline.time_since_epoch().count();
    g_stopping = true;
    server.BeginShutdown();
    osmp_server::BeginShutdown();
    http::ws::CloseAll(deadline);
    // The ledger's writer and the checkers finish the order or charge under
    // way and take up no other.
    ledger::BeginStop(orders);
    payments::StopForShutdown(orders);
}

// Waits for the requests in progress and the checkers' work under way until
// the deadline, then ends the process with code 0. A request or credit still
// running then is left unanswered: a credit it had sent is held by the order
// holds like any other whose reply never came.
[[noreturn]] void finishStop(http::Server& server, ledger::Ledger& orders) {
    const Clock::time_point deadline{Clock::duration(g_stopDeadline.load())};
    bool done = server.WaitStopped(deadline);
    done = osmp_server::WaitStopped(deadline) && done;
    done = http::ws::WaitAllClosed(deadline) && done;
    done = payments::WaitStopped(deadline) && done;
    if (!done) logging::Warn("Stopping with requests still in progress: the grace period is over");
    ledger::Stop(orders);  // hands on what is held not sent, writes the closing lines queued
    runtime::phases::Report();
    logging::Info("Stopped");
    std::fflush(nullptr);
    logging::Exit(0);  // every line written, then no exit handler runs beside requests still going
}

}  // namespace

std::shared_ptr<const ledger::Billing> LiveBilling() {
    auto billing = std::make_shared<ledger::Billing>();
    billing->postPayment = core::PostPayment;
    billing->coreReachable = core::Reachable;
    billing->foldTextKey = db::FoldTextKey;
    billing->endSession = [](const std::string& mark, std::string* error) {
        return db::Handle()->EndSession(mark, error);
    };
    billing->endEarlierOrderInserts = db::EndEarlierOrderInserts;
    billing->selectPaymentOrder = db::SelectPaymentOrder;
    billing->selectPaymentOrderTransactionID = db::SelectPaymentOrderTransactionID;
    billing->updatePaymentOrderFrom = db::UpdatePaymentOrderFrom;
    billing->storeUnsentCredit = db::StoreUnsentCredit;
    billing->waitingUnsentCredits = db::WaitingUnsentCredits;
    billing->unsentCreditClaimant = db::UnsentCreditClaimant;
    billing->claimUnsentCredit = db::ClaimUnsentCredit;
    billing->releaseUnsentCredit = db::ReleaseUnsentCredit;
    billing->recordCoreRefusal = db::RecordCoreRefusal;
    billing->coreRefusalOf = db::CoreRefusalOf;
    billing->beginMove = db::BeginMove;
    billing->endMove = db::EndMove;
    billing->endSettledMoves = db::EndSettledMoves;
    billing->openMovesOfOthers = db::OpenMovesOfOthers;
    return billing;
}

int Main(int argc, char** argv) {
    logging::PrepareThread("main");
    captive::Init();
    tschat::Init();
    portal::InitOAuthSecret(config::Get("SESSION_SECRET"));  // from the process environment, before the file is loaded

    std::vector<std::string> args(argv + 1, argv + argc);
    CommandLine cmd;
    std::string error;
    if (!ParseCommandLine(args, cmd, &error)) {
        if (!error.empty()) std::cerr << error << "\n";
        std::cerr << Usage(argc > 0 ? argv[0] : "customer_portal");
        return 2;
    }
    if (cmd.version) {
        std::cout << VersionText() << std::flush;
        return 0;
    }
    std::vector<std::string> fileKeys;
    if (!config::LoadFile(cmd.config_path, &error, &fileKeys)) {
        std::cout << "Error when open config file in path: " << cmd.config_path << std::endl;
        logging::StartupError("The configuration file " + cmd.config_path + " (-c) cannot be read: " + error +
                              "; not started");
        return 1;
    }
    g_settings = config::FromEnvironment();

    initLogging();
    logging::InstallExitHandlers();
    // A file that reaches the process's size limit fails its write (EFBIG)
    // instead of ending the process: a hold-file line not written then stops
    // the credits, as any failed write of it does.
    ::signal(SIGXFSZ, SIG_IGN);
    watchSignals();
    warnUnknownKeys(cmd.config_path, fileKeys);
    Configure(g_settings);
    checkRequiredSettings();
    raiseOpenFilesLimit();
    lockHoldFile();
    // The ledger of the orders' money, for the life of the process: handed to
    // online payments and the agents (the route table binds it into their
    // handlers) before anything of them runs, then loaded from the hold file.
    auto* orders = new ledger::Ledger({.billing = LiveBilling()});
    takeInstanceLock(*orders);
    initOrderHolds(*orders);

    // Never destroyed: its thread runs for the life of the process.
    auto* agentPorts = new AgentPortsGate(osmp_server::Init(*orders));
    core::Init({agentPorts->Channel()});
    db::Init();
    ledger::Resolve(*orders);
    agentPorts->Open();
    captive::FillCacheUsers();
    stats::Init();

    payments::Init(*orders);
    payments::StartHeldOrdersWriter(*orders);

    auto router = InitRouting(*orders);
    portal::Init();
    configureServers();
    const std::chrono::seconds grace(
        config::WholeNumber("shutdown_grace_seconds", g_settings.server.shutdown_grace, 30, 0, 86400));

    logging::Info(std::string("Customer portal started: ") + BuildVersion);

    auto server = std::make_shared<http::Server>(std::shared_ptr<const http::Router>(router), portal::updateConnection);
    if (!server->Listen(g_settings.server.api_ip, g_settings.server.api_port, &error)) {
        logging::StartupError("api_ip, api_port: the main listener on " + g_settings.server.api_ip + ":" +
                              g_settings.server.api_port + " cannot be opened: " + error + "; not started");
        logging::Fatal(error);
    }
    watchStopSignals([server, orders, grace] { beginStop(*server, *orders, grace); });
    error = server->Serve();
    if (!g_stopping) {
        logging::StartupError("The main listener ended: " + error);
        logging::Fatal(error);
    }
    finishStop(*server, *orders);
}

}  // namespace app
