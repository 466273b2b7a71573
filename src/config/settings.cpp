/*
 * Fills the typed settings records from a key lookup and checks values taken from them. Read asks
 * a Source for each key, and the Source decides what the run is for: FromEnvironment passes one
 * that looks in the process environment, KnownKeys one that notes the names and answers nothing,
 * so the list of known keys follows from Read itself. The checkers answer bad text with a fallback
 * or "off" instead of failing, and FirstReport keeps state across calls so that SwitchOn does not
 * repeat its line.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "text/strconv.hpp"
#include "config/config.hpp"
#include "log/log.hpp"

namespace config {

namespace {

// Unset and set to "" come out alike here; Read calls source directly for the fields that must
// tell them apart.
std::string Text(const Source& source, std::string_view key) { return source(key).value_or(std::string()); }

PortalAddresses Addresses(const Source& source) {
    return {Text(source, "web_customer_portal_url"), Text(source, "web_customer_portal_api_url")};
}

}  // namespace

std::string ProviderSettings::Address(std::string_view key) const {
    auto it = addresses.find(key);
    return it == addresses.end() ? std::string() : it->second;
}

const std::vector<const char*>& ProviderAddressKeys() {
    static const std::vector<const char*> keys = {
        "alfabank_api_url",  "alfabank_test_api_url", "bspb_api_url",         "bspb_test_api_url",
        "chronopay_url",     "ckassa_payframe_url",   "paypal_api_url",       "paypal_test_api_url",
        "psbank_api_url",    "psbank_test_api_url",   "pscb_api_url",         "pscb_test_api_url",
        "rfi_api_url",       "robokassa_url",         "sberbank_api_url",     "sberbank_test_api_url",
        "tinkoff_api_url",   "tinkoff_test_api_url",  "webmoney_api_url",     "webmoney_payment_url",
        "yandex_api_url",    "yookassa_api_url",
    };
    return keys;
}

// Each key must be asked for unconditionally: KnownKeys runs this with a source that answers
// nullopt to everything, so a key read only when another has some value would be missing from its
// list.
Settings Read(const Source& source) {
    Settings s;
    auto text = [&](std::string_view key) { return Text(source, key); };

    s.core.rest_api_host = text("core_rest_api_host");
    s.core.rest_api_port = text("core_rest_api_port");
    s.core.token = text("core_token");
    s.core.request_timeout = text("core_request_timeout");
    s.core.reload_delay = text("settings_reload_delay");

    s.database.user = text("db_user");
    s.database.password = text("db_pass");
    s.database.host = text("db_host");
    s.database.port = text("db_port");
    s.database.name = text("db_name");
    s.database.collation = text("db_collation");
    s.database.charset = text("db_charset");
    s.database.statement_timeout = text("db_statement_timeout");
    s.database.max_open = text("db_max_open");
    s.database.verificator_file_path = text("verificator_file_path");
    s.database.password_master_key = source("password_master_key");

    s.server.log_file_path = text("log_file_path");
    s.server.api_ip = text("api_ip");
    s.server.api_port = text("api_port");
    s.server.header_timeout = text("http_header_timeout");
    s.server.idle_timeout = text("http_idle_timeout");
    s.server.body_timeout = text("http_body_timeout");
    s.server.write_timeout = text("http_write_timeout");
    s.server.max_workers = text("http_max_workers");
    s.server.instance_lock_wait = text("instance_lock_wait");
    s.server.shutdown_grace = text("shutdown_grace_seconds");

    s.portal.addresses = Addresses(source);
    s.portal.session_lifetime = text("session_lifetime");
    s.portal.login_type = text("login_type");
    s.portal.tv24_api_url = text("tv24_api_url");
    s.portal.smsc_special_url_enabled = text("smsc_special_url_enabled");
    s.portal.smsc_special_url_token = text("smsc_special_url_token");
    s.portal.oauth.google_is_enabled = text("oauth_google_is_enabled");
    s.portal.oauth.google_client_id = text("oauth_google_client_id");
    s.portal.oauth.google_client_secret = text("oauth_google_client_secret");
    s.portal.oauth.google_auth_url = text("oauth_google_auth_url");
    s.portal.oauth.google_token_url = text("oauth_google_token_url");
    s.portal.oauth.google_userinfo_url = text("oauth_google_userinfo_url");
    s.portal.oauth.google_ca_file = text("oauth_google_ca_file");

    s.sms.url = text("sms_service_url");
    s.sms.login = text("sms_service_login");
    s.sms.password = text("sms_service_pass");
    s.sms.sender_name = text("smsc_sender_name");
    s.sms.message_template = text("smsc_msg_template");
    s.sms.send_to_registered = text("send_sms_to_registered");
    s.sms.phone_hour_max = text("captive_sms_phone_hour_max");
    s.sms.address_minute_max = text("captive_sms_address_minute_max");
    s.sms.hour_max = text("captive_sms_hour_max");

    s.rentsoft.host_suffix = text("rentsoft_host_suffix");

    // Copied from the portal record, which must be filled by now; any earlier, the copy would hold
    // two empty strings.
    s.providers.portal = s.portal.addresses;
    s.providers.ca_file = text("payment_providers_ca_file");
    s.providers.timeout = text("payment_providers_timeout");
    s.providers.rfi_link_email = source("rfi_link_email");
    // Each listed name gets an entry, "" when unset, so Address returns "" for these as it does
    // for names not listed.
    for (const char* key : ProviderAddressKeys()) s.providers.addresses[key] = text(key);

    s.payments.portal = s.portal.addresses;
    s.payments.hold_file = source("payment_orders_hold_file");
    s.payments.checker_delay = text("payment_orders_checker_delay");
    s.payments.checker_created_max = text("payment_orders_checker_created_max");

    s.agents.trusted_proxies = text("agent_trusted_proxies");
    s.agents.api_port = text("api_port");

    s.report_cache.use_report_cache = text("use_report_cache");
    s.report_cache.updater_timeout = text("report_cache_updater_timeout");
    return s;
}

// Writes no log line itself: the rejected text goes back in bad. With fallback 30, "" gives {30,
// ""}, "45" gives {45, ""} and "0" gives {30, "0"}.
Seconds ReadSeconds(const std::string& text, long fallback) {
    if (text.empty()) return {fallback, {}};
    int64_t seconds = 0;
    if (text::ParseInt(text, seconds, nullptr) && seconds >= 1 && seconds <= 86400)
        return {static_cast<long>(seconds), {}};
    return {fallback, text};
}

// Built on the first call, by one thread even if several arrive together (a static local), and
// only read afterwards.
const std::vector<std::string>& KnownKeys() {
    // The keys Read asks for, in its order: the reader is the one list.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> asked;
        Read([&asked](std::string_view key) -> std::optional<std::string> {
            // api_port is asked for twice, for the server and for the agents, but is listed once,
            // at its first place.
            if (std::find(asked.begin(), asked.end(), key) == asked.end()) asked.emplace_back(key);
            return std::nullopt;
        });
        return asked;
    }();
    return keys;
}

bool IsKnownKey(std::string_view key) {
    const auto& keys = KnownKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Logs on every call with bad text, unlike SwitchOn. The fallback is returned as given, not
// checked against min and max. With 1 to 10 and fallback 5, "11" logs and gives 5, while "" gives
// 5 silently.
int64_t WholeNumber(std::string_view key, const std::string& text, int64_t fallback, int64_t min, int64_t max) {
    if (text.empty()) return fallback;
    int64_t value = 0;
    if (!text::ParseInt(text, value, nullptr) || value < min || value > max) {
        logging::Error(std::string(key) + " is not a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + ": " + text + "; " + std::to_string(fallback) + " is used");
        return fallback;
    }
    return value;
}

bool FirstReport(const void* record, std::string_view key) {
    static std::mutex mu;
    // Never deleted, so calls made while static objects are being destroyed still find it.
    static auto* reported = new std::set<std::pair<const void*, std::string>, std::less<>>;
    std::lock_guard<std::mutex> lock(mu);
    // emplace tells whether the pair was new, so test and mark are one step under the lock and two
    // threads cannot both be first.
    return reported->emplace(record, std::string(key)).second;
}

bool SwitchOn(const void* record, std::string_view key, const std::string& value, std::string_view on,
              std::string_view off, std::string_view offMeans) {
    if (value == on) return true;
    // FirstReport comes last because asking it uses up the one report, which a valid value must
    // not do. With on "1" and off "0", "yes" logs on the first call and returns false on each.
    if (!value.empty() && value != off && FirstReport(record, key))
        logging::Error(std::string(key) + " is not " + std::string(on) + " or " + std::string(off) + ": " + value +
                       "; " + std::string(offMeans));
    return false;
}

Settings FromEnvironment() {
    return Read([](std::string_view key) -> std::optional<std::string> {
        // Checked first because Get returns "" for an unset key too, which would make the optional
        // fields look set.
        if (!IsSet(key)) return std::nullopt;
        return Get(key);
    });
}

}  // namespace config
