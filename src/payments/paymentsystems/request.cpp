/*
 * Gives the acquirers their common tools: provider addresses, HTTP requests, parameter encoding,
 * waiting orders and the JSON of the create step. The Do functions log the address, build the
 * request through ProviderRequest, which adds the CA file and the time-out, and end in Execute,
 * which checks the address, sends and fills the reply. Addresses, CA file and time-out come from
 * one shared record that Configure sets and that is read anew for each use. Failures are reported
 * by the return value; the senders also fill the error text when the caller passes a place for it.
 */
#include "payments/paymentsystems/request.hpp"

#include <cctype>
#include <cstdio>

#include "core/settings.hpp"
#include "db/database.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "log/redact.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/provider_names.hpp"
#include "session/session.hpp"
#include "text/strconv.hpp"

namespace paymentsystems {

namespace {

// The record with its time-out checked once; a bad one's Warn line is written
// at each use. A value that is no positive number of seconds would mean no
// bound at all: the default then.
config::Shared<config::WithTimeout<config::ProviderSettings, kDefaultProviderTimeoutSeconds>> g_settings;

// The cast is needed because isxdigit is undefined for negative char values other than EOF.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Why the address cannot be made into a request, or "" when it can: control
// bytes and broken percent escapes are refused before anything is sent.
std::string AddressError(const std::string& url) {
    for (size_t i = 0; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c < 0x20 || c == 0x7F) return "parse \"" + http::UrlForLog(url) + "\": invalid control character in URL";
        // The length is tested first so that the two following characters are read only when they
        // exist. "%41" passes; "%4" at the end and "%%41" are refused.
        if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])))
            return "parse \"" + http::UrlForLog(url) + "\": invalid URL escape";
    }
    return "";
}

// Which log level a failure gets.
struct Levels {
    // True logs the failure at Error, false at Info. The first flag is for a refused address, the
    // second for a failed exchange.
    bool buildAtError;
    bool sendAtError;
};

void LogAt(bool error, const std::string& text) {
    if (error) {
        logging::Error(text);
    } else {
        logging::Info(text);
    }
}

// Clears the reply first, so a failed call cannot leave an earlier answer in it. Success means
// only that the client reported ok: the HTTP status is not examined here, and the caller has to
// judge the body. The error pointer may be null.
bool Execute(const std::string& name, const http::ClientRequest& req, bool shared, Levels levels, std::string& reply,
             std::string* error) {
    reply.clear();
    std::string bad = AddressError(req.url);
    if (!bad.empty()) {
        LogAt(levels.buildAtError, bad);
        if (error) *error = bad;
        return false;
    }
    http::ClientResult result = shared ? http::DoShared(req) : http::Do(req);
    if (!result.ok) {
        LogAt(levels.sendAtError, result.error);
        if (error) *error = result.error;
        return false;
    }
    logging::Info(name + " response: " + result.response.body);
    // Moved out only after the log line has read it.
    reply = std::move(result.response.body);
    return true;
}

}  // namespace

void Configure(const config::ProviderSettings& settings) {
    g_settings.Set({settings, settings.timeout});
}

// The kept record's own: valid for the process's life (see config::Shared).
std::shared_ptr<const config::ProviderSettings> CurrentSettings() {
    // The aliasing constructor with an empty owner yields a pointer that counts no references and
    // deletes nothing. It stays valid only because the record itself is kept, so it must not be
    // used for a record with a shorter life.
    return std::shared_ptr<const config::ProviderSettings>(std::shared_ptr<const config::ProviderSettings>(), g_settings.Get()->settings.get());
}

http::ClientRequest ProviderRequest(const std::string& method, const std::string& url) {
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.ca_file = CurrentSettings()->ca_file;
    // Seconds to milliseconds: the largest accepted value, 86400, gives 86400000, which still fits
    // a 32-bit long.
    req.timeout_ms = ProviderTimeoutSeconds() * 1000;
    return req;
}

long ProviderTimeoutSeconds() {
    // Fetched once, so that the value, the rejected text and the report all belong to the same
    // record even if Configure replaces it meanwhile.
    const auto held = g_settings.Get();
    if (held->timeout.bad.empty()) return held->timeout.value;
    // FirstReport only decides whether the line is written; the default is returned either way.
    if (config::FirstReport(held.get(), "payment_providers_timeout"))
        logging::Warn("Config param 'payment_providers_timeout' is not a number of seconds from 1 to 86400: " +
                  held->timeout.bad + ", using " + std::to_string(kDefaultProviderTimeoutSeconds));
    return kDefaultProviderTimeoutSeconds;
}

std::string Encode(std::string_view value) { return http::QueryEscape(value); }

// Gives a member as text whatever its JSON type: "abc" in quotes yields abc, 12 yields 12, and an
// object yields its raw JSON. An absent member or a bare null yields nothing, while a quoted
// "null" is an ordinary value. A quoted text that cannot be decoded is returned raw, quotes
// included.
std::optional<std::string> RawMember(const json::Raw& member) {
    const std::string& text = member.text;
    if (text.empty() || text == "null") return std::nullopt;
    std::string value;
    if (text[0] == '"' && json::Unmarshal(text, value, json::Mode::Strict)) return value;
    return text;
}

std::string MinorUnits(double amount) {
    // %.0f rounds the exact binary value to the nearest whole number, a half
    // to the even one; 310 digits hold any finite double.
    char buf[400];
    // Rounding matters because the product is rarely exact: 19.99 * 100 is slightly below 1999 and
    // prints "1999", where cutting off the fraction would give 1998. An exact half such as 0.125 *
    // 100 = 12.5 prints "12".
    std::snprintf(buf, sizeof buf, "%.0f", amount * 100);
    return buf;
}

// Must run before the name is appended: it adds '&' only when a parameter is already there, so the
// text never starts with one.
void Params::separate() {
    if (!text_.empty()) text_.push_back('&');
}

// Only the value is encoded; the name is written as it stands. Parameters keep the order of the
// calls.
Params& Params::Add(std::string_view name, std::string_view value) {
    separate();
    text_.append(name).append("=").append(Encode(value));
    return *this;
}

// The value must already be in its final form: an '&' inside it would begin another parameter.
Params& Params::AddAsIs(std::string_view name, std::string_view value) {
    separate();
    text_.append(name).append("=").append(value);
    return *this;
}

// Makes header names comparable: "content-TYPE" becomes "Content-Type". A name with a character
// not allowed in a header token, such as a space, is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
    for (unsigned char c : name) {
        bool token = std::isalnum(c) || (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                                       std::string_view::npos);
        if (!token) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A hyphen makes the next letter upper case, and everything else makes it lower:
        // "x-API-key" becomes "X-Api-Key".
        upper = c == '-';
    }
    return out;
}

// For log lines only; the body that is sent is not touched. Anything but a JSON object, such as an
// array or form text, is shown as "null".
std::string NormalizedJsonForLog(std::string_view body) {
    json::Value value;
    if (!json::Unmarshal(body, value, json::Mode::Strict) || !value.IsObject()) return "null";
    // Has to come before serialization, since the text built below goes to the log.
    logging::RedactJson(value);
    std::string out;
    if (!json::MarshalIndent(value, out, nullptr, "")) return "null";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The only sender that uses the shared client. Its failures are logged at Info, so a caller that
// wants an Error line must write it.
bool DoGet(const std::string& name, const std::string& url, std::string& reply, std::string* error) {
    logging::Info("Making " + name + " request: " + http::UrlForLog(url));
    http::ClientRequest req = ProviderRequest("GET", url);
    return Execute(name, req, true, {false, false}, reply, error);
}

bool DoPost(const std::string& name, const std::string& url, const std::string& body, std::string& reply,
            std::string* error) {
    return DoPostWithHeaders(name, url, {{"Content-Type", "application/json"}}, body, reply, error);
}

bool DoPostWithHeaders(const std::string& name, const std::string& url, const HeaderList& headers,
                       const std::string& body, std::string& reply, std::string* error) {
    logging::Info("Making " + name + " request: " + http::UrlForLog(url));
    logging::Info("Body: " + NormalizedJsonForLog(body));
    http::ClientRequest req = ProviderRequest("POST", url);
    for (const auto& [key, value] : headers) {
        std::string canonical = CanonicalHeaderKey(key);
        bool replaced = false;
        // A repeated name replaces the earlier value instead of adding a second header:
        // "signature" followed by "Signature" leaves one header with the later value. The
        // comparison works because stored names are already canonical.
        for (auto& h : req.headers) {
            if (h.name == canonical) {
                h.value = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) req.headers.push_back({canonical, value});
    }
    req.body = body;
    req.has_body = true;
    return Execute(name, req, false, {false, true}, reply, error);
}

bool DoPostXML(const std::string& name, const std::string& url, const std::string& body, std::string& reply,
               std::string* error) {
    logging::Info("Making " + name + " request: " + http::UrlForLog(url));
    // NormalizedJsonForLog would show XML as "null", so the body goes through RedactBody instead.
    logging::Info("Body: " + logging::RedactBody(body, std::string::npos));
    http::ClientRequest req = ProviderRequest("POST", url);
    req.headers.push_back({"Content-Type", "application/xml"});
    req.body = body;
    req.has_body = true;
    return Execute(name, req, false, {false, true}, reply, error);
}

bool DoPostXMLWithCrt(const std::string& name, const std::string& url, const std::string& body,
                      const std::string& certFile, const std::string& keyFile, std::string& reply,
                      std::string* error) {
    logging::Info("Making " + name + " with cert request: " + http::UrlForLog(url));
    logging::Info("Body: " + logging::RedactBody(body, std::string::npos));
    http::ClientRequest req = ProviderRequest("POST", url);
    req.headers.push_back({"Content-Type", "application/xml"});
    req.body = body;
    req.has_body = true;
    // Naming no file would send the request without a certificate: refuse it,
    // as a file that cannot be read is refused.
    if (certFile.empty() || keyFile.empty()) {
        std::string text = "client certificate: both a certificate file and a key file are needed";
        logging::Error(text);
        if (error) *error = text;
        // Execute, which otherwise clears the reply, is not reached on this path.
        reply.clear();
        return false;
    }
    req.client_cert_file = certFile;
    req.client_key_file = keyFile;
    // Unlike the other posts, this one also logs a refused address at Error.
    return Execute(name, req, false, {true, true}, reply, error);
}

// Any test mode value other than exactly "no", an empty one included, selects the test address.
// The optional production flag is set even when the call then fails for want of an address.
bool ProviderEndpoint(const core::PaymentSystem& ps, const char* productionKey, const char* testKey,
                      std::string& out, bool* production) {
    const bool live = ps.Find(payments::kItemTestMode) == "no";
    if (production) *production = live;
    const std::string key = live ? productionKey : testKey;
    const auto settings = CurrentSettings();
    out = settings->Address(key);
    if (out.empty()) {
        if (config::FirstReport(settings.get(), key)) logging::Error("Config param '" + key + "' is not assigned");
        return false;
    }
    // Lets callers append paths that start with a slash. Only one slash is removed.
    if (out.back() == '/') out.pop_back();
    return true;
}

int64_t WholeOrZero(const std::string& text) {
    int64_t value = 0;
    // The result cannot tell a refused text from a real "0"; whatever the parser left in value is
    // dropped on failure.
    if (!text::ParseInt(text, value, nullptr)) return 0;
    return value;
}

// Stores the order in the waiting state and leaves its new ID in the caller's object. Earlier
// contents of that object are discarded first, so no old field reaches the database.
bool InsertWaitingOrder(const core::PaymentSystem& ps, const std::string& provider, const std::string& orderName,
                        int64_t account, double amount, db::PaymentOrder& order) {
    order = db::PaymentOrder{};
    order.PaymentSystemType = ps.ID;
    order.PaymentSystemName = orderName;
    order.PersonalAccountID = account;
    order.Amount = amount;
    // A currency item that is no whole number does not stop the order: it is stored with code 0.
    order.IsoCurrencyCode = WholeOrZero(ps.Find(payments::kItemCurrencyID));
    order.State = db::order_state::wait;
    order.ID = db::InsertPaymentOrders(order);
    // A negative ID is the sign of a failed insert, and it stays in the order when false is
    // returned.
    if (order.ID < 0) {
        logging::Error(provider + " payment order not stored, account: " + std::to_string(account));
        return false;
    }
    return true;
}

// Finds the entry by the ID that InsertWaitingOrder stored in PaymentSystemType, not by name and
// customer groups as CustomerEntry does.
bool EntryOfOrder(const db::PaymentOrder& order, core::PaymentSystem& ps) {
    std::string error;
    if (core::GetPaymentSystemViaID(order.PaymentSystemType, ps, &error)) return true;
    logging::Error(error);
    return false;
}

// The response is touched only after serialization has succeeded, so on false the caller still has
// it unchanged.
bool WritePaymentPage(http::Response& resp, const dictionary::AcquireResponse& answer) {
    std::string out, error;
    if (!json::Marshal(answer, out, &error)) {
        logging::Error(error);
        return false;
    }
    resp.status = 200;
    resp.body = out + "\n";
    return true;
}

// Keeps "not there" apart from "could not look". An empty missingLine silences the first case; a
// failed lookup is logged with its cause.
Lookup SortLookup(bool found, const std::string& error, const std::string& missingLine,
                  const std::string& failedLine) {
    const Lookup outcome = db::LookupOf(found, error);
    if (outcome == Lookup::Missing && !missingLine.empty()) logging::Error(missingLine);
    if (outcome == Lookup::Failed) logging::Error(failedLine + ": " + error);
    return outcome;
}

core::PaymentSystem CustomerEntry(const http::Request& req, const std::string& name) {
    auto user = portal::SessionUser(req);
    // Without a session user the entry is looked up with an empty group list. The result is a
    // copy, so the caller may keep it.
    return *core::GetPaymentSystem(name, user ? user->Groups : std::vector<int64_t>{});
}

// On false the request may be partly filled and should not be used.
bool DecodeAcquireRequest(const std::string& body, dictionary::AcquireRequest& request) {
    std::string error;
    if (json::Unmarshal(body, request, json::Mode::Strict, &error)) return true;
    logging::Error(error);
    return false;
}

}  // namespace paymentsystems
