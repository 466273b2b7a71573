#pragma once
// Client of the outside SMS gateway: one GET request per message, the reply a
// JSON object. The gateway's address, login, password and sender name come
// from its settings record on every call; nothing is kept between calls.
//
// The gateway password never reaches the log or a returned message: error
// texts show the gateway's address without its query.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/hotspot.hpp"
#include "http/message.hpp"
#include "integrations/sms_service/send_bounds.hpp"

namespace sms_service {

// Keeps the gateway's settings record that every call reads, and the bounds
// of the registration SMS it sets (a value that is not a whole number from 1
// to 100000 logs an Error and gives the default); calling it again replaces
// both, keeping what was counted.
void Configure(const config::SmsSettings& settings);

struct SendResult {
    bool ok = false;
    // The gateway's whole reply on success; the failure's message otherwise.
    std::string text;
};

// Sends msg to phone with the configured login (sms_service_login), password
// (sms_service_pass) and sender (smsc_sender_name). An sms_service_url that
// makes no usable address fails every send ("parse ..." as the failure's
// message), and is named at Error ("sms_service_url not loaded, error:...")
// once per load of the settings.
SendResult SendSms(const std::string& phone, const std::string& msg);

// The same request with the caller's own gateway login, password and sender.
SendResult SendSmsCustomParams(const std::string& login, const std::string& password, const std::string& sender,
                               const std::string& phone, const std::string& msg);

// The gateway request's address: sms_service_url followed directly by
// login, psw, phones, mes, fmt=3, sender and cost=3. login, psw and mes are
// query-escaped; phones and sender go out as given, except that the bytes
// that would change the query's structure or break the request line ("&",
// "#", "%", blanks, control bytes and bytes above ASCII) are percent-escaped.
std::string BuildURL(std::string_view serviceURL, std::string_view login, std::string_view password,
                     std::string_view phone, std::string_view msg, std::string_view sender);

// smsc_msg_template with every "LOGIN" replaced by login, then every "PASS"
// by password.
std::string RegistrationText(const std::string& login, const std::string& password);

// The reply members of a registration, by name.
using RegistrationReply = std::map<std::string, std::string>;

// Whether a registration may send its SMS to phone, asked from the client
// address (with or without its port): counts the SMS against the bounds
// captive_sms_phone_hour_max, captive_sms_address_minute_max and
// captive_sms_hour_max when none is reached. Otherwise false and an Info line
// naming the phone, the address or the ceiling; the first refusal at the
// ceiling in an hour also logs an Error line for the operator. A phone is
// counted by its digits, however it is written.
bool MaySendRegistrationSms(const std::string& phone, std::string_view address);

// The bounds MaySendRegistrationSms counts against.
SendBounds& RegistrationBounds();

// A hotspot customer asks to register a second time: sends the held login
// and password again or declines, as send_sms_to_registered says ("yes" or
// "no"; anything else is a configuration error). Fills client_register_status
// and client_register_msg; sets the reply's status to 400 on its failures.
// mayShip, when given, is asked right before the SMS would go out; false is
// answered as an SMS that could not be sent.
void SendSmsByParam(http::Response& resp, const core::HotSpotUser& user, RegistrationReply& reply,
                    const std::function<bool()>& mayShip = {});

}  // namespace sms_service
