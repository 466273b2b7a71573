#include "core/client.hpp"

#include <ctime>
#include <mutex>

#include "config/config.hpp"
#include "core/settings.hpp"
#include "http/client.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace core {

namespace {

std::string g_core_rest_api;
SettingsChannels g_channels;

}  // namespace

void SetBaseAddress(const std::string& host, const std::string& port) {
    g_core_rest_api = "http://" + host + ":" + port + "/api";
}

std::string CoreRestApi() { return g_core_rest_api; }

const SettingsChannels& ReloadSettingsChannels() { return g_channels; }

void SetReloadSettingsChannels(SettingsChannels channels) { g_channels = std::move(channels); }

void Init(SettingsChannels channels) {
    SetReloadSettingsChannels(std::move(channels));
    SetBaseAddress(config::Get("core_rest_api_host"), config::Get("core_rest_api_port"));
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
    req.headers.push_back({"Cookie", "token=" + config::Get("core_token")});
    if (body) {
        req.body = *body;
        req.has_body = true;
    }
    // No time-out of our own; keep-alive probes notice a core that went away.
    req.tcp_keepalive = true;
    http::ClientResult res = http::Do(req);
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

Result coreRequest(const std::string& body, const std::string& path) { return Frame("POST", path, &body); }

Result coreDeleteRequest(const std::string& path) { return Frame("DELETE", path, nullptr); }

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

}  // namespace core
