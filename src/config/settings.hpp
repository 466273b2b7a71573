#pragma once
// The deployment settings as typed records, one per part, read once from the
// configuration (the process environment after config::LoadFile) and handed to
// each part before the listeners start. A part keeps its record in a Shared
// slot: hot paths read a field of the record in hand, never the environment,
// and a record handed in again (tests do) replaces the whole record at once.
//
// Unset settings read as "" except where a field is optional: there the
// difference between unset and set to "" matters to the part. Numbers keep
// the text as configured; the part that owns the setting checks it and logs
// its Error line at the moment it did when it read the value by name.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The core client and the payment-system settings reloader.
struct CoreSettings {
    std::string rest_api_host;    // core_rest_api_host
    std::string rest_api_port;    // core_rest_api_port
    std::string token;            // core_token
    std::string request_timeout;  // core_request_timeout (seconds)
    std::string reload_delay;     // settings_reload_delay (minutes)
};

// The billing database and what is read from it at start.
struct DatabaseSettings {
    std::string user;                                // db_user
    std::string password;                            // db_pass
    std::string host;                                // db_host
    std::string port;                                // db_port
    std::string name;                                // db_name
    std::string collation;                           // db_collation
    std::string charset;                             // db_charset
    std::string statement_timeout;                   // db_statement_timeout (seconds)
    std::string max_open;                            // db_max_open
    std::string verificator_file_path;               // verificator_file_path
    std::optional<std::string> password_master_key;  // password_master_key
};

// The process: log, instance lock, the main HTTP server and its stop.
struct ServerSettings {
    std::string log_file_path;       // log_file_path
    std::string api_ip;              // api_ip
    std::string api_port;            // api_port
    std::string header_timeout;      // http_header_timeout
    std::string idle_timeout;        // http_idle_timeout
    std::string body_timeout;        // http_body_timeout
    std::string write_timeout;       // http_write_timeout
    std::string max_workers;         // http_max_workers
    std::string instance_lock_wait;  // instance_lock_wait
    std::string shutdown_grace;      // shutdown_grace_seconds
};

// The front end's and the API's own public addresses.
struct PortalAddresses {
    std::string url;      // web_customer_portal_url
    std::string api_url;  // web_customer_portal_api_url
};

// The Google sign-in.
struct OAuthSettings {
    std::string google_is_enabled;     // oauth_google_is_enabled
    std::string google_client_id;      // oauth_google_client_id
    std::string google_client_secret;  // oauth_google_client_secret
    std::string google_auth_url;       // oauth_google_auth_url
    std::string google_token_url;      // oauth_google_token_url
    std::string google_userinfo_url;   // oauth_google_userinfo_url
    std::string google_ca_file;        // oauth_google_ca_file
};

// The customer portal: sessions, log-in, the IPTV profile calls and the
// special SMS address.
struct PortalSettings {
    PortalAddresses addresses;
    std::string session_lifetime;          // session_lifetime (hours)
    std::string login_type;                // login_type
    std::string tv24_api_url;              // tv24_api_url
    std::string smsc_special_url_enabled;  // smsc_special_url_enabled
    std::string smsc_special_url_token;    // smsc_special_url_token
    OAuthSettings oauth;
};

// The SMS gateway client.
struct SmsSettings {
    std::string url;                 // sms_service_url
    std::string login;               // sms_service_login
    std::string password;            // sms_service_pass
    std::string sender_name;         // smsc_sender_name
    std::string message_template;    // smsc_msg_template
    std::string send_to_registered;  // send_sms_to_registered
    // The bounds on the SMS that the captive registrations send.
    std::string phone_hour_max;      // captive_sms_phone_hour_max
    std::string address_minute_max;  // captive_sms_address_minute_max
    std::string hour_max;            // captive_sms_hour_max
};

// The software-rental integration.
struct RentsoftSettings {
    std::string host_suffix;  // rentsoft_host_suffix
};

// The acquiring providers' requests: their addresses by setting name (the
// names listed in ProviderAddressKeys), TLS and time-out.
struct ProviderSettings {
    PortalAddresses portal;
    std::string ca_file;                        // payment_providers_ca_file
    std::string timeout;                        // payment_providers_timeout (seconds)
    std::optional<std::string> rfi_link_email;  // rfi_link_email
    std::map<std::string, std::string, std::less<>> addresses;

    // The address set under the name, "" when unset.
    std::string Address(std::string_view key) const;
};

// The online payments' hold file and background checkers.
struct PaymentSettings {
    PortalAddresses portal;
    std::optional<std::string> hold_file;  // payment_orders_hold_file
    std::string checker_delay;             // payment_orders_checker_delay (minutes)
    std::string checker_created_max;       // payment_orders_checker_created_max
};

// The payment agents' server, and the proxies whose forwarded client address
// every route believes.
struct AgentSettings {
    std::string trusted_proxies;  // agent_trusted_proxies
    std::string api_port;         // api_port (the main server's port, not the agents')
};

// The statistics report cache.
struct ReportCacheSettings {
    std::string use_report_cache;  // use_report_cache
    std::string updater_timeout;   // report_cache_updater_timeout (minutes)
};

struct Settings {
    CoreSettings core;
    DatabaseSettings database;
    ServerSettings server;
    PortalSettings portal;
    SmsSettings sms;
    RentsoftSettings rentsoft;
    ProviderSettings providers;
    PaymentSettings payments;
    AgentSettings agents;
    ReportCacheSettings report_cache;
};

// A setting's value by name, nullopt when unset.
using Source = std::function<std::optional<std::string>(std::string_view key)>;

// The providers' address settings, each read into ProviderSettings::addresses.
const std::vector<const char*>& ProviderAddressKeys();

// The records from the source.
Settings Read(const Source& source);
// Every key Read reads, once each: the settings the program knows.
const std::vector<std::string>& KnownKeys();
bool IsKnownKey(std::string_view key);
// The records from the process environment.
Settings FromEnvironment();

// A time-out setting of whole seconds, checked: value is the seconds to use
// (fallback when the text is empty or unusable), bad the text when it is set
// but no whole number from 1 to 86400 (the part logs it where it uses the value).
struct Seconds {
    long value = 0;
    std::string bad;
};
Seconds ReadSeconds(const std::string& text, long fallback);

// A whole number of at least min and at most max from a setting's text; the
// fallback when it is unset, and when it is not such a number (an Error line
// naming the key, the text and the fallback used).
int64_t WholeNumber(std::string_view key, const std::string& text, int64_t fallback, int64_t min, int64_t max);

// Whether this is the first time a bad value of the key is reported for this
// record (one kept by Shared, which lives as long as the process, so that no
// other record ever has its address). A part that finds a value unusable
// writes its line where it reads the value, and so once per record handed
// in, however often the value is read.
bool FirstReport(const void* record, std::string_view key);

// A switch: whether value is `on`. Unset or empty, or `off`, is off; any
// other value is off as well, with an Error line naming the key, the value
// and what is done instead (offMeans, "Google sign-in is off"), written once
// per record.
bool SwitchOn(const void* record, std::string_view key, const std::string& value, std::string_view on,
              std::string_view off, std::string_view offMeans);

// A part's record kept with one of its time-outs checked when it was handed in
// (Fallback seconds before any record is).
template <class T, long Fallback>
struct WithTimeout {
    std::shared_ptr<const T> settings = std::make_shared<const T>();
    Seconds timeout{Fallback, {}};

    WithTimeout() = default;
    WithTimeout(const T& record, const std::string& text)
        : settings(std::make_shared<const T>(record)), timeout(ReadSeconds(text, Fallback)) {}
};

// One part's record, replaced whole. Records are set at start-up (and again
// only by tests), so each one set is kept for the process's life: what Get
// returns stays valid whatever is set after, owns nothing, and neither Get nor
// a copy of what it returns touches a count shared between threads (request
// paths read it on every loop at once). Before the first Set it holds a
// default record (every setting unset).
template <class T>
class Shared {
public:
    Shared() { Set(T{}); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    void Set(T value) {
        auto next = std::make_unique<const T>(std::move(value));
        std::lock_guard<std::mutex> lock(mu_);
        current_.store(next.get(), std::memory_order_release);
        kept_.push_back(std::move(next));
    }
    std::shared_ptr<const T> Get() const {
        return std::shared_ptr<const T>(std::shared_ptr<const T>(), current_.load(std::memory_order_acquire));
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<const T>> kept_;
    std::atomic<const T*> current_{nullptr};
};

}  // namespace config
