#include "integrations/rentsoft/link.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "session/reply.hpp"
#include "text/md5.hpp"
#include "text/random.hpp"
#include "http/message.hpp"
#include "db/settings.hpp"
#include "integrations/rentsoft/switches.hpp"
#include "log/log.hpp"
#include "session/session.hpp"

namespace rentsoft {

namespace {

config::Shared<config::RentsoftSettings> g_settings;

constexpr const char* kDisabled = "Rentsoft disabled";

// A setting that must be readable and not empty; an empty one is logged.
bool requiredSetting(const char* name, const char* emptyLine, std::string& value) {
    if (!db::GetOrvexSettings(name, value, nullptr)) return false;
    if (value.empty()) {
        logging::Error(emptyLine);
        return false;
    }
    return true;
}

std::string hostSuffix() {
    std::string suffix = g_settings.Get()->host_suffix;
    return suffix.empty() ? kDefaultHostSuffix : suffix;
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void Configure(const config::RentsoftSettings& settings) { g_settings.Set(settings); }

void GetRentsoftURL(http::Request& req, http::Response& resp) {
    std::string secret, domain;
    if (!IsEnabled() || !requiredSetting("rentsoft_secret", "Rentsoft enabled, but secret is empty", secret) ||
        !requiredSetting("rentsoft_domain", "Rentsoft enabled, but domain is empty", domain)) {
        portal::SendBadRequest(resp, kDisabled);
        return;
    }
    const auto user = portal::SessionUser(req);
    if (!user) {
        // Only reachable behind the session check; refused like a missing session.
        resp.status = 401;
        resp.body = "{\"error\":\"Request is not permitted\"}\n";
        return;
    }
    const std::string front = "https://" + domain + hostSuffix() + "/2.01/iframe/";
    const int64_t customerID = IsAIDInsteadOfUID() ? user->BasicAccount : user->ID;
    const std::string query = "ag_uuid=" + std::to_string(customerID) +
                              "&ag_rnd=" + std::to_string(text::RandN(1000000000)) +
                              "&ag_timestamp=" + std::to_string(unixNow());
    const std::string sign = text::GetMD5Hash(secret + query);
    resp.status = 200;
    resp.body = front + "?" + query + "&ag_sign=" + sign;
}

void GetRentsoftIsEnabled(http::Request&, http::Response& resp) {
    resp.status = 200;
    resp.body = IsEnabled() ? "1" : "0";
}

}  // namespace rentsoft
