// The Sberbank v1B agent protocol through the main route table: Basic
// authentication in front of every request, its own orders and keys, repeats,
// core refusal and concurrency.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "fakes/osmp_routes.hpp"

namespace {

using logging::Level;
using osmptest::AgentEntry;
using osmptest::kCorePayments;
using osmptest::kUtf8Declaration;
using Creds = std::optional<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

constexpr const char* kPath = "/customer_api/callbacks/osmp/sberbankv1b";
// These are the same values that V1bEntry uses by default, so a plain Call passes authentication.
// Change one without the other and requests through Call's default are answered with code 7.
const Creds kAgent = std::make_pair(std::string("agent"), std::string("s3cret"));

// Gives the whole expected body, compared byte for byte. The arguments go in unescaped, so a
// caller expecting a quote must pass it as &#39; itself.
std::string CheckXml(const std::string& result, const std::string& comment) {
    return kUtf8Declaration + "<response><result>" + result + "</result><comment>" + comment +
           "</comment></response>";
}

// The arguments come in a different order from the elements: result and comment lead because
// refusals need nothing else. PayXml("2", "User not found") still holds empty osmp_txn_id, prv_txn
// and sum elements, as the protocol's refusals do.
std::string PayXml(const std::string& result, const std::string& comment, const std::string& txn = "",
                   const std::string& prv = "", const std::string& sum = "") {
    return kUtf8Declaration + "<response><osmp_txn_id>" + txn + "</osmp_txn_id><prv_txn>" + prv + "</prv_txn><sum>" +
           sum + "</sum><result>" + result + "</result><comment>" + comment + "</comment></response>";
}

// An empty password still produces a Password item, with an empty value; the first test uses that
// for the case where no credentials are asked.
core::PaymentSystem V1bEntry(const std::string& login = "agent", const std::string& password = "s3cret",
                             osmptest::Items extra = {}) {
    // Inserted at the front, so Login and Password precede whatever the caller adds. The parameter
    // is taken by value, which leaves the caller's list unchanged.
    extra.insert(extra.begin(), {{"Login", login}, {"Password", password}});
    return AgentEntry(21, "SberbankV1B", extra);
}

// Requests go through the inherited Get, and their effects are read back from Orders() (rows
// written) and core (calls the fake core received).
class OsmpSberbankV1b : public osmptest::AgentRoutes {
protected:
    void SetUp() override {
        // The base runs first, so the entry installed on the next line is the one in force when a
        // test body starts.
        AgentRoutes::SetUp();
        core::SetPaymentSystemsForTests({V1bEntry()});
    }
    // Sends the agent's credentials unless told otherwise; passing std::nullopt sends the request
    // without any.
    http::ClientResponse Call(const std::string& query, const Creds& creds = kAgent) {
        return Get(kPath, query, creds);
    }
};

TEST_F(OsmpSberbankV1b, AuthenticatesThenServes) {
    // A failed authentication is answered in the check form even to a pay command. The loop also
    // compares replies with this string to decide whether an Error line is due.
    const std::string denied = CheckXml("7", "Basic auth failed");
    struct Case {
        std::string name;
        // Replaces the whole list for the case; an empty vector means that no entry exists at all.
        std::vector<core::PaymentSystem> settings;
        std::string query;
        Creds creds;
        std::string reply;
        bool warned = false;  // "Login or Password not setted, it will not check"
    };
    // The rows also fix the order of the checks. A forbidden peer without credentials gets "Access
    // denied", so the address comes before the password; a request with neither command nor
    // credentials gets code 7, so the password comes before the command. Once authenticated, an
    // unknown or absent command is answered with an empty body.
    const std::vector<Case> cases = {
        {"pay without credentials", {V1bEntry()}, "command=pay&account=101&txn_id=1&sum=1", std::nullopt, denied},
        {"check without credentials", {V1bEntry()}, "command=check&account=101", std::nullopt, denied},
        {"no command, no credentials", {V1bEntry()}, "", std::nullopt, denied},
        {"wrong password", {V1bEntry()}, "command=check&account=101", Creds{{"agent", "s3cret!"}}, denied},
        {"user in other letter case", {V1bEntry()}, "command=check&account=101", Creds{{"Agent", "s3cret"}}, denied},
        {"right credentials, unknown command", {V1bEntry()}, "command=Check&account=101", kAgent, ""},
        {"right credentials, no command", {V1bEntry()}, "account=101", kAgent, ""},
        {"right credentials, check", {V1bEntry()}, "command=check&account=101", kAgent, CheckXml("0", "ok")},
        {"password not set: no credentials asked", {V1bEntry("agent", "")}, "command=check&account=101",
         std::nullopt, CheckXml("0", "ok"), true},
        {"no entry: no credentials, check disabled", {}, "command=check&account=101", std::nullopt,
         CheckXml("2", "Payment system disabled"), true},
        {"no entry: pay refused", {}, "command=pay&account=101&txn_id=1&sum=1", std::nullopt,
         PayXml("1", "Internal error"), true},
        {"an entry named SberbankV2 does not serve", {AgentEntry(11, "SberbankV2")}, "command=check&account=101",
         kAgent, CheckXml("2", "Payment system disabled"), true},
        {"peer not allowed, before credentials", {V1bEntry("agent", "s3cret", {{"Allowed peer addresses", "10.1.1.1"}})},
         "command=check&account=101", std::nullopt, CheckXml("2", "Access denied")},
        {"pay, sum not a number", {V1bEntry()}, "command=pay&account=101&txn_id=1&sum=ten", kAgent,
         PayXml("2", "Param &#39;sum&#39; not found")},
        {"pay without txn_id", {V1bEntry()}, "command=pay&account=101&sum=1", kAgent,
         PayXml("2", "Url Param &#39;txn_id&#39; is missing")},
        {"pay, no such customer", {V1bEntry()}, "command=pay&account=301&txn_id=1&sum=1", kAgent,
         PayXml("2", "User not found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests(c.settings);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        osmptest::LogCapture log;
        EXPECT_EQ(Call(c.query, c.creds).body, c.reply);
        // Comparing two booleans tests both directions: the Error line must be there for a denied
        // request and must be absent for the rest.
        EXPECT_EQ(log.Has(Level::Error, "Basic auth failed"), c.reply == denied);
        EXPECT_EQ(log.Has(Level::Warn, "Login or Password not setted, it will not check"), c.warned);
    }
    // Checked once for the whole table: none of the cases, the refused pays among them, may have
    // written an order or reached the core.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpSberbankV1b, PaysOnceUnderItsOwnKey) {
    osmptest::LogCapture log;
    auto first = Call("command=pay&account=101&txn_id=123&sum=25");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // Copied out as a string, because rows is assigned again further down while this id is still
    // needed for the repeat.
    const std::string id = *rows[0]["id"];
    EXPECT_EQ(first.body, PayXml("0", "payment successful", "123", id, "25.00"));
    EXPECT_EQ(*rows[0]["payment_system_name"], "SberbankV1B");
    // The stored key carries the protocol's name as a prefix, which keeps it apart from the same
    // number sent through another protocol.
    EXPECT_EQ(*rows[0]["transaction_id"], "SberbankV1B:123");
    EXPECT_EQ(*rows[0]["state"], "1");
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: 123, to account: 101, amount: 25.00"));
    ASSERT_EQ(core.Requests(kCorePayments).size(), 1u);
    EXPECT_NE(core.Requests(kCorePayments)[0].body.find("\"comment\":\"Payment from SberbankV1B\""),
              std::string::npos);

    // The repeat asks for 30 although the order was made for 25. The reply names the first order's
    // id but echoes the new sum, 30.00, and neither a second order nor a second core call follows.
    EXPECT_EQ(Call("command=pay&account=101&txn_id=123&sum=30").body,
              PayXml("0", "payment successful", "123", id, "30.00"));
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);

    // The same txn_id through the Sberbank protocol is another payment.
    core::SetPaymentSystemsForTests({V1bEntry(), AgentEntry(11, "SberbankV2")});
    auto other = Get("/customer_api/callbacks/osmp/sberbank", "command=pay&account=101&txn_id=123&sum=25");
    rows = Orders();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(other.body, PayXml("0", "payment successful", "123", *rows[1]["id"], "25.00"));
    // This protocol stores the bare number, so "123" and "SberbankV1B:123" are different keys and
    // both payments are credited.
    EXPECT_EQ(*rows[1]["transaction_id"], "123");
    EXPECT_EQ(core.Requests(kCorePayments).size(), 2u);
}

TEST_F(OsmpSberbankV1b, CoreRefusalIsNeverResent) {
    // The core fails, yet the agent is still told of success; the failure shows in the order's
    // state, 2 instead of 1.
    core.Script("POST", kCorePayments, {500, "down", {}});
    auto reply = Call("command=pay&account=101&txn_id=R-9&sum=10");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(reply.body, PayXml("0", "payment successful", "R-9", *rows[0]["id"], "10.00"));
    EXPECT_EQ(*rows[0]["state"], "2");
    // The core would accept a payment now, so the count of one below shows that the repeat did not
    // send it again, not that a second attempt failed.
    core.Script("POST", kCorePayments, {200, "{}", {}});
    EXPECT_EQ(Call("command=pay&account=101&txn_id=R-9&sum=10").body, reply.body);
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpSberbankV1b, ConcurrentIdenticalPaysCreditOnce) {
    // The 300 ms delay holds the first payment open at the core while the other identical requests
    // arrive, which makes them overlap.
    core.Script("POST", kCorePayments, {200, "{}", {}, 300ms});
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async,
                                   [this] { return Call("command=pay&account=102&txn_id=C-7&sum=3").body; }));
    // Equal replies collapse into one element, so a set of size one means that all eight callers
    // got the same body with the same order id.
    std::set<std::string> replies;
    // get() waits for its call, so the orders are read after all eight requests have been
    // answered.
    for (auto& f : calls) replies.insert(f.get());
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(replies, (std::set<std::string>{PayXml("0", "payment successful", "C-7", *rows[0]["id"], "3.00")}));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

}  // namespace
