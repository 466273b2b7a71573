// The universal agent protocols (universal QIWI, universal Uzpaynet) file
// orders under a name the agent puts in the path. A name that is the order
// name of one of the server's own protocols or providers, as the database
// compares names, is refused before anything is read or written: otherwise an
// agent could pay, find, list or cancel that protocol's orders. Names of the
// agents' own choosing are served.

#include <gtest/gtest.h>

#include "dictionary/order_names.hpp"
#include "fakes/soap_support.hpp"

namespace {

using logging::Level;
using namespace soaptest;

class UniversalNames : public SoapTest {
protected:
    void SetUp() override {
        SoapTest::SetUp();
        core::SetPaymentSystemsForTests({Member("Universal uzpaynet"), osmptest::AgentEntry("Universal qiwi")});
        // A credited QIWI payment and a credited Payme one, within reach of a
        // universal agent under their protocols' order names.
        tdb.Exec(
            "INSERT INTO payment_orders (id, created, payment_system_name, transaction_id, transaction_time, "
            "personal_account_id, amount, iso_currency_code, state) VALUES "
            "(1, 1700000000, 'qiwi_push', 'Q1', 1709622489000000000, 101, 100, 810, 1),"
            "(2, 1700000000, 'Payme', 'Payme:P1', 1709622489000000000, 101, 100, 860, 1)");
    }

    // The path segment of a name, percent-encoded.
    static std::string Segment(const std::string& name) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : name) {
            if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }
    static std::string Upper(std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    static std::string Lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    std::vector<testenv::TestDatabase::Row> AllOrders() {
        return tdb.Query("SELECT id, payment_system_name, transaction_id, state FROM payment_orders ORDER BY id");
    }
};

TEST_F(UniversalNames, EveryOrderNameOfTheServerIsRefusedByBothMembers) {
    const auto before = AllOrders();
    const std::string statement = Request(
        "GetStatementArguments", "<dateFrom>2024-01-01T00:00:00Z</dateFrom><dateTo>2025-01-01T00:00:00Z</dateTo>");
    // Each name as the database compares it: letter case and trailing blanks
    // aside, and a letter the collation weighs as its base letter.
    std::vector<std::pair<std::string, std::string>> names{{"qiwi_p\u00fcsh", "qiwi_push"},
                                                           {"P\u00c0YME", "Payme"}};
    for (const char* reserved : dictionary::kOrderNames)
        for (const std::string& name : {std::string(reserved), Upper(reserved), Lower(reserved),
                                        std::string(reserved) + "  "})
            names.emplace_back(name, reserved);
    for (const auto& named : names) {
        const std::string& name = named.first;
        const std::string& reserved = named.second;
        SCOPED_TRACE("'" + name + "'");
        osmptest::LogCapture log;
        const auto refused = [&](const std::string& path) {
            return "Universal agent request refused, path /customer_api/callbacks/osmp" + path +
                   ": its payment system name is the order name " + reserved + " of another protocol";
        };
        for (const char* query : {"command=pay&account=101&txn_id=Q1&sum=100", "command=pay&account=101&txn_id=R7&sum=200",
                                  "command=check&account=101&txn_id=Q1"}) {
            auto reply = Get("/customer_api/callbacks/osmp/universal_qiwi/" + Segment(name) + "?" + query);
            EXPECT_EQ(reply.body, osmptest::CheckXml("2", "Payment system disabled"));
        }
        EXPECT_TRUE(log.Has(Level::Error, refused("/universal_qiwi/" + name))) << log.All();
        for (const std::string& body : {Cancel("Q1"), Cancel("Payme:P1"), Check("Q1"), statement,
                                        Perform("Q7", "20000", "101")})
            EXPECT_EQ(Post("/universal_uzpaynet/" + Segment(name), body).body, "");
        EXPECT_TRUE(log.Has(Level::Error, refused("/universal_uzpaynet/" + name))) << log.All();
    }
    EXPECT_EQ(AllOrders(), before);
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(UniversalNames, NamesOfTheAgentsOwnChoosingAreServed) {
    // Close to a reserved name, or not ASCII (compared by the database).
    for (const std::string& name : {std::string("qiwi_push2"), std::string("Payme-shop"), std::string("Касса 1")}) {
        SCOPED_TRACE(name);
        core.ClearRequests();
        const std::string segment = Segment(name);
        auto qiwi = Get("/customer_api/callbacks/osmp/universal_qiwi/" + segment +
                        "?command=pay&account=101&txn_id=Q1&sum=100");
        auto paid = tdb.Query("SELECT id, transaction_id, state FROM payment_orders WHERE payment_system_name = '" +
                              name + "' AND transaction_id = '" + name + ":Q1'");
        ASSERT_EQ(paid.size(), 1u) << qiwi.body;
        EXPECT_EQ(qiwi.body, osmptest::PayXml("Q1", *paid[0]["id"], "100.00", "0", "OK"));
        EXPECT_EQ(*paid[0]["state"], "1");

        const std::string path = "/universal_uzpaynet/" + segment;
        const std::string performed = Call(path, Perform("Q1", "20000", "101"));
        auto soap = tdb.Query("SELECT id, state FROM payment_orders WHERE payment_system_name = '" + name +
                              "' AND transaction_id = 'Q1'");
        ASSERT_EQ(soap.size(), 1u) << performed;
        EXPECT_EQ(performed, PerformReply("0", "Success", *soap[0]["id"]));
        EXPECT_EQ(Call(path, Perform("Q1", "20000", "101")), PerformReply("201", "Transaction already exists", *soap[0]["id"]));
        EXPECT_EQ(Call(path, Cancel("Q1")), CancelReply("0", "Success", "2"));
        EXPECT_EQ(CorePayments().size(), 3u);  // two credits and the reversal
    }
    // The other protocols' orders are as they were.
    EXPECT_EQ(*tdb.Query("SELECT state FROM payment_orders WHERE id = 1")[0]["state"], "1");
    EXPECT_EQ(*tdb.Query("SELECT state FROM payment_orders WHERE id = 2")[0]["state"], "1");
}

}  // namespace
