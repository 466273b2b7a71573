/*
 * Takes a request through a chain of gates: the relay's switch, the token, then the five message
 * parameters. The first gate that fails writes an Error line and a 400 and ends the request, so
 * the gateway is called only once all have passed. The gateway's outcome then decides between a
 * plain "OK" and a fixed refusal. Nothing is kept here between requests.
 */
#include "portal/sms.hpp"

#include <openssl/crypto.h>

#include <string>

#include "log/redact.hpp"
#include "http/message.hpp"
#include "integrations/sms_service/sms_service.hpp"
#include "log/log.hpp"
#include "session/reply.hpp"
#include "session/session.hpp"

namespace portal {

namespace {

// Byte-for-byte equality in constant time for texts of equal length. An
// unset token matches nothing, so the relay is never open to anyone.
bool tokenMatches(const std::string& configured, const std::string& given) {
    // The sizes are compared first because CRYPTO_memcmp reads given.size() bytes of both buffers.
    // Without the empty test, an unset token would equal an empty one in the request.
    if (configured.empty() || configured.size() != given.size()) return false;
    return CRYPTO_memcmp(configured.data(), given.data(), given.size()) == 0;
}

// It only logs and fills the reply, so the caller must return straight after it.
void refuse(http::Response& resp, const std::string& logText, const std::string& reply) {
    logging::Error(logText);
    portal::SendBadRequest(resp, reply);
}

}  // namespace

void SendSMSC(http::Request& req, http::Response& resp) {
    logging::Info("Got send sms (smsc) request");
    const auto settings = CurrentSettings();
    if (!config::SwitchOn(settings.get(), "smsc_special_url_enabled", settings->smsc_special_url_enabled, "yes", "no",
                          "the special SMS address is off")) {
        refuse(resp, "Send sms (smsc) not enabled", "Not enabled");
        return;
    }
    const auto token = FirstQueryValue(req, "token");
    if (!token) {
        refuse(resp, "Not found token in request", "Not found token in request");
        return;
    }
    if (!tokenMatches(CurrentSettings()->smsc_special_url_token, *token)) {
        refuse(resp, "Token is invalid", "Token is invalid");
        return;
    }
    std::string values[5];
    // The order must match the structured binding below, which goes by position: names[3], "to",
    // fills values[3] and is read as `to`.
    const char* names[5] = {"login", "password", "sender", "to", "msg"};
    for (int i = 0; i < 5; ++i) {
        auto value = FirstQueryValue(req, names[i]);
        if (!value) {
            const std::string text = std::string("Not found ") + names[i] + " in request";
            refuse(resp, text, text);
            return;
        }
        values[i] = std::move(*value);
    }
    const auto& [login, password, sender, to, msg] = values;
    // The password is left out of this line, and the other values go through Bounded.
    logging::Info("Login: " + logging::Bounded(login) + ", Sender: " + logging::Bounded(sender) +
                  ", To: " + logging::Bounded(to) + ", MSG: " + logging::Bounded(msg));

    sms_service::SendResult sent = sms_service::SendSmsCustomParams(login, password, sender, to, msg);
    if (!sent.ok) {
        // The gateway's own text goes to the log alone; the caller gets a fixed sentence.
        logging::Error("Send sms (smsc) error: " + sent.text);
        portal::SendBadRequest(resp, "Send sms failed");
        return;
    }
    logging::Info("SMS (smsc) sended");
    resp.status = 200;
    resp.body = "OK";
}

}  // namespace portal
