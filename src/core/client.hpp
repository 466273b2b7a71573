#pragma once
// Client of the Orvex core's REST API: the request frame every core
// operation follows, and the crediting call SendPayment.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "concurrent/channel.hpp"
#include "config/settings.hpp"
#include "dictionary/payment_system.hpp"
#include "json/fields.hpp"

namespace core {

using SettingsChannel = concurrent::Channel<PaymentSystems>;
using SettingsChannels = std::vector<std::shared_ptr<SettingsChannel>>;

// One credit (positive amount) or reversal (negative amount).
struct CorePayment {
    int64_t AccountID = 0;
    double PaymentIncurrency = 0;
    int64_t CurrencyID = 0;
    int32_t ActualDate = 0;
    int64_t BurnTime = 0;
    int64_t Method = 0;
    std::string AdminComment;
    std::string Comment;
    std::string PaymentExtNumber;
    int64_t PaymentToInvoice = 0;
    int64_t TurnOnInet = 0;
};

JSON_FIELDS(CorePayment) {
    v("account_id", s.AccountID);
    v("payment_incurrency", s.PaymentIncurrency);
    v("currency_id", s.CurrencyID);
    v("actual_date", s.ActualDate);
    v("burn_time", s.BurnTime);
    v("method", s.Method);
    v("admin_comment", s.AdminComment);
    v("comment", s.Comment);
    v("payment_ext_number", s.PaymentExtNumber);
    v("payment_to_invoice", s.PaymentToInvoice);
    v("turn_on_inet", s.TurnOnInet);
}

// The core's reply to a refused request.
struct ErrorFromCore {
    std::string Error;
};

JSON_FIELDS(ErrorFromCore) { v("error", s.Error); }

// The standard result of a core operation: success carries "OK"; failure the
// core's message or "Connection with core not available".
struct Result {
    bool ok = false;
    std::string message;
};

inline constexpr const char* kConnectionNotAvailable = "Connection with core not available";

// Keeps the core's settings (token, time-out, address, reload delay). Called
// before Init and before any request; calling it again replaces the record.
void Configure(const config::CoreSettings& settings);
// The record last handed to Configure.
std::shared_ptr<const config::CoreSettings> CurrentSettings();
// Fixes the base address from core_rest_api_host and core_rest_api_port,
// keeps the reload channels and starts the payment-system settings reloader.
void Init(SettingsChannels channels);
// Sets the base address only (tests and tools that need no reloader).
void SetBaseAddress(const std::string& host, const std::string& port);
// "http://<host>:<port>/api".
std::string CoreRestApi();
const SettingsChannels& ReloadSettingsChannels();
// Replaces the reload channels (Init does this; tests use it without the reloader).
void SetReloadSettingsChannels(SettingsChannels channels);

// The current time in Unix seconds cut to 32 bits, as the core's actual_date.
int32_t ActualDateNow();

// One exchange with the core: the method, the base address followed by the
// path (and query), the body if any, and the header Cookie "token=<core_token>"
// as the only header. ok is false when no whole reply arrived (error set),
// also when none came within core_request_timeout seconds. Connections to the
// core are kept open and reused; a request is never sent twice. timeoutMs
// (above 0) shortens the time-out (and the connection's) to that.
struct Exchange {
    bool ok = false;
    bool maybe_sent = false;  // no reply, but the request may have reached the core
    std::string error;
    int status = 0;  // also without ok: a reply whose body broke off (0: no reply at all)
    std::string body;
};
Exchange Send(const std::string& method, const std::string& path, const std::string* body, long timeoutMs = 0);

// The core's list of payment systems (GET): the settings load, and the
// question that proves the core answers.
inline constexpr const char* kPaymentSystemsPath = "/settings/payment_systems";

// The request frame: status 200 is success "OK"; another status is a failure
// with the reply's `error` member (logged at Error); no reply is a failure with
// "Connection with core not available" (the transport error logged at Error).
Result Frame(const std::string& method, const std::string& path, const std::string* body);

Result CoreRequest(const std::string& body, const std::string& path);
Result CoreDeleteRequest(const std::string& path);

// What became of a payment posted to the core.
enum class PaymentOutcome {
    Accepted,    // status 200: credited
    Refused,     // another status (not 502 or 504): not credited
    NotReached,  // never reached the core (no connection, or a body that cannot be written)
    Unknown,     // sent, but no reply, or a gateway's 502 or 504 in its place (or begun by another server,
                 // its outcome not recorded): it may or may not have been credited; never send it again
    NotBegun,    // our own refusal: credits stopped, the hold file failed, or no worker free; nothing
                 // was sent and nothing written for it
};

// Posts the payment to /tariffing/payments.
PaymentOutcome PostPayment(const CorePayment& payment);

// Whether the core's application answers now: GET /settings/payment_systems
// answered whole within 10 seconds (or core_request_timeout, when shorter)
// with a status below 500 (200 as a rule; a 5xx is a gateway's or a failing
// application's); nothing that moves money is sent. Asked before credits held back are
// begun, so that none is begun while the core is down or only its port is
// open.
bool Reachable();

// The credit of an order held not sent (ledger::Transfer) as the
// hold file keeps it, and back (false: not such a text).
std::string HeldCredit(const CorePayment& payment);
bool ReadHeldCredit(const std::string& text, CorePayment& out);

// The seconds a core request may take: core_request_timeout, a whole number
// from 1 to 86400; anything else (logged at Error once) gives 60.
long RequestTimeoutSeconds();
// True only when the core answered 200 (PostPayment == Accepted).
bool SendPayment(const CorePayment& payment);

}  // namespace core
