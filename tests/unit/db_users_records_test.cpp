// The user, account and service records: nullable columns read from result
// rows, their JSON form, the log-in body and the password comparison.
// Rows are built by hand; no server is involved.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/null.hpp"
#include "db/services.hpp"
#include "db/users.hpp"
#include "json/json.hpp"

namespace {

using db::Value;

Value Null() { return Value{}; }
Value Int(int64_t i) { return Value::Int(i); }
Value Dbl(double d) { return Value::Double(d); }
Value Bytes(std::string s) { return Value::Bytes(std::move(s)); }

// Fills just three of the columns a service can have. That is enough for a scan, because members
// without a column keep what they had.
db::Rows TurboRow(Value id, Value name, Value cost) {
    db::Rows rows;
    rows.columns = {"turbo_id", "turbo_name", "turbo_cost"};
    rows.rows = {{std::move(id), std::move(name), std::move(cost)}};
    return rows;
}

// The flag tells NULL from a zero value: a NULL id reads as {0, false}, while a stored 0 reads as
// {0, true}. The value converts as it would for a plain member, so the text "12" gives 12 and the
// number 5 gives the name "5".
TEST(DbNullable, ColumnsReadWithTheirFlag) {
    struct Case {
        const char* what;
        db::Rows rows;
        db::NullInt64 id;
        db::NullString name;
        db::NullFloat64 cost;
    } cases[] = {
        {"all NULL", TurboRow(Null(), Null(), Null()), {0, false}, {"", false}, {0, false}},
        {"values", TurboRow(Int(7), Bytes("Turbo x2"), Dbl(49.5)), {7, true}, {"Turbo x2", true}, {49.5, true}},
        {"zero values are valid", TurboRow(Int(0), Bytes(""), Dbl(0)), {0, true}, {"", true}, {0, true}},
        {"numbers as text", TurboRow(Bytes("12"), Int(5), Bytes("1.25")), {12, true}, {"5", true}, {1.25, true}},
    };
    for (auto& c : cases) {
        db::Service s;
        s.TurboID = {99, true};  // overwritten, also by NULL
        std::string error;
        ASSERT_TRUE(c.rows.Scan(0, s, &error)) << c.what << ": " << error;
        // Compares the value as well as the flag: after NULL the id must be 0 again, not the
        // earlier 99 with its flag lowered.
        EXPECT_EQ(s.TurboID, c.id) << c.what;
        EXPECT_EQ(s.TurboName, c.name) << c.what;
        EXPECT_EQ(s.TurboCost, c.cost) << c.what;
    }
}

// Being nullable excuses NULL, not bad text: "x1" is no number, so the scan fails and does not
// store an invalid value.
TEST(DbNullable, ValueThatDoesNotConvertFailsTheRead) {
    db::Service s;
    std::string error;
    EXPECT_FALSE(TurboRow(Bytes("x1"), Null(), Null()).Scan(0, s, &error));
    // Searching backwards from position 0 can match only at the start, so this tests a prefix; the
    // rest of the message is left open.
    EXPECT_EQ(error.rfind("sql: Scan error on column index 0, name \"turbo_id\": ", 0), 0u) << error;
}

// A nullable member is written as an object with its value and Valid, also when it is unset:
// turbo_duration comes out as 0 with false, and its key is not dropped. Angle brackets in the name
// are escaped, and whole doubles such as 120 have no decimal point.
TEST(DbServiceJson, NullableMembersAsObjects) {
    db::Service s;
    s.ID = 10;
    s.ServiceID = 3;
    s.Name = "Internet <100>";
    s.TariffLinkID = 4;
    s.CostWithTaxes = 120;
    s.Cost = 100;
    s.PeriodicCostCoef = 1;
    s.TurboID = {2, true};
    s.TurboName = {"x2", true};
    s.TurboCost = {9.5, true};
    // The whole text is compared, so moving, renaming or adding a key in the record's JSON form
    // shows up here.
    EXPECT_EQ(json::Encode(s),
              "{\"id\":10,\"service_id\":3,\"name\":\"Internet \\u003c100\\u003e\",\"tariff_link_id\":4,"
              "\"cost_with_taxes\":120,\"cost\":100,\"cost_coef\":1,"
              "\"turbo_id\":{\"Int64\":2,\"Valid\":true},"
              "\"turbo_name\":{\"String\":\"x2\",\"Valid\":true},"
              "\"turbo_duration\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_link_setting_id\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_cost\":{\"Float64\":9.5,\"Valid\":true},"
              "\"turbo_incoming_limit\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_outgoing_limit\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_incoming_rate\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_outgoing_rate\":{\"Int64\":0,\"Valid\":false}}");
}

// These records are filled by position, so reordering their members changes what each value here
// means. The cost of a Tarrif is text and keeps its quotes in the JSON.
TEST(DbServiceJson, OtherRecords) {
    db::Tarrif t{5, "Fast", "", "350.5", 0};
    EXPECT_EQ(json::Encode(t), "{\"id\":5,\"name\":\"Fast\",\"comments\":\"\",\"cost\":\"350.5\",\"group_id\":0}");
    db::Tariff tl{1, "Basic", "Fast", 8, 20};
    EXPECT_EQ(json::Encode(tl),
              "{\"id\":1,\"name\":\"Basic\",\"next_tariff_name\":\"Fast\",\"tariff_link_id\":8,\"account_id\":20}");
    db::Subscription sub{1, 2, 3, 4, 5.5, "tv", "c-1", "k-1", 6};
    EXPECT_EQ(json::Encode(sub),
              "{\"id\":1,\"customer_id\":2,\"date\":3,\"last_pay_date\":4,\"amount\":5.5,\"service_name\":\"tv\","
              "\"service_customer_id\":\"c-1\",\"service_key\":\"k-1\",\"service_type\":6}");
    EXPECT_EQ(json::Encode(std::vector<db::HotSpotUserDB>{{"hs", "pw"}}), "[{\"login\":\"hs\",\"password\":\"pw\"}]");
    // An empty list encodes as null, not as [], so whoever reads the JSON must accept null where a
    // list is expected.
    EXPECT_EQ(json::Encode(std::vector<db::Service>{}), "null");
}

// Groups keep the order they were given, [3,1], and are not sorted, while the empty tariffs and
// accounts become null.
TEST(DbUserJson, KeysInOrderEmptyListsNullNoPasswordMark) {
    db::User u;
    u.ID = 42;
    u.BasicAccount = 501;
    u.Login = "ivanov";
    u.Groups = {3, 1};
    u.Encrypted = 1;
    u.HotspotLogin = "hs-1";
    u.IsSendKeepAlive = true;
    // Raised on purpose: with the mark set, its absence from the expected text shows that it is
    // not written out, where only the password key appears.
    u.PasswordUnknown = true;
    EXPECT_EQ(json::Encode(u),
              "{\"id\":42,\"basic_account\":501,\"login\":\"ivanov\",\"password\":\"\",\"full_name\":\"\","
              "\"mobile_telephone\":\"\",\"actual_address\":\"\",\"is_active\":false,\"balance\":0,\"credit\":0,"
              "\"payment_in_month\":0,\"tariffs\":null,\"accounts\":null,\"groups\":[3,1],\"encrypted\":1,"
              "\"email\":\"\",\"is_juridical\":0,\"is_send_keep_alive\":true,\"HotspotLogin\":\"hs-1\"}");

    db::Account a;
    a.ID = 7;
    a.Balance = -1.5;
    a.InternetStatus = 1;
    a.ExternalID = "ext";
    a.BlockID = 2;
    EXPECT_EQ(json::Encode(a),
              "{\"id\":7,\"credit\":0,\"balance\":-1.5,\"int_status\":1,\"vat_rate\":0,\"external_id\":\"ext\","
              "\"services\":null,\"block_id\":2}");
}

// A body with two of the user's keys is enough even in strict mode. The unknown-password mark is
// not set by decoding, so a typed password is not taken for one that could not be read.
TEST(DbUserJson, PhoneLogInBodyDecodesIntoUser) {
    db::User u;
    ASSERT_TRUE(json::Unmarshal(R"({"mobile_telephone":"+7 900 1","password":"p"})", u, json::Mode::Strict));
    EXPECT_EQ(u.MobileTelephone, "+7 900 1");
    EXPECT_EQ(u.Password, "p");
    EXPECT_FALSE(u.PasswordUnknown);
}

// The login may come as text or as a number, and its JSON form is kept unconverted: a string keeps
// its quotes and 501 has none. 12345678901234567890 is beyond int64, so going through a number
// would lose it. A body without a login leaves the text empty.
TEST(DbRegistration, LoginKeptAsItsJsonText) {
    struct Case {
        const char* body;
        std::string login;
    } cases[] = {
        {R"({"login":"ivanov","password":"x"})", "\"ivanov\""},
        {R"({"login":501,"password":"x"})", "501"},
        {R"({"login":12345678901234567890,"password":"x"})", "12345678901234567890"},
        {R"({"password":"x"})", ""},
    };
    for (const auto& c : cases) {
        db::Registration r;
        ASSERT_TRUE(json::Unmarshal(c.body, r, json::Mode::Strict)) << c.body;
        EXPECT_EQ(r.Login.text, c.login) << c.body;
        EXPECT_EQ(r.Password, "x");
    }
}

// The comparison is exact, byte for byte over the full length, and the unknown mark is decisive:
// such a user is refused whatever was typed.
TEST(DbPasswordMatches, ComparesBytesAndRefusesUnknown) {
    db::User known;
    known.Password = "Secret 1";
    db::User empty;  // stored in clear as the empty text
    db::User unknown;
    // The password itself stays empty here, so typing nothing would match on bytes alone; only the
    // mark tells this user from the one above.
    unknown.PasswordUnknown = true;
    db::User withZero;
    // The length is given because building from the bare literal would stop at the zero byte and
    // keep just "ab". With all five bytes stored, a comparison that ended at the zero would
    // wrongly accept "ab" in the last row.
    withZero.Password = std::string("ab\0cd", 5);
    // Holds pointers to the users above, which have to outlive the table.
    struct Case {
        const db::User* user;
        std::string typed;
        bool want;
    } cases[] = {
        {&known, "Secret 1", true},
        {&known, "secret 1", false},   // letter case counts
        {&known, "Secret 1 ", false},  // so does a trailing blank
        {&known, "Secret ", false},    // a prefix
        {&known, "Secret 12", false},
        {&known, "", false},
        {&empty, "", true},
        {&empty, " ", false},
        {&unknown, "", false},  // the undecipherable password is not the empty one
        {&unknown, "x", false},
        {&withZero, std::string("ab\0cd", 5), true},
        {&withZero, "ab", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::PasswordMatches(*c.user, c.typed), c.want) << "'" << c.user->Password << "' vs '" << c.typed << "'";
    }
}

}  // namespace
