#pragma once
// The CKassa agent protocol: signed XML requests posted as one URL-encoded
// form value, one signed XML reply.
//
// Body: a 7-byte prefix (skipped unread) and the request document, the whole
// URL-encoded as a query component. The document:
//
//   <request><params><act>2</act><account>101</account><pay_amount>10000</pay_amount>
//   <pay_id>77</pay_id></params><sign>md5(params content + Password)</sign></request>
//
// Reply: <response><params><err_code>..</err_code><err_text>..</err_text>...</params>
// <sign>md5(params content + request sign + Password)</sign></response>
//
// Acts: 1 check an account, 2 pay, 4 is a payment registered, 8 revoke it.
// Orders are filed under "CKassa" with the transaction key "CKassa:" + pay_id.

#include <string>
#include <string_view>

#include "dictionary/payment_system.hpp"
#include "dictionary/order_names.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// POST /customer_api/callbacks/osmp/ckassa, its payments in the ledger.
void CKassaPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
// The reply to a request whose body was above the route's limit and not read:
// the same as to a body that cannot be read, so the declaration line alone
// (or the refusal of a missing or disabled entry). Never blocks.
void CKassaBodyTooLarge(http::Request& req, http::Response& resp);

namespace ckassa {

inline constexpr const char* kName = dictionary::OrderName("CKassa");  // the settings entry and the order name
inline constexpr const char* kKeyPrefix = "CKassa:";                      // + pay_id: the transaction key

// The request signature: MD5 of the bytes between the document's one
// "<params>" start tag and its end tag, followed by the secret, in lower-case
// hex. Empty when the document has no such params element (a marker missing
// or inside a comment or CDATA, a second params element, a start tag with
// attributes): no signature then matches.
std::string GetCkassaSign(std::string_view document, std::string_view password);

// The reply signature over a serialised reply without a sign element: MD5 of
// the text between its first "<params>" and "</params>", the request's sign as
// received and the secret, in lower-case hex.
std::string SignCkassaResponse(std::string_view reply, std::string_view requestSign, std::string_view password);

// The reply record; empty optional fields are left out.
struct CKassaResponse {
    std::string ErrCode;
    std::string ErrText;
    std::string Account;
    std::string ClientName;
    std::string Balance;
    std::string RegID;
    std::string Sign;
};

// The record as one element "response" (no declaration).
std::string Serialize(const CKassaResponse& r);

// The operations, called once the request signature has been verified. Each
// decodes the document again and appends one signed reply to the body (or
// nothing when its decoding fails). Those of a payment take its transaction
// key lock, and move its money, in the ledger.
void CKassaCheck(http::Response& resp, const std::string& document, const core::PaymentSystem& ps,
                 const std::string& password);
void CKassaPay(ledger::Ledger& ledger, http::Response& resp, const std::string& document,
               const core::PaymentSystem& ps, const std::string& password);
void CKassaCheckPayment(ledger::Ledger& ledger, http::Response& resp, const std::string& document,
                        const core::PaymentSystem& ps, const std::string& password);
void CKassaRevokePayment(ledger::Ledger& ledger, http::Response& resp, const std::string& document,
                         const core::PaymentSystem& ps, const std::string& password);

}  // namespace ckassa
}  // namespace osmp
