#pragma once
// The SMS relay: a caller who knows the relay's token sends a message through
// the SMS gateway with gateway credentials of its own.

#include "http/message.hpp"

namespace portal {

// GET /customer_api/sms/send_smsc?token=&login=&password=&sender=&to=&msg=
// (the first value of each). Open only when smsc_special_url_enabled is
// exactly "yes"; the token must equal smsc_special_url_token, which must be
// set. Success: 200 "OK" as plain text; every refusal 400 {"error":"..."}.
void SendSMSC(http::Request& req, http::Response& resp);

}  // namespace portal
