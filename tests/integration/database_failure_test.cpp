// Every route that reads the database, through the real route table, against
// a database that fails in two ways: a table the route reads renamed away
// (its statement fails) and a database that stops answering (the relay in
// front of it stalls) for longer than db_statement_timeout, 2 s here. Each
// route answers in its own error form, never "not found", "empty" or "not
// logged in"; logs an Error line naming its step; sends nothing to the core,
// the SMS gateway or a partner; and serves the same request once the database
// is back. The stall serves every route at once: one pause, many requests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/routes.hpp"
#include "caches/captive/captive.hpp"
#include "core/client.hpp"
#include "core/hotspot.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "db/users.hpp"
#include "fakes/agent_failures.hpp"
#include "fakes/db_outage.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/soap_support.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_ledger.hpp"
#include "http/client.hpp"
#include "portal/oauth.hpp"
#include "session/session.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using fakes::FakeServer;
using logging::Level;
using testenv::LogCapture;

// Set as web_customer_portal_url and expected again in the redirects. A failed browser return must
// lead to exactly this address, so a Location with a path or query added fails the whole-string
// comparison in ExpectFailure.
constexpr const char* kFront = "https://front.example";
// The closing newline belongs to the reply: rows that are not partial are compared as whole
// strings, so a body without it fails. The same holds for the three constants below.
const std::string kInternal = "{\"error\":\"Internal error\"}\n";
const std::string kSettingsError = "{\"error\":\"Error while getting settings\"}\n";
// The 24TV authorisation answers with an extra err field that the other 24TV calls do not have,
// hence two constants. Both go out with HTTP 200, so the status field in the body is what carries
// the failure.
const std::string kTvAuthFailure = "{\"status\":-1,\"err\":-1,\"errmsg\":\"Internal error\"}\n";
const std::string kTvFailure = "{\"status\":-1,\"errmsg\":\"Internal error\"}\n";
// Used in two places that must agree: SetUp scripts the core's answer for this path, and Sent
// leaves requests to it out of its count.
const std::string kCardPrefix = "/api/settings/card_prefix";

// Beside the agent data set (user 1 "ivanov" with accounts 101 and 102):
//   user 1 also has password pw1, a phone, an e-mail address, group 5,
//          service link 10 (service 40) and a tariff link;
//   user 3 "CARD777" (card 777 with the core's prefix "CARD"), password cardpw;
//   user 4 "hsself", password hspw, with a hotspot link of the same login and password;
//   every switch, per-group setting and variable a route reads, on;
//   payment order 700 (of no provider), chat message 1, a 24TV subscription.
constexpr const char* kData = R"sql(
UPDATE users SET password = 'pw1', mobile_telephone = '79001112233', email = 'ivanov@example.com' WHERE id = 1;
INSERT INTO users (id, login, password, basic_account) VALUES (3, 'CARD777', 'cardpw', 0), (4, 'hsself', 'hspw', 0);
INSERT INTO users_groups_link (user_id, group_id) VALUES (1, 5);
INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (10, 1, 101, 40), (11, 4, 0, 0);
INSERT INTO hotspot_service_links (id, login, password) VALUES (11, 'hsself', 'hspw');
INSERT INTO services_data (id, service_name) VALUES (40, 'Internet');
INSERT INTO periodic_services_data (id, cost) VALUES (40, 100);
INSERT INTO tariffs (id, name) VALUES (41, 'Basic');
INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id) VALUES (1, 101, 41, 41);
INSERT INTO switch_tariff_settings (id, group_id, is_enabled) VALUES (1, 0, 1);
INSERT INTO switch_tariff_data (tariff_id, switch_setting_id, unallow_changing) VALUES (41, 1, 0);
INSERT INTO orvex_settings (variable, value) VALUES
  ('customer_portal_phone_format', '9(999)999-99-99'), ('customer_portal_edit_profile', '1'),
  ('customer_portal_no_penny', '1'), ('customer_portal_min_payment', '50'), ('customer_portal_show_reports', '1'),
  ('bonuses_is_enabled', '1'), ('sir_is_enabled', '1'), ('sir_service_id', '77'), ('24tv_is_enabled', '1'),
  ('24tv_api_key', 'tvkey'), ('24tv_login', 'tv'), ('24tv_password', 'tvpw'), ('rentsoft_is_enabled', '1'),
  ('rentsoft_api_key', 'rkey'), ('rentsoft_secret', 'rsecret'), ('rentsoft_domain', 'shop'),
  ('rentsoft_is_aid_instead_of_uid', '0');
INSERT INTO funds_flow_settings (group_id, priority, is_enabled) VALUES (0, 1, 1);
INSERT INTO promised_payment_settings (group_id, priority, is_enabled) VALUES (0, 1, 1);
INSERT INTO tech_support_chat_settings (group_id, is_enabled) VALUES (0, 1);
INSERT INTO edit_profile_settings (group_id, is_enabled, available_fields) VALUES (0, 1, 15);
INSERT INTO independent_connect_services (id, name, service_id, group_id, is_enabled) VALUES (1, 'TV', 40, 0, 1);
INSERT INTO captive_portal_tariffs (id, name, tariff_id, accounting_period_id, group_id, is_enabled, is_deleted)
  VALUES (4, 'Week', 41, 5, 0, 1, 0);
INSERT INTO available_reports_settings (group_id, is_enabled, available_reports) VALUES (0, 1, 3);
INSERT INTO available_docs_settings (group_id, is_enabled, available_docs) VALUES (0, 1, 3);
INSERT INTO available_activating_card (group_id, is_enabled) VALUES (0, 1);
INSERT INTO customer_subscriptions (customer_id, service_customer_id, service_key) VALUES (1, 'c-1', 'k-1');
INSERT INTO tech_support_chat (id, message, client_id, group_id) VALUES (1, 'hello', 1, -1);
INSERT INTO payment_orders (id, payment_system_type, payment_system_name, personal_account_id, amount, state)
  VALUES (700, 1, 'other', 101, 10, 2);
INSERT INTO rentsoft_settings (id, accounting_period_id, group_id, is_enabled) VALUES (1, 3, 0, 1);
INSERT INTO discount_periods (static_id, end_date, is_expired) VALUES (3, 1900000000, 0);
INSERT INTO captive_users (user_phone, captive_tariff_id) VALUES ('79001112233', 4);
)sql";

// The settings the fixture sets, unset again at its end.
const std::vector<std::string> kSettingKeys = {
    "core_token", "web_customer_portal_url", "web_customer_portal_api_url", "sms_service_url", "sms_service_login",
    "sms_service_pass", "smsc_sender_name", "smsc_msg_template", "tv24_api_url", "oauth_google_is_enabled",
    "oauth_google_client_id", "oauth_google_client_secret", "oauth_google_auth_url", "oauth_google_token_url",
    "oauth_google_userinfo_url", "oauth_google_ca_file", "SESSION_SECRET"};

// Which session cookie Send adds: none, that of user 1, or that of user 4. Routes uses the same
// choice to put the user's number into the expected Error line, so a new value needs a branch in
// both places.
enum class Who { Nobody, Customer, HotspotOwner };

// An aggregate that the rows fill by position, so the order of the members is part of every row.
// Trailing members may be left out and take their defaults: {"GET", "/customer_api/phone_format"}
// is a request with no body, no session and no headers.
struct Request {
    std::string method{};
    // Path and query together, without scheme or host; Send puts the portal's base address in
    // front. It stays empty in the Google row, where SignIn builds its own two targets.
    std::string target{};
    std::string body{};
    Who session = Who::Nobody;
    std::vector<http::Header> headers{};
    // When set, Send takes none of the other members into account and runs SignIn instead.
    bool google = false;  // the sign-in's return, after its start and the customer's consent
    bool soap = false;    // time stamps written "NOW" (soaptest::Stamped)
};

// One row: a request, the table renamed away for its failing statement, and
// what it gets. A reply is matched on its body, or on "Location: <address>"
// for a redirect.
struct Route {
    // Names the row in the SCOPED_TRACE of both tests, which is how a failed expectation inside
    // the loops is traced to its route.
    std::string what;
    Request request;
    // Has to be the exact table name: it goes into the RENAME TABLE statements and is searched for
    // in the database's own message in the log. Routes also compares it with "users" to decide
    // which step fails first.
    std::string table;
    int status;          // of the failure
    std::string reply;   // the failure's whole reply, or parts of it
    bool partial;        // reply (and more) are parts
    // Matched as a prefix, so it ends before the database's own text. It is used in both
    // directions: the line must be logged by the failing request and must be absent when the same
    // request is served.
    std::string errorLine;  // the start of its Error line
    int okStatus;           // once the database is back
    std::string okPart;     // a part of that reply ("" for any); never the failure's
    std::string more = "";
    // Such a row differs from another one in the table its route fails on. A stall is not tied to
    // a table, so there the route would fail at its first database step again and prove nothing
    // new.
    bool renamedOnly = false;      // a second table of a route: not a row of the stall
    std::string stalledLine = "";  // the Error line of the stall, when another step fails first
    bool agent = false;            // served: without the protocol's internal error
};

// The reply as the rows match it.
std::string Shown(const http::ClientResponse& resp, bool soap) {
    // For a redirect the body is dropped and the address takes its place, so the same reply and
    // okPart members serve pages and redirects alike. A row for a 3xx answer must therefore start
    // its whole reply with "Location: ".
    if (resp.status >= 300 && resp.status < 400) return "Location: " + resp.headers.Get("Location");
    // Time stamps differ from run to run; stamping them "NOW" is what lets a SOAP reply be
    // compared with fixed text.
    return soap ? soaptest::Stamped(resp.body) : resp.body;
}

// Whether the route table marks the request's route as acting for the customer.
bool Acts(const http::Router& table, const Request& r) {
    // Resolves the request against the table without sending it, so the rows follow the marks of
    // the real route table instead of keeping a list of their own. Method, target and path are
    // filled in by hand for this.
    http::Request req;
    req.method = r.method;
    req.target = r.target;
    // With no "?" in the target, find gives npos and substr returns the whole target, so both
    // kinds of target work: "/a?x=1" gives "/a", and "/a" stays "/a".
    req.path = r.target.substr(0, r.target.find('?'));
    const http::Router::Target target = table.Resolve(req);
    // A request that resolves to something other than a route, or to a route without options, has
    // no mark and counts as not acting. The options pointer has to be tested before it is followed
    // on the next line.
    if (target.kind != http::Router::Target::Kind::Route || !target.options) return false;
    // The pointer form of any_cast gives null when the mark is empty or holds another type, where
    // the reference form would throw. Routes with a different mark thus simply count as not
    // acting.
    const auto* mark = std::any_cast<portal::CustomerRoute>(&target.options->mark);
    return mark && mark->acts;
}

// Builds the table in three steps: the fixed rows, the rows generated from lists, then a pass over
// all of them that adjusts the expected Error lines. The number k goes into transaction ids and
// phone numbers, so the two tests use different ones: the first registration row has phone
// 7900555001 for k = 1 and 7900555002 for k = 2.
std::vector<Route> Routes(int k) {
    const std::string n = std::to_string(k);
    const Who customer = Who::Customer;
    // The pair has to match 24tv_login and 24tv_password in kData, since the 24TV rows must be
    // served with it once the database is back.
    const std::string basicAuth = "Basic dHY6dHZwdw==";  // tv:tvpw
    const std::string ok = "{\"result\":\"OK\"}\n";
    // The members of a row go by position: after okPart come more, renamedOnly and stalledLine.
    // The 24TV packet row shows why the last is needed: with users renamed away the switch is
    // still read and the user look-up fails, but in a stall the switch, read first, is the step
    // that fails. Registration is alike: its tariff look-up comes before the billing user look-up.
    // Each registration row has its own phone number, because its served request goes through and
    // must not affect a later row.
    std::vector<Route> rows = {
        // public log-ins and values
        {"log-in", {"POST", "/customer_api/login", R"({"login":"ivanov","password":"pw1"})"}, "users", 400, kInternal,
         false, "Login failure, user lookup failed: ", 200, "sid_customer"},
        {"log-in, the accounts of the session", {"POST", "/customer_api/login", R"({"login":"ivanov","password":"pw1"})"},
         "users_accounts", 400, kInternal, false, "Login failure, user lookup failed: ", 200, "sid_customer", "", true},
        {"log-in by phone",
         {"POST", "/customer_api/login_phone", R"({"mobile_telephone":"79001112233","password":"pw1"})"}, "users",
         400, kInternal, false, "Login failure, user lookup failed: ", 200, "sid_customer"},
        {"card log-in", {"POST", "/customer_api/captive_login", R"({"login":"777","password":"cardpw"})"}, "users",
         400, kInternal, false, "Login failure, user lookup failed: ", 200, "sid_customer"},
        {"hotspot log-in", {"POST", "/customer_api/login_hotspot", R"({"login":"hsself","password":"hspw"})"},
         "hotspot_service_links", 400, kInternal, false, "Login failure, user lookup failed: ", 200, "sid_customer"},
        {"phone format", {"GET", "/customer_api/phone_format"}, "orvex_settings", 400, kInternal, false,
         "Setting customer_portal_phone_format could not be read: ", 200, "9(999)999-99-99"},
        {"Google sign-in's return", {"GET", "", "", Who::Nobody, {}, true}, "users", 303,
         std::string("Location: ") + kFront, false, "Login failure, user lookup by email failed: ", 303,
         "sid_customer="},
        // partners
        {"software rental", {"POST", "/customer_api/integrations/rentsoft?apikey=rkey&method=canCharge",
                             "uuid0=1&txid0=t" + n + "&amount0=5"},
         "orvex_settings", 400, kInternal, false, "Rentsoft request refused, the switch could not be read: ", 200,
         "error0=OK"},
        {"software rental, an item's account",
         {"POST", "/customer_api/integrations/rentsoft?apikey=rkey&method=canCharge", "uuid0=1&txid0=t&amount0=5"},
         "accounts", 200, "txid0=t\nerror0=USER_ERRORS\n", false,
         "Rentsoft item 0 not served, the account look-up failed: ", 200, "error0=OK", "", true},
        {"software rental, the offers",
         {"POST", "/customer_api/integrations/rentsoft?apikey=rkey&method=getUserInfo", "uuid=1"},
         "rentsoft_settings", 400, kInternal, false, "Enabled Rensoft settings not found: ", 200, "error0=OK", "",
         true},
        {"24TV auth",
         {"POST", "/customer_api/integrations/24tv/auth?ip=10.9.9.9&phone=79001112233", "", Who::Nobody,
          {{"Authorization", basicAuth}}},
         "orvex_settings", 200, kTvAuthFailure, false,
         "24TV request refused, the setting 24tv_is_enabled could not be read: ", 200, "{\"user_id\":1}"},
        {"24TV auth, the address",
         {"POST", "/customer_api/integrations/24tv/auth?ip=10.9.9.9&phone=79001112233", "", Who::Nobody,
          {{"Authorization", basicAuth}}},
         "ip_groups", 200, kTvAuthFailure, false, "24TV request refused, the user look-up by address failed: ", 200,
         "{\"user_id\":1}", "", true},
        {"24TV packet",
         {"POST", "/customer_api/integrations/24tv/packet",
          R"({"user":{"id":1,"provider_uid":"1"},"packet":{"id":5,"price":"1","name":"p","is_base":false},"type":"a"})",
          Who::Nobody, {{"Authorization", basicAuth}}},
         "users", 200, kTvFailure, false, "24TV request refused, the user look-up failed: ", 200, "{\"status\":1}",
         "", false, "24TV request refused, the setting 24tv_is_enabled could not be read: "},
        {"24TV charge",
         {"POST", "/customer_api/integrations/24tv/cont?user_id=1&sum=5&cont_id=c" + n + "&trf_id=t&message=m", "",
          Who::Nobody, {{"Authorization", basicAuth}}},
         "orvex_settings", 200, kTvFailure, false,
         "24TV request refused, the setting 24tv_is_enabled could not be read: ", 200, "\"status\":1"},
        {"24TV subscription removal",
         {"POST", "/customer_api/integrations/24tv/delete_subscription?user_id=1&sub_id=s", "", Who::Nobody,
          {{"Authorization", basicAuth}}},
         "orvex_settings", 200, kTvFailure, false,
         "24TV request refused, the setting 24tv_is_enabled could not be read: ", 200, "\"status\":1"},
        // the customer's payment start
        {"payment start", {"POST", "/customer_api/auth/makepayment",
                           R"({"amount":10,"account":101,"payment_system":"Robokassa"})", customer},
         "users", 400, kInternal, false, "Account owner lookup failed: 101: ", 200, "formUrl"},
        // the customer's values and switches
        {"no-penny switch", {"GET", "/customer_api/auth/is_prohibit_penny", "", customer}, "orvex_settings", 400,
         kInternal, false, "Setting customer_portal_no_penny could not be read: ", 200, "1"},
        {"least payment", {"GET", "/customer_api/auth/min_payment", "", customer}, "orvex_settings", 400, kInternal,
         false, "Setting customer_portal_min_payment could not be read: ", 200, "50"},
        {"profile", {"GET", "/customer_api/auth/profile", "", customer}, "users", 400, kInternal, false,
         "Profile not read, the user look-up failed: ", 200, "\"login\":\"ivanov\""},
        {"profile, its accounts", {"GET", "/customer_api/auth/profile", "", customer}, "users_accounts", 400,
         kInternal, false, "Profile not read, the accounts look-up failed: ", 200, "\"login\":\"ivanov\"", "", true},
        {"profile, the services of an account", {"GET", "/customer_api/auth/profile", "", customer}, "service_links",
         400, kInternal, false, "Profile not read, the services look-up failed: ", 200, "\"Internet\"", "", true},
        {"profile, its tariffs", {"GET", "/customer_api/auth/profile", "", customer}, "account_tariff_link", 400,
         kInternal, false, "Profile not read, the tariffs look-up failed: ", 200, "\"Basic\"", "", true},
        {"profile edit",
         {"PUT", "/customer_api/auth/profile",
          R"({"full_name":"I","email":"e@example.com","mobile_telephone":"7","password":"new"})", customer},
         "orvex_settings", 400, kInternal, false, "Edit profile refused, the switch could not be read: ", 200, ok},
        {"profile edit, the customer",
         {"PUT", "/customer_api/auth/profile",
          R"({"full_name":"I","email":"e@example.com","mobile_telephone":"7","password":""})", customer},
         "users", 400, kInternal, false, "Edit profile refused, the user look-up failed: ", 200, ok, "", true},
        {"profile edit, the fields", {"PUT", "/customer_api/auth/profile", R"({"full_name":"I"})", customer},
         "edit_profile_settings", 400, "{\"error\":\"Error while fetching settings edit profile\"}\n", false,
         "Error while fetching settings edit profile: ", 200, ok, "", true},
        {"bonus total", {"GET", "/customer_api/auth/total_bonus", "", customer}, "orvex_settings", 400, kInternal,
         false, "Setting bonuses_is_enabled could not be read: ", 200, "{\"total\":0}"},
        {"bonus total, the bonuses", {"GET", "/customer_api/auth/total_bonus", "", customer}, "user_bonus", 400,
         kInternal, false, "Bonus total not read: ", 200, "{\"total\":0}", "", true},
        {"bonus switch", {"GET", "/customer_api/auth/is_bonus_enabled", "", customer}, "orvex_settings", 400,
         kInternal, false, "Setting bonuses_is_enabled could not be read: ", 200, "{\"is_enabled\":1}"},
        {"services", {"GET", "/customer_api/auth/services", "", customer}, "service_links", 400, kInternal, false,
         "Services not read: ", 200, "Internet"},
        {"turbo mode", {"POST", "/customer_api/auth/turbomode", R"({"slink_id":10,"tms_id":1})", customer},
         "service_links", 400, kInternal, false,
         "Account action refused, the owner of service link 10 could not be looked up: ", 200, ok},
        {"profile edit switch", {"GET", "/customer_api/auth/is_allowed_edit_profile", "", customer},
         "orvex_settings", 400, kInternal, false, "Setting customer_portal_edit_profile could not be read: ", 200,
         "\"available_fields\":15"},
        {"profile edit switch, the fields", {"GET", "/customer_api/auth/is_allowed_edit_profile", "", customer},
         "edit_profile_settings", 400, kInternal, false, "Error while fetching settings edit profile: ", 200,
         "\"available_fields\":15", "", true},
        {"reports switch", {"GET", "/customer_api/auth/allowed_reports", "", customer}, "orvex_settings", 400,
         kInternal, false, "Setting customer_portal_show_reports could not be read: ", 200, "\"is_enabled\":true"},
        {"reports switch, per group", {"GET", "/customer_api/auth/allowed_reports", "", customer},
         "available_reports_settings", 400, kInternal, false, "Report settings not read: ", 200,
         "\"is_enabled\":true", "", true},
        {"documents switch", {"GET", "/customer_api/auth/allowed_docs", "", customer}, "available_docs_settings", 400,
         kInternal, false, "Document settings not read: ", 200, "\"is_enabled\":true"},
        {"card activation switch", {"GET", "/customer_api/auth/allowed_activating_card", "", customer},
         "available_activating_card", 400, kInternal, false, "Card activation settings not read: ", 200,
         "\"is_enabled\":true"},
        {"internet status",
         {"POST", "/customer_api/auth/changeaccountintstatus", R"({"account_id":101,"int_status":1})", customer},
         "users_accounts", 400, kInternal, false,
         "Account action refused, the owner of account 101 could not be looked up: ", 200, ok},
        {"fund transfer settings", {"GET", "/customer_api/auth/movefunds", "", customer}, "funds_flow_settings", 400,
         kSettingsError, false, "Move funds settings not read: ", 200, "\"priority\":1"},
        {"fund transfer",
         {"POST", "/customer_api/auth/movefunds", R"({"account_id_from":101,"account_id_to":102,"amount":1})",
          customer},
         "users_accounts", 400, kInternal, false,
         "Account action refused, the owner of account 101 could not be looked up: ", 200, ok},
        {"tariff change",
         {"POST", "/customer_api/auth/tariffs", R"({"account_id":101,"next_tariff_id":41,"tariff_link_id":1})",
          customer},
         "users_accounts", 400, kInternal, false,
         "Account action refused, the owner of account 101 could not be looked up: ", 200, ok},
        {"tariffs", {"GET", "/customer_api/auth/tariffs", "", customer}, "tariffs", 400, kInternal, false,
         "Switchable tariffs not read: ", 200, "Basic"},
        {"switchable tariffs", {"GET", "/customer_api/auth/switch_tariffs", "", customer}, "switch_tariff_settings",
         400, kInternal, false, "Switchable tariffs not read: ", 200, "Basic"},
        {"promised payment settings", {"GET", "/customer_api/auth/promisedpaymentsettings", "", customer},
         "promised_payment_settings", 400, kSettingsError, false, "Promised payment settings not read: ", 200,
         "\"priority\":1"},
        {"promised payment", {"POST", "/customer_api/auth/promisedpayment", R"({"account_id":101,"value":5})", customer},
         "users_accounts", 400, kInternal, false,
         "Account action refused, the owner of account 101 could not be looked up: ", 200, ok},
        {"suspension", {"POST", "/customer_api/auth/enablesuspend", R"({"account_id":101,"start":1,"end":2})", customer},
         "users_accounts", 400, kInternal, false,
         "Account action refused, the owner of account 101 could not be looked up: ", 200, ok},
        {"resumption", {"POST", "/customer_api/auth/disablesuspend", R"({"account_id":101})", customer},
         "users_accounts", 400, kInternal, false,
         "Account action refused, the owner of account 101 could not be looked up: ", 200, ok},
        {"shaping", {"GET", "/customer_api/auth/servicelinks/slink_shaping?slink_id=10", "", customer},
         "service_links", 400, kInternal, false, "Shaping not read, the service link look-up failed: ", 200,
         "shaping"},
        // statistics
        {"recent statistics", {"GET", "/customer_api/auth/statistics", "", customer}, "payment_transactions", 400,
         kInternal, false, "Statistics not read: ", 200, "null"},
        {"block statistics", {"GET", "/customer_api/auth/block_statistics?range=1", "", customer}, "blocks_info",
         400, kInternal, false, "Block statistics not read: ", 200, "[]"},
        {"session statistics", {"GET", "/customer_api/auth/sessions?range=1", "", customer}, "archives", 400,
         kInternal, false, "Session statistics not read: ", 200, "[]"},
        {"session statistics, the sessions", {"GET", "/customer_api/auth/sessions?range=1", "", customer},
         "dhs_sessions_log", 400, kInternal, false, "Session statistics not read: ", 200, "[]", "", true},
        {"traffic statistics", {"GET", "/customer_api/auth/traffic?range=1", "", customer}, "archives", 400,
         kInternal, false, "Traffic statistics not read: ", 200, "[]"},
        {"full statistics", {"GET", "/customer_api/auth/full_statistics?range=1", "", customer}, "archives", 400,
         kInternal, false, "Full statistics not read: ", 200, "[]"},
        {"full statistics, the charges", {"GET", "/customer_api/auth/full_statistics?range=1", "", customer},
         "discount_transactions_all", 400, kInternal, false, "Full statistics not read: ", 200, "[]", "", true},
        {"call statistics", {"GET", "/customer_api/auth/telephony?range=1", "", customer}, "archives", 400,
         kInternal, false, "Call statistics not read: ", 200, "[]"},
        // hotspot, services, partners' links, chat, IPTV
        {"hotspot keep-alive", {"PUT", "/customer_api/auth/keep_alive_hs_session", "", Who::HotspotOwner},
         "hotspot_service_links", 400, kInternal, false,
         "Keep-alive of a hotspot session refused, the hotspot link look-up failed: ", 200, "\"update_status\":\"ok\""},
        {"socially significant service offer", {"GET", "/customer_api/auth/is_allowed_sir_connect_service", "", customer},
         "orvex_settings", 400, kInternal, false, "Setting sir_is_enabled could not be read: ", 200, "1"},
        {"socially significant service offer, the links",
         {"GET", "/customer_api/auth/is_allowed_sir_connect_service", "", customer}, "service_links", 400, kInternal,
         false, "Socially significant resources service not looked up: ", 200, "1", "", true},
        {"connectable services", {"GET", "/customer_api/auth/independent_connect_services", "", customer},
         "independent_connect_services", 400, kSettingsError, false, "Independent connect settings not read: ", 200,
         "\"TV\""},
        {"service connection",
         {"POST", "/customer_api/auth/independent_connect_services", R"({"account_id":101,"setting_id":1})", customer},
         "independent_connect_services", 400, kInternal, false, "Independent connect setting 1 could not be read: ",
         200, ok},
        {"service connection, the account",
         {"POST", "/customer_api/auth/independent_connect_services", R"({"account_id":101,"setting_id":1})", customer},
         "users_accounts", 400, kInternal, false,
         "Account action refused, the owner of account 101 could not be looked up: ", 200, ok, "", true},
        {"service removal", {"DELETE", "/customer_api/auth/independent_connect_services?slink_id=10", "", customer},
         "service_links", 400, kInternal, false,
         "Account action refused, the owner of service link 10 could not be looked up: ", 200, ok},
        {"software rental link", {"GET", "/customer_api/auth/rentsoft_url", "", customer}, "orvex_settings", 400,
         kInternal, false, "Rentsoft switch could not be read: ", 200, "https://shop"},
        {"software rental switch", {"GET", "/customer_api/auth/rentsoft_is_enabled", "", customer}, "orvex_settings",
         400, kInternal, false, "Rentsoft switch could not be read: ", 200, "1"},
        {"chat history", {"GET", "/customer_api/auth/chat_msgs", "", customer}, "tech_support_chat", 400, kInternal,
         false, "Chat messages not read: ", 200, "hello"},
        {"chat settings", {"GET", "/customer_api/auth/chat_settings", "", customer}, "tech_support_chat_settings", 400,
         kInternal, false, "Chat settings not read: ", 200, "\"is_enabled\":1"},
        {"24TV switch", {"GET", "/customer_api/auth/allowed_24tv", "", customer}, "orvex_settings", 400, kInternal,
         false, "Setting 24tv_is_enabled could not be read: ", 200, "true"},
        {"24TV subscriptions", {"GET", "/customer_api/auth/24tv_subscriptions", "", customer}, "orvex_settings", 400,
         kInternal, false, "Setting 24tv_is_enabled could not be read: ", 200, "[{\"tv\":1}]"},
        {"24TV subscriptions, the list", {"GET", "/customer_api/auth/24tv_subscriptions", "", customer},
         "customer_subscriptions", 400, kInternal, false, "24TV subscriptions not read: ", 200, "[{\"tv\":1}]", "",
         true},
        // captive portal
        {"captive tariffs", {"GET", "/customer_api/captive_portal/client_tariffs"}, "captive_portal_tariffs", 400,
         kInternal, false, "Captive tariffs not read: ", 200, "Week"},
        {"registration",
         {"POST", "/customer_api/captive_portal/register_client", R"({"phone":"790055500)" + n + R"(","tariff_data_id":4})"},
         "users", 400, "\"client_register_msg\":\"Internal error\",\"client_register_status\":\"Error\"", true,
         "Registration of 790055500" + n + " refused, the billing user look-up failed: ", 200,
         "\"client_register_status\":\"ok\"", "", false,
         "Registration of 790055500" + n + " refused, the captive tariff look-up failed: "},
        {"router registration",
         {"POST", "/customer_api/captive_portal/mikrotik/register", R"({"phone":"790066600)" + n + R"(","tariff_data_id":4})"},
         "users", 400, "\"client_register_msg\":\"Internal error\",\"client_register_status\":\"Error\"", true,
         "Registration of 790066600" + n + " refused, the billing user look-up failed: ", 200,
         "\"client_register_status\":\"ok\"", "", false,
         "Registration of 790066600" + n + " refused, the captive tariff look-up failed: "},
        {"registration, the tariffs",
         {"POST", "/customer_api/captive_portal/register_client", R"({"phone":"790077700)" + n + R"(","tariff_data_id":4})"},
         "captive_portal_tariffs", 400,
         "\"client_register_msg\":\"Internal error\",\"client_register_status\":\"Error\"", true,
         "Registration of 790077700" + n + " refused, the captive tariff look-up failed: ", 200,
         "\"client_register_status\":\"ok\"", "", true},
        {"router registration, the tariffs",
         {"POST", "/customer_api/captive_portal/mikrotik/register", R"({"phone":"790088800)" + n + R"(","tariff_data_id":4})"},
         "captive_portal_tariffs", 400,
         "\"client_register_msg\":\"Internal error\",\"client_register_status\":\"Error\"", true,
         "Registration of 790088800" + n + " refused, the captive tariff look-up failed: ", 200,
         "\"client_register_status\":\"ok\"", "", true},
        {"captive log-in action",
         {"PUT", "/customer_api/captive_portal/client_login_action",
          R"({"login":"ivanov","password":"pw1","ip_address":"10.0.0.1"})"},
         "users", 400, kInternal, false, "Login failure, user lookup failed: ", 200, "\"client_register_status\":\"OK\""},
        {"router log-in",
         {"POST", "/customer_api/captive_portal/mikrotik/login",
          R"({"login":"hsself","password":"hspw","ip_address":"10.0.0.2"})"},
         "hotspot_service_links", 400, kInternal, false, "Login failure, user lookup failed: ", 200,
         "{\"status\":\"OK\"}"},
        // the core's chat push
        {"chat push", {"GET", "/customer_api/notify_ts_chat?MessageID=1&clientID=1"}, "tech_support_chat", 400,
         "Internal error", false, "Chat push of message 1 not delivered, the message could not be read: ", 200,
         "is sended"},
        // provider returns and notifications: served again once the order is read
        {"Robokassa notification",
         {"GET", "/customer_api/callbacks/robokassa?OutSum=10&InvId=700&SignatureValue=x"}, "payment_orders", 200, "",
         false, "Payment order 700 could not be read: ", 200, ""},
        {"Tinkoff notification",
         {"POST", "/customer_api/callbacks/tinkoff_notification",
          R"({"TerminalKey":"t","OrderId":"700","Success":true,"Status":"CONFIRMED","PaymentId":0,"Token":"x"})"},
         "payment_orders", 500, "ERROR", false, "Payment order 700 could not be read: ", 200, "OK"},
        {"ChronoPay notification",
         {"GET", "/customer_api/callbacks/chronopay?order_id=700&transaction_type=Purchase&transaction_id=1&total=10"
                 "&customer_id=1&sign=x"},
         "payment_orders", 400, kInternal, false, "Payment order 700 could not be read: ", 400, ""},
        {"immediate check", {"GET", "/customer_api/callbacks/checkpayment?orderId=bank-1"}, "payment_orders", 303,
         std::string("Location: ") + kFront, false, "OrderId: bank-1, not checked, the order could not be read: ", 303,
         kFront},
        {"RFI return", {"POST", "/customer_api/callbacks/rfi?order_id=700&tid=77" + n}, "payment_orders", 303,
         std::string("Location: ") + kFront, false, "Payment order 700 could not be read: ", 303, kFront},
    };
    // Each name gives one row for its browser return, all asking for order 700. Failed and served
    // returns both answer 303 to the portal's address, so the reply cannot tell them apart; the
    // difference lies in the Error line, which must appear in the first case and be absent in the
    // second.
    for (const char* provider : {"tinkoff", "alfabank", "yandex", "webmoney", "yookassav3", "pscb", "psbank", "bspb"})
        rows.push_back({std::string(provider) + " return",
                        {"GET", std::string("/customer_api/callbacks/") + provider + "?OrderId=700"}, "payment_orders",
                        303, std::string("Location: ") + kFront, false, "Payment order 700 could not be read: ", 303,
                        kFront});
    // The payment agents: their internal (or temporary) error, never "not found".
    for (const agentfail::Case& c : agentfail::AgentFailureCases(k))
        rows.push_back({c.what,
                        {c.method, std::string(soaptest::kOsmp) + c.target, c.body, Who::Nobody,
                         c.method == "POST" ? std::vector<http::Header>{{"Content-Type",
                                                                         "application/x-www-form-urlencoded"}}
                                            : std::vector<http::Header>{},
                         false, c.soap},
                        "users", 200, c.reply, c.partial, "Account lookup failed: ", 200, "", c.more, false, "",
                        true});
    // ... and their look-ups of earlier payments: never "not found" or an empty statement.
    const std::string osmp = soaptest::kOsmp;
    // The content type for the CKassa rows below, which post a form. The agent cases above build
    // the same header themselves whenever their method is POST.
    const std::vector<http::Header> form{{"Content-Type", "application/x-www-form-urlencoded"}};
    // One fragment for both directions: it is wrapped into the request form and also handed to
    // CKassaReply for the expected answer, so the two cannot drift apart. For k = 1 it carries
    // pay_id Z1, which then appears in the Error line as CKassa:Z1.
    const std::string ckassaAsk = "<act>4</act><pay_id>Z" + n + "</pay_id>";
    // The same payment id as in the check above, with another act. Both requests fail at the same
    // look-up, so their rows expect the same Error line and differ in the fragment that comes
    // back.
    const std::string ckassaRevoke = "<act>8</act><pay_id>Z" + n + "</pay_id>";
    // These rows rename payment_orders, where the agent cases above rename users. The code in the
    // reply separates a failed look-up from a real answer: Cyberplat gives 9 on failure and 6 when
    // served, a SOAP check 102 and then 303, CKassa 99 and then 12, the RNCB balance 4 and then 0.
    // Replies are matched in parts, as the rest of each document is not under test here.
    const std::vector<Route> earlier = {
        {"Cyberplat cancellation", {"GET", osmp + "/cyberplat?action=cancel&receipt=Z" + n}, "payment_orders", 200,
         "<code>9</code><message>Internal error</message>", true,
         "Cancellation of receipt Z" + n + " not served, the payment could not be looked up: ", 200,
         "<code>6</code>"},
        {"SOAP transaction check", {"POST", osmp + "/payme", soaptest::Check("Z" + n), Who::Nobody, {}, false, true},
         "payment_orders", 200, "<errorMsg>Internal error</errorMsg><status>102</status>", true,
         "Transaction Z" + n + " not checked, the payment order could not be looked up: ", 200, "<status>303</status>"},
        {"SOAP transaction cancellation",
         {"POST", osmp + "/payme", soaptest::Cancel("Z" + n), Who::Nobody, {}, false, true}, "payment_orders", 200,
         "<errorMsg>Internal error</errorMsg><status>102</status>", true,
         "Transaction Z" + n + " not cancelled, the payment order could not be looked up: ", 200,
         "<status>303</status>"},
        {"SOAP statement",
         {"POST", osmp + "/payme",
          soaptest::Request("GetStatementArguments",
                            "<dateFrom>2024-01-01T00:00:00Z</dateFrom><dateTo>2024-01-02T00:00:00Z</dateTo>"),
          Who::Nobody, {}, false, true},
         "payment_orders", 200, "<errorMsg>Internal error</errorMsg><status>102</status>", true,
         "Statement not read, payment_orders between timeFrom: ", 200, "<status>0</status>"},
        {"RNCB balance", {"GET", osmp + "/rncb?QueryType=balance&DateFrom=5&DateTo=10"}, "payment_orders", 200,
         "<ERROR>4</ERROR><COMMENTS>Период не закрыт</COMMENTS>", true,
         "Balance not read, payment_orders between timeFrom: 5", 200, "<ERROR>0</ERROR>"},
        {"CKassa payment check", {"POST", osmp + "/ckassa", agentfail::CKassaForm(ckassaAsk), Who::Nobody, form},
         "payment_orders", 200, agentfail::CKassaReply("99", "Internal error", ckassaAsk), true,
         "Duplicate check failed for transaction_id: CKassa:Z" + n, 200, "<err_code>12</err_code>"},
        {"CKassa revocation", {"POST", osmp + "/ckassa", agentfail::CKassaForm(ckassaRevoke), Who::Nobody, form},
         "payment_orders", 200, agentfail::CKassaReply("99", "Internal error", ckassaRevoke), true,
         "Duplicate check failed for transaction_id: CKassa:Z" + n, 200, "<err_code>12</err_code>"},
    };
    // Taken by value because the list is const: the copy can be changed and then moved into rows.
    for (Route row : earlier) {
        // Makes ExpectServed refuse "Internal error" in the served reply as well. It is set here
        // for the whole list, so a row added above needs no flag of its own.
        row.agent = true;
        rows.push_back(std::move(row));
    }
    // A route that acts for the customer first asks the database whether he
    // is still live: with users renamed away, or no answer at all, that is
    // the step that fails, and its line is the one logged.
    const auto table = app::InitRouting(testenv::TestLedger());
    // Has to run after the last row is added, since a row pushed later would keep an Error line
    // that an acting route does not reach. It works on references, so the changes stay in rows.
    for (Route& row : rows) {
        // Rows of other routes keep the lines they were written with, including a stalledLine of
        // their own.
        if (!Acts(*table, row.request)) continue;
        // The logged line holds the path without the query, so the "?range=1" or "?slink_id=10" of
        // a target is cut off before the comparison.
        const std::string path = row.request.target.substr(0, row.request.target.find('?'));
        // For an acting GET of /customer_api/auth/traffic?range=1 by user 1 this gives "GET
        // /customer_api/auth/traffic refused, the record of user 1 could not be looked up: ". The
        // numbers 1 and 4 are those SetUp passes to Session, so they must change together.
        const std::string line = row.request.method + " " + path + " refused, the record of user " +
                                 (row.request.session == Who::HotspotOwner ? "4" : "1") + " could not be looked up: ";
        // In a stall the check of the customer's record is the first statement to get no answer,
        // whatever table the row names, so this replaces the stall's line without a condition.
        row.stalledLine = line;
        // With another table renamed, the customer's record is still read and the route goes on to
        // its own step, so the row's own line stays. With users renamed it never gets that far.
        if (row.table == "users") row.errorLine = line;
    }
    return rows;
}

// The base fixture supplies tdb, core and portal. This class adds the outside peers whose traffic
// is counted, the database outage, and two ready session cookies, so that a request needs no
// log-in of its own while the database is failing.
class DatabaseFailure : public osmptest::MainListenerAgentTest {
protected:
    // The order matters: the settings and fake peers come before the base SetUp starts the portal,
    // the extra data after it, because kData updates user 1 of the agent data set, and the
    // sessions last, because user 4 exists only once kData has been run.
    void SetUp() override {
        const auto& certs = fakes::MakeTestCerts();
        // The Google server speaks TLS with a certificate made for the tests. The matching CA file
        // goes into oauth_google_ca_file below, so the portal can verify the server instead of
        // skipping the check.
        FakeServer::Options tls;
        tls.tls = true;
        tls.cert_file = certs.server_cert;
        tls.key_file = certs.server_key;
        google_ = std::make_unique<FakeServer>(tls);
        // The e-mail address is the one kData gives user 1, so a finished sign-in finds that user.
        // There is no answer for /auth because nobody visits it: SignIn plays the customer's
        // consent by going straight to the return.
        google_->SetHandler([](const FakeServer::Recorded& r) {
            if (r.path == "/token") return Answer(200, R"({"access_token":"at-1","token_type":"Bearer"})");
            if (r.path == "/userinfo") return Answer(200, R"({"email":"ivanov@example.com","verified_email":true})");
            return Answer(404, "");
        });
        // Each key set here must also stand in kSettingKeys; one that is missing there would stay
        // set for the tests that run after this fixture.
        testenv::SetSetting("core_token", "tok");
        testenv::SetSetting("web_customer_portal_url", kFront);
        testenv::SetSetting("web_customer_portal_api_url", "https://api.example/customer_api");
        // The address ends in "?" because the query is appended to it, while the answer below is
        // scripted for the bare path /send.
        testenv::SetSetting("sms_service_url", sms_.BaseUrl() + "/send?");
        testenv::SetSetting("sms_service_login", "gw");
        testenv::SetSetting("sms_service_pass", "gwpass");
        testenv::SetSetting("smsc_sender_name", "Orvex");
        testenv::SetSetting("smsc_msg_template", "Login LOGIN password PASS");
        // Sends the portal's 24TV calls to partner_, where Sent can count them.
        testenv::SetSetting("tv24_api_url", partner_.BaseUrl());
        testenv::SetSetting("oauth_google_is_enabled", "yes");
        testenv::SetSetting("oauth_google_client_id", "cid-1");
        testenv::SetSetting("oauth_google_client_secret", "csecret");
        testenv::SetSetting("oauth_google_auth_url", google_->BaseUrl() + "/auth");
        testenv::SetSetting("oauth_google_token_url", google_->BaseUrl() + "/token");
        testenv::SetSetting("oauth_google_userinfo_url", google_->BaseUrl() + "/userinfo");
        testenv::SetSetting("oauth_google_ca_file", certs.ca_cert);
        testenv::SetSetting("SESSION_SECRET", "test-signing-key");
        // Hands over the same key as the setting above. The call changes state outside the
        // fixture, which is why TearDown makes it again with another value.
        portal::InitOAuthSecret("test-signing-key");
        sms_.Script("GET", "/send", Answer(200, R"({"id":1,"cnt":1})"));
        // One object per subscription: kData holds a single subscription for user 1, so the served
        // list is [{"tv":1}], which is what the 24TV subscription rows look for.
        partner_.SetDefault(Answer(200, R"({"tv":1})"));

        MainListenerAgentTest::SetUp();  // the agent data set, the core, the portal
        tdb.Exec(kData);
        // One answer for whatever the core is asked, as the rows check what the portal makes of a
        // success, not the single core calls. The shaping row finds its "shaping" in this body.
        core.SetDefault(Answer(200, R"({"user_id":9,"shaping":1})"));
        // Overrides the default for this one path. With the prefix CARD, a log-in with card 777
        // becomes the login CARD777, which is user 3 in kData.
        core.Script("GET", kCardPrefix, Answer(200, R"({"card_prefix":"CARD"})"));
        std::vector<core::PaymentSystem> entries = agentfail::AgentFailureEntries();
        // Robokassa is added to the agents' entries before the list is handed over, so a single
        // call installs both. The payment start row needs it: its served reply must contain
        // formUrl.
        entries.push_back(osmptest::Entry(30, "Robokassa",
                                          {{"Enabled", "yes"}, {"Login", "shop"}, {"Password init payment", "p1"},
                                           {"Password check payment", "p2"}, {"Internal currency ID", "643"}}));
        core::SetPaymentSystemsForTests(entries);
        portal::Init();
        // The two seconds are the statement deadline that a stalled request has to run into. A
        // longer value makes the stall test slower by about the same amount, since its requests
        // wait side by side.
        outage_ = std::make_unique<testenv::DatabaseOutage>(tdb, std::chrono::seconds(2));
        // Read while the database still answers; both cookies are then reused by all the rows.
        customer_ = Session(1);
        hotspotOwner_ = Session(4);
    }
    // The outage was built on tdb, a member of the base, and is released here rather than left to
    // the destructor. The fake servers are not touched: as members they live until the fixture
    // itself is destroyed.
    void TearDown() override {
        MainListenerAgentTest::TearDown();
        outage_.reset();
        for (const auto& key : kSettingKeys) testenv::UnsetSetting(key);
        portal::InitOAuthSecret("");
    }

    std::string Session(int64_t id) {
        db::User user;
        std::string error;
        // A fatal ASSERT cannot be used in a function that returns a value, so a missing user is
        // reported here and the cookie is then made from an empty user. The rows that fail after
        // that are consequences of this first message.
        EXPECT_TRUE(db::FindUserViaID(id, user, &error)) << error;
        return testenv::SessionCookie(user);
    }

    // The hotspot records the captive routes work on: a registration of the
    // hotspot owner's login, which his keep-alive renews; nothing else.
    void ResetCaptiveCaches() {
        // Walks a snapshot and not the cache itself, since the loop deletes from the cache as it
        // goes.
        for (auto& e : captive::CaptiveUsers().Snapshot()) captive::CaptiveUsers().Delete(e.key);
        for (auto& e : captive::CustomerTryRegistry().Snapshot()) captive::CustomerTryRegistry().Delete(e.key);
        // Login and password are those of hotspot link 11 in kData, which belongs to user 4. The
        // keep-alive row needs both halves, the link in the database and this record in the cache,
        // to answer "update_status":"ok".
        auto record = std::make_shared<core::HotSpotUser>();
        record->Login = "hsself";
        record->Password = "hspw";
        captive::StoreTryRegistry(record);
    }

    // Turns a row's request into a real HTTP call to the portal. The stall test runs it on many
    // threads at once, which works because it only reads the fixture's members and builds
    // everything else locally.
    http::ClientResponse Send(const Request& r) {
        // SignIn calls Send again with requests that leave google at false, so this goes one level
        // deep and no further.
        if (r.google) return SignIn();
        http::ClientRequest req;
        req.method = r.method;
        req.url = portal.Base() + r.target;
        req.headers = r.headers;
        // Added after the row's own headers. A request that brings its own Cookie header, as the
        // sign-in's return does, therefore has to leave session at Nobody.
        if (r.session == Who::Customer) req.headers.push_back({"Cookie", customer_});
        if (r.session == Who::HotspotOwner) req.headers.push_back({"Cookie", hotspotOwner_});
        // For POST and PUT a body is declared even when it is empty: the 24TV charge has all its
        // values in the query and the keep-alive has none, yet both go out as requests with an
        // empty body.
        if (r.method != "GET" && r.method != "DELETE") {
            req.body = r.body;
            req.has_body = true;
        }
        auto res = http::Do(req);
        // A transport error, such as a closed connection, is reported here with its reason. The
        // response is returned all the same, so the checks on status and text that follow may fail
        // too.
        EXPECT_TRUE(res.ok) << res.error;
        return res.response;
    }

    // The start of a Google sign-in, then its return with the code Google gave.
    http::ClientResponse SignIn() {
        // This first request is made inside the failure window as well, so the start of a sign-in
        // has to work without the missing table and during a stall. Otherwise the return would
        // never reach the look-up by e-mail whose failure the row expects.
        auto start = Send({"GET", "/customer_api/oauth/google"});
        // Keeps the name and value and drops the attributes: "oauth_state_google=abc; Path=/"
        // becomes "oauth_state_google=abc", the form in which a browser sends a cookie back.
        std::string cookie;
        for (const auto& line : start.headers.Values("Set-Cookie"))
            if (line.rfind("oauth_state_google=", 0) == 0) cookie = line.substr(0, line.find(';'));
        // The start redirects to Google's address, and the state is one of the query values there.
        // Parsing begins behind the "?", so ".../auth?client_id=cid-1&state=s1" yields "s1".
        const std::string location = start.headers.Get("Location");
        const std::string state =
            http::FirstValue(http::ParseQuery(location.substr(location.find('?') + 1)), "state");
        // The return needs the state twice, in the query and in the cookie from the start, as a
        // browser would bring it. Parsing has decoded the value, so it is escaped again before it
        // goes into the new address.
        return Send({"GET", "/customer_api/oauth_callback/google?state=" + http::QueryEscape(state) + "&code=c1",
                     "", Who::Nobody, {{"Cookie", cookie}}});
    }

    // The requests the outside peers got that a failure may not send: every
    // one but the core's card prefix, which the card log-in reads first.
    size_t Sent() {
        // A running total since the fixture was set up, so callers compare two readings and not
        // the number itself. The Google server is left out on purpose: the token and the e-mail
        // address are fetched before the user look-up that fails.
        size_t n = sms_.Requests().size() + partner_.Requests().size();
        // The comparison adds 1 for a request that counts and 0 for one to the card prefix.
        for (const auto& r : core.Requests()) n += r.path != kCardPrefix;
        return n;
    }

    // Checks the reply alone; the log and the outgoing requests are left to the tests, because one
    // checks them per row and the other for the whole stall. It uses no fixture state, hence
    // static.
    static void ExpectFailure(const Route& row, const http::ClientResponse& resp) {
        const std::string shown = Shown(resp, row.request.soap);
        EXPECT_EQ(resp.status, row.status) << shown;
        // Partial rows look for two pieces in any order. An empty more is found at position 0 in
        // any text, so rows that leave it out lose nothing.
        if (row.partial) {
            EXPECT_NE(shown.find(row.reply), std::string::npos) << shown;
            EXPECT_NE(shown.find(row.more), std::string::npos) << shown;
        } else {
            EXPECT_EQ(shown, row.reply);
        }
        // Matters most for partial rows, where the text around the expected piece is otherwise
        // unchecked. For a whole-reply row it guards the table itself, since an expected reply
        // with such a phrase would fail here. The search is case-sensitive, hence two spellings of
        // "not found".
        for (const char* falsehood : {"not found", "Not found", "User not found", "not authorizated", "disabled"})
            EXPECT_EQ(shown.find(falsehood), std::string::npos) << shown;
    }

    // The same request once the database is back: served, its failure gone.
    void ExpectServed(const Route& row) {
        // A capture of its own, begun after the failure, so that the Error line the failing
        // request has just logged is not taken for one of this request.
        LogCapture log;
        const auto resp = Send(row.request);
        const std::string shown = Shown(resp, row.request.soap);
        EXPECT_EQ(resp.status, row.okStatus) << shown;
        EXPECT_NE(shown.find(row.okPart), std::string::npos) << shown;
        // The generated agent rows have an empty okPart, which matches any body, so this is the
        // check that their reply is no longer the failure.
        if (row.agent) {
            EXPECT_EQ(shown.find("Internal error"), std::string::npos) << shown;
        }
        // For some rows this alone tells the two cases apart: the ChronoPay notification answers
        // 400 both times, and the provider returns redirect to the same address both times. It
        // looks for errorLine also after a stall, not for stalledLine.
        EXPECT_FALSE(log.HasPrefix(Level::Error, row.errorLine)) << log.All();
    }

    // The SMS gateway and the 24TV service. Both are plain servers whose recorded requests go into
    // Sent, so a message or partner call made by a failed request shows up as a difference.
    FakeServer sms_;
    FakeServer partner_;
    // Held by pointer because its TLS options depend on certificates that SetUp obtains first.
    std::unique_ptr<FakeServer> google_;
    std::unique_ptr<testenv::DatabaseOutage> outage_;
    // Complete values for a Cookie header, of user 1 and of user 4.
    std::string customer_, hotspotOwner_;
};

// A statement that fails: route by route, the table it reads renamed away.
TEST_F(DatabaseFailure, AFailingStatementIsAnErrorOnEveryRoute) {
    // Done once, before the first row: the later rows work on whatever the served requests have
    // left in the caches.
    ResetCaptiveCaches();
    for (const Route& row : Routes(1)) {
        SCOPED_TRACE(row.what + " (" + row.table + " renamed)");
        // Read before the table is renamed and compared before ExpectServed runs, because the
        // served request may well call the core or a partner.
        const size_t sent = Sent();
        // A new capture for each row, so a line logged by an earlier route with the same beginning
        // cannot satisfy this one.
        LogCapture log;
        // "away" is a single name, so one table at a time can be missing, and it has to be back
        // before the next row renames its own.
        tdb.Exec("RENAME TABLE " + row.table + " TO away");
        const auto resp = Send(row.request);
        // Comes before all the checks, so a failed expectation leaves the table in place and the
        // remaining rows still run against a complete database.
        tdb.Exec("RENAME TABLE away TO " + row.table);
        ExpectFailure(row, resp);
        // Asks for one line with both the step at its start and the database's reason in it. The
        // message names the table as 'database.table', so the part searched for begins with the
        // table's name and includes the closing quote, whatever the database is called.
        EXPECT_TRUE(log.HasLike(Level::Error, row.errorLine, row.table + "' doesn't exist")) << log.All();
        EXPECT_EQ(Sent(), sent);
        ExpectServed(row);
    }
}

// A database that does not answer: every route at once in one stall, each
// request ending at its deadline with its error; then each is served again.
TEST_F(DatabaseFailure, ADatabaseThatDoesNotAnswerIsAnErrorOnEveryRoute) {
    ResetCaptiveCaches();
    // Built before the stall and left unchanged while the requests run: the threads hold
    // references to its elements, and a push_back could move them to another place in memory.
    std::vector<Route> rows;
    for (Route& row : Routes(2))
        if (!row.renamedOnly) rows.push_back(std::move(row));
    // One reading for all the requests together, as they overlap and a difference could not be
    // assigned to a single row.
    const size_t sent = Sent();
    LogCapture log;
    outage_->Stall();
    std::vector<std::future<http::ClientResponse>> replies;
    // The async policy gives each request its own thread. Left to the default, a call might be put
    // off until get, and the requests would then wait out their deadlines one after another: 50
    // rows at 2 s would take 100 s instead of a little over 2.
    for (const Route& row : rows)
        replies.push_back(std::async(std::launch::async, [this, &row] { return Send(row.request); }));
    // Collected in the order the requests were started, whatever order they end in, so got[i] is
    // the reply to rows[i] below.
    std::vector<http::ClientResponse> got;
    for (auto& reply : replies) got.push_back(reply.get());
    // Only after the last reply is in. Resuming earlier could let a slow request be answered by
    // the database after all, and it would then return a success instead of its error.
    outage_->Resume();
    EXPECT_EQ(Sent(), sent);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what + " (no answer)");
        ExpectFailure(rows[i], got[i]);
        // The row's own line applies where its step is also the first to touch the database, as in
        // the log-in. For the 24TV packet, and for routes that act for the customer, stalledLine
        // names the earlier step.
        const std::string& line = rows[i].stalledLine.empty() ? rows[i].errorLine : rows[i].stalledLine;
        // The beginning is enough here: there is no missing table to look for in the message. The
        // requests share one capture and log in no fixed order, so the line is searched for, not
        // expected at a place.
        EXPECT_TRUE(log.HasPrefix(Level::Error, line)) << line;
    }
    // Puts the keep-alive's record back and clears what the stalled requests may have left, so
    // that the served round starts from the same caches as the stalled one.
    ResetCaptiveCaches();
    // One request after another this time, each with its own log capture in ExpectServed, which
    // overlapping requests would fill with each other's lines.
    for (const Route& row : rows) {
        SCOPED_TRACE(row.what + " (back)");
        ExpectServed(row);
    }
}

}  // namespace
