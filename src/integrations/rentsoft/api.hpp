#pragma once
// The software-rental partner's API: one endpoint, POST
// /customer_api/integrations/rentsoft?apikey=..&method=.., that charges
// customers for rented software (charge), revokes charges (uncharge), tells
// whether a charge would pass (canCharge) and gives what the partner needs to
// offer its subscriptions (getUserInfo).
//
// The body is a text of "&"-joined pairs. charge, uncharge and canCharge read
// numbered items (uuid0, txid0, amount0, comment0, serviceKey0, serviceName0,
// then uuid1 ...); getUserInfo takes each piece of the body as one customer
// (see body.hpp: each body is read in one pass). A body whose item values
// overlap so much that they would hold many times its own bytes (names inside
// other values, no "&" between them) is refused as unreadable: an Error line
// and an empty reply, before any item.
// The reply is plain text, one "key<item>=value" line per value, each item
// ending with its "error<item>=" outcome line.
//
// Money: each charge or revocation is posted to the core once, never
// repeated; an item that repeats an item of the same request (same customer,
// same txid) gets the earlier item's outcome and is not posted again. The
// money test and the charge of one account run under that account's lock, so
// overlapping requests cannot both spend the same balance.
//
// A database that cannot answer is never taken for an unknown customer or a
// switched-off API: the switch, the key or the identification mode unread
// gives 400 {"error":"Internal error"} before any item; an item whose
// customer or account could not be read gets USER_ERRORS, an Error line, and
// is not posted.

#include <string>

#include "http/message.hpp"
#include "integrations/rentsoft/body.hpp"

namespace rentsoft {

// Item outcomes besides "OK" and the core's refusal message.
inline constexpr const char* kUserErrors = "USER_ERRORS";
inline constexpr const char* kUserUnknownUUID = "USER_UNKNOWN_UUID";
inline constexpr const char* kUserNoMoney = "USER_NO_MONEY";

void Rentsoft(http::Request& req, http::Response& resp);

// The first value of the URL query parameter; absent or empty: false, with
// "Url Param '<name>' is missing" logged at Error and returned in *error.
bool GetUrlParamWithError(const http::Request& req, const std::string& name, std::string& value,
                          std::string* error);

}  // namespace rentsoft
