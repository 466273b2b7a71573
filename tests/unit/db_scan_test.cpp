// Reading result rows into records by column name: conversions, NULL and the
// errors' wording. Rows are built by hand; no server is involved.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/fields.hpp"

namespace dbscan {

// One member for each kind of conversion under test. The plain members refuse NULL, while the two
// optional ones take it as an empty value.
struct Rec {
    int64_t ID = 0;
    int32_t Small = 0;
    double Amount = 0;
    float Ratio = 0;
    bool Flag = false;
    std::string Name;
    std::optional<std::string> Note;
    std::optional<int64_t> State;
};

// Ties column names to members. Columns are looked up by name, so the order here need not follow
// the order of a query's columns; a test below depends on the two being different.
DB_FIELDS(Rec) {
    v("id", s.ID);
    v("small", s.Small);
    v("amount", s.Amount);
    v("ratio", s.Ratio);
    v("flag", s.Flag);
    v("name", s.Name);
    v("note", s.Note);
    v("state", s.State);
}

}  // namespace dbscan

namespace {

using db::Value;
using dbscan::Rec;

// A default-constructed Value is the SQL NULL.
Value Null() { return Value{}; }
Value Int(int64_t i) { return Value::Int(i); }
Value Uint(uint64_t u) { return Value::Uint(u); }
Value Dbl(double d) { return Value::Double(d); }
// The form in which text arrives; the error messages below call it []uint8.
Value Bytes(std::string s) { return Value::Bytes(std::move(s)); }

// A result of one row and one column, which is why the conversion errors checked through it name
// column index 0.
db::Rows OneColumn(const std::string& name, Value value) {
    db::Rows rows;
    rows.columns = {name};
    rows.rows = {{std::move(value)}};
    return rows;
}

// The first row mostly brings values of the members' own kinds, the second brings other ones: the
// text "1e3" becomes 1000, the number 42 becomes the text "42", and the text "false" becomes a
// false flag.
TEST(DbScan, FullRowIntoRecord) {
    db::Rows rows;
    rows.columns = {"id", "small", "amount", "ratio", "flag", "name", "note", "state"};
    rows.rows = {{Int(7), Int(-3), Dbl(12.5), Dbl(0.25), Int(1), Bytes("Tinkoff"), Null(), Int(2)},
                 {Uint(8), Bytes("4"), Bytes("1e3"), Int(2), Bytes("false"), Int(42), Bytes(""), Null()}};
    std::vector<Rec> out;
    std::string error;
    ASSERT_TRUE(rows.ScanAll(out, &error)) << error;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].ID, 7);
    EXPECT_EQ(out[0].Small, -3);
    EXPECT_EQ(out[0].Amount, 12.5);
    // The fractions used here (0.25, 12.5) are exact in binary, so comparing with plain equality
    // is sound even after the narrowing to float.
    EXPECT_EQ(out[0].Ratio, 0.25f);
    EXPECT_TRUE(out[0].Flag);
    EXPECT_EQ(out[0].Name, "Tinkoff");
    EXPECT_FALSE(out[0].Note.has_value());
    EXPECT_EQ(out[0].State, std::optional<int64_t>(2));
    EXPECT_EQ(out[1].ID, 8);
    EXPECT_EQ(out[1].Small, 4);
    EXPECT_EQ(out[1].Amount, 1000);
    EXPECT_EQ(out[1].Ratio, 2.0f);
    EXPECT_FALSE(out[1].Flag);
    EXPECT_EQ(out[1].Name, "42");
    // An empty text is a value, not NULL: the optional must be set and hold "".
    EXPECT_EQ(out[1].Note, std::optional<std::string>(""));
    EXPECT_FALSE(out[1].State.has_value());
}

TEST(DbScan, ColumnsMatchedWithoutRegardToCaseAndMissingMembersStay) {
    db::Rows rows;
    rows.columns = {"ID", "Name"};
    rows.rows = {{Int(3), Bytes("x")}};
    Rec rec;
    // Set beforehand to show that a scan writes just the members whose columns are present and
    // does not reset the record first.
    rec.Amount = 9;
    std::string error;
    ASSERT_TRUE(rows.Scan(0, rec, &error)) << error;
    EXPECT_EQ(rec.ID, 3);
    EXPECT_EQ(rec.Name, "x");
    EXPECT_EQ(rec.Amount, 9);  // no such column: left as it was
}

// The reverse of the test above: a member may lack a column, but a column may not lack a member.
// Adding a column to a query therefore means adding it to the record's field list too, or the read
// fails.
TEST(DbScan, ColumnWithoutMemberFailsTheRead) {
    db::Rows rows;
    rows.columns = {"id", "extra"};
    rows.rows = {{Int(3), Int(4)}};
    Rec rec;
    std::string error;
    EXPECT_FALSE(rows.Scan(0, rec, &error));
    EXPECT_EQ(error, "missing destination name extra in the record");
}

// Conversions are strict and sit at the edges of the ranges. The smallest int64 converts, while
// 9223372036854775808, one past the largest, does not; 2147483648 is one past int32. A double goes
// into an integer only if it is whole: 2.0 passes, 2.5 is refused and not rounded. The rows that
// convert are checked for success, not for the value stored.
TEST(DbScan, ConversionErrors) {
    struct Case {
        std::string column;
        Value value;
        std::string error;  // empty: converts
    };
    std::vector<Case> cases{
        {"name", Null(), "sql: Scan error on column index 0, name \"name\": converting NULL to string is unsupported"},
        {"id", Null(), "sql: Scan error on column index 0, name \"id\": converting NULL to int64 is unsupported"},
        {"small", Null(), "sql: Scan error on column index 0, name \"small\": converting NULL to int32 is unsupported"},
        {"amount", Null(),
         "sql: Scan error on column index 0, name \"amount\": converting NULL to float64 is unsupported"},
        {"ratio", Null(), "sql: Scan error on column index 0, name \"ratio\": converting NULL to float32 is unsupported"},
        {"flag", Null(), "sql: Scan error on column index 0, name \"flag\": converting NULL to bool is unsupported"},
        {"note", Null(), ""},
        {"state", Null(), ""},
        {"id", Bytes("12abc"),
         "sql: Scan error on column index 0, name \"id\": converting driver.Value type []uint8 (\"12abc\") to a "
         "int64: invalid syntax"},
        {"id", Bytes(""),
         "sql: Scan error on column index 0, name \"id\": converting driver.Value type []uint8 (\"\") to a int64: "
         "invalid syntax"},
        {"id", Bytes("+15"), ""},
        {"id", Bytes("-9223372036854775808"), ""},
        {"id", Bytes("9223372036854775808"),
         "sql: Scan error on column index 0, name \"id\": converting driver.Value type []uint8 "
         "(\"9223372036854775808\") to a int64: value out of range"},
        {"id", Uint(18446744073709551615ull),
         "sql: Scan error on column index 0, name \"id\": converting driver.Value type uint64 "
         "(\"18446744073709551615\") to a int64: value out of range"},
        {"id", Dbl(2.0), ""},
        {"id", Dbl(2.5),
         "sql: Scan error on column index 0, name \"id\": converting driver.Value type float64 (\"2.5\") to a int64: "
         "invalid syntax"},
        {"small", Int(2147483648LL),
         "sql: Scan error on column index 0, name \"small\": converting driver.Value type int64 (\"2147483648\") to "
         "a int32: value out of range"},
        {"amount", Bytes("1,5"),
         "sql: Scan error on column index 0, name \"amount\": converting driver.Value type []uint8 (\"1,5\") to a "
         "float64: invalid syntax"},
        {"amount", Bytes("12.25"), ""},
        {"ratio", Dbl(1e300),
         "sql: Scan error on column index 0, name \"ratio\": converting driver.Value type float64 (\"1e+300\") to a "
         "float32: value out of range"},
        {"flag", Int(2), "sql: Scan error on column index 0, name \"flag\": sql/driver: couldn't convert 2 into type bool"},
        {"flag", Bytes("yes"),
         "sql: Scan error on column index 0, name \"flag\": sql/driver: couldn't convert \"yes\" into type bool"},
        {"flag", Bytes("TRUE"), ""},
        {"state", Bytes("x\"y"),
         "sql: Scan error on column index 0, name \"state\": converting driver.Value type []uint8 (\"x\\\"y\") to a "
         "int64: invalid syntax"},
    };
    for (const auto& c : cases) {
        // The value is copied, since the rows of the table are const and OneColumn moves its
        // argument into the result.
        db::Rows rows = OneColumn(c.column, c.value);
        Rec rec;
        std::string error;
        bool ok = rows.Scan(0, rec, &error);
        // An empty expected text stands for success, so this one check covers both the rows that
        // convert and those that fail.
        EXPECT_EQ(ok, c.error.empty()) << c.column << " " << error;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
    }
}

// Two columns would fail here, name at index 2 and id at index 3. The NULL in note at index 1 is
// accepted because that member is optional. The field list names id first, so a scan that followed
// the members' order would report id instead.
TEST(DbScan, FirstFailingColumnInResultOrderIsReported) {
    db::Rows rows;
    // The members come in another order than the columns.
    rows.columns = {"state", "note", "name", "id"};
    rows.rows = {{Int(1), Null(), Null(), Null()}};
    Rec rec;
    std::string error;
    EXPECT_FALSE(rows.Scan(0, rec, &error));
    EXPECT_EQ(error, "sql: Scan error on column index 2, name \"name\": converting NULL to string is unsupported");
}

// The first row reads well and the second fails on its NULL name. The list must come back empty
// and not hold row one, so a caller cannot take a partial list for a full one.
TEST(DbScan, FailingRowEmptiesTheList) {
    db::Rows rows;
    rows.columns = {"id", "name"};
    rows.rows = {{Int(1), Bytes("a")}, {Int(2), Null()}, {Int(3), Bytes("c")}};
    std::vector<Rec> out;
    std::string error;
    EXPECT_FALSE(rows.ScanAll(out, &error));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(error, "sql: Scan error on column index 1, name \"name\": converting NULL to string is unsupported");
}

// ScanColumn reads a single cell into a plain variable, with no record or field list, under the
// same NULL rules and with the same error wording as a record's member.
TEST(DbScan, ScanColumnAndNoRowsText) {
    db::Rows rows = OneColumn("url", Null());
    // Starts out filled, so the check below proves that NULL clears the variable and does not just
    // leave it alone.
    std::optional<std::string> url = "old";
    std::string error;
    ASSERT_TRUE(rows.ScanColumn(0, 0, url, &error));
    EXPECT_FALSE(url.has_value());
    std::string plain;
    EXPECT_FALSE(rows.ScanColumn(0, 0, plain, &error));
    EXPECT_EQ(error, "sql: Scan error on column index 0, name \"url\": converting NULL to string is unsupported");

    EXPECT_STREQ(db::kErrNoRows, "sql: no rows in result set");
    // The case is recognised by its text, so the wording of the constant and this check have to
    // stay in step.
    EXPECT_TRUE(db::IsNoRows("sql: no rows in result set"));
    EXPECT_FALSE(db::IsNoRows("Not found"));
}

// Which constructor each argument picks is the point here. Both nullptr and an empty optional
// become NULL, a filled optional becomes its value, and true is carried as the integer 1.
TEST(DbScan, ParamKinds) {
    std::optional<int64_t> none;
    std::optional<std::string> some = "t";
    // The literal "a" is the delicate one: a pointer converts to bool more readily than to
    // std::string, so without a constructor of its own for C strings it would arrive as the number
    // 1.
    db::Params params{nullptr, 5, int64_t{-7}, uint64_t{18446744073709551615ull}, 1.5, "a", std::string("b"),
                      none, some, true};
    // An ASSERT, because the lines below index up to 9.
    ASSERT_EQ(params.size(), 10u);
    EXPECT_TRUE(params[0].IsNull());
    EXPECT_EQ(params[1].kind(), db::Param::Kind::Int);
    EXPECT_EQ(params[2].Int(), -7);
    EXPECT_EQ(params[3].kind(), db::Param::Kind::Uint);
    // This value is the largest uint64; carried through a signed 64-bit integer it would turn into
    // -1, hence the separate Uint kind.
    EXPECT_EQ(params[3].Uint(), 18446744073709551615ull);
    EXPECT_EQ(params[4].Double(), 1.5);
    EXPECT_EQ(params[5].Text(), "a");
    EXPECT_EQ(params[6].Text(), "b");
    EXPECT_TRUE(params[7].IsNull());
    EXPECT_EQ(params[8].Text(), "t");
    EXPECT_EQ(params[9].Int(), 1);
}

}  // namespace
