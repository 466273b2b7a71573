#pragma once
// The customer's usage statistics under /customer_api/auth (GET, behind the
// session check): recent payments and charges, payments and charges of a
// period, block periods, access sessions, IP traffic and telephone calls.
//
// Every endpoint but /statistics reads a period (stats::ReadPeriod) and
// answers 400 through SendBadRequest when it is refused. Payments, blocks
// and sessions come from the report cache while it is filled, from the
// database otherwise; traffic and calls always from the database. Success is
// 200, Content-Type "application/json" and the list followed by a line feed;
// an empty list is written [] (null only for the database path of
// /statistics). A query that failed is never shown as an empty list: 400
// {"error":"Internal error"} and an Error line. Nothing is written anywhere.

#include "http/message.hpp"

namespace stats {

// The first 100 recent payment and charge lines.
void GetStatistics(http::Request& req, http::Response& resp);
void GetFullStatistics(http::Request& req, http::Response& resp);
void GetBlockStatistics(http::Request& req, http::Response& resp);
void GetSessionsStatistics(http::Request& req, http::Response& resp);
void GetTrafficStatistics(http::Request& req, http::Response& resp);
void GetTelephony(http::Request& req, http::Response& resp);

}  // namespace stats
