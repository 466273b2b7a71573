/*
 * Builds the signed partner link and answers the on/off route. A link request passes the switch,
 * the secret, the domain, the session user and the identification mode in that order, and the
 * first that fails decides the reply and ends the request. The host suffix comes from a shared
 * holder that Configure replaces, while the switches and the other two settings are looked up
 * during the request.
 */
#include "integrations/rentsoft/link.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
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

// A setting that must be set and not empty (an empty one is logged): Found;
// Missing; or Failed, the database could not answer and the reply is written.
db::Lookup requiredSetting(http::Response& resp, const char* name, const char* emptyLine, std::string& value) {
    // Only Failed comes with a reply already written; on Missing the caller still has to answer.
    const db::Lookup found = portal::ReadVariable(resp, name, value);
    if (found == db::Lookup::Found && value.empty()) {
        logging::Error(emptyLine);
        return db::Lookup::Missing;
    }
    return found;
}

// The switch for a route of the link; nothing when the database could not
// answer (the reply is then written).
std::optional<bool> enabled(http::Response& resp) {
    std::string error;
    const std::optional<bool> on = IsEnabled(&error);
    if (!on) portal::SendDatabaseFailure(resp, "Rentsoft switch could not be read", error);
    return on;
}

// The suffix is joined straight onto the domain, so a configured one must bring its own leading
// dot.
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
    std::string secret, domain, error;
    const std::optional<bool> on = enabled(resp);
    if (!on) return;
    // A switch that is off is folded into Missing, so it ends in the same refusal as an unset or
    // empty secret or domain.
    db::Lookup found = *on ? requiredSetting(resp, "rentsoft_secret", "Rentsoft enabled, but secret is empty", secret)
                           : db::Lookup::Missing;
    // The domain is read only after the secret was found; otherwise a second lookup could hide a
    // Failed whose reply is already written.
    if (found == db::Lookup::Found)
        found = requiredSetting(resp, "rentsoft_domain", "Rentsoft enabled, but domain is empty", domain);
    if (found == db::Lookup::Failed) return;
    if (found == db::Lookup::Missing) {
        portal::SendBadRequest(resp, kDisabled);
        return;
    }
    const auto user = portal::SessionUser(req);
    if (!user) {
        // Only reachable behind the session check; refused like a missing session.
        portal::SendNotPermitted(resp);
        return;
    }
    const std::string front = "https://" + domain + hostSuffix() + "/2.01/iframe/";
    const std::optional<bool> aid = IsAIDInsteadOfUID(&error);
    if (!aid) return portal::SendDatabaseFailure(resp, "Rentsoft link not made, the identification mode could not be read", error);
    const int64_t customerID = *aid ? user->BasicAccount : user->ID;
    // The signature covers exactly these bytes, for example
    // "ag_uuid=42&ag_rnd=7&ag_timestamp=1700000000", so a change of order or a new parameter
    // changes it too.
    const std::string query = "ag_uuid=" + std::to_string(customerID) +
                              "&ag_rnd=" + std::to_string(text::RandN(1000000000)) +
                              "&ag_timestamp=" + std::to_string(unixNow());
    // The secret goes into the hash only, ahead of the query, and never into the link.
    const std::string sign = text::GetMD5Hash(secret + query);
    resp.status = 200;
    resp.body = front + "?" + query + "&ag_sign=" + sign;
}

void GetRentsoftIsEnabled(http::Request&, http::Response& resp) {
    const std::optional<bool> on = enabled(resp);
    if (!on) return;
    resp.status = 200;
    resp.body = *on ? "1" : "0";
}

}  // namespace rentsoft
