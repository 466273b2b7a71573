/*
 * Sends SMS through an HTTP gateway and decides whether a registration may send one. Both senders
 * go through send, which builds the address, refuses an unusable one, makes the request and turns
 * the answer into a SendResult, logging failures with the password parameter hidden. The
 * registration bounds live in one process-wide object that Configure adjusts and
 * MaySendRegistrationSms consults; the senders do not look at them, so a caller has to ask first.
 * SendSmsByParam handles a customer who is already registered, following the configured policy.
 */
#include "integrations/sms_service/sms_service.hpp"

#include <cmath>
#include <optional>

#include "http/client.hpp"
#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "text/strconv.hpp"

namespace sms_service {

namespace {

config::Shared<config::SmsSettings> g_settings;

constexpr const char* kPhoneHourKey = "captive_sms_phone_hour_max";
constexpr const char* kAddressMinuteKey = "captive_sms_address_minute_max";
constexpr const char* kHourKey = "captive_sms_hour_max";
// The most any bound may be set to: the ceiling's SMS of the last hour are
// held in memory.
constexpr int64_t kMostBound = 100000;

constexpr const char* kCheckLog = "Check customer portal`s log";
// A refusal whose reply carries no error text of its own.
constexpr const char* kNoErrorText = "Refused by the SMS gateway without a description";

// The Error line of each refusal code of the gateway (1 to 9).
const char* refusalText(int code) {
    switch (code) {
        case 1: return "Parameters error, error:";
        case 2: return "Failed login/pass or unallowed ip, error:";
        case 3: return "Low balance, error:";
        case 4: return "Ip is blocked cauze to often failed reqs, error:";
        case 5: return "Data format unproper, error:";
        case 6: return "Unsupported message, error:";
        case 7: return "Unproper phone number, error:";
        case 8: return "Sms not delivered to phone, error:";
        case 9: return "Too many concurrent requests, error:";
        // A std::string cannot be made from a null pointer, so readReply checks for 1 to 9 before
        // it calls.
        default: return nullptr;
    }
}

// A value that goes out as given, with only the bytes that would end it or
// change the query around it escaped. A blank, which cannot stand in a
// request line, goes out as %20 (a "+" stays a "+").
std::string keepStructure(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The bytes must be unsigned: a signed char of 0x80 or more would be negative and index
    // outside the hex digits.
    for (unsigned char c : value) {
        // For example "a b&c" goes out as "a%20b%26c": "&" is 0x26, whose halves 2 and 6 pick the
        // two digits.
        if (c == '&' || c == '#' || c == '%' || c <= 0x20 || c >= 0x7F) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Why the address cannot be used for a request at all (nothing when it can).
// The text names the address without its query, which holds the password.
std::optional<std::string> unusableURL(const std::string& url) {
    const std::string shown = "parse \"" + http::UrlForLog(url) + "\": ";
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7F) return shown + "net/url: invalid control character in URL";
    }
    if (!url.empty() && url.front() == ':') return shown + "missing protocol scheme";
    return std::nullopt;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    // An empty search text matches at each position without moving forward, so the loop below
    // would never end.
    if (from.empty()) return text;
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        // The search goes on behind the hit in the source text, so an inserted replacement is not
        // searched again within the same call.
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Reads a 200 reply of the gateway.
SendResult readReply(const std::string& body) {
    json::Value reply;
    // Anything but a JSON object is swapped for an empty value, so an unreadable 200 reply ends as
    // a refusal with the general text.
    if (!json::Unmarshal(body, reply, json::Mode::Lenient) || !reply.IsObject()) reply = json::Value{};
    // The presence of "cnt" alone means success; its value is not looked at, and the whole body is
    // handed back as the text.
    if (reply.Find("cnt")) return {true, body};

    logging::Error(body);
    const json::Value* code = reply.Find("error_code");
    const json::Value* error = reply.Find("error");
    const bool errorIsText = error && error->kind == json::Value::Kind::String;
    // The code must be a whole number in range before the cast: 2 passes, while 2.5, 12 or the
    // string "2" gets no explanatory line and leaves just the logged body.
    if (code && code->kind == json::Value::Kind::Number && errorIsText && std::trunc(code->number) == code->number &&
        code->number >= 1 && code->number <= 9) {
        logging::Error(std::string(refusalText(static_cast<int>(code->number))) + error->string);
    }
    return {false, errorIsText ? error->string : std::string(kNoErrorText)};
}

// The text with the password parameter's value hidden, wherever the
// request's address shows in it.
std::string withoutPassword(std::string text, const std::string& password) {
    // The address holds the password in escaped form, so that form is sought: "a&b" stands there
    // as "a%26b". The "psw=" in front keeps equal text elsewhere in the message untouched.
    return replaceAll(std::move(text), "psw=" + http::QueryEscape(password), "psw=***");
}

SendResult send(const std::string& login, const std::string& password, const std::string& sender,
                const std::string& phone, const std::string& msg) {
    // One snapshot serves the whole call, so the address used and the object that FirstReport is
    // keyed by belong to the same load.
    const auto settings = g_settings.Get();
    http::ClientRequest req;
    req.method = "GET";
    req.url = BuildURL(settings->url, login, password, phone, msg, sender);
    if (auto error = unusableURL(req.url)) {
        // Only the setting's own text can make the address unusable: the
        // parameters after it are escaped. Named once per load of it.
        const std::string text = withoutPassword(*error, password);
        if (config::FirstReport(settings.get(), "sms_service_url"))
            logging::Error("sms_service_url not loaded, error:" + text);
        return {false, text};
    }
    http::ClientResult res = http::Do(req);
    if (!res.ok) {
        logging::Error("GET req is failed ,error:" + withoutPassword(res.error, password));
        // The caller gets only this short word; the transport's own message goes to the log.
        return {false, "Error"};
    }
    // Only a 200 body is parsed. Any other status, a 204 included, is a refusal that names the
    // status.
    if (res.response.status == 200) return readReply(res.response.body);
    logging::Error(res.response.body);
    return {false, "Code from smsc =" + std::to_string(res.response.status)};
}

// The phone's digits: "+7 (912) 345-67-89" and "79123456789" are one phone.
std::string phoneKey(std::string_view phone) {
    // The digits are compared as they stand, and texts without a digit share one empty key and
    // thus one count.
    std::string digits;
    for (char c : phone)
        if (c >= '0' && c <= '9') digits.push_back(c);
    return digits;
}

// The client address without its port, one text for each address however
// written (an IPv4 address seen through a dual-stack socket is the IPv4 one).
std::string addressKey(std::string_view address) {
    const std::string_view host = http::AddressWithoutPort(address);
    // The key of a parsed address is its raw bytes, not readable text, which is why the log lines
    // print the address itself. Text that does not parse is its own key.
    if (auto parsed = http::ParseIPAddress(host)) return std::string(parsed->begin(), parsed->end());
    return std::string(host);
}

}  // namespace

std::string BuildURL(std::string_view serviceURL, std::string_view login, std::string_view password,
                     std::string_view phone, std::string_view msg, std::string_view sender) {
    // The first parameter is appended directly, so the configured address must already end where a
    // query parameter can begin, such as with "?".
    std::string url(serviceURL);
    url += "login=" + http::QueryEscape(login);
    url += "&psw=" + http::QueryEscape(password);
    // The phone keeps a leading "+" as it is, whereas the login, password and message are fully
    // query-escaped.
    url += "&phones=" + keepStructure(phone);
    url += "&mes=" + http::QueryEscape(msg);
    url += "&fmt=3";
    url += "&sender=" + keepStructure(sender);
    url += "&cost=3";
    return url;
}

void Configure(const config::SmsSettings& settings) {
    g_settings.Set(settings);
    // A fresh Limits supplies the fallbacks 3, 20 and 1000, so a reload does not fall back on the
    // bounds of the previous load.
    const SendBounds::Limits defaults;
    // The values are matched to Limits by position: phone, address, total. All three have the same
    // type, so a swap would still compile. SMS already counted stay counted and are measured
    // against the new bounds.
    RegistrationBounds().SetLimits({
        config::WholeNumber(kPhoneHourKey, settings.phone_hour_max, defaults.per_phone_hour, 1, kMostBound),
        config::WholeNumber(kAddressMinuteKey, settings.address_minute_max, defaults.per_address_minute, 1,
                            kMostBound),
        config::WholeNumber(kHourKey, settings.hour_max, defaults.per_hour, 1, kMostBound),
    });
}

// The object is built on the first call, which the language makes safe between threads, and later
// calls share it.
SendBounds& RegistrationBounds() {
    // Never destroyed: registrations may still run while the process ends.
    static auto* bounds = new SendBounds();
    return *bounds;
}

// A true answer has already counted the SMS, so ask once per SMS and only when about to send; a
// failed send does not give the place back.
bool MaySendRegistrationSms(const std::string& phone, std::string_view address) {
    const SendBounds::Verdict verdict = RegistrationBounds().Take(phoneKey(phone), addressKey(address));
    if (verdict.past == SendBounds::Past::Nothing) return true;
    const std::string limit = std::to_string(verdict.limit);
    const std::string refused = "Registration SMS to " + logging::Bounded(phone) + " not sent: ";
    switch (verdict.past) {
        case SendBounds::Past::Phone:
            logging::Info(refused + limit +
                          " were sent to this phone within the hour (" + kPhoneHourKey + ")");
            break;
        case SendBounds::Past::Address:
            logging::Info(refused + limit + " were asked from the address " +
                          logging::Bounded(std::string(http::AddressWithoutPort(address))) + " within the minute (" +
                          kAddressMinuteKey + ")");
            break;
        // Only the ceiling is left here, since Nothing has returned above. Each refusal gets an
        // Info line, but the Error line comes only when Take marks this refusal as the one to
        // tell.
        default:
            logging::Info(refused + "the ceiling of " + limit +
                          " SMS an hour is reached (" + kHourKey + ")");
            if (verdict.tell_operator)
                logging::Error("Registration SMS ceiling reached: " + limit +
                               " were sent within the hour (" + kHourKey +
                               "); registrations send no SMS until the oldest of them is an hour old");
            break;
    }
    return false;
}

SendResult SendSms(const std::string& phone, const std::string& msg) {
    const auto settings = g_settings.Get();
    return send(settings->login, settings->password, settings->sender_name, phone, msg);
}

// Only the account and the sender name are the caller's; the gateway address still comes from the
// settings.
SendResult SendSmsCustomParams(const std::string& login, const std::string& password, const std::string& sender,
                               const std::string& phone, const std::string& msg) {
    return send(login, password, sender, phone, msg);
}

std::string RegistrationText(const std::string& login, const std::string& password) {
    // Each occurrence is replaced, in matching case only: "LOGIN / PASS" with "7912" and "q1w2"
    // gives "7912 / q1w2".
    return replaceAll(replaceAll(g_settings.Get()->message_template, "LOGIN", login), "PASS", password);
}

// The outcome goes into reply, and resp.status is touched only to set 400, so on success or
// "already registered" it stays as the caller left it. The user's login doubles as the phone
// number.
void SendSmsByParam(http::Response& resp, const core::HotSpotUser& user, RegistrationReply& reply,
                    const std::function<bool()>& mayShip) {
    const std::string text = RegistrationText(user.Login, user.Password);
    const auto settings = g_settings.Get();
    const std::string& policy = settings->send_to_registered;
    if (policy == "yes") {
        // An empty mayShip means no bound, and calling it would throw. It is asked only under
        // "yes", so the other policies do not use up a counted SMS. A refusal here and a failed
        // send get the same error reply.
        if (!mayShip || mayShip()) {
            SendResult sent = SendSms(user.Login, text);
            if (sent.ok) {
                logging::Info("Success response from smsc:" + sent.text);
                reply["client_register_status"] = "ok";
                reply["client_register_msg"] = "sms is sended one more time";
                return;
            }
            logging::Error("Error response from smsc:" + sent.text);
        }
        reply["client_register_status"] = "Error";
        reply["client_register_msg"] = kCheckLog;
        resp.status = 400;
        return;
    }
    if (policy == "no") {
        logging::Info("Client with Phone " + user.Login + " already registered");
        reply["client_register_status"] = "Already registered";
        reply["client_register_msg"] = "Client already registered, sms with login/pass sended earlier";
        return;
    }
    // The policy is compared exactly, so "Yes" or an unset value ends here. The log lines come
    // once per load of the settings, the 400 on each call.
    if (config::FirstReport(settings.get(), "send_sms_to_registered")) {
        logging::Error("send_sms_to_registered is not yes or no: " + (policy.empty() ? "(unset)" : policy) +
                       "; a customer already registered is answered with an error");
        logging::Error("Unsupported value for config param 'send_sms_to_registered'");
    }
    reply["client_register_status"] = "Error";
    reply["client_register_msg"] = kCheckLog;
    resp.status = 400;
}

}  // namespace sms_service
