#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/cmdline.hpp"
#include "config/config.hpp"

namespace {

TEST(ConfigParse, AcceptedLines) {
    config::Pairs pairs;
    std::string error;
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

TEST(ConfigParse, RejectsUnparsableLinesWithoutPartialResult) {
    for (const char* text : {"just words\n", "=value\n", "a b=c\n", "k=\"open\n", "k='x'y'\n"}) {
        config::Pairs pairs{{"kept", "1"}};
        std::string error;
        EXPECT_FALSE(config::Parse(std::string("good=1\n") + text, pairs, &error)) << text;
        EXPECT_EQ(pairs.size(), 1u) << text;
    }
}

TEST(ConfigLoad, KeepsVariablesAlreadySetEvenWhenEmpty) {
    std::string path = ::testing::TempDir() + "config_load_test.env";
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

TEST(ConfigLoad, BadFileAppliesNothing) {
    std::string path = ::testing::TempDir() + "config_bad_test.env";
    std::ofstream(path) << "cfg_bad_a=1\nnot a pair\n";
    ::unsetenv("cfg_bad_a");
    std::string error;
    EXPECT_FALSE(config::LoadFile(path, &error));
    EXPECT_FALSE(config::IsSet("cfg_bad_a"));
    EXPECT_FALSE(config::LoadFile(::testing::TempDir() + "no_such_file.env", &error));
    EXPECT_FALSE(config::LoadFile(::testing::TempDir(), &error));  // a directory
}

TEST(CommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string path;
        bool version;
        std::string error;
    };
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
        std::string error = "unset";
        bool ok = app::ParseCommandLine(c.args, cmd, &error);
        ASSERT_EQ(ok, c.ok) << ::testing::PrintToString(c.args);
        if (ok) {
            EXPECT_EQ(cmd.config_path, c.path);
            EXPECT_EQ(cmd.version, c.version);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    std::string usage = app::Usage("customer_portal");
    EXPECT_NE(usage.find("path with name to config file (default \"./config.env\")"), std::string::npos);
    EXPECT_NE(usage.find("prints current version"), std::string::npos);
}

}  // namespace
