// A database that goes away under the agent protocols: every protocol answers
// its internal (or temporary) error, never that the customer does not exist,
// writes no order and sends nothing to the core; when the database is back,
// the same pool serves again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "core/client.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "db/unsent_credits.hpp"
#include "fakes/agent_failures.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/db_outage.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/soap_support.hpp"
#include "fakes/test_ledger.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "payments/checker.hpp"

namespace {

using testenv::TestLedger;

using namespace std::chrono_literals;
using logging::Level;
using agentfail::kDecl;

constexpr const char* kOsmp = "/customer_api/callbacks/osmp";

class DatabaseDown : public osmptest::MainListenerAgentTest {
protected:
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        core::SetPaymentSystemsForTests(agentfail::AgentFailureEntries());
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
    const std::string check = "?command=check&account=101&txn_id=T1&sum=10";
    const std::string pay = "?command=pay&account=101&txn_id=T1&sum=10";
    const std::vector<agentfail::Case> cases = agentfail::AgentFailureCases();

    outage->Cut();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        osmptest::LogCapture log;
        std::string body = Send(c.method, c.target, c.body).body;
        if (c.soap) body = soaptest::Stamped(body);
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

    // Another connection's transaction that holds every order's row: an
    // insert of the server waits for it until its statement's time runs out.
    struct OrdersLocked {
        std::shared_ptr<db::Database> db;
        std::unique_ptr<db::Tx> tx;
    };
    void LockOrders(OrdersLocked& locked) {
        std::string error;
        locked.db = db::Database::Open(testenv::PoolOptions(tdb), &error);
        ASSERT_TRUE(locked.db) << error;
        locked.tx = locked.db->Begin(&error);
        ASSERT_TRUE(locked.tx) << error;
        db::Rows rows;
        ASSERT_TRUE(locked.tx->Query("SELECT id FROM payment_orders FOR UPDATE", {}, rows, &error)) << error;
    }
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
    EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditedUnwritten,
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
    OrdersLocked locked;
    ASSERT_NO_FATAL_FAILURE(LockOrders(locked));
    auto& tx = locked.tx;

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
        ledger::SettleHeldOrders(TestLedger());
        EXPECT_EQ(CorePayments().size(), 1u);
        EXPECT_TRUE(ledger::NotSentCredits(TestLedger()).empty());
        EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, id));
        EXPECT_EQ(Orders()[0].at("state").value_or(""), "1");
    } else {
        EXPECT_NE(again.find("<result>0</result>"), std::string::npos) << again;
    }
    EXPECT_NE(Send("GET", pay, "").body.find("<result>0</result>"), std::string::npos);
    EXPECT_EQ(CorePayments().size(), 1u);
}

// An insert that ran out may still be carried out by the database session
// that ran it (waiting here for another transaction's lock). A repeat of the
// payment while it waits ends that session first, which undoes the insert,
// and only then looks for the order: once the lock goes, the payment has one
// order, never two, and its credit is sent once.
TEST_F(DatabaseStalled, ARepeatEndsTheSessionOfAnInsertThatRanOutBeforeItLooksForTheOrder) {
    std::string error;
    OrdersLocked locked;
    ASSERT_NO_FATAL_FAILURE(LockOrders(locked));
    const std::string pay = "/qiwi?command=pay&account=101&txn_id=D1&sum=10";
    const std::string failed = osmptest::PayXml("", "", "", "2", "Internal error");
    EXPECT_EQ(Send("GET", pay, "").body, failed);  // its insert waits in the database
    EXPECT_EQ(Send("GET", pay, "").body, failed);  // the repeat's own insert waits too
    ASSERT_TRUE(locked.tx->Rollback(&error)) << error;
    std::this_thread::sleep_for(300ms);  // whatever still waited in the database goes on
    const auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_TRUE(CorePayments().empty());

    // The repeat's insert was carried out, nothing of it sent: held not sent
    // once its key is looked for, and sent once.
    ledger::SettleHeldOrders(TestLedger());
    EXPECT_EQ(CorePayments().size(), 1u);
    EXPECT_EQ(Orders()[0].at("state").value_or(""), "1");
    EXPECT_NE(Send("GET", pay, "").body.find("<result>0</result>"), std::string::npos);
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(CorePayments().size(), 1u);
}

// A claim of a held credit's row, or its release, that ran out (the row held
// here by another transaction's lock) ends the session that ran it before
// the row is read: the late claim is undone, so it can never take the row
// after the claimant let it go with nothing naming it; and a release is
// made for good.
TEST_F(DatabaseStalled, AClaimOrReleaseThatRanOutIsSettledBeforeTheRowIsRead) {
    tdb.Exec("INSERT INTO payment_orders_unsent (order_id, credit) VALUES (77, 'c'), (78, 'c')");
    tdb.Exec("UPDATE payment_orders_unsent SET claimed_by = 'run-a' WHERE order_id = 78");
    std::string error;
    auto other = db::Database::Open(testenv::PoolOptions(tdb), &error);
    ASSERT_TRUE(other) << error;
    auto tx = other->Begin(&error);
    ASSERT_TRUE(tx) << error;
    db::Rows rows;
    ASSERT_TRUE(tx->Query("SELECT claimed_by FROM payment_orders_unsent FOR UPDATE", {}, rows, &error)) << error;

    EXPECT_EQ(db::ClaimUnsentCredit(77, "run-a", &error), db::Claim::Failed);  // it still waits
    EXPECT_TRUE(db::ReleaseUnsentCredit(77, "run-a", &error)) << error;       // none of ours to let go
    EXPECT_FALSE(db::ReleaseUnsentCredit(78, "run-a", &error));               // still ours
    ASSERT_TRUE(tx->Rollback(&error)) << error;
    std::this_thread::sleep_for(300ms);  // whatever still waited in the database goes on
    EXPECT_EQ(tdb.Query("SELECT claimed_by FROM payment_orders_unsent WHERE order_id = 77")[0]["claimed_by"], "");
    // The release of 78 was undone with its session: its claim is as it was, and a release now lets it go.
    EXPECT_EQ(tdb.Query("SELECT claimed_by FROM payment_orders_unsent WHERE order_id = 78")[0]["claimed_by"],
              "run-a");
    EXPECT_TRUE(db::ReleaseUnsentCredit(78, "run-a", &error)) << error;
    EXPECT_EQ(tdb.Query("SELECT claimed_by FROM payment_orders_unsent WHERE order_id = 78")[0]["claimed_by"], "");
}

// A run that stopped while inserts of its payments waited in the database
// (here for another transaction's lock) leaves them running. The next run on
// its hold file ends them before it resolves the order intents: the intents
// are closed for want of an order at once (with or without the line that
// says their insert failed), and no insert can store an order beside the
// agent's repeat any more.
TEST_F(DatabaseStalled, InsertsAnEarlierRunLeftRunningAreEndedAtStart) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("earlier-inserts-" + std::to_string(::getpid())))
                                 .string();
    {
        std::ofstream file(path, std::ios::trunc);
        file << "order-intent QIWI/E1\norder-intent QIWI/E2\norder-not-sent QIWI/E2 c\n";
    }
    std::string error;
    OrdersLocked locked;
    ASSERT_NO_FATAL_FAILURE(LockOrders(locked));
    // The earlier run's inserts, given up by their client and still waiting.
    db::Options o = testenv::PoolOptions(tdb);
    o.statementTimeout = std::chrono::seconds(1);
    auto earlier = db::Database::Open(o, &error);
    ASSERT_TRUE(earlier) << error;
    const std::shared_ptr<db::Database> server = db::Handle();
    for (const char* key : {"E1", "E2"}) {
        db::PaymentOrder order;
        order.PaymentSystemName = "QIWI";
        order.PersonalAccountID = 101;
        order.Amount = 10;
        order.State = db::order_state::wait;
        order.TransactionID = key;
        db::SetHandle(earlier);
        EXPECT_LT(db::InsertKeyedPaymentOrder(order, &error), 0);
    }
    db::SetHandle(server);

    ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
    ledger::RecoverAtStart(TestLedger());
    EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", "E1"), ledger::KeyStage::None);
    EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", "E2"), ledger::KeyStage::None);
    ASSERT_TRUE(locked.tx->Rollback(&error)) << error;
    std::this_thread::sleep_for(300ms);  // whatever still waited in the database goes on
    EXPECT_TRUE(Orders().empty());
    ledger::Load(TestLedger(), "", nullptr);
    std::filesystem::remove(path);
}

// What the server knows of a credit survives its stop: a payment whose insert
// ran out but was carried out all the same sent nothing, and its hold file
// says so, with the credit, before the agent is answered. Stopped while the
// database is down, the next server on that file holds the order not sent
// once it can read it, and sends its credit once; the repeat is answered 0.
TEST_F(DatabaseStalled, AFailedInsertStoredAfterAllIsSentOnceAfterARestart) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("stalled-holds-" + std::to_string(::getpid())))
                                 .string();
    std::filesystem::remove(path);
    std::string error;
    ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
    OrdersLocked locked;
    ASSERT_NO_FATAL_FAILURE(LockOrders(locked));
    auto& tx = locked.tx;

    const std::string pay = "/qiwi?command=pay&account=101&txn_id=R1&sum=10";
    EXPECT_EQ(Send("GET", pay, "").body, osmptest::PayXml("", "", "", "2", "Internal error"));
    ASSERT_TRUE(tx->Rollback(&error)) << error;
    std::this_thread::sleep_for(300ms);  // the insert still held in the server goes on
    const auto stored = Orders();
    ASSERT_EQ(stored.size(), 1u);
    const int64_t id = std::stoll(stored[0].at("id").value_or("0"));

    // Stopped while the database is down: what it held in memory is gone, the
    // next server reads the file and cannot read the order yet.
    outage->Cut();
    ledger::WriteQueued(TestLedger());
    ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
    ledger::RecoverAtStart(TestLedger());
    EXPECT_TRUE(CorePayments().empty());
    EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, id));

    outage->Restore();
    ledger::SettleHeldOrders(TestLedger());
    EXPECT_EQ(CorePayments().size(), 1u);
    EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, id));
    EXPECT_EQ(Orders()[0].at("state").value_or(""), "1");
    EXPECT_NE(Send("GET", pay, "").body.find("<result>0</result>"), std::string::npos);
    EXPECT_EQ(CorePayments().size(), 1u);
    ledger::Load(TestLedger(), "", nullptr);
    std::filesystem::remove(path);
}

// A claim of a held credit's row whose outcome was not known, or whose release
// failed, is named in the hold file: a run that ends meanwhile leaves it to
// the next run on the file, which lets the row wait again; its credit is then
// sent once.
TEST_F(DatabaseDown, AClaimLeftByARunThatEndedIsLetGoByTheNextRun) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("claims-holds-" + std::to_string(::getpid())))
                                 .string();
    std::filesystem::remove(path);
    tdb.Exec("INSERT INTO payment_orders (payment_system_name, transaction_id, personal_account_id, amount, state) "
             "VALUES ('QIWI', 'CL1', 101, 10, 2)");
    const std::string id = Orders().at(0).at("id").value_or("0");
    core::CorePayment payment;
    payment.AccountID = 101;
    payment.PaymentIncurrency = 10;
    payment.CurrencyID = 643;
    payment.Comment = "Payment from QIWI";
    tdb.Exec("INSERT INTO payment_orders_unsent (order_id, credit, held_by, claimed_by) VALUES (" + id + ", '" +
             core::HeldCredit(payment) + "', 'gone', 'gone-host pid 1 run 1')");
    std::ofstream(path) << "unsent-claimed " << id << " gone-host%20pid%201%20run%201\n";
    std::string error;
    ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
    ASSERT_EQ(ledger::HeldClaims(TestLedger()).size(), 1u);

    ledger::SettleHeldOrders(TestLedger());
    EXPECT_EQ(CorePayments().size(), 1u);
    EXPECT_EQ(Orders().at(0).at("state").value_or(""), "1");
    EXPECT_TRUE(ledger::HeldClaims(TestLedger()).empty());
    ledger::WriteQueued(TestLedger());
    ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
    EXPECT_TRUE(ledger::HeldClaims(TestLedger()).empty());
    ledger::SettleHeldOrders(TestLedger());
    EXPECT_EQ(CorePayments().size(), 1u);
    ledger::Load(TestLedger(), "", nullptr);
    std::filesystem::remove(path);
}

}  // namespace
