// The Sberbank v3 agent protocol through the main route table: the check
// reply in Windows-1251 with name, address and balance, the pay reply with
// its dates, duplicates answered 8, authentication, refusal and concurrency.

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <map>

#include "fakes/osmp_routes.hpp"
#include "sys/wall_clock.hpp"

namespace {

using logging::Level;
using osmptest::AgentEntry;
using osmptest::kCorePayments;
using osmptest::kUtf8Declaration;
using Creds = std::optional<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

constexpr const char* kPath = "/customer_api/callbacks/osmp/sberbankv3";
// Check replies start with this line, while pay replies and the short refusals use the UTF-8 one.
// The newline at the end belongs to the expected body.
const std::string kCp1251Declaration = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n";
constexpr const char* kCp1251Type = "text/xml; charset=cp1251";

// Refusals keep the balance element at 0, hence a default of "0" where name and address default to
// empty. Name and address must be passed as Windows-1251 bytes with their XML characters already
// escaped.
std::string CheckXml(const std::string& code, const std::string& message, const std::string& fio = "",
                     const std::string& address = "", const std::string& balance = "0") {
    return kCp1251Declaration + "<response><CODE>" + code + "</CODE><MESSAGE>" + message + "</MESSAGE><FIO>" + fio +
           "</FIO><ADDRESS>" + address + "</ADDRESS><ACCOUNT_BALANCE>" + balance + "</ACCOUNT_BALANCE></response>";
}

// REG_DATE is the server's time and SYS_DATE repeats the agent's PAY_DATE; refusals leave both
// empty.
std::string PayXml(const std::string& code, const std::string& message, const std::string& regDate = "",
                   const std::string& sysDate = "") {
    return kUtf8Declaration + "<response><CODE>" + code + "</CODE><MESSAGE>" + message + "</MESSAGE><REG_DATE>" +
           regDate + "</REG_DATE><SYS_DATE>" + sysDate + "</SYS_DATE></response>";
}

// The form for requests turned away before their action is looked at, by credentials or by
// address. It has no name, balance or date elements and is UTF-8 even when the action was check.
std::string ShortXml(const std::string& code, const std::string& message) {
    return kUtf8Declaration + "<response><CODE>" + code + "</CODE><MESSAGE>" + message + "</MESSAGE></response>";
}

// Sets no Login or Password of its own, which is why Call below sends no credentials by default.
core::PaymentSystem V3Entry(osmptest::Items extra = {}) { return AgentEntry(31, "SberbankV3", extra); }

// Each test starts with one SberbankV3 entry in force; tests that need fees, credentials or an
// empty list replace it with SetPaymentSystemsForTests.
class OsmpSberbankV3 : public osmptest::AgentRoutes {
protected:
    void SetUp() override {
        AgentRoutes::SetUp();
        core::SetPaymentSystemsForTests({V3Entry()});
    }
    http::ClientResponse Call(const std::string& query, const Creds& creds = std::nullopt) {
        return Get(kPath, query, creds);
    }
};

TEST_F(OsmpSberbankV3, RepliesOfTheProtocol) {
    // Account 103 is linked to customer 1 but deleted itself.
    tdb.Exec("INSERT INTO accounts (id, balance, is_deleted) VALUES (103, 5, 1);"
             "INSERT INTO users_accounts (uid, account_id) VALUES (1, 103)");
    const core::PaymentSystem plain = V3Entry();
    const core::PaymentSystem guarded = V3Entry({{"Login", "sber"}, {"Password", "pw"}});
    // Ends at "AMOUNT=", so a case appends just the amount, as in pay + "12,50".
    const std::string pay = "ACTION=payment&ACCOUNT=101&PAY_ID=1&PAY_DATE=d&AMOUNT=";
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string query;
        std::string reply, type;
        Creds creds = std::nullopt;
    };
    const std::string xml = "application/xml";
    // Code 3 stands for the account, 5 for PAY_ID, 6 for PAY_DATE, 4 for the amount, 7 for
    // credentials and -1 for settings or a forbidden peer. A payment for account 999 without a
    // PAY_ID gets 3, so the customer is looked up before the other parameters are read. Names and
    // values of ACTION are matched with their letter case, and an unknown action gets an empty
    // body with no content type.
    const std::vector<Case> cases = {
        {"no ACTION", {plain}, "ACCOUNT=101", "", ""},
        {"pay is no action of this protocol", {plain}, "ACTION=pay&ACCOUNT=101", "", ""},
        {"action in other case", {plain}, "ACTION=Check&ACCOUNT=101", "", ""},
        {"lower-case parameter name", {plain}, "action=check&ACCOUNT=101", "", ""},
        {"check, entry missing", {}, "ACTION=check&ACCOUNT=101", CheckXml("-1", "Payment system disabled"),
         kCp1251Type},
        {"check without ACCOUNT", {plain}, "ACTION=check",
         CheckXml("3", "Url Param &#39;ACCOUNT&#39; is missing"), kCp1251Type},
        {"check, no such customer", {plain}, "ACTION=check&ACCOUNT=301", CheckXml("3", "User not found"),
         kCp1251Type},
        {"check, account not a number", {plain}, "ACTION=check&ACCOUNT=1e2",
         CheckXml("3", "Account ID have invalid format"), kCp1251Type},
        {"check, unsupported authorization", {V3Entry({{"Authorization type", "Phone"}})}, "ACTION=check&ACCOUNT=101",
         CheckXml("-1", "Internal error"), kCp1251Type},
        {"check, account row deleted", {plain}, "ACTION=check&ACCOUNT=103", CheckXml("3", "User not found"),
         kCp1251Type},
        {"pay, entry missing", {}, pay + "1", PayXml("-1", "Internal error"), xml},
        {"pay, turn-on flag unreadable",
         {osmptest::Entry(31, "SberbankV3", {{"Enabled", "yes"}, {"Internal currency ID", "810"},
                                             {"Payment method ID", "4"}, {"Turn on inet after payment(1,0)", "yes"}})},
         pay + "1", PayXml("-1", "Internal error"), xml},
        {"pay without ACCOUNT", {plain}, "ACTION=payment&PAY_ID=1&PAY_DATE=d&AMOUNT=1",
         PayXml("3", "Url Param &#39;ACCOUNT&#39; is missing"), xml},
        {"pay, no such customer before PAY_ID", {plain}, "ACTION=payment&ACCOUNT=999",
         PayXml("3", "User not found"), xml},
        {"pay, account not a number", {plain}, "ACTION=payment&ACCOUNT=x&PAY_ID=1&PAY_DATE=d&AMOUNT=1",
         PayXml("3", "Account ID have invalid format"), xml},
        {"pay, unsupported authorization", {V3Entry({{"Authorization type", "login"}})}, pay + "1",
         PayXml("-1", "Internal error"), xml},
        {"pay without PAY_ID", {plain}, "ACTION=payment&ACCOUNT=101&PAY_DATE=d&AMOUNT=1",
         PayXml("5", "Url Param &#39;PAY_ID&#39; is missing"), xml},
        {"pay without PAY_DATE", {plain}, "ACTION=payment&ACCOUNT=101&PAY_ID=1&AMOUNT=1",
         PayXml("6", "Url Param &#39;PAY_DATE&#39; is missing"), xml},
        {"pay without AMOUNT", {plain}, "ACTION=payment&ACCOUNT=101&PAY_ID=1&PAY_DATE=d",
         PayXml("4", "Url Param &#39;AMOUNT&#39; is missing"), xml},
        {"pay, decimal comma", {plain}, pay + "12,50", PayXml("4", "Param &#39;AMOUNT&#39; not found"), xml},
        {"pay, amount zero", {plain}, pay + "0", PayXml("4", "Param &#39;AMOUNT&#39; not found"), xml},
        {"pay, amount negative", {plain}, pay + "-3", PayXml("4", "Param &#39;AMOUNT&#39; not found"), xml},
        {"pay, amount infinite", {plain}, pay + "Inf", PayXml("4", "Param &#39;AMOUNT&#39; not found"), xml},
        {"pay, fee above 100 percent", {V3Entry({{"Payment fees(Percent)", "150"}})}, pay + "10",
         PayXml("-1", "Internal error"), xml},
        {"pay without credentials", {guarded}, pay + "1", ShortXml("7", "Basic auth failed"), xml},
        {"check with a wrong password", {guarded}, "ACTION=check&ACCOUNT=101", ShortXml("7", "Basic auth failed"),
         xml, Creds{{"sber", "PW"}}},
        {"no ACTION, no credentials", {guarded}, "", ShortXml("7", "Basic auth failed"), xml},
        {"right credentials, no ACTION", {guarded}, "ACCOUNT=101", "", "", Creds{{"sber", "pw"}}},
        {"peer not allowed", {V3Entry({{"Allowed peer addresses", "fe80::/10"}})}, "ACTION=check&ACCOUNT=101",
         ShortXml("-1", "Access denied"), xml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case brings its own list, so an entry with credentials or a fee does not leak into
        // the next one.
        core::SetPaymentSystemsForTests(c.settings);
        auto reply = Call(c.query, c.creds);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.headers.Get("Content-Type"), c.type);
    }
    // No refusal in the table may leave an order or reach the core, including those that failed
    // late, on the amount or the fee.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpSberbankV3, CheckRepliesInWindows1251) {
    // Иван Петров, ул. Мира 5 <кв. 2> & Ко
    tdb.Exec("UPDATE users SET full_name = '\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2', "
             "actual_address = '\xD1\x83\xD0\xBB. \xD0\x9C\xD0\xB8\xD1\x80\xD0\xB0 5 <\xD0\xBA\xD0\xB2. 2> & \xD0\x9A\xD0\xBE' "
             "WHERE id = 1");
    // The same name as in the database, now one byte per letter. In these literals a hex escape
    // swallows every hex digit after it, so a letter from A to F or a digit must not directly
    // follow one.
    const std::string fio = "\xC8\xE2\xE0\xED \xCF\xE5\xF2\xF0\xEE\xE2";
    // The address holds <, > and &, so the expected text shows both steps: XML escaping and
    // conversion to Windows-1251.
    const std::string address = "\xF3\xEB. \xCC\xE8\xF0\xE0 5 &lt;\xEA\xE2. 2&gt; &amp; \xCA\xEE";
    // Balances are rounded to hundredths and printed without trailing zeros: 10.125 becomes 10.13
    // and -15.004 becomes -15. A large balance takes the exponent form, 2500000 as 2.5e+06.
    const std::pair<const char*, const char*> balances[] = {
        {"1234.567", "1234.57"}, {"10.125", "10.13"}, {"100", "100"}, {"2500000", "2.5e+06"},
        {"-15.004", "-15"},      {"0", "0"},
    };
    for (const auto& [stored, shown] : balances) {
        SCOPED_TRACE(stored);
        tdb.Exec(std::string("UPDATE accounts SET balance = ") + stored + " WHERE id = 101");
        auto reply = Call("ACTION=check&ACCOUNT=101");
        EXPECT_EQ(reply.headers.Get("Content-Type"), kCp1251Type);
        EXPECT_EQ(reply.body, CheckXml("0", "OK", fio, address, shown));
    }
}

// One character that the code page lacks costs the whole document: the body is the declaration
// line alone, the content type stays, and the reason goes to the log at Error.
TEST_F(OsmpSberbankV3, NameOutsideWindows1251LeavesTheDeclarationAlone) {
    tdb.Exec("UPDATE users SET full_name = 'Li \xE4\xB8\xAD' WHERE id = 1");
    osmptest::LogCapture log;
    auto reply = Call("ACTION=check&ACCOUNT=101");
    EXPECT_EQ(reply.headers.Get("Content-Type"), kCp1251Type);
    EXPECT_EQ(reply.body, kCp1251Declaration);
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Failed encode utf-8 string to win1251: "));
}

// The server's local time at t as the pay reply writes it.
std::string LocalTime(std::time_t t) {
    std::tm tm{};
    // localtime_r fills the caller's own struct rather than a shared static one, so other threads
    // converting times cannot overwrite it.
    localtime_r(&t, &tm);
    // The format yields 19 characters, such as 05/03/2024 14:07:00, so 32 bytes leave room for the
    // terminator.
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
    return buf;
}

TEST_F(OsmpSberbankV3, PaysOnceThenAnswersDuplicate) {
    // With a fee of 10 percent, the 50 sent below is stored and logged as 45.
    core::SetPaymentSystemsForTests({V3Entry({{"Payment fees(Percent)", "10"}})});
    osmptest::LogCapture log;
    // REG_DATE is the moment the server handled the request, which the test cannot know exactly,
    // so it notes the clock on both sides of the call.
    const std::time_t before = sys::UnixSeconds();
    // PAY_DATE is not parsed as a date: after URL decoding it reads "05.03.2024 14:07 &x", and the
    // reply repeats it with the ampersand escaped.
    auto first = Call("ACTION=payment&ACCOUNT=102&PAY_ID=P-1&PAY_DATE=05.03.2024%2014:07%20%26x&AMOUNT=50");
    const std::time_t after = sys::UnixSeconds();
    bool matched = false;
    // Tries each second from before to after, usually one or two, and needs the whole body to
    // match for one of them.
    for (std::time_t t = before; t <= after && !matched; ++t)
        matched = first.body == PayXml("0", "OK", LocalTime(t), "05.03.2024 14:07 &amp;x");
    EXPECT_TRUE(matched) << first.body;
    EXPECT_EQ(first.headers.Get("Content-Type"), "application/xml");

    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // The id is generated, so it is copied from the row itself; this pins the other columns and
    // also fails if a column is added to the result.
    EXPECT_EQ(rows[0], (testenv::TestDatabase::Row{{"id", rows[0]["id"]}, {"payment_system_name", "SberbankV3"},
                                                   {"transaction_id", "SberbankV3:P-1"}, {"personal_account_id", "102"},
                                                   {"amount", "45"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: P-1, to account: 102, amount: 45.00"));

    // Account, date and amount all differ from the first payment, yet the answer is 8: PAY_ID
    // alone decides what counts as a duplicate. Unlike a repeat in the v1B protocol, it is not
    // told of success again.
    EXPECT_EQ(Call("ACTION=payment&ACCOUNT=101&PAY_ID=P-1&PAY_DATE=x&AMOUNT=9").body,
              PayXml("8", "Transaction is duplicate"));
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpSberbankV3, CoreRefusalLeavesTheOrderWaitingAndARepeatIsDuplicate) {
    core.Script("POST", kCorePayments, {403, "{}", {}});
    auto reply = Call("ACTION=payment&ACCOUNT=101&PAY_ID=R-3&PAY_DATE=d&AMOUNT=10");
    // Looks for the code alone, because REG_DATE changes with the clock.
    EXPECT_NE(reply.body.find("<CODE>0</CODE>"), std::string::npos) << reply.body;
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0]["state"], "2");
    // The core is ready to accept again, so the single request counted below proves that the
    // repeat was stopped before it got there.
    core.Script("POST", kCorePayments, {200, "{}", {}});
    EXPECT_EQ(Call("ACTION=payment&ACCOUNT=101&PAY_ID=R-3&PAY_DATE=d&AMOUNT=10").body,
              PayXml("8", "Transaction is duplicate"));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpSberbankV3, ConcurrentIdenticalPaysCreditOnce) {
    // The delay keeps the first payment unfinished at the core while the rest arrive, so
    // duplicates must be recognised before the first one is credited.
    core.Script("POST", kCorePayments, {200, "{}", {}, 300ms});
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [this] {
            return Call("ACTION=payment&ACCOUNT=101&PAY_ID=C-3&PAY_DATE=d&AMOUNT=10").body;
        }));
    // Counts replies by code, since here the callers do not all get the same answer.
    std::map<std::string, int> codes;
    for (auto& f : calls) {
        const std::string body = f.get();
        const size_t at = body.find("<CODE>");
        // "<CODE>" is six characters long, so the value starts at at + 6 and runs to the next '<'.
        // For "<CODE>8</CODE>" found at 0, the '<' is at 7 and the length is 7 - 6 - 0 = 1, giving
        // "8". A body without the element is counted under its full text, which then appears in
        // the failure message.
        ++codes[at == std::string::npos ? body : body.substr(at + 6, body.find('<', at + 6) - at - 6)];
    }
    // Exactly one caller made the payment and the other seven were told it is a duplicate.
    EXPECT_EQ(codes, (std::map<std::string, int>{{"0", 1}, {"8", 7}}));
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

}  // namespace
