/*
 * Builds the payment-system entries, expected XML replies and running servers that the agent tests
 * share. A test's GET goes to the portal on loopback; the core address is pointed at the fake
 * core, whose recorded requests can be compared once their date is masked. SetUp loads the data
 * and scripts the core before the portal starts, so the first request already finds both.
 */
#include "fakes/osmp_fixture.hpp"

#include <future>
#include <regex>

#include "core/client.hpp"
#include "core/settings.hpp"
#include "fakes/db_handle.hpp"

namespace osmptest {

core::PaymentSystem Entry(int64_t id, const std::string& name, const Items& items, int64_t group) {
    core::PaymentSystem ps;
    ps.ID = id;
    ps.GroupID = group;
    ps.Name = name;
    // Incremented before use: entry 7 numbers its items 701, 702 and so on. More than 100 items
    // would run into the ids of entry 8.
    int64_t itemID = id * 100;
    for (const auto& [n, v] : items) ps.Data.push_back({++itemID, id, v, n, "description of " + n});
    return ps;
}

core::PaymentSystem QiwiEntry(const std::string& fee, const std::string& authType, Items extra) {
    Items items = {{"Enabled", "yes"},
                   {"Internal currency ID", "810"},
                   {"Payment method ID", "4"},
                   {"Turn on inet after payment(1,0)", "1"}};
    // Optional items follow the four fixed ones, so ids shift with what is given: the
    // authorization type is item 706 after a fee and 705 without one.
    if (!fee.empty()) items.push_back({"Payment fees(Percent)", fee});
    if (!authType.empty()) items.push_back({"Authorization type", authType});
    items.insert(items.end(), extra.begin(), extra.end());
    return Entry(7, "QIWI", items);
}

namespace {
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
}

std::string CheckXml(const std::string& result, const std::string& comment, const std::string& txn) {
    return kDecl + "<response><result>" + result + "</result><comment>" + comment + "</comment><osmp_txn_id>" + txn +
           "</osmp_txn_id></response>";
}

// The transaction id leads here but closes the reply in CheckXml; the comparison is byte for byte,
// so the element order matters.
std::string PayXml(const std::string& txn, const std::string& prv, const std::string& sum, const std::string& result,
                   const std::string& comment) {
    return kDecl + "<response><osmp_txn_id>" + txn + "</osmp_txn_id><prv_txn>" + prv + "</prv_txn><sum>" + sum +
           "</sum><result>" + result + "</result><comment>" + comment + "</comment></response>";
}

core::PaymentSystem AgentEntry(const std::string& name, Items extra) {
    Items items = {{"Enabled", "yes"},
                   {"Internal currency ID", "810"},
                   {"Payment method ID", "4"},
                   {"Turn on inet after payment(1,0)", "1"}};
    items.insert(items.end(), extra.begin(), extra.end());
    return Entry(9, name, items);
}

void MainListenerAgentTest::SetUp() {
    tdb.Exec(kAgentDataSql);
    database = testenv::OpenHandle(tdb);
    // Before "::" the name core means the namespace, while core.Port() is the fixture's fake
    // server: lookup there ignores variables.
    core::SetBaseAddress("127.0.0.1", std::to_string(core.Port()));
    core.Script("POST", kPayments, {200, "{}", {}});
    std::string error;
    // A failed assertion here skips the test body, but TearDown still runs; stopping a portal that
    // never started does nothing.
    ASSERT_TRUE(portal.Start({}, &error)) << error;
}

void MainListenerAgentTest::TearDown() {
    portal.Stop();
    core::SetPaymentSystemsForTests({});
}

http::ClientResponse MainListenerAgentTest::Get(const std::string& pathAndQuery) {
    http::ClientRequest req;
    req.url = portal.Base() + pathAndQuery;
    auto res = http::Do(req);
    // An ASSERT cannot be used in a function that returns a value, so after a transport failure
    // the test goes on with whatever response there is. The HTTP status is left to the caller.
    EXPECT_TRUE(res.ok) << res.error;
    return res.response;
}

std::vector<testenv::TestDatabase::Row> MainListenerAgentTest::Orders() {
    return tdb.Query(
        "SELECT id, payment_system_name, transaction_id, personal_account_id, amount, iso_currency_code, state "
        "FROM payment_orders ORDER BY id");
}

std::string MainListenerAgentTest::WithoutDate(const std::string& body) {
    return std::regex_replace(body, std::regex("\"actual_date\":\\d+"), "\"actual_date\":T");
}

std::set<std::string> MainListenerAgentTest::Concurrently(int n, const std::string& pathAndQuery) {
    std::vector<std::future<std::string>> calls;
    // The async policy gives each call its own thread; the default one may defer them all and run
    // them one by one in get().
    for (int i = 0; i < n; ++i)
        calls.push_back(std::async(std::launch::async, [this, pathAndQuery] { return Get(pathAndQuery).body; }));
    std::set<std::string> replies;
    for (auto& f : calls) replies.insert(f.get());
    return replies;
}

}  // namespace osmptest
