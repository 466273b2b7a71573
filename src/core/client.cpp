#include "core/client.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>

#include "core/settings.hpp"
#include "http/client.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "sys/wall_clock.hpp"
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

// A gateway's word that it could not finish the request (502 Bad Gateway,
// 504 Gateway Timeout): the core behind it may have carried it out all the same.
bool gatewayFailure(int status) { return status == 502 || status == 504; }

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
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sys::UnixSeconds())));
}

Exchange Send(const std::string& method, const std::string& path, const std::string* body, long timeoutMs) {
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
    if (timeoutMs > 0) {
        req.timeout_ms = std::min(req.timeout_ms, timeoutMs);
        req.connect_timeout_ms = std::min(req.connect_timeout_ms, timeoutMs);
    }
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
        return PaymentOutcome::NotReached;
    }
    Exchange ex = Send("POST", "/tariffing/payments", &body);
    // The core took the payment once it answered 200, even if the body broke off.
    if (ex.status == 200) return PaymentOutcome::Accepted;
    if (ex.status == 0) {
        logging::Info(ex.error);
        return ex.maybe_sent ? PaymentOutcome::Unknown : PaymentOutcome::NotReached;
    }
    logging::Error("Failed send payment to core: " + ex.body);
    if (gatewayFailure(ex.status)) {
        // The core may have applied it before the gateway gave up: unknown.
        logging::Error("Payment answered " + std::to_string(ex.status) +
                       " by a gateway before the core: it may have been applied, its outcome is unknown");
        return PaymentOutcome::Unknown;
    }
    return PaymentOutcome::Refused;
}

bool Reachable() {
    // Asked something that moves no money: a core whose port is open but
    // whose application does not answer yet closes the connection or lets it
    // hang; a balancer or gateway in front of one that is down, or an
    // application that fails, answers a 5xx status. Any other whole reply is
    // the application's own.
    constexpr long kProbeMs = 10000;
    const Exchange ex = Send("GET", kPaymentSystemsPath, nullptr, kProbeMs);
    if (ex.ok && ex.status > 0 && ex.status < 500) return true;
    logging::Debug("Core not reached: " + (ex.status == 0 ? ex.error : "status " + std::to_string(ex.status)));
    return false;
}

bool SendPayment(const CorePayment& payment) { return PostPayment(payment) == PaymentOutcome::Accepted; }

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
