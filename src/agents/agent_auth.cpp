/*
 * Compares a request's HTTP Basic credentials with the login and password of an agent's settings
 * entry, and reports that no check is required when either item is empty.
 */
#include "agents/agent_auth.hpp"

#include "core/settings.hpp"
#include "http/basic_auth.hpp"
#include "log/log.hpp"

namespace osmp {

AgentAuth CheckAgentBasicAuth(const http::Request& req, const core::PaymentSystem& ps) {
    const std::string login = ps.Find(kItemLogin);
    const std::string password = ps.Find(kItemPassword);
    if (login.empty() || password.empty()) {
        constexpr const char* line = "Login or Password not setted, it will not check";
        if (core::FirstReportOfLoad(ps, line)) logging::Warn(line);
        return AgentAuth::NotRequired;
    }
    auto creds = http::BasicAuth(req);
    // The test of creds comes first because both comparisons dereference it.
    if (creds && http::ConstantTimeEquals(creds->user, login) && http::ConstantTimeEquals(creds->password, password))
        return AgentAuth::Passed;
    logging::Error("Basic auth failed");
    return AgentAuth::Failed;
}

}  // namespace osmp
