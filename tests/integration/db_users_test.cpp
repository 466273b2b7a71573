// Users and accounts: every finder against the tests' MariaDB server with the
// billing schema and a small data set.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/database.hpp"
#include "db/services.hpp"
#include "db/users.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"

namespace {

using testenv::LogCapture;

using testenv::TestDatabase;
using Lines = std::vector<std::pair<logging::Level, std::string>>;


// The master key of the enciphered passwords below (as in the decryption's unit tests).
constexpr const char* kMasterKey = "8A1F0C3B5D7E9264";

// Users:
//   1 ivanov     everything set; groups 3, 5; accounts 101, 102; hotspot link, static IP
//   2 petrov     no groups, no accounts; shares dup@ with 3; a network address and a high-bit host
//   3 sidorov    shares dup@ with 2
//   4 deleted    is_deleted 1; shares half@ with 5; a live hotspot link
//   5 halfdead   accounts 501 (live) and 502 (deleted in accounts, link live)
//   7 ab         enciphered "secret" (salt "7ab")
//   8 broken     enciphered, stored text not Base64
//   9 kuznetsov  enciphered UTF-8 password (salt "9kuznets", the rest of the login plays no part)
//  10 twoenc     encrypted 2: the stored text is the password
//  11 nullname   full_name NULL
//  12 nullgroup  a group link with group_id NULL
//
// The enciphered password of user 9, made with the openssl command line:
//   des() { xxd -r -p | openssl enc -des-ecb -provider legacy -provider default -K "$1" -nopad; }
//   echo 396b757a6e657473 | des 8A1F0C3B5D7E9264 | xxd -p              # "9kuznets" -> 8501c59cd59dbafe
//   echo d09fd0b0d180d0bed0bbd18c2d310000 | des 8501c59cd59dbafe | base64  # "Пароль-1" + 2 zeros
constexpr const char* kData = R"sql(
INSERT INTO users (id, login, password, encrypted, basic_account, email, full_name, mobile_telephone,
                   actual_address, is_juridical, is_deleted) VALUES
  (1, 'ivanov', 'pw1', 0, 101, 'ivanov@example.com', 'Ivan Ivanov', '+7 (900) 111-22-33', 'Street 1', 1, 0),
  (2, 'petrov', 'pw2', 0, 201, 'dup@example.com', 'Petr Petrov', '79002223344', 'Street 2', 0, 0),
  (3, 'sidorov', 'pw3', 0, 301, 'dup@example.com', 'Sid', '79003334455', '', 0, 0),
  (4, 'deleted', 'pw4', 0, 401, 'half@example.com', 'Gone', '79004445566', '', 0, 1),
  (5, 'halfdead', 'pw5', 0, 501, 'half@example.com', 'Half', '79005556677', '', 0, 0),
  (7, 'ab', '/I3WKuE2jcA=', 1, 701, 'ab@example.com', 'A B', '', '', 0, 0),
  (8, 'broken', 'not base64!', 1, 801, '', 'Broken', '', '', 0, 0),
  (9, 'kuznetsov', 'jU9F4jEC7WiWGVt7o0aMAg==', 1, 901, '', 'K', '', '', 0, 0),
  (10, 'twoenc', '/I3WKuE2jcA=', 2, 1001, '', 'Two', '', '', 0, 0);
INSERT INTO users (id, login, full_name) VALUES (11, 'nullname', NULL);
INSERT INTO users (id, login) VALUES (12, 'nullgroup');

INSERT INTO users_groups_link (user_id, group_id) VALUES (1, 3), (1, 5), (5, 2), (7, 4), (12, NULL);

INSERT INTO accounts (id, balance, credit, int_status, vat_rate, external_id, block_id, is_deleted) VALUES
  (101, 10.5, 5, 1, 0.2, 'ext-101', 0, 0),
  (102, -3.25, 0, 0, 0, 'ext-102', 7, 0),
  (201, 0, 0, 1, 0, 'ext-201', 0, 0),
  (501, 1, 0, 1, 0, 'ext-501', 0, 0),
  (502, 2, 0, 1, 0, 'ext-502', 0, 1),
  (601, 0, 0, 1, 0, 'ext-dup', 0, 0),
  (602, 0, 0, 1, 0, 'ext-dup', 0, 0);
INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES
  (1, 101, 0), (1, 102, 0), (5, 501, 0), (5, 502, 0), (2, 201, 1), (1, 103, 1);

INSERT INTO service_links (id, user_id, is_deleted) VALUES
  (900, 1, 0), (901, 2, 0), (902, 2, 1), (903, 4, 0), (904, 3, 0),
  (910, 1, 0), (911, 2, 0), (912, 2, 0), (913, 3, 0), (914, 3, 1);
INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES
  (900, 'hs-ivanov', 'HsPass', 0),
  (901, 'hs-old', 'old', 1),
  (902, 'hs-sl-del', 'y', 0),
  (903, 'hs-deleted-user', 'z', 0),
  (904, 'hs-sidorov', 'Sid pass', 0);
INSERT INTO iptraffic_service_links (id, ip_group_id, is_deleted) VALUES
  (910, 10, 0), (911, 11, 0), (912, 12, 0), (913, 13, 0), (914, 14, 0);
INSERT INTO ip_groups (ip_group_id, ip, mask, is_deleted) VALUES
  (10, 3232235777, -1, 0),
  (11, 3232235778, 24, 0),
  (12, 4294967296 + 167772161, -1, 0),
  (13, 167772162, -1, 1),
  (14, 167772163, -1, 0);
)sql";

class DbUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (testenv::Env("PORTAL_TEST_DB_HOST").empty()) GTEST_SKIP() << "no test database server (ctest starts one)";
        tdb_ = std::make_unique<TestDatabase>();
        tdb_->Exec(kData);
        testenv::OpenHandle(*tdb_);
        testenv::SetSetting("password_master_key", kMasterKey);
    }
    void TearDown() override {
        db::SetHandle(nullptr);
        testenv::UnsetSetting("password_master_key");
    }

    // A pool of a single connection to the test database.
    std::shared_ptr<db::Database> OneConnection(std::string* error) {
        db::Options o = testenv::PoolOptions(*tdb_);
        o.maxOpen = o.maxIdle = 1;
        return db::Database::Open(o, error);
    }

    // The process's handle becomes a pool of one connection, so that its own
    // counter (Executed) tells the statements run; null when it did not open.
    std::shared_ptr<db::Database> UseOneConnection() {
        std::string error;
        auto database = OneConnection(&error);
        EXPECT_TRUE(database) << error;
        if (database) db::SetHandle(database);
        return database;
    }

    // lookUp(i % keys) for each i below keys * rounds, each in a fiber of one
    // loop, all started at once so that their look-ups may share statements.
    template <class Result>
    static std::vector<Result> RunInFibers(std::size_t keys, int rounds,
                                           const std::function<Result(std::size_t)>& lookUp) {
        std::vector<Result> got(keys * rounds);
        boost::asio::io_context loop;
        for (std::size_t i = 0; i < got.size(); ++i)
            runtime::fiber::Start(loop, [&, i] { got[i] = lookUp(i % keys); }, nullptr);
        loop.run();
        return got;
    }

    // The statements run by look-ups alone and by the same look-ups in fibers.
    struct Statements {
        long long alone = 0, shared = 0;
    };

    // lookUp(i) for each key alone, then `rounds` times over in fibers at once
    // (RunInFibers): each result equals its key's alone (name(i) tells the key
    // in a failure). The statements each way, as the pool of one connection
    // that is the handle counts them.
    template <class Result>
    static Statements ExpectSharedAsAlone(db::Database& database, std::size_t keys, int rounds,
                                          const std::function<Result(std::size_t)>& lookUp,
                                          const std::function<std::string(std::size_t)>& name) {
        std::vector<Result> expected;
        Statements n;
        const long long alone = Executed(database);
        for (std::size_t i = 0; i < keys; ++i) expected.push_back(lookUp(i));
        n.alone = Executed(database) - alone - 1;  // the counter's own read counts
        const long long before = Executed(database);
        std::vector<Result> got = RunInFibers<Result>(keys, rounds, lookUp);
        n.shared = Executed(database) - before - 1;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == expected[i % keys]) << "key " << name(i % keys) << ": " << got[i].error;
        return n;
    }

    // The statements the pool's one connection has executed, its own read included.
    static long long Executed(db::Database& database) {
        db::Rows rows;
        std::string err;
        EXPECT_TRUE(database.Query("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                   "WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'",
                                   {}, rows, &err))
            << err;
        return rows.Size() == 1 ? std::stoll(rows.rows[0][0].bytes) : -1;
    }

    std::unique_ptr<TestDatabase> tdb_;
};

using Finder = std::function<bool(db::User&, std::string*)>;

std::vector<int64_t> AccountIDs(const std::vector<db::Account>& accounts) {
    std::vector<int64_t> ids;
    for (const auto& a : accounts) ids.push_back(a.ID);
    return ids;
}

db::Registration Reg(std::string loginJson) {
    db::Registration r;
    r.Login.text = std::move(loginJson);
    return r;
}

// Which user each finder finds for each key, or which error it gives.
TEST_F(DbUsers, FindersHitsMissesAndErrors) {
    using db::kErrNoRows;
    struct Case {
        std::string what;
        Finder find;
        int64_t wantID;         // 0: an error is expected
        std::string wantError;  // "" with wantID; "*" any error other than no rows
    } cases[] = {
        {"login", [](auto& u, auto* e) { return db::FindUserViaLogin("ivanov", u, e); }, 1, ""},
        {"login, other case", [](auto& u, auto* e) { return db::FindUserViaLogin("IVANOV", u, e); }, 1, ""},
        {"login missing", [](auto& u, auto* e) { return db::FindUserViaLogin("nobody", u, e); }, 0, kErrNoRows},
        {"login deleted", [](auto& u, auto* e) { return db::FindUserViaLogin("deleted", u, e); }, 0, kErrNoRows},
        {"login empty", [](auto& u, auto* e) { return db::FindUserViaLogin("", u, e); }, 0, kErrNoRows},
        {"login with a quote", [](auto& u, auto* e) { return db::FindUserViaLogin("x' OR '1'='1", u, e); }, 0,
         kErrNoRows},
        {"NULL column", [](auto& u, auto* e) { return db::FindUserViaLogin("nullname", u, e); }, 0,
         "sql: Scan error on column index 6, name \"full_name\": converting NULL to string is unsupported"},
        {"NULL group", [](auto& u, auto* e) { return db::FindUserViaLogin("nullgroup", u, e); }, 0,
         "sql: Scan error on column index 0, name \"group_id\": converting NULL to int64 is unsupported"},

        {"basic account", [](auto& u, auto* e) { return db::FindUserViaBasicAccID(201, u, e); }, 2, ""},
        {"basic account missing", [](auto& u, auto* e) { return db::FindUserViaBasicAccID(999, u, e); }, 0,
         kErrNoRows},
        {"basic account deleted", [](auto& u, auto* e) { return db::FindUserViaBasicAccID(401, u, e); }, 0,
         kErrNoRows},

        {"phone exact", [](auto& u, auto* e) { return db::FindUserViaMobilePhone("+7 (900) 111-22-33", u, e); }, 1,
         ""},
        {"phone exact, digits only", [](auto& u, auto* e) { return db::FindUserViaMobilePhone("79001112233", u, e); },
         0, kErrNoRows},
        {"phone exact, written otherwise", [](auto& u, auto* e) { return db::FindUserViaPhone("+79002223344", u, e); },
         0, kErrNoRows},
        {"phone (same lookup)", [](auto& u, auto* e) { return db::FindUserViaPhone("79002223344", u, e); }, 2, ""},
        {"phone deleted", [](auto& u, auto* e) { return db::FindUserViaPhone("79004445566", u, e); }, 0, kErrNoRows},
        {"phone digits", [](auto& u, auto* e) { return db::FindUserViaPhoneNew("79001112233", u, e); }, 1, ""},
        {"phone digits, written otherwise",
         [](auto& u, auto* e) { return db::FindUserViaPhoneNew("+7 900 111-22-33", u, e); }, 1, ""},
        {"phone digits, brackets added",
         [](auto& u, auto* e) { return db::FindUserViaPhoneNew("+7 (900) 222-33-44", u, e); }, 2, ""},
        {"phone digits, other order", [](auto& u, auto* e) { return db::FindUserViaPhoneNew("79001112232", u, e); },
         0, kErrNoRows},
        {"phone digits, deleted", [](auto& u, auto* e) { return db::FindUserViaPhoneNew("7 900 444 55 66", u, e); },
         0, kErrNoRows},

        {"e-mail", [](auto& u, auto* e) { return db::FindUserViaEmail("ivanov@example.com", u, e); }, 1, ""},
        {"e-mail shared with a deleted user",
         [](auto& u, auto* e) { return db::FindUserViaEmail("half@example.com", u, e); }, 5, ""},
        {"e-mail missing", [](auto& u, auto* e) { return db::FindUserViaEmail("none@example.com", u, e); }, 0,
         kErrNoRows},

        {"hotspot", [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-ivanov", "HsPass", u, e); }, 1, ""},
        {"hotspot, password with a blank",
         [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-sidorov", "Sid pass", u, e); }, 3, ""},
        {"hotspot, wrong password",
         [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-ivanov", "wrong", u, e); }, 0, kErrNoRows},
        {"hotspot, password case differs",
         [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-ivanov", "hspass", u, e); }, 0, kErrNoRows},
        {"hotspot, password with a trailing blank",
         [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-ivanov", "HsPass ", u, e); }, 0, kErrNoRows},
        {"hotspot, password cut",
         [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-ivanov", "HsPas", u, e); }, 0, kErrNoRows},
        {"hotspot, empty password",
         [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-ivanov", "", u, e); }, 0, kErrNoRows},
        {"hotspot, deleted link",
         [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-old", "old", u, e); }, 0, kErrNoRows},
        {"hotspot, deleted service link",
         [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-sl-del", "y", u, e); }, 0, kErrNoRows},
        {"hotspot, deleted user",
         [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-deleted-user", "z", u, e); }, 0, kErrNoRows},

        {"static IP", [](auto& u, auto* e) { return db::FindUserViaStaticIP("192.168.1.1", u, e); }, 1, ""},
        {"static IP, high bits ignored", [](auto& u, auto* e) { return db::FindUserViaStaticIP("10.0.0.1", u, e); }, 2,
         ""},
        {"static IP inside a network", [](auto& u, auto* e) { return db::FindUserViaStaticIP("192.168.1.2", u, e); },
         0, kErrNoRows},
        {"static IP, deleted group", [](auto& u, auto* e) { return db::FindUserViaStaticIP("10.0.0.2", u, e); }, 0,
         kErrNoRows},
        {"static IP, deleted service link",
         [](auto& u, auto* e) { return db::FindUserViaStaticIP("10.0.0.3", u, e); }, 0, kErrNoRows},
        {"static IP, leading zeros", [](auto& u, auto* e) { return db::FindUserViaStaticIP("192.168.001.001", u, e); },
         0, kErrNoRows},
        {"static IP with a port", [](auto& u, auto* e) { return db::FindUserViaStaticIP("192.168.1.1:80", u, e); }, 0,
         kErrNoRows},

        {"user id", [](auto& u, auto* e) { return db::FindUserViaID(3, u, e); }, 3, ""},
        {"user id missing", [](auto& u, auto* e) { return db::FindUserViaID(99, u, e); }, 0, kErrNoRows},
        {"user id deleted", [](auto& u, auto* e) { return db::FindUserViaID(4, u, e); }, 0, kErrNoRows},

        {"account id", [](auto& u, auto* e) { return db::FindUserViaAccountID(102, u, e); }, 1, ""},
        {"account id, deleted link", [](auto& u, auto* e) { return db::FindUserViaAccountID(201, u, e); }, 0,
         kErrNoRows},
        {"account id, unlinked", [](auto& u, auto* e) { return db::FindUserViaAccountID(601, u, e); }, 0, kErrNoRows},

        {"registration by login", [](auto& u, auto* e) { return db::FindUser(Reg("\"petrov\""), true, u, e); }, 2,
         ""},
        {"registration by basic account", [](auto& u, auto* e) { return db::FindUser(Reg("501"), false, u, e); }, 5,
         ""},
        {"registration by basic account, whole in other notation",
         [](auto& u, auto* e) { return db::FindUser(Reg("5.01e2"), false, u, e); }, 5, ""},
        {"registration by basic account, fraction",
         [](auto& u, auto* e) { return db::FindUser(Reg("501.5"), false, u, e); }, 0, kErrNoRows},
        {"registration by basic account, beyond 64 bits",
         [](auto& u, auto* e) { return db::FindUser(Reg("1e30"), false, u, e); }, 0, kErrNoRows},
        {"registration: number where a login is expected",
         [](auto& u, auto* e) { return db::FindUser(Reg("501"), true, u, e); }, 0, "login is not a text"},
        {"registration: text where a number is expected",
         [](auto& u, auto* e) { return db::FindUser(Reg("\"501\""), false, u, e); }, 0, "login is not a number"},
        {"registration: no login", [](auto& u, auto* e) { return db::FindUser(Reg(""), true, u, e); }, 0,
         "login is not a text"},
    };
    for (const auto& c : cases) {
        db::User u;
        u.ID = -1;  // replaced on every way out
        std::string error = "untouched";
        bool ok = c.find(u, &error);
        if (c.wantID != 0) {
            EXPECT_TRUE(ok) << c.what << ": " << error;
            EXPECT_EQ(u.ID, c.wantID) << c.what;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(u.ID, 0) << c.what;
            EXPECT_EQ(error, c.wantError) << c.what;
        }
    }
}

// What each finder fills: its columns, groups and accounts.
TEST_F(DbUsers, FindersFillTheirColumnsGroupsAndAccounts) {
    struct Case {
        std::string what;
        Finder find;
        int64_t basicAccount;
        std::string phone;
        int64_t isJuridical;
        std::vector<int64_t> accounts;
    } cases[] = {
        {"login", [](auto& u, auto* e) { return db::FindUserViaLogin("ivanov", u, e); }, 101, "+7 (900) 111-22-33", 0,
         {101, 102}},
        {"basic account", [](auto& u, auto* e) { return db::FindUserViaBasicAccID(101, u, e); }, 101,
         "+7 (900) 111-22-33", 0, {101, 102}},
        {"phone", [](auto& u, auto* e) { return db::FindUserViaMobilePhone("+7 (900) 111-22-33", u, e); }, 101,
         "+7 (900) 111-22-33", 0, {101, 102}},
        {"phone digits", [](auto& u, auto* e) { return db::FindUserViaPhoneNew("79001112233", u, e); }, 101,
         "+7 (900) 111-22-33", 0, {101, 102}},
        {"e-mail", [](auto& u, auto* e) { return db::FindUserViaEmail("ivanov@example.com", u, e); }, 101,
         "+7 (900) 111-22-33", 0, {101, 102}},
        {"hotspot", [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-ivanov", "HsPass", u, e); }, 101,
         "+7 (900) 111-22-33", 0, {101, 102}},
        {"static IP", [](auto& u, auto* e) { return db::FindUserViaStaticIP("192.168.1.1", u, e); }, 101,
         "+7 (900) 111-22-33", 0, {101, 102}},
        {"user id", [](auto& u, auto* e) { return db::FindUserViaID(1, u, e); }, 101, "+7 (900) 111-22-33", 1,
         {101, 102}},
        // No accounts step: no accounts, no basic account, no phone.
        {"account id", [](auto& u, auto* e) { return db::FindUserViaAccountID(101, u, e); }, 0, "", 0, {}},
    };
    for (const auto& c : cases) {
        db::User u;
        std::string error;
        ASSERT_TRUE(c.find(u, &error)) << c.what << ": " << error;
        EXPECT_EQ(u.ID, 1) << c.what;
        EXPECT_EQ(u.Login, "ivanov") << c.what;
        EXPECT_EQ(u.Password, "pw1") << c.what;
        EXPECT_FALSE(u.PasswordUnknown) << c.what;
        EXPECT_EQ(u.Encrypted, 0) << c.what;
        EXPECT_EQ(u.Full_name, "Ivan Ivanov") << c.what;
        EXPECT_EQ(u.ActualAddress, "Street 1") << c.what;
        EXPECT_EQ(u.Email, "ivanov@example.com") << c.what;
        EXPECT_EQ(u.BasicAccount, c.basicAccount) << c.what;
        EXPECT_EQ(u.MobileTelephone, c.phone) << c.what;
        EXPECT_EQ(u.IsJuridical, c.isJuridical) << c.what;
        EXPECT_EQ(u.Groups, (std::vector<int64_t>{3, 5})) << c.what;
        EXPECT_EQ(AccountIDs(u.Accounts), c.accounts) << c.what;
        const bool hotspot = c.what == "hotspot";
        EXPECT_EQ(u.IsSendKeepAlive, hotspot) << c.what;
        EXPECT_EQ(u.HotspotLogin, hotspot ? "hs-ivanov" : "") << c.what;
        // Never set by a finder.
        EXPECT_FALSE(u.IsActive);
        EXPECT_EQ(u.Balance, 0);
        EXPECT_TRUE(u.Tariffs.empty());
    }
}

// The user's row and its group links come in one statement: a user reached
// twice (two live links to one account, two hotspot links with the same
// credentials) still has each of its links once, in the order of the links,
// and another user's links never join in.
TEST_F(DbUsers, GroupsComeOnceForEachLink) {
    tdb_->Exec("INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (1, 101, 0);"
               "INSERT INTO service_links (id, user_id, is_deleted) VALUES (920, 1, 0);"
               "INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES (920, 'hs-ivanov', 'HsPass', 0);"
               "INSERT INTO users_groups_link (user_id, group_id) VALUES (1, 1), (2, 9), (1, 3)");
    const std::vector<std::pair<std::string, Finder>> finders = {
        {"account id", [](auto& u, auto* e) { return db::FindUserViaAccountID(101, u, e); }},
        {"hotspot", [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("hs-ivanov", "HsPass", u, e); }},
        {"login", [](auto& u, auto* e) { return db::FindUserViaLogin("ivanov", u, e); }},
        {"user id, no accounts", [](auto& u, auto* e) { return db::FindUserViaID(1, u, e, db::AccountsStep::Skip); }},
    };
    for (const auto& [what, find] : finders) {
        db::User u;
        std::string error;
        ASSERT_TRUE(find(u, &error)) << what << ": " << error;
        EXPECT_EQ(u.ID, 1) << what;
        EXPECT_EQ(u.Groups, (std::vector<int64_t>{3, 5, 1, 3})) << what;
    }
    db::User u;
    std::string error;
    ASSERT_TRUE(db::FindUserViaID(1, u, &error, db::AccountsStep::Skip)) << error;
    EXPECT_TRUE(u.Accounts.empty());
    EXPECT_EQ(u.BasicAccount, 101);
    ASSERT_TRUE(db::FindUserViaLogin("ivanov", u, &error)) << error;
    EXPECT_EQ(AccountIDs(u.Accounts), (std::vector<int64_t>{101, 102, 101}));
}

TEST_F(DbUsers, HotspotLoginKeepsTheLoginGiven) {
    db::User u;
    std::string error;
    // The login compares under the column's collation; the password byte for byte.
    ASSERT_TRUE(db::FindUserViaHotspotLogin("HS-IVANOV", "HsPass", u, &error)) << error;
    EXPECT_EQ(u.ID, 1);
    EXPECT_TRUE(u.IsSendKeepAlive);
    EXPECT_EQ(u.HotspotLogin, "HS-IVANOV");
}

TEST_F(DbUsers, AccountsReadInFull) {
    std::vector<db::Account> accounts;
    std::string error;
    ASSERT_TRUE(db::FindUserAccountsViaID(1, accounts, &error)) << error;
    ASSERT_EQ(accounts.size(), 2u);
    const db::Account& a = accounts[0];
    EXPECT_EQ(a.ID, 101);
    EXPECT_EQ(a.Balance, 10.5);
    EXPECT_EQ(a.Credit, 5);
    EXPECT_EQ(a.InternetStatus, 1);
    EXPECT_EQ(a.VatRate, 0.2);
    EXPECT_EQ(a.ExternalID, "ext-101");
    EXPECT_EQ(a.BlockID, 0);
    EXPECT_TRUE(a.Services.empty());
    const db::Account& b = accounts[1];
    EXPECT_EQ(b.ID, 102);
    EXPECT_EQ(b.Balance, -3.25);
    EXPECT_EQ(b.InternetStatus, 0);
    EXPECT_EQ(b.ExternalID, "ext-102");
    EXPECT_EQ(b.BlockID, 7);
}

// A linked account missing in accounts is no failure of the database: the
// finder that requires the accounts still succeeds, without them.
TEST_F(DbUsers, RequiredAccountsStepToleratesAMissingAccount) {
    db::User u;
    std::string error;
    ASSERT_TRUE(db::FindUserViaLogin("halfdead", u, &error, db::AccountsStep::Required)) << error;
    EXPECT_EQ(u.ID, 5);
    EXPECT_TRUE(u.Accounts.empty());
    ASSERT_TRUE(db::FindUserViaLogin("ivanov", u, &error, db::AccountsStep::Required)) << error;
    EXPECT_EQ(u.Accounts.size(), 2u);
}

TEST_F(DbUsers, AccountLookups) {
    // The account as a list: empty when the call leaves it empty.
    auto byExternalID = [](std::string externalID) {
        return [externalID](std::vector<db::Account>& a, std::string* e) {
            db::Account acc;
            acc.ID = -1;
            bool ok = db::FindUserAccountViaExternalID(externalID, acc, e);
            a.clear();
            if (ok || acc.ID != 0) a.push_back(acc);
            return ok;
        };
    };
    struct Case {
        std::string what;
        std::function<bool(std::vector<db::Account>&, std::string*)> call;
        std::vector<int64_t> want;
        std::string wantError;
    } cases[] = {
        {"no linked account", [](auto& a, auto* e) { return db::FindUserAccountsViaID(3, a, e); }, {}, ""},
        {"deleted link only", [](auto& a, auto* e) { return db::FindUserAccountsViaID(2, a, e); }, {}, ""},
        // 502 is deleted in accounts while its link is not: nothing at all.
        {"a linked account deleted", [](auto& a, auto* e) { return db::FindUserAccountsViaID(5, a, e); }, {},
         db::kErrNoRows},
        {"by external id", byExternalID("ext-102"), {102}, ""},
        {"by external id, the first of two", byExternalID("ext-dup"), {601}, ""},
        {"by external id, deleted", byExternalID("ext-502"), {}, db::kErrNoRows},
        {"by external id, missing", byExternalID("nope"), {}, db::kErrNoRows},
    };
    for (const auto& c : cases) {
        std::vector<db::Account> accounts{db::Account{}};
        std::string error;
        bool ok = c.call(accounts, &error);
        EXPECT_EQ(ok, c.wantError.empty()) << c.what;
        EXPECT_EQ(error, c.wantError) << c.what;
        EXPECT_EQ(AccountIDs(accounts), c.want) << c.what;
    }

    // The user of the deleted account is still found, without accounts.
    db::User u;
    std::string error;
    ASSERT_TRUE(db::FindUserViaLogin("halfdead", u, &error)) << error;
    EXPECT_EQ(u.ID, 5);
    EXPECT_TRUE(u.Accounts.empty());
    EXPECT_EQ(u.Groups, std::vector<int64_t>{2});
}

TEST_F(DbUsers, AccountByID) {
    db::Account a;
    std::string error;
    ASSERT_TRUE(db::FindAccountViaAccountID(101, a, &error)) << error;
    EXPECT_EQ(a.ID, 0);  // not read
    EXPECT_EQ(a.Balance, 10.5);
    EXPECT_EQ(a.Credit, 5);
    EXPECT_EQ(a.InternetStatus, 1);
    EXPECT_EQ(a.VatRate, 0.2);
    EXPECT_EQ(a.ExternalID, "ext-101");

    for (int64_t id : {502, 999}) {
        EXPECT_FALSE(db::FindAccountViaAccountID(id, a, &error)) << id;
        EXPECT_EQ(error, db::kErrNoRows) << id;
        EXPECT_EQ(a.Balance, 0);
    }
}

TEST_F(DbUsers, DuplicateEmailIsAnErrorLoggedOnce) {
    LogCapture log;
    db::User u;
    std::string error;
    EXPECT_FALSE(db::FindUserViaEmail("dup@example.com", u, &error));
    EXPECT_EQ(error, "Found more then one user with email: dup@example.com");
    EXPECT_EQ(u.ID, 0);
    // The address compares under the column's collation.
    EXPECT_FALSE(db::FindUserViaEmail("DUP@example.com", u, &error));
    EXPECT_EQ(error, "Found more then one user with email: DUP@example.com");
    EXPECT_EQ(log.Take(), (Lines{{logging::Level::Error, "Found more then one user with email: dup@example.com"},
                                 {logging::Level::Error, "Found more then one user with email: DUP@example.com"}}));

    // No live user with it: nothing logged.
    EXPECT_FALSE(db::FindUserViaEmail("none@example.com", u, &error));
    EXPECT_EQ(error, db::kErrNoRows);
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(DbUsers, StoredPasswords) {
    struct Case {
        std::string login;
        std::string password;
        bool unknown;
    } cases[] = {
        {"ab", "secret", false},
        {"kuznetsov", "Пароль-1", false},
        {"twoenc", "/I3WKuE2jcA=", false},  // only encrypted 1 is enciphered
        {"broken", "", true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        db::User u;
        std::string error;
        ASSERT_TRUE(db::FindUserViaLogin(c.login, u, &error)) << c.login << ": " << error;
        EXPECT_EQ(u.Password, c.password) << c.login;
        EXPECT_EQ(u.PasswordUnknown, c.unknown) << c.login;
        EXPECT_EQ(db::PasswordMatches(u, c.password), !c.unknown) << c.login;
        EXPECT_FALSE(db::PasswordMatches(u, "not-it")) << c.login;
        Lines lines = log.Take();
        if (c.unknown) {
            ASSERT_EQ(lines.size(), 1u) << c.login;
            EXPECT_EQ(lines[0].first, logging::Level::Error);
            EXPECT_NE(lines[0].second.find("user 8"), std::string::npos) << lines[0].second;
            EXPECT_EQ(lines[0].second.find("not base64!"), std::string::npos) << lines[0].second;
        } else {
            EXPECT_TRUE(lines.empty()) << c.login;
        }
    }
}

TEST_F(DbUsers, PasswordUnknownWithoutUsableMasterKey) {
    for (const char* key : {static_cast<const char*>(nullptr), "", "8A1F0C3B5D7E926", "8A1F0C3B5D7E926Z"}) {
        const std::string shown = key ? key : "(unset)";
        if (key) {
            testenv::SetSetting("password_master_key", key);
        } else {
            testenv::UnsetSetting("password_master_key");
        }
        LogCapture log;
        db::User u;
        std::string error;
        // The finder still succeeds, with the password unknown.
        ASSERT_TRUE(db::FindUserViaID(7, u, &error)) << shown << ": " << error;
        EXPECT_EQ(u.Login, "ab");
        EXPECT_EQ(u.Groups, std::vector<int64_t>{4});
        EXPECT_EQ(u.Password, "") << shown;
        EXPECT_TRUE(u.PasswordUnknown) << shown;
        for (const char* typed : {"", "secret", "/I3WKuE2jcA="}) {
            EXPECT_FALSE(db::PasswordMatches(u, typed)) << shown << " typed '" << typed << "'";
        }
        Lines lines = log.Take();
        ASSERT_EQ(lines.size(), 1u) << shown;
        EXPECT_EQ(lines[0].first, logging::Level::Error);
        EXPECT_EQ(lines[0].second.find("/I3WKuE2jcA="), std::string::npos) << lines[0].second;
        if (key && *key) {
            EXPECT_EQ(lines[0].second.find(key), std::string::npos) << lines[0].second;
        }
        // The key is named once per load of the settings, however many
        // passwords it leaves unknown.
        ASSERT_TRUE(db::FindUserViaID(7, u, &error)) << error;
        EXPECT_TRUE(u.PasswordUnknown) << shown;
        EXPECT_TRUE(log.Take().empty()) << shown;

        // A user whose password is stored in clear is untouched.
        ASSERT_TRUE(db::FindUserViaID(1, u, &error)) << error;
        EXPECT_EQ(u.Password, "pw1");
        EXPECT_FALSE(u.PasswordUnknown);
    }
}

// Account look-ups made at once by fibers of one loop share statements, and
// each comes out as its own statement would have made it: the user, its
// groups (a user reached twice through one account keeps the first link's),
// its deciphered password, or its error; the same account asked for several
// times at once; a statement that fails fails each look-up with its error.
TEST_F(DbUsers, AccountLookupsOfFibersShareStatements) {
    tdb_->Exec("INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES "
               "(1, 101, 0), (7, 701, 0), (8, 801, 0), (11, 1101, 0), (12, 1201, 0);"
               "INSERT INTO users_groups_link (user_id, group_id) VALUES (1, 1), (2, 9), (1, 3)");
    const std::vector<int64_t> keys = {101, 102, 501, 502, 201, 601, 999, 701, 801, 1101, 1201, -1};
    struct Result {
        bool ok = false;
        db::User user;
        std::string error;
    };
    auto lookUp = [](int64_t key) {
        Result r;
        r.ok = db::FindUserViaAccountID(key, r.user, &r.error);
        return r;
    };
    std::vector<Result> expected;
    for (int64_t key : keys) expected.push_back(lookUp(key));
    ASSERT_TRUE(expected[0].ok) << expected[0].error;
    EXPECT_EQ(expected[0].user.Groups, (std::vector<int64_t>{3, 5, 1, 3}));
    EXPECT_EQ(expected[4].error, db::kErrNoRows);

    auto database = UseOneConnection();
    ASSERT_TRUE(database);
    auto executed = [&] { return Executed(*database); };
    auto runInFibers = [&](int rounds) {
        return RunInFibers<Result>(keys.size(), rounds, [&](std::size_t i) { return lookUp(keys[i]); });
    };
    const int kRounds = 3;
    const long long before = executed();
    std::vector<Result> got = runInFibers(kRounds);
    const long long statements = executed() - before - 1;  // the counter's own read counts
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Result& want = expected[i % keys.size()];
        const std::string what = "account " + std::to_string(keys[i % keys.size()]);
        EXPECT_EQ(got[i].ok, want.ok) << what << ": " << got[i].error;
        EXPECT_EQ(got[i].error, want.error) << what;
        EXPECT_TRUE(got[i].user == want.user) << what;
    }
    EXPECT_GE(statements, 3) << "at most 16 look-ups share a statement";
    EXPECT_LE(statements, static_cast<long long>(got.size()) / 4);

    tdb_->Exec("DROP TABLE users_groups_link");
    const Result failed = lookUp(101);
    ASSERT_FALSE(failed.ok);
    ASSERT_NE(failed.error.find("users_groups_link"), std::string::npos) << failed.error;
    for (const Result& r : runInFibers(1)) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, failed.error);
        EXPECT_EQ(r.user.ID, 0);
    }
}

// The profile's and the log-in's look-ups (the user by id or by login, the
// accounts of a user) made at once by fibers of one loop share statements
// too, each coming out as its own statement would have made it: the user with
// its groups, password and accounts (a login found under the column's
// collation, letter case and trailing blanks aside), an account list in link
// order, a list that fails on a linked account missing, nobody, or the error
// of a failed statement.
TEST_F(DbUsers, ProfileLookupsOfFibersShareStatements) {
    tdb_->Exec("INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (12, 201, 0), (12, 101, 0);"
               "INSERT INTO users_groups_link (user_id, group_id) VALUES (1, 1)");
    struct Result {
        bool ok = false;
        db::User user;
        std::vector<db::Account> accounts;
        std::string error;
        bool operator==(const Result&) const = default;
    };
    const std::vector<int64_t> ids = {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 99, -1};
    const std::vector<std::string> logins = {"ivanov", "IVANOV", "ivanov ", "petrov", "deleted", "halfdead", "ab",
                                             "broken", "kuznetsov", "nullname", "nullgroup", "nobody", ""};
    ASSERT_EQ(ids.size(), logins.size());
    // Each kind looks up the key of index i of its list.
    struct Kind {
        std::string name;
        std::function<Result(std::size_t)> lookUp;
    };
    const std::vector<Kind> kinds = {
        {"user by id",
         [&](std::size_t i) {
             Result r;
             r.ok = db::FindUserViaID(ids[i], r.user, &r.error);
             return r;
         }},
        {"user by login",
         [&](std::size_t i) {
             Result r;
             r.ok = db::FindUserViaLogin(logins[i], r.user, &r.error);
             return r;
         }},
        {"accounts of a user",
         [&](std::size_t i) {
             Result r;
             r.ok = db::FindUserAccountsViaID(ids[i], r.accounts, &r.error);
             return r;
         }},
    };
    const std::size_t keys = ids.size();

    auto database = UseOneConnection();
    ASSERT_TRUE(database);
    auto runInFibers = [&](const Kind& kind, int rounds) { return RunInFibers<Result>(keys, rounds, kind.lookUp); };

    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const int kRounds = 3;
        const Statements n = ExpectSharedAsAlone<Result>(*database, keys, kRounds, kind.lookUp,
                                                         [](std::size_t i) { return std::to_string(i); });
        EXPECT_GE(n.shared, 3) << "at most 16 look-ups share a statement";
        EXPECT_LE(n.shared, n.alone * kRounds / 2);
    }
    // What the cases hold: user 1 with its groups and both accounts; user 5
    // without accounts (502 is deleted in accounts), and its list failing.
    const Result one = kinds[0].lookUp(0);
    ASSERT_TRUE(one.ok) << one.error;
    EXPECT_EQ(one.user.Groups, (std::vector<int64_t>{3, 5, 1}));
    EXPECT_EQ(AccountIDs(one.user.Accounts), (std::vector<int64_t>{101, 102}));
    const Result byLogin = kinds[1].lookUp(0);
    ASSERT_TRUE(byLogin.ok) << byLogin.error;
    EXPECT_EQ(byLogin.user.ID, 1);
    for (std::size_t i : {1, 2}) EXPECT_TRUE(kinds[1].lookUp(i) == byLogin) << logins[i];
    EXPECT_EQ(AccountIDs(kinds[2].lookUp(10).accounts), (std::vector<int64_t>{201, 101}));
    EXPECT_TRUE(kinds[0].lookUp(4).user.Accounts.empty());
    EXPECT_EQ(kinds[2].lookUp(4).error, db::kErrNoRows);
    EXPECT_EQ(kinds[0].lookUp(11).error, db::kErrNoRows);
    EXPECT_EQ(kinds[1].lookUp(11).error, db::kErrNoRows);

    tdb_->Exec("DROP TABLE users_groups_link; DROP TABLE accounts");
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const Result failed = kind.lookUp(0);
        ASSERT_FALSE(failed.ok);
        ASSERT_FALSE(failed.error.empty());
        for (const Result& r : runInFibers(kind, 1)) EXPECT_TRUE(r == failed) << r.error;
    }
}

// The profile's other look-ups, the services of an account and the tariff
// links of a user, share statements as well, each list coming out as its own
// statement gives it, in its order: several links, a deleted one left out, a
// coefficient or its default, a next tariff with no row, a user linked twice
// to one account, none, the same key asked for at once, a failed statement.
TEST_F(DbUsers, ServiceAndTariffLookupsOfFibersShareStatements) {
    tdb_->Exec("INSERT INTO services_data (id, service_name, service_type) VALUES "
               "(1, 'Internet', 3), (2, 'TV', 1), (3, 'Phone', 1), (4, 'No periodic', 1);"
               "INSERT INTO periodic_services_data (id, cost, is_deleted) VALUES (1, 100, 0), (2, 50, 0), (3, 7.5, 0);"
               "INSERT INTO service_links (id, user_id, account_id, service_id, is_deleted) VALUES "
               "(51, 1, 101, 2, 0), (52, 1, 101, 1, 0), (53, 1, 101, 3, 1), (54, 1, 102, 3, 0), "
               "(55, 5, 501, 1, 0), (56, 5, 501, 4, 0), (57, 5, 502, 2, 0), (58, 1, 101, 2, 0);"
               "INSERT INTO periodic_service_links (id, cost_coef) VALUES (52, 0.5), (55, 2);"
               "INSERT INTO tariffs (id, name, comments, is_deleted) VALUES "
               "(1, 'Basic', '', 0), (2, 'Fast', '', 0), (3, 'Old', '', 1);"
               "INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id, is_deleted) VALUES "
               "(71, 102, 2, 1, 0), (72, 101, 1, 2, 0), (73, 501, 3, 1, 0), (74, 502, 1, 77, 0), "
               "(75, 101, 2, 2, 1), (76, 201, 2, 2, 0);"
               "INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (12, 101, 0), (12, 101, 0)");
    struct Result {
        bool ok = false;
        std::vector<db::Service> services;
        std::vector<db::Tariff> tariffs;
        std::string error;
        bool operator==(const Result&) const = default;
    };
    struct Kind {
        std::string name;
        std::vector<int64_t> keys;
        std::function<Result(int64_t)> lookUp;
    };
    const std::vector<Kind> kinds = {
        {"services of an account", {101, 102, 501, 502, 201, 999, -1, 101},
         [](int64_t key) {
             Result r;
             r.ok = db::FindServicesViaAccountID(key, r.services, &r.error);
             return r;
         }},
        {"tariff links of a user", {1, 2, 5, 12, 99, -1, 1},
         [](int64_t key) {
             Result r;
             r.ok = db::FindUserTarrifsViaUserID(key, r.tariffs, &r.error);
             return r;
         }},
    };

    auto database = UseOneConnection();
    ASSERT_TRUE(database);
    auto runInFibers = [&](const Kind& kind, int rounds) {
        return RunInFibers<Result>(kind.keys.size(), rounds, [&](std::size_t i) { return kind.lookUp(kind.keys[i]); });
    };

    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const int kRounds = 3;
        const Statements n = ExpectSharedAsAlone<Result>(
            *database, kind.keys.size(), kRounds, [&](std::size_t i) { return kind.lookUp(kind.keys[i]); },
            [&](std::size_t i) { return std::to_string(kind.keys[i]); });
        EXPECT_LE(n.shared, n.alone * kRounds / 2);
    }
    // What the cases hold.
    const Result services = kinds[0].lookUp(101);
    ASSERT_TRUE(services.ok) << services.error;
    ASSERT_EQ(services.services.size(), 3u);
    double monthly = 0;
    for (const auto& s : services.services) monthly += s.Cost * s.PeriodicCostCoef;
    EXPECT_EQ(monthly, 50 + 100 * 0.5 + 50);
    EXPECT_EQ(kinds[0].lookUp(501).services.size(), 1u);  // its service without a periodic cost left out
    EXPECT_TRUE(kinds[0].lookUp(999).ok);
    EXPECT_TRUE(kinds[0].lookUp(999).services.empty());
    const Result tariffs = kinds[1].lookUp(1);
    ASSERT_TRUE(tariffs.ok) << tariffs.error;
    EXPECT_EQ(tariffs.tariffs.size(), 2u);  // 71 and 72; 75 is deleted
    EXPECT_EQ(kinds[1].lookUp(12).tariffs.size(), 2u);  // 72, once for each link of the user
    EXPECT_EQ(kinds[1].lookUp(5).tariffs.size(), 1u);   // 73; 74's next tariff has no row

    tdb_->Exec("DROP TABLE service_links, account_tariff_link");
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const Result failed = kind.lookUp(kind.keys[0]);
        ASSERT_FALSE(failed.ok);
        ASSERT_FALSE(failed.error.empty());
        for (const Result& r : runInFibers(kind, 1)) EXPECT_TRUE(r == failed) << r.error;
    }
}

// A shared look-up ends by its own request's deadline only. The users table is
// held by another session (a table lock) while log-in look-ups of one loop wait
// on it, their requests' deadlines set: a statement runs under the latest
// deadline among its look-ups; one whose deadline passes leaves its statement
// alone, failed as a statement that ran out, and the others wait on; a lead
// whose statement ran out, or whose deadline passed before it started, hands
// the place on to one with time left. Each look-up either finds its user or
// ends as one that ran out, never before its own deadline.
TEST_F(DbUsers, ASharedLookupEndsByItsOwnDeadlineOnly) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    struct Member {
        std::string login;
        Clock::duration deadline;  // after the case begins
        bool later;                // starts while the first statement runs, else at once (in this order)
        bool answered;             // else it runs out
    };
    struct Case {
        std::string name;
        Clock::duration held;  // the users table is held this long (0: not held)
        std::vector<Member> members;
    };
    const std::vector<Case> cases = {
        {"the first statement runs out; of those that came meanwhile the latest deadline leads, with the other in it",
         1500ms,
         {{"ivanov", 500ms, false, false}, {"petrov", 1000ms, true, false}, {"sidorov", 60s, true, true}}},
        {"the first look-up has the earliest deadline: it leaves the statement to the others", 1000ms,
         {{"ivanov", 500ms, false, false}, {"petrov", 60s, false, true}, {"sidorov", 50s, false, true}}},
        {"the first look-up's deadline has passed when it would lead", 0ms,
         {{"ivanov", -1ms, false, false}, {"petrov", 60s, false, true}, {"sidorov", 60s, false, true}}},
    };
    auto database = UseOneConnection();
    ASSERT_TRUE(database);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Outcome {
            bool ok = false;
            db::User user;
            std::string error;
            Clock::time_point ended;
        };
        std::vector<Outcome> got(c.members.size());
        boost::asio::io_context loop;
        if (c.held > 0ms) tdb_->Exec("LOCK TABLES users WRITE");
        const Clock::time_point begin = Clock::now();
        auto start = [&](std::size_t i) {
            runtime::fiber::Start(
                loop,
                [&, i] {
                    got[i].ok = db::FindUserViaLogin(c.members[i].login, got[i].user, &got[i].error);
                    got[i].ended = Clock::now();
                },
                nullptr, begin + c.members[i].deadline);
        };
        for (std::size_t i = 0; i < c.members.size(); ++i)
            if (!c.members[i].later) start(i);
        boost::asio::steady_timer later(loop, begin + 100ms), unlock(loop, begin + c.held);
        later.async_wait([&](const boost::system::error_code&) {
            for (std::size_t i = 0; i < c.members.size(); ++i)
                if (c.members[i].later) start(i);
        });
        if (c.held > 0ms) unlock.async_wait([&](const boost::system::error_code&) { tdb_->Exec("UNLOCK TABLES"); });
        loop.run();

        for (std::size_t i = 0; i < c.members.size(); ++i) {
            const Member& m = c.members[i];
            SCOPED_TRACE(m.login);
            if (m.answered) {
                EXPECT_TRUE(got[i].ok) << got[i].error;
                EXPECT_EQ(got[i].user.Login, m.login);
            } else {
                EXPECT_FALSE(got[i].ok);
                EXPECT_EQ(got[i].error, db::kErrTimedOut);
                EXPECT_EQ(got[i].user.ID, 0);
                EXPECT_GE(got[i].ended, begin + m.deadline) << "ended before its own deadline";
            }
        }
    }
}

// Failures other than a missing row come back as they are.
TEST_F(DbUsers, DatabaseFailures) {
    // Groups: the finders fail, whatever their key.
    tdb_->Exec("DROP TABLE users_groups_link");
    db::User u;
    std::string error;
    EXPECT_FALSE(db::FindUserViaLogin("ivanov", u, &error));
    EXPECT_NE(error.find("users_groups_link"), std::string::npos) << error;
    EXPECT_EQ(u.ID, 0);
    // Accounts: swallowed by the finders, reported by FindUserAccountsViaID.
    tdb_->Exec("CREATE TABLE users_groups_link (user_id BIGINT, group_id BIGINT); DROP TABLE accounts");
    ASSERT_TRUE(db::FindUserViaLogin("ivanov", u, &error)) << error;
    EXPECT_EQ(u.ID, 1);
    EXPECT_TRUE(u.Accounts.empty());
    std::vector<db::Account> accounts{db::Account{}};
    EXPECT_FALSE(db::FindUserAccountsViaID(1, accounts, &error));
    EXPECT_NE(error.find("accounts"), std::string::npos) << error;
    EXPECT_TRUE(accounts.empty());
    // ... unless the caller requires them (a log-in: its session keeps them).
    const std::vector<std::pair<std::string, Finder>> requiring = {
        {"login", [](auto& u, auto* e) { return db::FindUserViaLogin("ivanov", u, e, db::AccountsStep::Required); }},
        {"basic", [](auto& u, auto* e) { return db::FindUserViaBasicAccID(101, u, e, db::AccountsStep::Required); }},
        {"id", [](auto& u, auto* e) { return db::FindUserViaID(1, u, e, db::AccountsStep::Required); }},
        {"email", [](auto& u, auto* e) {
             return db::FindUserViaEmail("ivanov@example.com", u, e, db::AccountsStep::Required);
         }},
    };
    for (const auto& [what, find] : requiring) {
        error.clear();
        EXPECT_FALSE(find(u, &error)) << what;
        EXPECT_NE(error.find("accounts' doesn't exist"), std::string::npos) << what << ": " << error;
        EXPECT_EQ(u.ID, 0) << what;
    }

    // Every call on a closed handle.
    db::SetHandle(nullptr);
    const std::vector<std::pair<std::string, Finder>> finders = {
        {"login", [](auto& u, auto* e) { return db::FindUserViaLogin("ivanov", u, e); }},
        {"basic", [](auto& u, auto* e) { return db::FindUserViaBasicAccID(101, u, e); }},
        {"phone", [](auto& u, auto* e) { return db::FindUserViaPhone("1", u, e); }},
        {"phone new", [](auto& u, auto* e) { return db::FindUserViaPhoneNew("1", u, e); }},
        {"email", [](auto& u, auto* e) { return db::FindUserViaEmail("a@b", u, e); }},
        {"hotspot", [](auto& u, auto* e) { return db::FindUserViaHotspotLogin("a", "b", u, e); }},
        {"ip", [](auto& u, auto* e) { return db::FindUserViaStaticIP("1.2.3.4", u, e); }},
        {"id", [](auto& u, auto* e) { return db::FindUserViaID(1, u, e); }},
        {"account", [](auto& u, auto* e) { return db::FindUserViaAccountID(101, u, e); }},
    };
    for (const auto& [what, find] : finders) {
        error.clear();
        EXPECT_FALSE(find(u, &error)) << what;
        EXPECT_EQ(error, db::kErrClosed) << what;
    }
    db::Account a;
    EXPECT_FALSE(db::FindAccountViaAccountID(101, a, &error));
    EXPECT_EQ(error, db::kErrClosed);
    EXPECT_FALSE(db::FindUserAccountViaExternalID("ext-101", a, &error));
    EXPECT_EQ(error, db::kErrClosed);
    EXPECT_FALSE(db::FindUserAccountsViaID(1, accounts, &error));
    EXPECT_EQ(error, db::kErrClosed);
}

}  // namespace
