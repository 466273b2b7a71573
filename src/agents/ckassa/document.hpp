#pragma once
// What the CKassa envelope and its operations share: reading the request
// document and writing the reply document.

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "agents/ckassa/ckassa.hpp"

namespace osmp::ckassa {

// The fields of a request document; a missing element reads as empty text.
struct Request {
    std::string Act;      // params/act
    std::string Account;  // params/account
    std::string Amount;   // params/pay_amount
    std::string PayID;    // params/pay_id
    std::string Sign;     // sign, outside params
};

// Declared encodings: none or UTF-8 (any letter case) read as UTF-8,
// "windows-1251" (exactly so) converted to UTF-8, anything else refused with
// "unknown charset: <name>".
bool CharsetReader(std::string_view encoding, std::string_view body, std::string& utf8, std::string* error);

// Decodes the document through CharsetReader; false with the error.
bool DecodeRequest(std::string_view document, Request& out, std::string* error);

// Appends the record, unsigned, to the body (which holds the declaration).
void WriteReply(http::Response& resp, const CKassaResponse& r);

// Signs the record (its Sign ignored) with the request's sign and the secret
// and appends it to the body.
void WriteSignedReply(http::Response& resp, CKassaResponse r, const std::string& requestSign,
                      const std::string& password);

}  // namespace osmp::ckassa
