#pragma once
// HTTP Basic authentication of payment agents against the "Login" and
// "Password" items of their settings entry.

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"

namespace osmp {

inline constexpr const char* kItemLogin = "Login";
inline constexpr const char* kItemPassword = "Password";

enum class AgentAuth {
    NotRequired,  // "Login" or "Password" empty: Warn "Login or Password not setted, it will not check"
                  // (once per entry and load of the list)
    Passed,
    Failed,       // Error "Basic auth failed"
};

// With both items set, the request's Basic user name and password must equal
// them byte for byte; both are compared in constant time, the password only
// when the user name matched. Credentials that are absent or undecodable fail.
AgentAuth CheckAgentBasicAuth(const http::Request& req, const core::PaymentSystem& ps);

}  // namespace osmp
