#pragma once
// The KassiraNet agent dialect: GET with the query parameters uact
// ("get_info" or "payment"), cid, duser, dpass and, for a payment, sum, trans
// and term; one line of plain text back, "status=<code>" then
// "&message=<text>" for a refusal or "&summa=<sum>" for an accepted payment.
//
// Four entries speak it, each under its own name, which is also the name of
// its orders:
//
//   KassiraNetPush  "KassiraNet"  key "KassiraNet:" + trans + term
//   PSCBPush        "PSCB"        key trans + term
//   PSCBECPush      "PSCB EC"     key trans + term
//   UnikassaPush    "Unikassa"    key "Unikassa:" + trans + term

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/kassiranet
void KassiraNetPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
// GET /customer_api/callbacks/osmp/pscb
void PSCBPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
// GET /customer_api/callbacks/osmp/pscbec
void PSCBECPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
// GET /customer_api/callbacks/osmp/unikassa
void UnikassaPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// Whether the request of any of the four is an account check (first uact
// "get_info"): it waits on nothing but the database.
bool IsKassiraNetCheck(const http::Request& req);

}  // namespace osmp
