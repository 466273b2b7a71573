// PerformTransaction through the main route table against MariaDB and a fake
// core: the refusals and their order, the order and credit it makes, the
// placeholder order, repeats, concurrency, and a core that refuses or hangs.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "fakes/soap_support.hpp"

namespace {

using logging::Level;
using namespace soaptest;
using namespace std::chrono_literals;
using Row = testenv::TestDatabase::Row;

// Sends payment requests to the members and compares three things: the reply, the rows in
// payment_orders and what the fake core received. Amounts arrive in hundredths and are credited in
// whole units after the fee. An order is filed under the member and transaction id, and that key
// is what turns a repeat into a "201" with the first order's id. Expected order ids are literal
// numbers, so each test relies on starting with an empty orders table and on the sequence of its
// calls.
class SoapPerform : public SoapTest {};

// The cases pin the order of the checks by leaving later fields out. A bad amount without a
// clientid gives 603, so the amount is parsed first; a bad account without a time gives 401, so
// the account comes before the date; a missing time without an amount gives 414, so the test for
// an amount above zero comes last.
TEST_F(SoapPerform, Refusals) {
    struct Case {
        std::string name;
        core::PaymentSystem settings;
        std::string fields;
        std::string status, msg;
    };
    const auto plain = Member("Payme");
    // Complete, valid fields except for the two arguments, so that a refusal can be traced to the
    // amount, the time or the settings.
    const auto fields = [](const std::string& amount, const std::string& time) {
        return "<amount>" + amount + "</amount><transactionId>T1</transactionId><transactionTime>" + time +
               "</transactionTime>" + Param("clientid", "101");
    };
    const std::string time = "2024-03-05T12:08:09+05:00";
    // 1e400 is a well-formed number beyond the range of a double, and 2023-02-29 is well formed
    // too but 2023 is no leap year. With two clientid parameters the first one counts, so an empty
    // first one is "not found" although 101 follows. An absent amount is not a 603: those cases
    // get past the amount check to a later refusal.
    const std::vector<Case> cases = {
        {"amount not a number, no clientid", plain, "<amount>1,5</amount>", "603", "Request is inccorrect"},
        {"amount blank only", plain, fields(" ", time), "603", "Request is inccorrect"},
        {"amount too large", plain, fields("1e400", time), "603", "Request is inccorrect"},
        {"no parameters", plain, "<amount>100</amount>", "411", "Param clientid not found"},
        {"key in other case", plain, Param("clientId", "101"), "411", "Param clientid not found"},
        {"first clientid empty", plain, Param("clientid", "") + Param("clientid", "101"), "411",
         "Param clientid not found"},
        {"account not a number", plain, Param("clientid", "10a"), "401", "Param ID is inccorrect"},
        {"authorization type in other case", Member("Payme", {{"Authorization type", "account id"}}),
         Param("clientid", "101"), "102", "Internal error"},
        {"currency not an integer", Member("Payme", {{"Internal currency ID", "x"}}), fields("100", time), "102",
         "Internal error"},
        {"turn-on flag empty", Member("Payme", {{"Turn on inet after payment(1,0)", ""}}), fields("100", time), "102",
         "Internal error"},
        {"no time", plain, Param("clientid", "101"), "414", "Inccorrect date format"},
        {"blank in place of T", plain, fields("100", "2024-03-05 12:08:09Z"), "414", "Inccorrect date format"},
        {"no offset", plain, fields("100", "2024-03-05T12:08:09"), "414", "Inccorrect date format"},
        {"no such day", plain, fields("100", "2023-02-29T12:08:09Z"), "414", "Inccorrect date format"},
        // The shared payment step credits only an amount above zero.
        {"nothing to credit", plain, fields("0", time), "102", "Internal error"},
        {"negative amount", plain, fields("-100", time), "102", "Internal error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests({c.settings});
        EXPECT_EQ(Call("/payme", Request("PerformTransactionArguments", c.fields)), PerformReply(c.status, c.msg));
    }
    // None of these refusals files an order. Otherwise the id T1, which many cases share, would
    // come back as a duplicate in the later ones.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(CorePayments().empty());
}

// Five calls in sequence lead to two orders and two core payments. The steps build on each other:
// the literal ids 1 and 2 and the final counts depend on their order.
TEST_F(SoapPerform, PaysOnceAndAnswersRepeatsWithTheOrder) {
    core::SetPaymentSystemsForTests({Member("Payme", {{"Payment fees(Percent)", "2"}}), Member("ClickUZ")});
    osmptest::LogCapture log;
    EXPECT_EQ(Call("/payme", Perform("A1", "500", "101", "2024-03-05T12:08:09.25+05:00")),
              PerformReply("0", "Success", "1"));
    // 500 hundredths are 5 units, less 2 percent is 4.9. The row keeps the credited amount and not
    // the amount sent.
    EXPECT_EQ(Orders(), (std::vector<Row>{{{"id", "1"}, {"payment_system_name", "Payme"},
                                           {"transaction_id", "Payme:A1"}, {"personal_account_id", "101"},
                                           {"amount", "4.9"}, {"iso_currency_code", "810"}, {"state", "1"}}}));
    // The time is stored as nanoseconds since 1970 in UTC: 12:08:09.25 at +05:00 is 07:08:09.25Z,
    // or 1709622489 s plus 250000000 ns.
    EXPECT_EQ(*tdb.Query("SELECT transaction_time FROM payment_orders")[0]["transaction_time"],
              "1709622489250000000");
    auto sent = CorePayments();
    ASSERT_EQ(sent.size(), 1u);
    // The date differs from run to run, so WithoutDate puts T in its place to allow a comparison
    // of the whole body. The core gets the amount after the fee, the same 4.9 as in the order.
    EXPECT_EQ(WithoutDate(sent[0].body),
              "{\"account_id\":101,\"payment_incurrency\":4.9,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"\",\"comment\":\"Payment from Payme\","
              "\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":1}");
    EXPECT_TRUE(log.Has(Level::Info, "Perfom transaction"));
    // The log shows the time converted to UTC and without its fraction, and the amount with two
    // decimals.
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: A1, transactionTime: 2024-03-05T07:08:09Z, "
                                     "to account: 101, amount: 4.90"));

    // A repeat, also one that differs in amount or account: the first order, nothing sent.
    EXPECT_EQ(Call("/payme", Perform("A1", "900", "102")), PerformReply("201", "Transaction already exists", "1"));
    EXPECT_TRUE(log.Has(Level::Warn, "Transaction already exists: A1"));
    // The same id at another member is another payment.
    EXPECT_EQ(Call("/clickuz", Perform("A1", "400", "101")), PerformReply("0", "Success", "2"));
    // Still a duplicate once cancelled.
    tdb.Exec("UPDATE payment_orders SET state = 3 WHERE id = 1");
    // State 3 stays part of the duplicate test, so cancelling an order does not free its
    // transaction id for a second payment.
    EXPECT_EQ(Call("/payme", Perform("A1", "500", "101")), PerformReply("201", "Transaction already exists", "1"));
    // The checks before the duplicate test still refuse.
    EXPECT_EQ(Call("/payme", Perform("A1", "500", "101", "soon")), PerformReply("414", "Inccorrect date format"));
    // One order each for Payme and ClickUZ; the repeats and the refused date added nothing.
    EXPECT_EQ(Orders().size(), 2u);
    EXPECT_EQ(CorePayments().size(), 2u);
}

// Each case varies how clientid names the account, or how the credited amount is worked out.
TEST_F(SoapPerform, AuthorizationTypesAndFees) {
    struct Case {
        std::string name;
        osmptest::Items extra;
        // The amount is what the request sends, in hundredths; credited is the stored value in
        // whole units.
        std::string clientid, amount, account, credited;
    };
    // 400 is 4 units, and 2.5 percent off leaves 3.9. A fee that is not a number counts as no fee
    // and does not refuse the payment, so 4 is credited in full. Blanks around an amount are
    // ignored, while an amount of blanks alone is refused in the test above.
    const std::vector<Case> cases = {
        {"login", {{"Authorization type", "Login"}}, "ivanov", "100", "101", "1"},
        {"external id", {{"Authorization type", "External ID"}}, "EXT-102", "100", "102", "1"},
        {"fee 2.5 percent", {{"Payment fees(Percent)", "2.5"}}, "101", "400", "101", "3.9"},
        {"fee not a number", {{"Payment fees(Percent)", "two"}}, "101", "400", "101", "4"},
        {"amount with blanks", {}, "101", " 250 ", "101", "2.5"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests({Member("Payme", c.extra)});
        // Serves both as the suffix of the transaction id and as the expected order id, which
        // works because every case adds exactly one order.
        const std::string id = std::to_string(++n);
        EXPECT_EQ(Call("/payme", Perform("F" + id, c.amount, c.clientid)), PerformReply("0", "Success", id));
        auto row = Orders().back();
        EXPECT_EQ(*row["personal_account_id"], c.account);
        EXPECT_EQ(*row["amount"], c.credited);
    }
}

// An unknown account still uses up an order id, and the reply names it. The placeholder does not
// store the transaction id, so the same request can be sent again and succeed later.
TEST_F(SoapPerform, AccountNotFoundLeavesAPlaceholderOrder) {
    osmptest::LogCapture log;
    EXPECT_EQ(Call("/payme", Perform("P1", "100", "999")), PerformReply("302", "User not found", "1"));
    EXPECT_TRUE(log.Has(Level::Error, "Account with ID: 999, not found"));
    // No key: a repeat is handled afresh, and pays once the account exists.
    EXPECT_EQ(Call("/payme", Perform("P1", "100", "999")), PerformReply("302", "User not found", "2"));
    tdb.Exec("INSERT INTO accounts (id, balance) VALUES (999, 0); INSERT INTO users_accounts (uid, account_id) "
             "VALUES (1, 999)");
    EXPECT_EQ(Call("/payme", Perform("P1", "100", "999")), PerformReply("0", "Success", "3"));
    // Queried directly because the comparison needs columns that the rows from Orders() do not
    // show, such as payment_system_type.
    auto rows = tdb.Query("SELECT payment_system_name, transaction_id, transaction_time, personal_account_id, "
                          "amount, iso_currency_code, payment_system_type, state FROM payment_orders ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    // Only the member's name is filled in. The NULL transaction_id is what keeps the row from
    // matching a repeat as a duplicate.
    const Row placeholder = {{"payment_system_name", "Payme"}, {"transaction_id", std::nullopt},
                             {"transaction_time", "0"},        {"personal_account_id", "0"},
                             {"amount", "0"},                  {"iso_currency_code", "0"},
                             {"payment_system_type", "0"},     {"state", "0"}};
    EXPECT_EQ(rows[0], placeholder);
    EXPECT_EQ(rows[1], placeholder);
    EXPECT_EQ(*rows[2]["state"], "1");
    // The two placeholders sent nothing to the core; the one payment belongs to order 3.
    EXPECT_EQ(CorePayments().size(), 1u);
}

// The last path segment acts as the member's name. Shop1 with and without a trailing slash is one
// member, so the second call is a duplicate, while the same U1 at Shop2 is a new payment.
TEST_F(SoapPerform, UniversalMemberFilesUnderThePathName) {
    EXPECT_EQ(Call("/universal_uzpaynet/Shop1", Perform("U1", "100", "101")), PerformReply("0", "Success", "1"));
    EXPECT_EQ(Call("/universal_uzpaynet/Shop1/", Perform("U1", "100", "101")),
              PerformReply("201", "Transaction already exists", "1"));
    EXPECT_EQ(Call("/universal_uzpaynet/Shop2", Perform("U1", "100", "101")), PerformReply("0", "Success", "2"));
    // A malformed account is refused without a placeholder, as the next call shows by getting id
    // 3. A well-formed but unknown account does leave one.
    EXPECT_EQ(Call("/universal_uzpaynet/Shop2", Perform("U2", "100", "x")), PerformReply("401", "Param ID is inccorrect"));
    EXPECT_EQ(Call("/universal_uzpaynet/Shop2", Perform("U2", "100", "998")), PerformReply("302", "User not found", "3"));
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(*rows[0]["payment_system_name"], "Shop1");
    // Universal members store the id bare, where Payme stores "Payme:A1". The payment_system_name
    // column therefore has to keep the two U1 orders apart.
    EXPECT_EQ(*rows[0]["transaction_id"], "U1");
    EXPECT_EQ(*rows[1]["payment_system_name"], "Shop2");
    EXPECT_EQ(*rows[2]["payment_system_name"], "Shop2");
    auto sent = CorePayments();
    // Three orders but two payments: the third row is the placeholder for account 998.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].body.find("\"comment\":\"Payment from Shop2\""), std::string::npos);
}

// The payer is told "Success" even when the core refuses or drops the connection. The order is
// then marked with state 2, and repeats of the request do not send the payment again, since after
// a lost reply nobody can tell whether the core credited it.
TEST_F(SoapPerform, CoreRefusalOrSilenceIsNeverResent) {
    const std::vector<fakes::FakeServer::Reply> answers = {
        {422, "{\"error\":\"refused\"}", {}},
        {200, "", {}, 0ms, true},  // the connection closes without a reply
    };
    int n = 0;
    for (const auto& answer : answers) {
        // Declarators are initialised from left to right, so id already sees the raised n: the
        // first round uses R1 and order id 1.
        const std::string txn = "R" + std::to_string(++n), id = std::to_string(n);
        SCOPED_TRACE(txn);
        // Clears the previous round's requests, so that the count at the end of the loop covers
        // this answer alone.
        core.ClearRequests();
        core.Script("POST", kPayments, answer);
        osmptest::LogCapture log;
        EXPECT_EQ(Call("/payme", Perform(txn, "100", "101")), PerformReply("0", "Success", id));
        EXPECT_EQ(*Orders().back()["state"], "2");
        // The reply hides the failure, so an Error line has to name the order for someone to find
        // it.
        bool named = false;
        for (const auto& [level, line] : log.Peek())
            named = named || (level == Level::Error && line.find("order id: " + id) != std::string::npos);
        EXPECT_TRUE(named);
        // From here the core accepts payments, so a resend would go through and raise the count
        // below to 2.
        core.Script("POST", kPayments, {200, "{}", {}});
        EXPECT_EQ(Call("/payme", Perform(txn, "100", "101")), PerformReply("201", "Transaction already exists", id));
        EXPECT_EQ(CorePayments().size(), 1u);
    }
}

// Eight identical requests race for one key. Whichever wins, one is answered as paid and seven as
// duplicates, and all of them name order 1.
TEST_F(SoapPerform, ConcurrentIdenticalPaymentsCreditOnce) {
    // The 300 ms delay keeps the winning payment open at the core, so that the other calls can
    // arrive before it has finished.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [this] { return Call("/payme", Perform("C1", "100", "101")); }));
    // The winner is not known in advance, so replies are counted without regard to order. A plain
    // set would merge the seven equal ones.
    std::multiset<std::string> replies;
    // get() waits for each call, so the counts below are taken after all eight have finished.
    for (auto& f : calls) replies.insert(f.get());
    EXPECT_EQ(replies.count(PerformReply("0", "Success", "1")), 1u);
    EXPECT_EQ(replies.count(PerformReply("201", "Transaction already exists", "1")), 7u);
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(CorePayments().size(), 1u);
}

}  // namespace
