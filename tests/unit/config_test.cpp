/*
 * Checks the path of the settings: text is parsed into key and value pairs, a loaded file's pairs
 * go into the process environment beneath the variables already there, and the settings record is
 * read from that environment or, for the field checks, from a map standing in for it. The map
 * keeps those checks independent of the machine they run on. The tests that load a file change
 * state shared by the whole process, so they set or unset their keys before loading. Second counts
 * and command line arguments are checked in tables of their own, without that state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/cmdline.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"

namespace {

TEST(ConfigParse, AcceptedLines) {
    config::Pairs pairs;
    std::string error;
    // One text covers the accepted forms: comments and blank lines are skipped, a leading "export"
    // is dropped, and blanks around the key and an unquoted value go, the carriage return
    // included. Quotes keep a # and a blank as part of the value, \" inside double quotes becomes
    // a plain quote, a value may be empty, and a key may start with a digit.
    ASSERT_TRUE(config::Parse("# comment\n\n"
                              "api_port=8080\n"
                              "export db_user = portal \r\n"
                              "db_pass='a#b c'\n"
                              "core_token=\"x\\\"y\"\n"
                              "empty=\n"
                              "24tv_login=tv\n",
                              pairs, &error))
        << error;
    config::Pairs want{{"api_port", "8080"}, {"db_user", "portal"}, {"db_pass", "a#b c"},
                       {"core_token", "x\"y"}, {"empty", ""},      {"24tv_login", "tv"}};
    EXPECT_EQ(pairs, want);
}

// A valid line precedes each bad one, so a parser that stored pairs as it went would leave good=1
// behind.
TEST(ConfigParse, RejectsUnparsableLinesWithoutPartialResult) {
    for (const char* text : {"just words\n", "=value\n", "a b=c\n", "k=\"open\n", "k='x'y'\n"}) {
        // The pair already present must survive the failure: a size of 1 afterwards means that
        // nothing was added and the caller's pairs were not cleared.
        config::Pairs pairs{{"kept", "1"}};
        std::string error;
        EXPECT_FALSE(config::Parse(std::string("good=1\n") + text, pairs, &error)) << text;
        EXPECT_EQ(pairs.size(), 1u) << text;
    }
}

TEST(ConfigParse, AnUnparsableLineIsNamedWithWhatIsWrongWithIt) {
    struct Case {
        const char* text;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"a=1\njust words\n", "unparsable line 2: no '=' in it"},
             {"=value\n", "unparsable line 1: no key (letters, digits, '_', '.' and '-') before '='"},
             {"# c\n\na b=c\n", "unparsable line 3: no key (letters, digits, '_', '.' and '-') before '='"},
             {"k=\"open\n", "unparsable line 1: a quoted value not closed, or a bad escape in it"},
             {"k=\"\\q\"\n", "unparsable line 1: a quoted value not closed, or a bad escape in it"},
         }) {
        config::Pairs pairs;
        std::string error;
        EXPECT_FALSE(config::Parse(c.text, pairs, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// The environment wins over the file, and a variable set to the empty string counts as set. This
// lets an operator blank out a value of the file without editing it.
TEST(ConfigLoad, KeepsVariablesAlreadySetEvenWhenEmpty) {
    std::string path = ::testing::TempDir() + "config_load_test.env";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before LoadFile reads it. A named stream still open at that point could leave the file
    // empty.
    std::ofstream(path) << "cfg_test_new=from_file\ncfg_test_set=from_file\ncfg_test_empty=from_file\n";
    ::setenv("cfg_test_set", "from_env", 1);
    ::setenv("cfg_test_empty", "", 1);
    ::unsetenv("cfg_test_new");
    std::string error;
    ASSERT_TRUE(config::LoadFile(path, &error)) << error;
    EXPECT_EQ(config::Get("cfg_test_new"), "from_file");
    EXPECT_EQ(config::Get("cfg_test_set"), "from_env");
    EXPECT_TRUE(config::IsSet("cfg_test_empty"));
    EXPECT_EQ(config::Get("cfg_test_empty"), "");
}

// The first line of the file is valid, yet its variable must stay unset: the whole file has to
// parse before the environment is touched, so a start never runs on half a configuration.
TEST(ConfigLoad, BadFileAppliesNothing) {
    std::string path = ::testing::TempDir() + "config_bad_test.env";
    std::ofstream(path) << "cfg_bad_a=1\nnot a pair\n";
    ::unsetenv("cfg_bad_a");
    std::string error;
    EXPECT_FALSE(config::LoadFile(path, &error));
    EXPECT_FALSE(config::IsSet("cfg_bad_a"));
    EXPECT_FALSE(config::LoadFile(::testing::TempDir() + "no_such_file.env", &error));
    // On Linux a directory can be opened for reading and fails only at the read itself, so
    // checking the open alone would let it pass as an empty file.
    EXPECT_FALSE(config::LoadFile(::testing::TempDir(), &error));  // a directory
}

// A source holding the pairs given, every other setting unset.
config::Source sourceOf(std::map<std::string, std::string, std::less<>> pairs) {
    // The pairs are moved into the function, so the source owns them and may outlive the argument
    // it was made from. The map's std::less<> lets find take the string_view without building a
    // string. A missing key gives nullopt, which is not the same as a key with an empty value.
    return [pairs = std::move(pairs)](std::string_view key) -> std::optional<std::string> {
        auto it = pairs.find(key);
        if (it == pairs.end()) return std::nullopt;
        return it->second;
    };
}

// Pairs each key with the one field it must fill. A new setting needs a row here, or a wrong key
// name in the reader goes unnoticed.
TEST(SettingsRead, EachSettingLandsInItsPartsRecord) {
    struct Case {
        const char* key;
        std::function<std::string(const config::Settings&)> field;
    };
    std::vector<Case> cases{
        {"core_rest_api_host", [](const config::Settings& s) { return s.core.rest_api_host; }},
        {"core_rest_api_port", [](const config::Settings& s) { return s.core.rest_api_port; }},
        {"core_token", [](const config::Settings& s) { return s.core.token; }},
        {"core_request_timeout", [](const config::Settings& s) { return s.core.request_timeout; }},
        {"settings_reload_delay", [](const config::Settings& s) { return s.core.reload_delay; }},
        {"db_user", [](const config::Settings& s) { return s.database.user; }},
        {"db_pass", [](const config::Settings& s) { return s.database.password; }},
        {"db_host", [](const config::Settings& s) { return s.database.host; }},
        {"db_port", [](const config::Settings& s) { return s.database.port; }},
        {"db_name", [](const config::Settings& s) { return s.database.name; }},
        {"db_collation", [](const config::Settings& s) { return s.database.collation; }},
        {"db_charset", [](const config::Settings& s) { return s.database.charset; }},
        {"db_statement_timeout", [](const config::Settings& s) { return s.database.statement_timeout; }},
        {"db_max_open", [](const config::Settings& s) { return s.database.max_open; }},
        {"verificator_file_path", [](const config::Settings& s) { return s.database.verificator_file_path; }},
        {"log_file_path", [](const config::Settings& s) { return s.server.log_file_path; }},
        {"api_ip", [](const config::Settings& s) { return s.server.api_ip; }},
        {"api_port", [](const config::Settings& s) { return s.server.api_port; }},
        {"http_header_timeout", [](const config::Settings& s) { return s.server.header_timeout; }},
        {"http_idle_timeout", [](const config::Settings& s) { return s.server.idle_timeout; }},
        {"http_body_timeout", [](const config::Settings& s) { return s.server.body_timeout; }},
        {"http_write_timeout", [](const config::Settings& s) { return s.server.write_timeout; }},
        {"http_max_workers", [](const config::Settings& s) { return s.server.max_workers; }},
        {"instance_lock_wait", [](const config::Settings& s) { return s.server.instance_lock_wait; }},
        {"shutdown_grace_seconds", [](const config::Settings& s) { return s.server.shutdown_grace; }},
        {"web_customer_portal_url", [](const config::Settings& s) { return s.portal.addresses.url; }},
        {"web_customer_portal_api_url", [](const config::Settings& s) { return s.portal.addresses.api_url; }},
        {"session_lifetime", [](const config::Settings& s) { return s.portal.session_lifetime; }},
        {"login_type", [](const config::Settings& s) { return s.portal.login_type; }},
        {"tv24_api_url", [](const config::Settings& s) { return s.portal.tv24_api_url; }},
        {"smsc_special_url_enabled", [](const config::Settings& s) { return s.portal.smsc_special_url_enabled; }},
        {"smsc_special_url_token", [](const config::Settings& s) { return s.portal.smsc_special_url_token; }},
        {"oauth_google_is_enabled", [](const config::Settings& s) { return s.portal.oauth.google_is_enabled; }},
        {"oauth_google_client_id", [](const config::Settings& s) { return s.portal.oauth.google_client_id; }},
        {"oauth_google_client_secret", [](const config::Settings& s) { return s.portal.oauth.google_client_secret; }},
        {"oauth_google_auth_url", [](const config::Settings& s) { return s.portal.oauth.google_auth_url; }},
        {"oauth_google_token_url", [](const config::Settings& s) { return s.portal.oauth.google_token_url; }},
        {"oauth_google_userinfo_url", [](const config::Settings& s) { return s.portal.oauth.google_userinfo_url; }},
        {"oauth_google_ca_file", [](const config::Settings& s) { return s.portal.oauth.google_ca_file; }},
        {"sms_service_url", [](const config::Settings& s) { return s.sms.url; }},
        {"sms_service_login", [](const config::Settings& s) { return s.sms.login; }},
        {"sms_service_pass", [](const config::Settings& s) { return s.sms.password; }},
        {"smsc_sender_name", [](const config::Settings& s) { return s.sms.sender_name; }},
        {"smsc_msg_template", [](const config::Settings& s) { return s.sms.message_template; }},
        {"send_sms_to_registered", [](const config::Settings& s) { return s.sms.send_to_registered; }},
        {"captive_sms_phone_hour_max", [](const config::Settings& s) { return s.sms.phone_hour_max; }},
        {"captive_sms_address_minute_max", [](const config::Settings& s) { return s.sms.address_minute_max; }},
        {"captive_sms_hour_max", [](const config::Settings& s) { return s.sms.hour_max; }},
        {"rentsoft_host_suffix", [](const config::Settings& s) { return s.rentsoft.host_suffix; }},
        {"payment_providers_ca_file", [](const config::Settings& s) { return s.providers.ca_file; }},
        {"payment_providers_timeout", [](const config::Settings& s) { return s.providers.timeout; }},
        {"payment_orders_checker_delay", [](const config::Settings& s) { return s.payments.checker_delay; }},
        {"payment_orders_checker_created_max",
         [](const config::Settings& s) { return s.payments.checker_created_max; }},
        {"agent_trusted_proxies", [](const config::Settings& s) { return s.agents.trusted_proxies; }},
        {"use_report_cache", [](const config::Settings& s) { return s.report_cache.use_report_cache; }},
        {"report_cache_updater_timeout", [](const config::Settings& s) { return s.report_cache.updater_timeout; }},
    };
    // The provider addresses are looked up by key instead of having a field each, so their rows
    // come from the key list itself. The lambda copies the pointer, not the text, so the strings
    // must outlive the table.
    for (const char* key : config::ProviderAddressKeys())
        cases.push_back({key, [key](const config::Settings& s) { return s.providers.Address(key); }});
    // With nothing set, the fields in the table read as empty: defaults are not filled in at this
    // stage, and a default added to the reader would fail here.
    const config::Settings none = config::Read(sourceOf({}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.field(none), "");
        // Only one key is set, and its value contains the key's name. If the password were read
        // from db_user by mistake, the db_pass row would find an empty field instead of "value of
        // db_pass".
        const config::Settings one = config::Read(sourceOf({{c.key, std::string("value of ") + c.key}}));
        EXPECT_EQ(c.field(one), std::string("value of ") + c.key);
    }
    // The public addresses reach every part that sends customers there.
    const config::Settings addressed = config::Read(
        sourceOf({{"web_customer_portal_url", "https://front/"}, {"web_customer_portal_api_url", "https://api/"}}));
    // The two addresses are held in three records, so a reader that filled only the portal's copy
    // would leave the providers and payments with empty ones.
    for (const config::PortalAddresses* a :
         {&addressed.portal.addresses, &addressed.providers.portal, &addressed.payments.portal}) {
        EXPECT_EQ(a->url, "https://front/");
        EXPECT_EQ(a->api_url, "https://api/");
    }
    // The port is copied to the agents' record besides the server's, which the table above covers.
    // Here it is first seen empty, since only the two addresses were given.
    EXPECT_EQ(addressed.agents.api_port, "");
    EXPECT_EQ(config::Read(sourceOf({{"api_port", "8080"}})).agents.api_port, "8080");
}

// These fields are optional strings, so that a part can treat a setting left out differently from
// one deliberately set to nothing. Reading them into plain strings would merge the two cases.
TEST(SettingsRead, UnsetDiffersFromEmptyWhereThePartTellsThemApart) {
    struct Case {
        const char* key;
        std::function<std::optional<std::string>(const config::Settings&)> field;
    };
    const std::vector<Case> cases{
        {"password_master_key", [](const config::Settings& s) { return s.database.password_master_key; }},
        {"rfi_link_email", [](const config::Settings& s) { return s.providers.rfi_link_email; }},
        {"payment_orders_hold_file", [](const config::Settings& s) { return s.payments.hold_file; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.field(config::Read(sourceOf({}))), std::nullopt);
        // The empty value has to arrive as an optional that holds "", not as nullopt, which is
        // what the line above expects for a missing key.
        EXPECT_EQ(c.field(config::Read(sourceOf({{c.key, ""}}))), std::optional<std::string>(""));
        EXPECT_EQ(c.field(config::Read(sourceOf({{c.key, "x"}}))), std::optional<std::string>("x"));
    }
}

// Runs the real chain of file, environment and record: one key is set beforehand and keeps its
// value, the other is unset and takes the file's.
TEST(SettingsRead, FromTheEnvironmentTheFilesPairsLieUnderValuesAlreadySet) {
    const std::string path = ::testing::TempDir() + "settings_load_test.env";
    std::ofstream(path) << "core_token=from_file\ncore_rest_api_port=8081\n";
    ::setenv("core_token", "from_env", 1);
    ::unsetenv("core_rest_api_port");
    std::string error;
    ASSERT_TRUE(config::LoadFile(path, &error)) << error;
    // Must come after LoadFile, since the file's pairs reach the record only by way of the
    // environment. The keys are real setting names, so they are unset again at the end to keep
    // them from later tests in the process.
    const config::Settings settings = config::FromEnvironment();
    EXPECT_EQ(settings.core.token, "from_env");
    EXPECT_EQ(settings.core.rest_api_port, "8081");
    ::unsetenv("core_token");
    ::unsetenv("core_rest_api_port");
}

// The range is 1 to 86400, which is 24 * 60 * 60, both ends included. Text outside it falls back
// to the default passed in, and the rejected text is handed back so the caller can name it.
TEST(SettingsRead, TimeOutsAreWholeSecondsFromOneToADay) {
    struct Case {
        const char* text;
        long value;
        const char* bad;
    };
    // An empty text takes the default of 60 without being reported, as it only means unset.
    // "86401" also gives 60 but comes back as bad, and so does " 7": blanks are not trimmed.
    const std::vector<Case> cases{
        {"", 60, ""},           {"1", 1, ""},       {"86400", 86400, ""}, {"0", 60, "0"}, {"-5", 60, "-5"},
        {"86401", 60, "86401"}, {"1.5", 60, "1.5"}, {"ten", 60, "ten"},   {" 7", 60, " 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const config::Seconds got = config::ReadSeconds(c.text, 60);
        EXPECT_EQ(got.value, c.value);
        EXPECT_EQ(got.bad, c.bad);
    }
}

TEST(CommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string path;
        bool version;
        std::string error;
    };
    // One dash or two and "-c x" or "-c=x" mean the same. The first argument that is no flag ends
    // the parsing, so in {"-v", "rest", "-x"} the unknown -x is not reported. A boolean flag takes
    // a value only after "=".
    std::vector<Case> cases{
        {{}, true, "./config.env", false, ""},
        {{"-c", "/etc/p.env"}, true, "/etc/p.env", false, ""},
        {{"-c=/etc/p.env", "-v"}, true, "/etc/p.env", true, ""},
        {{"--c", "x.env"}, true, "x.env", false, ""},
        {{"-v", "rest", "-x"}, true, "./config.env", true, ""},
        {{"-v=false"}, true, "./config.env", false, ""},
        {{"-x"}, false, "", false, "flag provided but not defined: -x"},
        {{"-c"}, false, "", false, "flag needs an argument: -c"},
        {{"-h"}, false, "", false, ""},
        {{"-help"}, false, "", false, ""},
        {{"-v=maybe"}, false, "", false, "invalid boolean value \"maybe\" for -v: parse error"},
    };
    for (const auto& c : cases) {
        app::CommandLine cmd;
        // Starts non-empty because -h and -help fail with an empty error: the parser has to clear
        // the text itself, which lets a caller tell a request for help from a mistake.
        std::string error = "unset";
        bool ok = app::ParseCommandLine(c.args, cmd, &error);
        // An ASSERT, as the checks below depend on the outcome: the path and the version flag are
        // compared only after a success, the error only after a failure.
        ASSERT_EQ(ok, c.ok) << ::testing::PrintToString(c.args);
        if (ok) {
            EXPECT_EQ(cmd.config_path, c.path);
            EXPECT_EQ(cmd.version, c.version);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // Only the two descriptions are looked for, so the layout of the usage text may change, but
    // the default path shown must agree with the one the table expects when -c is absent.
    std::string usage = app::Usage("customer_portal");
    EXPECT_NE(usage.find("path with name to config file (default \"./config.env\")"), std::string::npos);
    EXPECT_NE(usage.find("prints current version"), std::string::npos);
}

}  // namespace
