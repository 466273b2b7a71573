#pragma once
// Small helpers shared by the handlers and the payment code of every part.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "http/message.hpp"

namespace common {

// The client address: X-Real-Ip, else X-Forwarded-For (whole), else the peer address.
std::string GetIPAdress(const http::Request& req);
// Lower-case hexadecimal MD5 of the bytes.
std::string GetMD5Hash(std::string_view text);
// Status 400 and {"error":"<message>"} with a line feed; no content type of its own.
void SendBadRequest(http::Response& resp, std::string_view message);
// n letters a-z, A-Z from the shared pseudo-random source.
std::string RandStringRunes(int n);
// The shared pseudo-random source: uniform in [0, bound). Seeded once from the
// system's cryptographic source, so sequences differ from one start to the next.
uint64_t RandN(uint64_t bound);
// Keeps the front end's and the API's addresses that the two below read.
void ConfigurePortalAddresses(const config::PortalAddresses& addresses);
// The public addresses without one trailing "/"; "" (and an Error line) when unset.
std::string GetWebCustomerPortalAPIURL();
std::string GetWebCustomerPortalURL();

}  // namespace common
