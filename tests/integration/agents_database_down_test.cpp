// A database that goes away under the agent protocols: every protocol answers
// its internal (or temporary) error, never that the customer does not exist,
// writes no order and sends nothing to the core; when the database is back,
// the same pool serves again.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "text/md5.hpp"
#include "core/holds.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/db_outage.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/soap_support.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "payments/checker.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using osmptest::Entry;
using osmptest::Items;

constexpr const char* kOsmp = "/customer_api/callbacks/osmp";
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kSecret = "s3cret";

Items Agent(Items extra = {}) {
    Items items = {{"Enabled", "yes"},
                   {"Internal currency ID", "810"},
                   {"Payment method ID", "4"},
                   {"Turn on inet after payment(1,0)", "1"}};
    items.insert(items.end(), extra.begin(), extra.end());
    return items;
}

// CKassa's signed request document, as its agent posts it.
std::string CKassaForm(const std::string& params) {
    const std::string doc =
        "<request><params>" + params + "</params><sign>" + text::GetMD5Hash(params + kSecret) + "</sign></request>";
    return http::QueryEscape("params=" + doc);
}
std::string CKassaReply(const std::string& code, const std::string& text, const std::string& params) {
    const std::string reply = "<err_code>" + code + "</err_code><err_text>" + text + "</err_text>";
    return "<params>" + reply + "</params><sign>" +
           text::GetMD5Hash(reply + text::GetMD5Hash(params + kSecret) + kSecret) + "</sign>";
}

class DatabaseDown : public osmptest::MainListenerAgentTest {
protected:
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        core::SetPaymentSystemsForTests({
            Entry(1, "QIWI", Agent()),
            Entry(2, "QIWIV2", Agent()),
            Entry(3, "Universal qiwi", Agent()),
            Entry(4, "MKBv2.1", Agent()),
            Entry(5, "FSG", Agent()),
            Entry(6, "ExpressPay", Agent()),
            Entry(7, "SberbankV2", Agent()),
            Entry(8, "SberbankV1B", Agent()),
            Entry(9, "SberbankV3", Agent()),
            Entry(10, "KassiraNet", Agent({{"Login", "agent"}, {"Password", kSecret}})),
            Entry(11, "CommerzbankTajikistan", Agent({{"Login", "agent"}, {"Password", kSecret}})),
            Entry(12, "Cyberplat", Agent()),
            Entry(13, "RNCB", Agent()),
            Entry(14, "Eleksnet v3.5", Agent({{"Login", "agent"}, {"Password", kSecret}})),
            Entry(15, "CKassa", Agent({{"Password", kSecret}})),
            soaptest::Member("Payme"),
        });
        outage = std::make_unique<testenv::DatabaseOutage>(tdb, statementTimeout);
    }
    void TearDown() override {
        outage.reset();
        MainListenerAgentTest::TearDown();
    }

    http::ClientResponse Send(const std::string& method, const std::string& target, const std::string& body) {
        http::ClientRequest req;
        req.method = method;
        req.url = portal.Base() + kOsmp + target;
        if (method == "POST") {
            req.body = body;
            req.has_body = true;
            req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        }
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        return res.response;
    }

    std::unique_ptr<testenv::DatabaseOutage> outage;
    std::chrono::milliseconds statementTimeout = db::kDefaultStatementTimeout;
};

TEST_F(DatabaseDown, EveryProtocolAnswersItsInternalErrorNeverNotFound) {
    const std::string qiwiCheck = kDecl + "<response><result>2</result><comment>Internal error</comment>"
                                          "<osmp_txn_id></osmp_txn_id></response>";
    const std::string qiwiPay = osmptest::PayXml("", "", "", "2", "Internal error");
    const std::string check = "?command=check&account=101&txn_id=T1&sum=10";
    const std::string pay = "?command=pay&account=101&txn_id=T1&sum=10";
    const std::string ckassaCheck = "<act>1</act><account>101</account>";
    const std::string ckassaPay = "<act>2</act><account>101</account><pay_amount>1000</pay_amount><pay_id>P1</pay_id>";
    const std::string payme = soaptest::Perform("T1", "1000", "101");
    const std::string information = soaptest::Request("GetInformationArguments", soaptest::Param("clientid", "101"));
    struct Case {
        std::string what, method, target, body;
        std::string reply;  // the whole body, or (partial) parts of it
        bool partial = false;
        std::string more = "";  // another part, when partial
    };
    const std::vector<Case> cases = {
        {"QIWI check", "GET", "/qiwi" + check, "", qiwiCheck},
        {"QIWI pay", "GET", "/qiwi" + pay, "", qiwiPay},
        {"QIWI v2 check", "GET", "/qiwiv2" + check, "", qiwiCheck},
        {"QIWI v2 pay", "GET", "/qiwiv2" + pay, "", qiwiPay},
        {"universal QIWI check", "GET", "/universal_qiwi/Agent7" + check, "", qiwiCheck},
        {"universal QIWI pay", "GET", "/universal_qiwi/Agent7" + pay, "", qiwiPay},
        {"MKB v2.1 check", "GET", "/mkbv2_1" + check, "", qiwiCheck},
        {"MKB v2.1 pay", "GET", "/mkbv2_1" + pay, "", qiwiPay},
        {"FSG check", "GET", "/fsg" + check, "", qiwiCheck},
        {"FSG pay", "GET", "/fsg" + pay, "", qiwiPay},
        {"ExpressPay check", "GET", "/expresspay" + check, "",
         kDecl + "<response><result>8</result><comment>Internal error</comment><balance></balance><sum></sum>"
                 "<osmp_txn_id></osmp_txn_id></response>"},
        {"ExpressPay pay", "GET", "/expresspay" + pay, "", osmptest::PayXml("", "", "", "8", "Internal error")},
        {"Sberbank check", "GET", "/sberbank?command=check&account=101", "",
         kDecl + "<response><result>1</result><comment>Internal error</comment></response>"},
        {"Sberbank pay", "GET", "/sberbank" + pay, "", osmptest::PayXml("", "", "", "1", "Internal error")},
        {"Sberbank v1B check", "GET", "/sberbankv1b?command=check&account=101", "",
         kDecl + "<response><result>1</result><comment>Internal error</comment></response>"},
        {"Sberbank v3 check", "GET", "/sberbankv3?ACTION=check&ACCOUNT=101", "",
         "<response><CODE>-1</CODE><MESSAGE>Internal error</MESSAGE><FIO></FIO><ADDRESS></ADDRESS>", true},
        {"Sberbank v3 pay", "GET", "/sberbankv3?ACTION=payment&ACCOUNT=101&PAY_ID=1&PAY_DATE=d&AMOUNT=10", "",
         kDecl + "<response><CODE>-1</CODE><MESSAGE>Internal error</MESSAGE><REG_DATE></REG_DATE><SYS_DATE></SYS_DATE>"
                 "</response>"},
        {"KassiraNet check", "GET", "/kassiranet?uact=get_info&cid=101&duser=agent&dpass=s3cret", "",
         "status=-100&message=Internal error"},
        {"KassiraNet pay", "GET", "/kassiranet?uact=payment&cid=101&duser=agent&dpass=s3cret&sum=10&trans=1&term=2",
         "", "status=-100&message=Internal error"},
        {"Commerzbank Tajikistan pay", "GET",
         "/commerzbanktajikistan?action=1&number=101&tranid=T1&amount=10&sign=" +
             text::GetMD5Hash(std::string("agentT1101") + kSecret),
         "", "<code>3</code><action>New payment</action>", true, "<message>Internal error</message><rcpt></rcpt>"},
        {"Commerzbank Tajikistan balance", "GET",
         "/commerzbanktajikistan?action=5&number=101&sign=" + text::GetMD5Hash(std::string("agent") + kSecret + "101"),
         "", "<code>3</code><action>Check balance</action>", true, "<message>Internal error</message><info></info>"},
        {"Cyberplat check", "GET", "/cyberplat?action=check&number=101", "",
         kDecl + "<response><code>-3</code><message>Internal error</message></response>"},
        {"Cyberplat payment", "GET", "/cyberplat?action=payment&number=101&receipt=R1&amount=10", "",
         kDecl + "<response><code>-3</code><message>Internal error</message></response>"},
        {"RNCB check", "GET", "/rncb?QueryType=check&Account=101", "",
         kDecl + "<CHECKRESPONSE><ERROR>2</ERROR><COMMENTS>Internal error</COMMENTS><BALANCE></BALANCE><FIO></FIO>"
                 "</CHECKRESPONSE>"},
        {"RNCB pay", "GET", "/rncb?QueryType=pay&Account=101&Payment_id=P1&Summa=10&Exec_date=1000", "",
         kDecl + "<PAYRESPONSE><OUT_PAYMENT_ID></OUT_PAYMENT_ID><ERROR>2</ERROR><COMMENTS>Internal error</COMMENTS>"
                 "</PAYRESPONSE>"},
        {"Eleksnet check", "POST", "/eleksnet", "username=agent&password=s3cret&type=1&reqid=101",
         "ans_code=45&message=Internal error"},
        {"Eleksnet pay", "POST", "/eleksnet",
         "username=agent&password=s3cret&type=11&reqid=101&termid=1&reqno=2&reqdt=3&summa=1000",
         "ans_code=45&message=Internal error"},
        {"CKassa check", "POST", "/ckassa", CKassaForm(ckassaCheck), CKassaReply("99", "Internal error", ckassaCheck),
         true},
        {"CKassa pay", "POST", "/ckassa", CKassaForm(ckassaPay), CKassaReply("99", "Internal error", ckassaPay), true},
        {"SOAP perform", "POST", "/payme", payme, soaptest::PerformReply("102", "Internal error")},
        {"SOAP information", "POST", "/payme", information, "<errorMsg>Internal error</errorMsg><status>102</status>",
         true},
    };

    outage->Cut();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        osmptest::LogCapture log;
        std::string body = Send(c.method, c.target, c.body).body;
        if (c.what.rfind("SOAP", 0) == 0) body = soaptest::Stamped(body);
        if (c.partial) {
            EXPECT_NE(body.find(c.reply), std::string::npos) << body;
            EXPECT_NE(body.find(c.more), std::string::npos) << body;
        } else {
            EXPECT_EQ(body, c.reply);
        }
        for (const char* notFound : {"not found", "Not found", "не найден", "User not found"})
            EXPECT_EQ(body.find(notFound), std::string::npos) << body;
        EXPECT_TRUE(log.HasPrefix(Level::Error, "Account lookup failed: ")) << log.All();
    }
    outage->Restore();
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(CorePayments().empty());

    // Back again: the same pool serves, with new connections.
    EXPECT_EQ(Send("GET", "/qiwi" + check, "").body, osmptest::CheckXml("0", "ok", "T1"));
    const std::string paid = Send("GET", "/qiwi" + pay, "").body;
    const auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(paid, osmptest::PayXml("T1", orders[0].at("id").value_or(""), "10.00", "0", "OK"));
    EXPECT_EQ(CorePayments().size(), 1u);
}

// A customer that is not there is still "not found" while the database answers.
TEST_F(DatabaseDown, AMissingCustomerIsStillNotFound) {
    EXPECT_EQ(Send("GET", "/qiwi?command=check&account=999&txn_id=T1&sum=10", "").body,
              osmptest::CheckXml("2", "User not found", "T1"));
    EXPECT_EQ(Send("GET", "/rncb?QueryType=check&Account=999", "").body,
              kDecl + "<CHECKRESPONSE><ERROR>1</ERROR><COMMENTS>User not found</COMMENTS><BALANCE></BALANCE><FIO></FIO>"
                      "</CHECKRESPONSE>");
}

// A database that stops answering, with db_statement_timeout at 2 s.
class DatabaseStalled : public DatabaseDown {
protected:
    DatabaseStalled() { statementTimeout = std::chrono::seconds(2); }
};

// Every request in flight is answered with its protocol's internal error
// within its deadline from its arrival (with a wide margin here): checks and
// payments in fibers on the loops (more at once than the loops run, so that
// some wait in line for a place) and requests on workers alike; nothing
// reaches the core. When the database answers again, the next requests are
// served on new connections (those that ran out were closed, not reused).
TEST_F(DatabaseStalled, RequestsEndAtTheirDeadlineAndTheServerWorksAgain) {
    using Clock = std::chrono::steady_clock;
    const std::string check = "?command=check&account=101&txn_id=T1&sum=10";
    ASSERT_EQ(Send("GET", "/qiwi" + check, "").body, osmptest::CheckXml("0", "ok", "T1"));

    const std::string qiwiCheck = kDecl + "<response><result>2</result><comment>Internal error</comment>"
                                          "<osmp_txn_id></osmp_txn_id></response>";
    struct Case {
        std::string what, method, target, body, reply;
        bool partial = false;
    };
    std::vector<Case> cases;
    for (int k = 0; k < 48; ++k) cases.push_back({"QIWI check " + std::to_string(k), "GET", "/qiwi" + check, "", qiwiCheck});
    cases.push_back({"QIWI pay", "GET", "/qiwi?command=pay&account=101&txn_id=S1&sum=10", "",
                     osmptest::PayXml("", "", "", "2", "Internal error")});
    cases.push_back({"RNCB pay (a worker)", "GET", "/rncb?QueryType=pay&Account=101&Payment_id=P1&Summa=10&Exec_date=1000",
                     "",
                     kDecl + "<PAYRESPONSE><OUT_PAYMENT_ID></OUT_PAYMENT_ID><ERROR>2</ERROR><COMMENTS>Internal error"
                             "</COMMENTS></PAYRESPONSE>"});
    cases.push_back({"SOAP information (a worker)", "POST", "/payme",
                     soaptest::Request("GetInformationArguments", soaptest::Param("clientid", "101")),
                     "<errorMsg>Internal error</errorMsg><status>102</status>", true});

    outage->Stall();
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> bodies(cases.size());
    std::vector<Clock::duration> took(cases.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        clients.emplace_back([&, i] {
            const auto start = Clock::now();
            bodies[i] = Send(cases[i].method, cases[i].target, cases[i].body).body;
            took[i] = Clock::now() - start;
        });
    }
    for (auto& c : clients) c.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].partial) {
            EXPECT_NE(bodies[i].find(cases[i].reply), std::string::npos) << bodies[i];
        } else {
            EXPECT_EQ(bodies[i], cases[i].reply);
        }
        EXPECT_LT(took[i], 10s);  // the deadline is 2 s; the stall would last for ever
    }
    const int relayed = outage->Relayed();
    outage->Resume();
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(CorePayments().empty());

    EXPECT_EQ(Send("GET", "/qiwi" + check, "").body, osmptest::CheckXml("0", "ok", "T1"));
    const std::string paid = Send("GET", "/qiwi?command=pay&account=101&txn_id=S2&sum=10", "").body;
    const auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(paid, osmptest::PayXml("S2", orders[0].at("id").value_or(""), "10.00", "0", "OK"));
    EXPECT_EQ(CorePayments().size(), 1u);
    EXPECT_GT(outage->Relayed(), relayed);
}

// The core may take longer than the database work of a request is given: the
// state written once the core took the credit has time of its own, so the
// order is settled, not held as credited with its state unwritten.
TEST_F(DatabaseStalled, AStateWrittenAfterASlowCoreHasItsOwnTime) {
    fakes::FakeServer::Reply slow{200, "{}"};
    slow.delay = 2500ms;  // past the 2 s the request's database work has
    core.Script("POST", kPayments, slow);
    const std::string paid = Send("GET", "/qiwi?command=pay&account=101&txn_id=C1&sum=10", "").body;
    const auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(paid, osmptest::PayXml("C1", orders[0].at("id").value_or(""), "10.00", "0", "OK"));
    EXPECT_EQ(orders[0].at("state").value_or(""), "1");
    EXPECT_EQ(CorePayments().size(), 1u);
    EXPECT_FALSE(core::holds::Has(core::holds::Kind::CreditedUnwritten,
                                    std::stoll(orders[0].at("id").value_or("0"))));
}

// A payment whose order insert runs out (held here by another transaction's
// lock) is a failed insert: the internal error, nothing sent to the core.
// The insert may still be written once the lock goes; the agent's repeat then
// finds the order, as any repeat does: one order, never two credits. Its
// credit never left, so the repeat is no payment made until the held-orders
// writer has found the order, held it not sent and sent it.
TEST_F(DatabaseStalled, APaymentWhoseOrderInsertRanOutSendsNoCredit) {
    std::string error;
    auto other = db::Database::Open(testenv::PoolOptions(tdb), &error);
    ASSERT_TRUE(other) << error;
    auto tx = other->Begin(&error);
    ASSERT_TRUE(tx) << error;
    db::Rows rows;
    ASSERT_TRUE(tx->Query("SELECT id FROM payment_orders FOR UPDATE", {}, rows, &error)) << error;

    const std::string pay = "/qiwi?command=pay&account=101&txn_id=L1&sum=10";
    EXPECT_EQ(Send("GET", pay, "").body, osmptest::PayXml("", "", "", "2", "Internal error"));
    EXPECT_TRUE(CorePayments().empty());
    ASSERT_TRUE(tx->Rollback(&error)) << error;

    std::this_thread::sleep_for(300ms);  // an insert still held in the server goes on
    const std::string again = Send("GET", pay, "").body;
    const auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].at("transaction_id").value_or(""), "L1");
    EXPECT_LE(CorePayments().size(), 1u);
    if (CorePayments().empty()) {
        // Stored after its insert had run out and never credited: refused
        // again, then held not sent and sent once its key is looked for.
        EXPECT_EQ(again, osmptest::PayXml("", "", "", "2", "Internal error"));
        const int64_t id = std::stoll(orders[0].at("id").value_or("0"));
        payments::SettleHeldOrders();
        EXPECT_EQ(CorePayments().size(), 1u);
        EXPECT_TRUE(core::holds::NotSentCredits().empty());
        EXPECT_FALSE(core::holds::Has(core::holds::Kind::CreditUnknown, id));
        EXPECT_EQ(Orders()[0].at("state").value_or(""), "1");
    } else {
        EXPECT_NE(again.find("<result>0</result>"), std::string::npos) << again;
    }
    EXPECT_NE(Send("GET", pay, "").body.find("<result>0</result>"), std::string::npos);
    EXPECT_EQ(CorePayments().size(), 1u);
}

}  // namespace
