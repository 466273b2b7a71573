#pragma once
// The IPTV operator's API: the operator identifies the customer behind an
// address or a phone number, charges content, connects channel packets and
// removes subscriptions. Every request must pass the switch 24tv_is_enabled
// and the operator's HTTP Basic credentials (24tv_login, 24tv_password), all
// read from orvex_settings on each request. Every reply has status 200 with
// the outcome in a JSON object; nothing is kept between requests, and money
// moves only through the core (one call per request, never repeated).

#include "http/message.hpp"

namespace tv24 {

// POST /customer_api/integrations/24tv/auth?ip=..&phone=..
void AuthCustomer(http::Request& req, http::Response& resp);
// POST /customer_api/integrations/24tv/cont?user_id=..&sum=..&cont_id=..&trf_id=..&message=..
void Cont(http::Request& req, http::Response& resp);
// POST /customer_api/integrations/24tv/packet with {"user":{"provider_uid":".."},"packet":{"id":..}}
void Packet(http::Request& req, http::Response& resp);
// POST /customer_api/integrations/24tv/delete_subscription?user_id=..&sub_id=..
void DeleteSubscription(http::Request& req, http::Response& resp);

}  // namespace tv24
