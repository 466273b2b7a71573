// The universal agent protocols (universal QIWI, universal Uzpaynet) file
// orders under a name the agent puts in the path. A name that is the order
// name of one of the server's own protocols or providers, as the database
// compares names, is refused before anything is read or written: otherwise an
// agent could pay, find, list or cancel that protocol's orders. Names of the
// agents' own choosing are served.

#include <gtest/gtest.h>

#include <map>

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

// Universal QIWI and universal Uzpaynet may file under one name; the key
// keeps them apart. A universal Uzpaynet transactionId that begins with its
// path name and ":", as the database compares texts, is in universal QIWI's
// key space: Perform, Check and Cancel refuse it before anything is read or
// written, and the statement leaves universal QIWI's orders out.
class UniversalKeySpaces : public UniversalNames {
protected:
    void SetUp() override {
        UniversalNames::SetUp();
        // Universal QIWI's payments: AgentA's T1 and t2, T4 under the name
        // with a trailing blank, T5 under a name that is not ASCII.
        for (const auto& [name, txn] : std::vector<std::pair<std::string, std::string>>{
                 {"AgentA", "T1"}, {"AgentA", "t2"}, {"AgentA ", "T4"}, {"Касса", "T5"}})
            qiwi[name + ":" + txn] = QiwiPay(name, txn);
        tdb.Exec("UPDATE payment_orders SET transaction_time = 1709622489000000000");
        core.ClearRequests();
    }

    // A universal QIWI payment of 100 into account 101; the new order's id.
    std::string QiwiPay(const std::string& name, const std::string& txn) {
        const auto reply = Get("/customer_api/callbacks/osmp/universal_qiwi/" + Segment(name) +
                               "?command=pay&account=101&txn_id=" + txn + "&sum=100");
        auto rows = tdb.Query("SELECT id FROM payment_orders WHERE BINARY payment_system_name = '" + name +
                                    "' AND BINARY transaction_id = '" + name + ":" + txn + "'");
        EXPECT_EQ(rows.size(), 1u) << reply.body;
        if (rows.size() != 1) return "";
        EXPECT_EQ(reply.body, osmptest::PayXml(txn, *rows[0]["id"], "100.00", "0", "OK"));
        return *rows[0]["id"];
    }
    static std::string Statement(const std::string& from = "2024-01-01T00:00:00Z",
                                 const std::string& to = "2025-01-01T00:00:00Z") {
        return Request("GetStatementArguments", "<dateFrom>" + from + "</dateFrom><dateTo>" + to + "</dateTo>");
    }
    static std::string Item(const std::string& txn, const std::string& time) {
        return "<statements><amount>10000</amount><transactionId>" + txn + "</transactionId><transactionTime>" +
               time + "</transactionTime></statements>";
    }

    std::map<std::string, std::string> qiwi;  // universal QIWI's orders by key
};

TEST_F(UniversalKeySpaces, UniversalQiwiKeysAreRefusedUnderTheSameName) {
    const auto before = AllOrders();
    osmptest::LogCapture log;
    struct Case {
        std::string path, body, reply;
    };
    const std::string performRefused = PerformReply("603", "Request is inccorrect");
    const std::string checkRefused = CheckReply("603", "Request is inccorrect");
    const std::string cancelRefused = CancelReply("603", "Request is inccorrect");
    const std::string nothingListed = FormB(Head("Ok", "0", "NOW"));
    const std::string kassa = "/universal_uzpaynet/" + Segment("КАССА");
    const std::vector<Case> cases = {
        {"/universal_uzpaynet/AgentA", Check("AgentA:T1"), checkRefused},
        {"/universal_uzpaynet/agenta", Check("AGENTA:t2"), checkRefused},
        {"/universal_uzpaynet/AgentA", Cancel("AgentA:T1"), cancelRefused},
        {"/universal_uzpaynet/agenta", Cancel("AGENTA:t2"), cancelRefused},
        {"/universal_uzpaynet/AgentA", Statement(), nothingListed},
        {"/universal_uzpaynet/agenta", Statement(), nothingListed},
        // AgentA's payment T3 planted before AgentA makes it.
        {"/universal_uzpaynet/AgentA", Perform("AgentA:T3", "10000", "101"), performRefused},
        {"/universal_uzpaynet/agenta", Perform("AGENTA:t3", "10000", "101"), performRefused},
        // Not even the order of an account that does not exist is written.
        {"/universal_uzpaynet/AgentA", Perform("AgentA:T3", "10000", "999999"), performRefused},
        // Blanks before the ":" compare as the name's trailing blanks do.
        {"/universal_uzpaynet/AgentA", Check("AgentA :T4"), checkRefused},
        {"/universal_uzpaynet/AgentA", Cancel("AgentA  :T4"), cancelRefused},
        {"/universal_uzpaynet/" + Segment("AgentA "), Check("AgentA:T1"), checkRefused},
        // A name that is not ASCII, compared by the database.
        {kassa, Check("касса:T5"), checkRefused},
        {kassa, Cancel("Касса:T5"), cancelRefused},
        {kassa, Perform("КАССА:T6", "10000", "101"), performRefused},
        {kassa, Statement(), nothingListed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        EXPECT_EQ(Call(c.path, c.body), c.reply);
    }
    EXPECT_TRUE(log.Has(Level::Error, "Transaction AGENTA:t3 refused under the payment system name agenta: it "
                                      "begins with that name and \":\", as the transaction keys of universal qiwi do"))
        << log.All();
    EXPECT_EQ(AllOrders(), before);
    EXPECT_TRUE(core.Requests().empty());

    // AgentA's own payment T3 is made and credited.
    const std::string t3 = QiwiPay("AgentA", "T3");
    EXPECT_EQ(*tdb.Query("SELECT state FROM payment_orders WHERE id = " + t3)[0]["state"], "1");
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(UniversalKeySpaces, UniversalUzpaynetAgentUnderItsOwnNameIsServed) {
    // Under the very name of universal QIWI's agent: ids without that name
    // and ":" in front, universal QIWI's own txn_id among them.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"T1", "2024-03-05T07:08:01Z"},          {"AgentA", "2024-03-05T07:08:02Z"},
        {"AgentAB:T1", "2024-03-05T07:08:03Z"},  {"Other:T1", "2024-03-05T07:08:04Z"},
        {"x:AgentA:T1", "2024-03-05T07:08:05Z"}, {" AgentA:T1", "2024-03-05T07:08:06Z"},
    };
    std::string listed;
    for (const auto& [txn, time] : ids) {
        SCOPED_TRACE(txn);
        const std::string performed = Call("/universal_uzpaynet/AgentA", Perform(txn, "10000", "101", time));
        auto rows = tdb.Query("SELECT id FROM payment_orders WHERE payment_system_name = 'AgentA' "
                                    "AND BINARY transaction_id = '" + txn + "'");
        ASSERT_EQ(rows.size(), 1u) << performed;
        EXPECT_EQ(performed, PerformReply("0", "Success", *rows[0]["id"]));
        EXPECT_EQ(Call("/universal_uzpaynet/agenta", Check(txn)),
                  CheckReply("0", "Success", "NOW", *rows[0]["id"], "1", "0", "Success"));
        listed += Item(txn, time);
    }
    // A period that ends before universal QIWI's payments (07:08:09).
    EXPECT_EQ(Call("/universal_uzpaynet/AgentA", Statement("2024-03-05T07:08:00Z", "2024-03-05T07:08:07Z")),
              FormB(Head("Ok", "0", "NOW") + listed));
    EXPECT_EQ(Call("/universal_uzpaynet/AgentA", Cancel("x:AgentA:T1")), CancelReply("0", "Success", "2"));
    EXPECT_EQ(CorePayments().size(), ids.size() + 1);  // the credits and the reversal
    // Universal QIWI's orders are as they were.
    for (const auto& [key, id] : qiwi)
        EXPECT_EQ(*tdb.Query("SELECT state FROM payment_orders WHERE id = " + id)[0]["state"], "1") << key;
}

}  // namespace
