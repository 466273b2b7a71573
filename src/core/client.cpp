#include "core/client.hpp"

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/settings.hpp"
#include "http/client.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"
#include "text/strconv.hpp"

namespace core {

namespace {

std::string g_core_rest_api;
SettingsChannels g_channels;

constexpr long kDefaultTimeoutSeconds = 60;

// The record with its time-out checked once; a bad one's Error line is written
// when a request uses it.
config::Shared<config::WithTimeout<config::CoreSettings, kDefaultTimeoutSeconds>> g_settings;

// Kept-alive connections to the core: as many as requests run at once, up to
// this many idle ones between bursts.
http::ClientPool& corePool() {
    // Never destroyed: requests may still run on other threads at exit.
    static auto* pool = new http::ClientPool(64, 30);
    return *pool;
}

}  // namespace

void SetBaseAddress(const std::string& host, const std::string& port) {
    g_core_rest_api = "http://" + host + ":" + port + "/api";
}

std::string CoreRestApi() { return g_core_rest_api; }

const SettingsChannels& ReloadSettingsChannels() { return g_channels; }

void SetReloadSettingsChannels(SettingsChannels channels) { g_channels = std::move(channels); }

void Configure(const config::CoreSettings& settings) {
    g_settings.Set({settings, settings.request_timeout});
}

// The kept record's own: valid for the process's life (see config::Shared).
std::shared_ptr<const config::CoreSettings> CurrentSettings() {
    return std::shared_ptr<const config::CoreSettings>(std::shared_ptr<const config::CoreSettings>(), g_settings.Get()->settings.get());
}

void Init(SettingsChannels channels) {
    SetReloadSettingsChannels(std::move(channels));
    const auto settings = CurrentSettings();
    SetBaseAddress(settings->rest_api_host, settings->rest_api_port);
    StartSettingsReloader();
    logging::Info("Core module started");
}

int32_t ActualDateNow() {
    // Keep the low 32 bits, read as a signed number, as the core expects.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr))));
}

Exchange Send(const std::string& method, const std::string& path, const std::string* body) {
    http::ClientRequest req;
    req.method = method;
    req.url = g_core_rest_api + path;
    const auto held = g_settings.Get();
    req.headers.push_back({"Cookie", "token=" + held->settings->token});
    if (body) {
        req.body = *body;
        req.has_body = true;
    }
    // Keep-alive probes notice a core that went away between requests.
    req.tcp_keepalive = true;
    req.timeout_ms = RequestTimeoutSeconds() * 1000;
    http::ClientResult res = corePool().Do(req);
    Exchange out;
    out.ok = res.ok;
    out.maybe_sent = res.maybe_sent;
    out.error = res.error;
    out.status = res.response.status;
    out.body = std::move(res.response.body);
    return out;
}

Result Frame(const std::string& method, const std::string& path, const std::string* body) {
    Exchange ex = Send(method, path, body);
    // 200 is success whatever follows: the body is not read.
    if (ex.status == 200) return {true, "OK"};
    if (ex.status == 0) {
        logging::Error(ex.error);
        return {false, kConnectionNotAvailable};
    }
    // A refusal whose body broke off is read as far as it came.
    ErrorFromCore refusal;
    json::Unmarshal(ex.body, refusal, json::Mode::Lenient);
    logging::Error(refusal.Error);
    return {false, refusal.Error};
}

Result CoreRequest(const std::string& body, const std::string& path) { return Frame("POST", path, &body); }

Result CoreDeleteRequest(const std::string& path) { return Frame("DELETE", path, nullptr); }

PaymentOutcome PostPayment(const CorePayment& payment) {
    std::string body;
    std::string error;
    if (!json::Marshal(payment, body, &error)) {
        // A payment that cannot be written (an amount that is not a finite
        // number) is never posted: an empty body would leave its fate unclear.
        logging::Error("Failed send payment to core: " + error);
        return PaymentOutcome::NotSent;
    }
    Exchange ex = Send("POST", "/tariffing/payments", &body);
    // The core took the payment once it answered 200, even if the body broke off.
    if (ex.status == 200) return PaymentOutcome::Accepted;
    if (ex.status == 0) {
        logging::Info(ex.error);
        return ex.maybe_sent ? PaymentOutcome::Unknown : PaymentOutcome::NotSent;
    }
    logging::Error("Failed send payment to core: " + ex.body);
    return PaymentOutcome::Refused;
}

bool SendPayment(const CorePayment& payment) { return PostPayment(payment) == PaymentOutcome::Accepted; }

namespace {

PaymentOutcome postOrderPaymentHere(core::holds::Move move, int64_t orderID, const CorePayment& payment,
                                    const std::function<bool()>* claim) {
    using core::holds::Kind;
    using core::holds::Move;
    if (!core::holds::BeginIntent(move, orderID)) return PaymentOutcome::NotBegun;
    if (claim && *claim && !(*claim)()) {
        core::holds::EndIntent(move, orderID);
        return PaymentOutcome::NotSent;
    }
    const PaymentOutcome outcome = PostPayment(payment);
    switch (outcome) {
        case PaymentOutcome::Accepted:
            core::holds::MarkAccepted(move, orderID);
            break;
        case PaymentOutcome::Unknown:
            core::holds::Set(move == Move::Credit ? Kind::CreditUnknown : Kind::ReversalUnknown, orderID);
            break;
        case PaymentOutcome::Refused:
        case PaymentOutcome::NotSent:
        case PaymentOutcome::NotBegun:
            core::holds::EndIntent(move, orderID);
            break;
    }
    return outcome;
}

// How long a move that cannot begin waits before it looks again.
constexpr auto kNotBegunPause = std::chrono::milliseconds(20);

void pauseBeforeAnotherTry() {
    if (runtime::fiber::InFiber())
        runtime::fiber::Park([](runtime::fiber::Waker) {}, std::chrono::steady_clock::now() + kNotBegunPause,
                             runtime::fiber::WhileParked::GivePlace);
    else
        std::this_thread::sleep_for(kNotBegunPause);
}

}  // namespace

// The intent's sync and the call wait on a worker, not on an I/O loop (a core
// that hangs holds a worker, never a loop).
PaymentOutcome PostOrderPayment(core::holds::Move move, int64_t orderID, const CorePayment& payment,
                                std::chrono::steady_clock::time_point waitUntil, std::string* notBegun,
                                const std::function<bool()>* claim) {
    const std::string what = move == core::holds::Move::Credit ? "credit" : "reversal";
    const std::string ref = ", order id: " + std::to_string(orderID);
    // The intent's own refusal is logged where it is made.
    bool logged = false;
    // Marked while it waits; left marked when it gives up, for the caller
    // to hold it before a repeat could take it for a payment made.
    struct Waiting {
        bool credit;
        int64_t id;
        bool marked = false;
        bool keep = false;
        void mark() {
            if (credit && !marked) core::holds::CreditWaits(id, marked = true);
        }
        ~Waiting() {
            if (marked && !keep) core::holds::CreditWaits(id, false);
        }
    } waiting{move == core::holds::Move::Credit, orderID};
    for (;;) {
        core::holds::Bar bar = core::holds::MovesBarred();
        bool noWorker = false;
        if (bar.reason.empty()) {
            PaymentOutcome outcome = PaymentOutcome::NotBegun;
            if (!runtime::fiber::RunOffLoop([&] { outcome = postOrderPaymentHere(move, orderID, payment, claim); })) {
                noWorker = true;
            } else if (outcome != PaymentOutcome::NotBegun) {
                return outcome;
            } else {
                // Its intent was refused (and logged): credits stopped
                // meanwhile, or the file failed (or cannot be opened: that
                // lasts too).
                logged = true;
                bar = core::holds::MovesBarred();
                if (bar.reason.empty()) {
                    if (notBegun) *notBegun = "its intent could not be saved";
                    return outcome;
                }
            }
        }
        if (bar.lasting || std::chrono::steady_clock::now() + kNotBegunPause > waitUntil) {
            const std::string reason = noWorker ? "no worker free to send it" : bar.reason;
            waiting.keep = true;
            if (notBegun)
                *notBegun = reason;
            else if (!logged)
                logging::Error("Payment order " + what + " not sent to core" + (noWorker ? ", " : ": ") + reason + ref);
            return PaymentOutcome::NotBegun;
        }
        waiting.mark();
        pauseBeforeAnotherTry();
    }
}

std::string HeldCredit(const CorePayment& payment) {
    std::string text;
    json::Marshal(payment, text, nullptr);
    return text;
}

bool ReadHeldCredit(const std::string& text, CorePayment& out) {
    out = CorePayment{};
    return json::Unmarshal(text, out, json::Mode::Strict);
}

long RequestTimeoutSeconds() {
    const auto held = g_settings.Get();
    if (held->timeout.bad.empty()) return held->timeout.value;
    if (config::FirstReport(held.get(), "core_request_timeout"))
        logging::Error("Config param 'core_request_timeout' is not a whole number of seconds from 1 to 86400: '" +
                       held->timeout.bad + "', 60 is used");
    return kDefaultTimeoutSeconds;
}

}  // namespace core
