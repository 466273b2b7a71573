// GetStatement and GetInformation through the main route table against
// MariaDB: the period and what it lists, and an account's balance.

#include <gtest/gtest.h>

#include "fakes/soap_support.hpp"

namespace {

using namespace soaptest;

// Asks members for a list of payments in a period and for an account's balance, and compares
// complete replies. Orders and balances are written straight into the database, so the tests
// control exact nanoseconds, states and fractions. The helpers build the requests and the expected
// XML, in which money appears in hundredths, cut and not rounded. Because the whole reply is
// compared, an order that should be left out fails a case as surely as one that is missing.
class SoapStatement : public SoapTest {
protected:
    static std::string Statement(const std::string& from, const std::string& to) {
        return Request("GetStatementArguments", "<dateFrom>" + from + "</dateFrom><dateTo>" + to + "</dateTo>");
    }
    // Takes the values as the reply shows them: the amount in hundredths and the transaction id
    // without the member's prefix.
    static std::string Item(const std::string& amount, const std::string& txn, const std::string& time) {
        return "<statements><amount>" + amount + "</amount><transactionId>" + txn +
               "</transactionId><transactionTime>" + time + "</transactionTime></statements>";
    }
    static std::string Information(const std::string& params) {
        return Request("GetInformationArguments", params);
    }
    // A refusal carries the parameters element too, with an empty key and an empty value. Head
    // takes the message before the status, the reverse of this helper.
    static std::string InformationReply(const std::string& status, const std::string& msg,
                                        const std::string& balance = "") {
        return FormA("GetInformationResult", Head(msg, status, "NOW") + "<parameters><paramKey>" +
                                                 (balance.empty() ? "" : "balance") + "</paramKey><paramValue>" +
                                                 balance + "</paramValue></parameters>");
    }
};

// Of the Payme rows, 1 and 2 are listed. Row 7 lies exactly on the start, which is exclusive; rows
// 3, 4 and 5 have state 3, 0 and NULL; row 6 is deleted. Rows 8 and 9 belong to other members.
TEST_F(SoapStatement, ListsThePeriodsLiveOrders) {
    // 1700000000 s = 2023-11-14T22:13:20Z
    tdb.Exec(
        "INSERT INTO payment_orders (id, payment_system_name, transaction_id, transaction_time, amount, state, "
        "deleted) VALUES "
        "(1, 'Payme', 'Payme:777', 1700000000999999999, 150, 1, 0),"
        "(2, 'Payme', 'Payme:12:34', 1700000001000000000, 0.29, 2, 0),"
        "(3, 'Payme', 'Payme:C', 1700000002000000000, 5, 3, 0),"
        "(4, 'Payme', 'Payme:E', 1700000002000000000, 5, 0, 0),"
        "(5, 'Payme', 'Payme:N', 1700000002000000000, 5, NULL, 0),"
        "(6, 'Payme', 'Payme:D', 1700000002000000000, 5, 1, 1),"
        "(7, 'Payme', 'Payme:edge', 1700000000000000000, 5, 1, 0),"
        "(8, 'ClickUZ', 'ClickUZ:1', 1700000002000000000, 5, 1, 0),"
        "(9, 'Shop1', 'S:1', 1700000002000000000, -2.5, 1, 0)");
    // The end is 22:13:21.000000001Z, one nanosecond after row 2, which is therefore inside the
    // period.
    const std::string from = "2023-11-14T22:13:20Z", to = "2023-11-15T03:13:21.000000001+05:00";
    // 150 becomes 15000, but 0.29 becomes 28: as a double, 0.29 * 100 falls just below 29 and is
    // cut. Only the prefix up to the first colon goes, so "Payme:12:34" shows as "12:34". Row 1 at
    // .999999999 is shown with its second, 20, not rounded up.
    const std::string listed = Item("15000", "777", "2023-11-14T22:13:20Z") +
                               Item("28", "12:34", "2023-11-14T22:13:21Z");
    struct Case {
        std::string name, path, body, reply;
    };
    // The third period starts exactly at row 2's time, so the exclusive start drops it and the
    // list is empty but the status still "Ok". Shop1 stores its ids bare, so "S:1" keeps its
    // colon. A bad date in either bound gives 414 with an empty time in the head.
    const std::vector<Case> cases = {
        {"period", "/payme", Statement(from, to), FormB(Head("Ok", "0", "NOW") + listed)},
        {"fraction in the bounds", "/payme", Statement("2023-11-14T22:13:20.5Z", to),
         FormB(Head("Ok", "0", "NOW") + listed)},
        {"only cancelled and failed", "/payme", Statement("2023-11-14T22:13:21Z", "2023-11-14T22:13:23Z"),
         FormB(Head("Ok", "0", "NOW"))},
        {"universal member", "/universal_uzpaynet/Shop1", Statement(from, "2023-11-14T22:13:23Z"),
         FormB(Head("Ok", "0", "NOW") + Item("-250", "S:1", "2023-11-14T22:13:22Z"))},
        {"blank in place of T", "/payme", Statement("2023-11-14 22:13:20Z", to),
         FormB(Head("Inccorrect date format", "414", ""))},
        {"no zone", "/payme", Statement(from, "2023-11-15T03:13:21"), FormB(Head("Inccorrect date format", "414", ""))},
        {"no dates", "/payme", Request("GetStatementArguments", ""), FormB(Head("Inccorrect date format", "414", ""))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Call(c.path, c.body), c.reply);
    }
}

TEST_F(SoapStatement, InformationGivesTheBalance) {
    // -12.345 is reported as -1234: the balance is cut toward zero, where rounding down would give
    // -1235. 7 becomes 700.
    tdb.Exec("UPDATE accounts SET balance = -12.345 WHERE id = 101; UPDATE accounts SET balance = 7 WHERE id = 102");
    struct Case {
        std::string name;
        osmptest::Items extra;
        std::string params, reply;
    };
    // Two clientid parameters give 700, the balance of account 102, because the first one counts.
    // The login "ivanov" leads to account 101.
    const std::vector<Case> cases = {
        {"account id", {}, Param("clientid", "101"), InformationReply("0", "Success", "-1234")},
        {"first clientid counts", {}, Param("clientid", "102") + Param("clientid", "101"),
         InformationReply("0", "Success", "700")},
        {"login", {{"Authorization type", "Login"}}, Param("clientid", "ivanov"),
         InformationReply("0", "Success", "-1234")},
        {"no clientid", {}, Param("clientId", "101"), InformationReply("411", "Param clientid not found")},
        {"empty clientid", {}, Param("clientid", ""), InformationReply("411", "Param clientid not found")},
        {"not a number", {}, Param("clientid", "1x"), InformationReply("401", "Param ID is inccorrect")},
        {"no such account", {}, Param("clientid", "301"), InformationReply("302", "User not found")},
        {"unsupported type", {{"Authorization type", "Phone"}}, Param("clientid", "101"),
         InformationReply("102", "Internal error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed for each case, since the authorization type in the entry decides how clientid
        // is read.
        core::SetPaymentSystemsForTests({Member("ClickUZ", c.extra)});
        EXPECT_EQ(Call("/clickuz", Information(c.params)), c.reply);
    }
    // The balance comes from the database alone: no case asks the core or, unlike a payment to an
    // unknown account, files an order.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

}  // namespace
