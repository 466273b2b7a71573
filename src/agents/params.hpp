#pragma once
// Reading an agent's request: its query parameters (pairs separated by "&" or
// ";") and the items of a form body. The first step of every agent protocol.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace osmp {

// Whether the first value of the query parameter `name`, read as
// GetUrlParamWithError reads it (pairs separated by "&" or ";", decoded, the
// first pair of the name counting even when empty), is exactly one of values.
// Agent routes use it to tell from the head alone the requests that only look
// something up, so that they may run on the I/O loop.
bool FirstUrlParamIsOneOf(const http::Request& req, std::string_view name,
                          std::initializer_list<std::string_view> values);

// Whether the request's first "command" value is "check" or "pay": the account
// check and the payment of the protocols that name them so (the QIWI family,
// FSG, Sberbank v2 and v1B, ExpressPay, MKB v2.1), which wait on nothing but the
// database, the payment's intent and its call to the core being made on a
// worker.
bool IsCheckOrPayCommand(const http::Request& req);

// The first value of the query parameter `name` (pairs separated by "&" or
// ";", percent- and plus-decoded, a pair that does not decode skipped). An
// absent name or an empty first value: false, the error
// "Url Param '<name>' is missing" (logged at Info) and an empty value.
bool GetUrlParamWithError(const http::Request& req, const std::string& name, std::string& value, std::string* error);

// The value of the first item "name=value" of a body split at "&", the name
// matched without regard to ASCII letter case and the value returned as it
// stands (an empty value is found). None: false, Error log
// "Not found '<name>' in request body" and the error
// "the '<name>' parameter was not found".
bool FindParamInStringWithLog(const std::vector<std::string>& inStr, const std::string& paramName, std::string& value,
                              std::string* error);
// The same over the body itself, split at "&" as it is read (nothing kept).
bool FindParamInBodyWithLog(std::string_view body, const std::string& paramName, std::string& value,
                            std::string* error);

}  // namespace osmp
